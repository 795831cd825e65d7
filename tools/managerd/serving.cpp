#include "serving.hpp"

#include "log.hpp"
#include "names.hpp"
#include "test-knobs.hpp"

#include <glib/gstdio.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace managerd {

namespace {

constexpr const char bus_name[] = "com.trel.AddonManager";

int
hand_over_ms ()
{
  return test_knobs::timeout_ms ("hand-over", hand_over_seconds * 1000);
}

Reply
reply_of (Answer answer)
{
  return Reply{ int (answer.outcome), std::move (answer.text) };
}

// The line that says the service has started: what it serves, where, from
// which registry, and who may change it.
void
log_start (const Options &options, const std::string &where, const std::string &who)
{
  bool cut = false;
  const std::string folder = printable (options.state_dir.c_str (), 4096, cut);
  log::line (log::Priority::info,
             std::string ("serving ") + bus_name + " at " + options.object_path + " on " + where
                 + "; registry in " + folder + (who.empty () ? "" : "; " + who),
             { { "ADDON_MANAGER_ADDRESS", where },
               { "ADDON_MANAGER_OBJECT_PATH", options.object_path },
               { "ADDON_MANAGER_STATE_DIR", folder } });
}

constexpr const char no_server_error[] = "org.freedesktop.DBus.Error.NoServer";
constexpr const char stopping_message[] = "addon-managerd is stopping";

// Answers @call, which came after the service began to stop, and logs it.
void
refuse_while_stopping (Call &call, const char *method)
{
  const char *sender = call.sender ();
  log::line (log::Priority::notice,
             std::string ("refused ") + method + (sender != nullptr ? std::string (" from ") + sender : "")
                 + ": " + stopping_message,
             { { "ADDON_MANAGER_METHOD", method },
               { "ADDON_MANAGER_SENDER", sender != nullptr ? sender : "" },
               { "ADDON_MANAGER_ERROR", no_server_error } });
  call.fail (no_server_error, stopping_message);
}

} // namespace

// ---------------------------------------------------------------------------
// Calls

Daemon::Daemon (Options options, addon_manager::Formats formats)
    : options_ (std::move (options)), formats_ (std::move (formats)), lock_ (options_.state_dir),
      authorization_ (options_.admin_gid, options_.admin_group,
                      [this] (ChangeCall change) { changes_->submit (std::move (change)); }),
      reads_ ([this] (Query query, const std::string &argument) {
        return query == Query::list ? answer_list (argument) : answer_info (argument);
      })
{
  authorization_.on_idle = [this] { finish_if_idle (); };
  // A signal stops the service as any other reason does: once the changes
  // it took are done.
  runner_.on_signal (
      [this] (int signal) { shutdown (exit_ok, signal == SIGINT ? "received SIGINT" : "received SIGTERM"); });

  for (const auto &row : changes)
    service_.on (row.method, [this, change = row.key] (Call call, const std::string &name) {
      take_change (std::move (call), change, name);
    });
  service_.on_list (
      [this] (Call call, const std::string &command) { take_read (std::move (call), Query::list, command); });
  service_.on_info (
      [this] (Call call, const std::string &command) { take_read (std::move (call), Query::info, command); });
  service_.on_formats ([this] { return formats_; });
}

// Opens the store of the folder whose lock is held, then answers the calls
// held so far, in the order they came.
bool
Daemon::open_store ()
{
  auto opened = Store::open (lock_);
  if (!opened)
    {
      log::line (log::Priority::warning, opened.error ().message ());
      return false;
    }
  store_ = std::move (*opened);
  changes_ = std::make_unique<Changes> (*store_);
  changes_->on_idle = [this] { finish_if_idle (); };
  changes_->on_gone = [this] (const std::string &) {
    shutdown (exit_failure, "the registry " + store_->path ()
                                + " is no longer the file the service opened; a new start opens what is "
                                  "there now");
  };

  std::deque<Held> held = std::move (held_);
  held_.clear ();
  for (auto &call : held)
    if (const auto *change = std::get_if<Change> (&call.method))
      take_change (std::move (call.call), *change, call.argument);
    else
      take_read (std::move (call.call), std::get<Query> (call.method), call.argument);
  return true;
}

void
Daemon::take_change (Call call, Change change, const std::string &name)
{
  if (quitting_)
    {
      refuse_while_stopping (call, method_name (change));
      return;
    }
  if (!changes_)
    {
      held_.push_back (Held{ std::move (call), change, name });
      return;
    }
  ChangeCall taken{ std::move (call), change, name };
  if (options_.checks_callers ())
    authorization_.check (std::move (taken));
  else
    changes_->submit (std::move (taken));
}

void
Daemon::take_read (Call call, Query query, const std::string &argument)
{
  if (quitting_)
    {
      refuse_while_stopping (call, method_name (query));
      return;
    }
  if (!changes_)
    {
      held_.push_back (Held{ std::move (call), query, argument });
      return;
    }
  reads_.take (std::move (call), query, argument);
}

Reply
Daemon::answer_list (const std::string &command)
{
  return reply_of (managerd::answer_list (*store_, command));
}

Reply
Daemon::answer_info (const std::string &command)
{
  return reply_of (managerd::answer_info (*store_, command));
}

// ---------------------------------------------------------------------------
// Serving a message bus

// The bus is reached: GIO's reason, if it cannot be, comes to name_lost.
void
Daemon::bus_acquired (GDBusConnection *connection)
{
  if (quitting_)
    {
      name_.reset ();
      return;
    }
  // Why the bus went away, for name_lost, which GIO calls later.
  g_signal_connect (connection, "closed", G_CALLBACK (on_bus_closed), this);
  // A bus that goes away ends the service through name_lost, with a
  // message, rather than with GIO's SIGTERM.
  g_dbus_connection_set_exit_on_close (connection, FALSE);
  bus_ = addon_manager::Connection::ref (connection);
  auto exported = service_.export_on (connection, options_.object_path.c_str ());
  if (!exported)
    {
      shutdown (exit_failure,
                "cannot export the service at " + options_.object_path + ": " + exported.error ().message ());
      name_.reset ();
    }
}

void
Daemon::name_acquired (const std::string &name)
{
  name_owned_ = true;
  std::printf ("name: %s\n", name.c_str ());
  std::fflush (stdout);
  log_start (options_, options_.system ? "the system bus" : "the session bus",
             options_.checks_callers () ? authorization_.who () : std::string ());
  // The instance this one replaces has lost the name and takes no more
  // changes; it lets go of the folder once it has committed and answered
  // the ones it took.
  if (!lock_.held ())
    wait_for_folder ();
}

void
Daemon::wait_for_folder ()
{
  if (lock_poll_id_ != 0)
    return;
  lock_deadline_ = g_get_monotonic_time () + gint64 (hand_over_ms ()) * G_TIME_SPAN_MILLISECOND;
  lock_poll_id_ = g_timeout_add (2, on_lock_poll, this);
}

gboolean
Daemon::on_lock_poll (gpointer self) noexcept
{
  auto *daemon = static_cast<Daemon *> (self);
  const auto taken = daemon->lock_.try_take ();
  const bool busy = !taken && FolderLock::busy (taken.error ());
  if (busy && g_get_monotonic_time () < daemon->lock_deadline_)
    return G_SOURCE_CONTINUE;
  daemon->lock_poll_id_ = 0;
  if (taken && daemon->open_store ())
    return G_SOURCE_REMOVE;
  std::string problem = taken ? std::string ("cannot open the registry") : taken.error ().message ();
  if (busy)
    {
      char seconds[G_ASCII_DTOSTR_BUF_SIZE];
      g_ascii_formatd (seconds, sizeof seconds, "%g", hand_over_ms () / 1000.0);
      problem += std::string (", still after ") + seconds + " s; it was not let go of";
    }
  daemon->shutdown (exit_failure, problem);
  return G_SOURCE_REMOVE;
}

void
Daemon::name_lost (GDBusConnection *connection, const std::string &name, const addon_manager::Error *why)
{
  if (quitting_)
    return;
  if (why != nullptr)
    {
      shutdown (exit_failure, "cannot connect to the " + bus_kind () + " bus: " + why->gio_message ());
      return;
    }
  std::string reason;
  int status = exit_failure;
  if (connection == nullptr || g_dbus_connection_is_closed (connection))
    reason = "lost the " + bus_kind () + " bus"
             + (bus_closed_why_.empty () ? std::string () : ": " + bus_closed_why_);
  else if (name_owned_)
    {
      // Only an owner that asked to replace this one can take the name
      // while the bus is there: an instance started with --replace. Handing
      // over is what this instance was asked for, not a failure.
      reason = std::string ("handed the bus name ")
                   .append (name)
                   .append (" over to an instance started with --replace");
      status = exit_ok;
    }
  else
    reason = std::string ("cannot own the bus name ")
                 .append (name)
                 .append (": it has another owner (try --replace)");
  name_owned_ = false;
  shutdown (status, reason);
}

std::string
Daemon::bus_kind () const
{
  return options_.system ? "system" : "session";
}

void
Daemon::on_bus_closed (GDBusConnection *, gboolean, GError *error, gpointer self) noexcept
{
  auto *daemon = static_cast<Daemon *> (self);
  daemon->bus_closed_why_ = error != nullptr ? error->message : "it closed the connection";
}

bool
Daemon::serve_bus ()
{
  auto flags = GBusNameOwnerFlags (G_BUS_NAME_OWNER_FLAGS_ALLOW_REPLACEMENT
                                   | (options_.replace ? G_BUS_NAME_OWNER_FLAGS_REPLACE : 0));
  name_ = addon_manager::NameOwner::own (
      options_.system ? G_BUS_TYPE_SYSTEM : G_BUS_TYPE_SESSION, bus_name,
      [this] (GDBusConnection *connection, const std::string &) { bus_acquired (connection); },
      [this] (GDBusConnection *, const std::string &name) { name_acquired (name); },
      [this] (GDBusConnection *connection, const std::string &name, const addon_manager::Error *why) {
        name_lost (connection, name, why);
      },
      flags);
  return true;
}

// ---------------------------------------------------------------------------
// Serving peer-to-peer connections

void
Daemon::take_peer (GDBusConnection *connection)
{
  if (quitting_)
    {
      g_dbus_connection_close (connection, nullptr, nullptr, nullptr);
      return;
    }
  auto exported = service_.export_on (connection, options_.object_path.c_str ());
  if (!exported)
    {
      log::line (log::Priority::warning,
                 "cannot export the service to a peer: " + exported.error ().message ());
      g_dbus_connection_close (connection, nullptr, nullptr, nullptr);
      return;
    }
  Peer peer;
  peer.connection = addon_manager::Connection::ref (connection);
  peer.closed_id = g_signal_connect (connection, "closed", G_CALLBACK (on_peer_closed), this);
  peers_.push_back (std::move (peer));
  // A peer whose first message broke the connection may be gone already,
  // and its "closed" may have been emitted before the handler was there.
  if (g_dbus_connection_is_closed (connection))
    on_peer_closed (connection, TRUE, nullptr, this);
}

void
Daemon::on_peer_closed (GDBusConnection *connection, gboolean, GError *, gpointer self) noexcept
{
  auto *daemon = static_cast<Daemon *> (self);
  // May be reached twice for one connection, from the signal and from the direct call in
  // take_peer. The first run takes the peer off the list, so a second finds nothing and does
  // nothing.
  for (auto it = daemon->peers_.begin (); it != daemon->peers_.end (); ++it)
    if (it->connection.get () == connection)
      {
        daemon->service_.unexport_from (connection);
        // Before the erase, which frees closed_id and drops the list's reference to the
        // connection.
        g_signal_handler_disconnect (connection, it->closed_id);
        daemon->peers_.erase (it);
        return;
      }
}

bool
Daemon::serve_peers ()
{
  auto listener =
      options_.passed_fd >= 0 ? Listener::adopt (options_.passed_fd) : Listener::open (options_.listen);
  if (!listener)
    {
      log::line (log::Priority::warning,
                 (options_.passed_fd >= 0 ? "cannot serve the socket passed in LISTEN_FDS: "
                                          : "cannot listen on " + options_.listen + ": ")
                     + listener.error ().message ());
      return false;
    }
  listener_ = std::move (*listener);
  listener_->start ([this] (GDBusConnection *connection) { take_peer (connection); });
  std::printf ("address: %s\n", listener_->client_address ().c_str ());
  std::fflush (stdout);
  log_start (options_, listener_->client_address (), {});
  return true;
}

// ---------------------------------------------------------------------------
// Running and stopping

// Stops listening, so that no new peer comes in, and refuses every call
// that comes from now on with NoServer ("addon-managerd is stopping"): the
// service stays exported until it exits, so that a caller learns that it
// stops rather than that there is no such object. The changes already
// taken reach the disk and their callers before the loop ends; the ones
// still waiting for their caller's check are refused (a check may wait for
// a password), and so are the calls held for a store that is not open yet.
void
Daemon::shutdown (int status, const std::string &why)
{
  if (quitting_)
    return;
  quitting_ = true;
  exit_status_ = status;
  log::line (status == exit_ok ? log::Priority::info : log::Priority::warning,
             why.empty () ? std::string ("stopping") : "stopping: " + why,
             { { "ADDON_MANAGER_EXIT_STATUS", std::to_string (status) } });
  authorization_.cancel ();
  std::deque<Held> held = std::move (held_);
  held_.clear ();
  for (auto &call : held)
    refuse_while_stopping (call.call,
                           std::visit ([] (auto method) { return method_name (method); }, call.method));
  if (listener_)
    listener_->stop ();
  finish_if_idle ();
}

void
Daemon::finish_if_idle ()
{
  if (quitting_ && (!changes_ || changes_->idle ()) && authorization_.idle ())
    runner_.stop ();
}

int
Daemon::run ()
{
  // The lock first: before anything in the folder is read or removed. Only
  // an instance that replaces another on its bus starts without it, and
  // waits for it once it owns the name (on_name_acquired).
  const auto taken = lock_.try_take ();
  const bool busy = !taken && FolderLock::busy (taken.error ());
  const bool waits = busy && options_.replace && !options_.peer_to_peer ();
  if (!taken && !waits)
    {
      log::line (log::Priority::warning,
                 taken.error ().message ()
                     + (!busy ? ""
                        : !options_.peer_to_peer ()
                            ? "; stop it first, or start this one with --replace on the same bus"
                            : "; stop it first"));
      return exit_failure;
    }
  if (!waits && !open_store ())
    return exit_failure;

  // SIGINT and SIGTERM are watched while the runner runs.
  if (options_.peer_to_peer () ? serve_peers () : serve_bus ())
    runner_.run ();
  else
    exit_status_ = exit_failure;

  if (lock_poll_id_ != 0)
    g_source_remove (lock_poll_id_);
  held_.clear ();
  listener_.reset ();

  // The last replies are queued on the connections; send them before the
  // process goes.
  name_.reset ();
  if (bus_)
    {
      g_signal_handlers_disconnect_by_func (bus_.get (), (gpointer) on_bus_closed, this);
      g_dbus_connection_flush_sync (bus_.get (), nullptr, nullptr);
    }
  for (auto &peer : peers_)
    {
      g_signal_handler_disconnect (peer.connection.get (), peer.closed_id);
      g_dbus_connection_flush_sync (peer.connection.get (), nullptr, nullptr);
    }
  peers_.clear ();
  return exit_status_;
}

} // namespace managerd

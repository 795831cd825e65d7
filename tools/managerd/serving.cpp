#include "serving.hpp"

#include <glib-unix.h>
#include <glib/gstdio.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace managerd {

using addon_manager::Call;
using addon_manager::CharsPtr;
using addon_manager::ErrorPtr;
using addon_manager::ObjectPtr;
using addon_manager::out_ptr;
using addon_manager::Reply;
using addon_manager::StrvPtr;

namespace {

constexpr const char bus_name[] = "com.trel.AddonManager";

// A killed instance leaves its socket file behind, and binding to it then
// fails with "address in use" although nobody listens. So before listening
// on @path: nothing there, go on; a socket that refuses connections
// (ECONNREFUSED: nobody accepts on it) is dead and removed; a socket that
// takes a connection, or whose queue is full, has a listener, and anything
// that is not a socket is no leftover of ours: either stops the start-up and
// is left alone. Any other trouble is left to the bind to report. Two
// instances started on one path at the same moment are not guarded against.
bool
clear_socket_path (const std::string &path, std::string &problem)
{
  struct stat info
  {
  };
  if (lstat (path.c_str (), &info) != 0)
    return true;
  if (!S_ISSOCK (info.st_mode))
    {
      problem = path + " exists and is not a socket; it is left alone: remove it, or listen elsewhere";
      return false;
    }
  struct sockaddr_un address
  {
  };
  if (path.size () >= sizeof address.sun_path)
    return true;
  address.sun_family = AF_UNIX;
  std::memcpy (address.sun_path, path.c_str (), path.size () + 1);
  const int fd = socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0)
    return true;
  const int connected = connect (fd, reinterpret_cast<const struct sockaddr *> (&address), sizeof address);
  const int saved = errno;
  close (fd);
  if (connected == 0 || saved == EAGAIN)
    {
      problem = "another instance is listening on " + path;
      return false;
    }
  if (saved != ECONNREFUSED)
    return true;
  if (g_unlink (path.c_str ()) != 0 && errno != ENOENT)
    {
      problem = "cannot remove " + path + ", a socket nobody listens on: " + g_strerror (errno);
      return false;
    }
  g_printerr ("addon-managerd: removed %s, a socket left behind by an instance that ended\n", path.c_str ());
  return true;
}

Reply
reply_of (const Answer &answer)
{
  return Reply{ int (answer.outcome), answer.text };
}

} // namespace

std::optional<std::string>
socket_path_of (const std::string &address)
{
  if (!g_str_has_prefix (address.c_str (), "unix:"))
    return std::nullopt;
  StrvPtr pairs (g_strsplit (address.c_str () + 5, ",", -1));
  for (gchar **pair = pairs.get (); *pair != nullptr; pair++)
    if (g_str_has_prefix (*pair, "path="))
      {
        CharsPtr value (g_uri_unescape_string (*pair + 5, nullptr));
        if (value)
          return std::string (value.get ());
      }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Calls

Daemon::Daemon (Options options, addon_manager::Formats formats, std::unique_ptr<Store> store,
                Registry registry)
    : options_ (std::move (options)), formats_ (std::move (formats)), store_ (std::move (store)),
      changes_ (*store_, std::move (registry)),
      authorization_ (options_.admin_gid, options_.admin_group,
                      [this] (ChangeCall change) { changes_.submit (std::move (change)); }),
      loop_ (g_main_loop_new (nullptr, FALSE))
{
  changes_.on_idle = [this] { finish_if_idle (); };
  authorization_.on_idle = [this] { finish_if_idle (); };

  for (const auto &row : changes)
    for (const auto &method : addon_manager::string_methods)
      if (std::strcmp (method.name, row.method) == 0)
        service_.on (method.key, [this, change = row.key] (Call call, const std::string &name) {
          take_change (std::move (call), change, name);
        });
  service_.on_list ([this] (const std::string &command) {
    return reply_of (answer_list (changes_.committed (), command.c_str ()));
  });
  service_.on_info ([this] (const std::string &command) {
    return reply_of (answer_info (changes_.committed (), command.c_str ()));
  });
  service_.on_formats ([this] { return formats_; });
}

void
Daemon::take_change (Call call, Change change, const std::string &name)
{
  ChangeCall taken{ std::move (call), change, name };
  if (options_.checks_callers ())
    authorization_.check (std::move (taken));
  else
    changes_.submit (std::move (taken));
}

// ---------------------------------------------------------------------------
// Serving a message bus

void
Daemon::on_bus_acquired (GDBusConnection *connection, const gchar *, gpointer self) noexcept
{
  auto *daemon = static_cast<Daemon *> (self);
  // A bus that goes away ends the service through on_name_lost, with a
  // message, rather than with GIO's SIGTERM.
  g_dbus_connection_set_exit_on_close (connection, FALSE);
  daemon->bus_.reset (G_DBUS_CONNECTION (g_object_ref (connection)));
  auto exported = daemon->service_.export_on (connection, daemon->options_.object_path.c_str ());
  if (!exported)
    {
      g_printerr ("addon-managerd: cannot export the service at %s: %s\n",
                  daemon->options_.object_path.c_str (), exported.error ().message ().c_str ());
      daemon->shutdown (exit_failure);
    }
}

void
Daemon::on_name_acquired (GDBusConnection *, const gchar *name, gpointer self) noexcept
{
  static_cast<Daemon *> (self)->name_owned_ = true;
  std::printf ("name: %s\n", name);
  std::fflush (stdout);
}

void
Daemon::on_name_lost (GDBusConnection *connection, const gchar *name, gpointer self) noexcept
{
  auto *daemon = static_cast<Daemon *> (self);
  if (daemon->quitting_)
    return;
  if (connection == nullptr || g_dbus_connection_is_closed (connection))
    g_printerr ("addon-managerd: cannot connect to the %s bus, or lost it\n",
                daemon->options_.system ? "system" : "session");
  else if (daemon->name_owned_)
    g_printerr ("addon-managerd: lost the bus name %s to another owner\n", name);
  else
    g_printerr ("addon-managerd: cannot own the bus name %s: it has another owner (try --replace)\n", name);
  daemon->name_owned_ = false;
  daemon->shutdown (exit_failure);
}

bool
Daemon::serve_bus ()
{
  auto flags = GBusNameOwnerFlags (G_BUS_NAME_OWNER_FLAGS_ALLOW_REPLACEMENT
                                   | (options_.replace ? G_BUS_NAME_OWNER_FLAGS_REPLACE : 0));
  owner_id_ = g_bus_own_name (options_.system ? G_BUS_TYPE_SYSTEM : G_BUS_TYPE_SESSION, bus_name, flags,
                              on_bus_acquired, on_name_acquired, on_name_lost, this, nullptr);
  return true;
}

// ---------------------------------------------------------------------------
// Serving peer-to-peer connections

gboolean
Daemon::on_allow_mechanism (GDBusAuthObserver *, const gchar *mechanism, gpointer) noexcept
{
  return g_strcmp0 (mechanism, "EXTERNAL") == 0;
}

gboolean
Daemon::on_authorize_peer (GDBusAuthObserver *, GIOStream *, GCredentials *credentials, gpointer) noexcept
{
  if (credentials == nullptr)
    {
      g_printerr ("addon-managerd: refused a peer without credentials\n");
      return FALSE;
    }
  ErrorPtr error;
  const uid_t uid = g_credentials_get_unix_user (credentials, out_ptr (error));
  if (error)
    {
      g_printerr ("addon-managerd: refused a peer: %s\n", error->message);
      return FALSE;
    }
  if (uid != getuid ())
    {
      g_printerr ("addon-managerd: refused a peer of uid %u\n", unsigned (uid));
      return FALSE;
    }
  return TRUE;
}

gboolean
Daemon::on_new_connection (GDBusServer *, GDBusConnection *connection, gpointer self) noexcept
{
  auto *daemon = static_cast<Daemon *> (self);
  if (daemon->quitting_)
    return FALSE;
  auto exported = daemon->service_.export_on (connection, daemon->options_.object_path.c_str ());
  if (!exported)
    {
      g_printerr ("addon-managerd: cannot export the service to a peer: %s\n",
                  exported.error ().message ().c_str ());
      return FALSE;
    }
  Peer peer;
  peer.connection.reset (G_DBUS_CONNECTION (g_object_ref (connection)));
  peer.closed_id = g_signal_connect (connection, "closed", G_CALLBACK (on_peer_closed), daemon);
  daemon->peers_.push_back (std::move (peer));
  // A peer whose first message broke the connection may be gone already,
  // and its "closed" may have been emitted before the handler was there.
  if (g_dbus_connection_is_closed (connection))
    on_peer_closed (connection, TRUE, nullptr, daemon);
  return TRUE;
}

void
Daemon::on_peer_closed (GDBusConnection *connection, gboolean, GError *, gpointer self) noexcept
{
  auto *daemon = static_cast<Daemon *> (self);
  for (auto it = daemon->peers_.begin (); it != daemon->peers_.end (); ++it)
    if (it->connection.get () == connection)
      {
        daemon->service_.unexport_from (connection);
        g_signal_handler_disconnect (connection, it->closed_id);
        daemon->peers_.erase (it);
        return;
      }
}

bool
Daemon::serve_peers ()
{
  if (const auto path = socket_path_of (options_.listen))
    {
      std::string problem;
      if (!clear_socket_path (*path, problem))
        {
          g_printerr ("addon-managerd: cannot listen on %s: %s\n", options_.listen.c_str (),
                      problem.c_str ());
          return false;
        }
    }

  ObjectPtr<GDBusAuthObserver> observer (g_dbus_auth_observer_new ());
  g_signal_connect (observer.get (), "allow-mechanism", G_CALLBACK (on_allow_mechanism), this);
  g_signal_connect (observer.get (), "authorize-authenticated-peer", G_CALLBACK (on_authorize_peer), this);
  CharsPtr guid (g_dbus_generate_guid ());
  ErrorPtr error;
  server_.reset (g_dbus_server_new_sync (options_.listen.c_str (), G_DBUS_SERVER_FLAGS_NONE, guid.get (),
                                         observer.get (), nullptr, out_ptr (error)));
  if (!server_)
    {
      g_printerr ("addon-managerd: cannot listen on %s: %s\n", options_.listen.c_str (), error->message);
      return false;
    }
  g_signal_connect (server_.get (), "new-connection", G_CALLBACK (on_new_connection), this);
  g_dbus_server_start (server_.get ());
  std::printf ("address: %s\n", g_dbus_server_get_client_address (server_.get ()));
  std::fflush (stdout);
  return true;
}

// ---------------------------------------------------------------------------
// Running and stopping

gboolean
Daemon::on_signal (gpointer self) noexcept
{
  static_cast<Daemon *> (self)->shutdown (exit_ok);
  return G_SOURCE_CONTINUE;
}

// Takes the service off the bus (or stops listening) so that no new call
// comes in, then lets the changes already taken reach the disk and their
// callers before the loop ends.
void
Daemon::shutdown (int status)
{
  if (quitting_)
    return;
  quitting_ = true;
  exit_status_ = status;
  service_.unexport ();
  if (server_)
    g_dbus_server_stop (server_.get ());
  finish_if_idle ();
}

void
Daemon::finish_if_idle ()
{
  if (quitting_ && changes_.idle () && authorization_.idle ())
    g_main_loop_quit (loop_.get ());
}

int
Daemon::run ()
{
  const guint sigint = g_unix_signal_add (SIGINT, on_signal, this);
  const guint sigterm = g_unix_signal_add (SIGTERM, on_signal, this);

  if (options_.listen.empty () ? serve_bus () : serve_peers ())
    g_main_loop_run (loop_.get ());
  else
    exit_status_ = exit_failure;

  g_source_remove (sigint);
  g_source_remove (sigterm);

  // The last replies are queued on the connections; send them before the
  // process goes.
  if (owner_id_ != 0)
    g_bus_unown_name (owner_id_);
  if (bus_)
    g_dbus_connection_flush_sync (bus_.get (), nullptr, nullptr);
  for (auto &peer : peers_)
    {
      g_signal_handler_disconnect (peer.connection.get (), peer.closed_id);
      g_dbus_connection_flush_sync (peer.connection.get (), nullptr, nullptr);
    }
  peers_.clear ();
  return exit_status_;
}

} // namespace managerd

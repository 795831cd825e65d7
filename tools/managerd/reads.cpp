#include "reads.hpp"

#include "log.hpp"
#include "names.hpp"

#include <utility>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace managerd {

namespace {

constexpr const char limits_exceeded[] = "org.freedesktop.DBus.Error.LimitsExceeded";

// What a reply costs beyond its text: header, signature, value, padding.
constexpr std::size_t reply_overhead = 128;

// Senders whose uid is kept after their last call: past this many, the
// ones not heard from for a window are forgotten.
constexpr std::size_t kept_callers = 1024;

constexpr gint64 window_us = gint64 (reply_budget_seconds) * G_USEC_PER_SEC;

std::string
mib (std::size_t bytes)
{
  return std::to_string (bytes >> 20) + " MiB";
}

struct Flushed
{
  std::shared_ptr<Reads *> anchor;
  GDBusConnection *connection;
};

struct Asked
{
  std::shared_ptr<Reads *> anchor;
  std::string sender;
};

// After a large reply: the memory that its text, its copies and its message
// took stays in the heap for the next one of a burst, and goes back to the
// system once no large reply has been made for 200 to 400 ms (main.cpp says
// why).
void
give_back_memory_when_idle ()
{
#ifdef __GLIBC__
  static guint source = 0;
  static bool again = false;
  again = true;
  if (source != 0)
    return;
  source = g_timeout_add (
      200,
      [] (gpointer) -> gboolean {
        if (std::exchange (again, false))
          return G_SOURCE_CONTINUE;
        malloc_trim (0);
        source = 0;
        return G_SOURCE_REMOVE;
      },
      nullptr);
#endif
}

} // namespace

Answer
read_failure (const Error &error)
{
  log::line (log::Priority::warning, "cannot read the registry: " + clip (error.message ()));
  return Answer{ Outcome::storage_failure, "cannot read the registry: " + error.message () + "\n" };
}

Answer
answer_list (Store &store, const std::string &command, std::size_t limit)
{
  const auto selection = parse_selection (command);
  if (!selection)
    return unknown_list_command (command.c_str ());
  auto text = store.list_text (*selection, limit);
  if (!text)
    return read_failure (text.error ());
  return Answer{ Outcome::ok, std::move (*text) };
}

Answer
answer_info (Store &store, const std::string &command)
{
  if (!valid_name (command))
    return Answer{ Outcome::invalid_name, invalid_name_message (command.c_str ()) };
  const auto state = store.lookup (command);
  if (!state)
    return read_failure (state.error ());
  return answer_info_of (command, *state);
}

Reads::Reads (Responder respond) : respond_ (std::move (respond)), anchor_ (std::make_shared<Reads *> (this))
{
}

Reads::~Reads ()
{
  // Flushes and look-ups still under way find nobody when they end; the
  // calls held here are answered Failed as they go.
  *anchor_ = nullptr;
}

void
Reads::take (Call call, Query query, std::string argument)
{
  GDBusConnection *connection = g_dbus_method_invocation_get_connection (call.invocation ());
  const char *sender = call.sender ();
  Read read{ std::move (call), query, std::move (argument), std::nullopt };
  if (sender == nullptr)
    {
      identified (std::move (read), connection);
      return;
    }
  const gint64 now = g_get_monotonic_time ();
  auto known = callers_.find (sender);
  if (known != callers_.end ())
    {
      known->second.last_used = now;
      read.uid = known->second.uid;
      identified (std::move (read), connection);
      return;
    }
  auto &waiting = waiting_[sender];
  if (!waiting.connection)
    {
      waiting.connection.reset (G_DBUS_CONNECTION (g_object_ref (connection)));
      to_ask_.push_back (sender);
    }
  waiting.reads.push_back (std::move (read));
  ask_next ();
}

// Asks the bus for the uid of the senders waiting, a few at a time.
void
Reads::ask_next ()
{
  while (asking_ < max_uid_lookups && !to_ask_.empty ())
    {
      std::string sender = std::move (to_ask_.front ());
      to_ask_.pop_front ();
      auto waiting = waiting_.find (sender);
      if (waiting == waiting_.end ())
        continue;
      waiting->second.asked = true;
      asking_++;
      g_dbus_connection_call (waiting->second.connection.get (), "org.freedesktop.DBus",
                              "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixUser",
                              g_variant_new ("(s)", sender.c_str ()), G_VARIANT_TYPE ("(u)"),
                              G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_uid, new Asked{ anchor_, sender });
    }
}

void
Reads::on_uid (GObject *source, GAsyncResult *result, gpointer data) noexcept
{
  std::unique_ptr<Asked> asked (static_cast<Asked *> (data));
  ErrorPtr error;
  VariantPtr reply (g_dbus_connection_call_finish (G_DBUS_CONNECTION (source), result, out_ptr (error)));
  Reads *self = *asked->anchor;
  if (self == nullptr)
    return;
  self->asking_--;
  auto waiting = self->waiting_.find (asked->sender);
  if (waiting != self->waiting_.end ())
    {
      GDBusConnection *connection = waiting->second.connection.get ();
      std::deque<Read> reads = std::move (waiting->second.reads);
      ObjectPtr<GDBusConnection> held_connection = std::move (waiting->second.connection);
      self->waiting_.erase (waiting);
      if (!reply)
        {
          // Mostly a caller that has gone; the bus's reason goes back as it
          // came, to anyone still there to read it.
          CharsPtr remote (g_dbus_error_get_remote_error (error.get ()));
          g_dbus_error_strip_remote_error (error.get ());
          for (auto &read : reads)
            read.call.fail (remote ? remote.get () : "org.freedesktop.DBus.Error.Failed",
                            std::string ("cannot identify the caller of ") + method_name (read.query) + ": "
                                + clip (error->message));
        }
      else
        {
          guint32 uid = 0;
          g_variant_get (reply.get (), "(u)", &uid);
          const gint64 now = g_get_monotonic_time ();
          self->forget_callers (now);
          self->callers_[asked->sender] = Caller{ uid, now };
          for (auto &read : reads)
            {
              read.uid = uid;
              self->identified (std::move (read), connection);
            }
        }
    }
  self->ask_next ();
}

void
Reads::forget_callers (gint64 now)
{
  if (callers_.size () < kept_callers)
    return;
  for (auto it = callers_.begin (); it != callers_.end ();)
    if (now - it->second.last_used > window_us)
      it = callers_.erase (it);
    else
      ++it;
}

// @read's caller is known (or needs not be): answered at once unless its
// connection's output is backed up or calls before it are held.
void
Reads::identified (Read read, GDBusConnection *connection)
{
  auto [place, added] = outputs_.try_emplace (connection);
  Output &output = place->second;
  if (added)
    {
      output.connection.reset (G_DBUS_CONNECTION (g_object_ref (connection)));
      output.closed_handler = g_signal_connect (connection, "closed", G_CALLBACK (on_closed), this);
    }
  if (!output.held.empty () || output.unflushed >= output_backlog_bytes)
    {
      output.held.push_back (std::move (read));
      flush (output);
      return;
    }
  answer (std::move (read), output);
  if (!output.flush_running && (output.unflushed == 0 || g_dbus_connection_is_closed (connection)))
    outputs_.erase (place);
}

// Nothing more is sent on a connection that has closed: its count goes,
// unless a flush still runs (its end forgets it then).
void
Reads::on_closed (GDBusConnection *connection, gboolean, GError *, gpointer data) noexcept
{
  auto *self = static_cast<Reads *> (data);
  auto place = self->outputs_.find (connection);
  if (place != self->outputs_.end () && !place->second.flush_running)
    self->outputs_.erase (place);
}

bool
Reads::over_budget (Read &read)
{
  if (!read.uid)
    return false;
  const gint64 now = g_get_monotonic_time ();
  Budget &budget = budgets_[*read.uid];
  if (now - budget.window_start >= window_us)
    budget = Budget{ now, 0, false };
  if (budget.spent < reply_budget_bytes)
    return false;
  const gint64 left_s = (budget.window_start + window_us - now + G_USEC_PER_SEC - 1) / G_USEC_PER_SEC;
  const std::string uid = std::to_string (*read.uid);
  const char *method = method_name (read.query);
  if (!budget.logged)
    {
      budget.logged = true;
      log::line (log::Priority::notice,
                 "uid " + uid + " had " + mib (reply_budget_bytes) + " of list and info replies within "
                     + std::to_string (reply_budget_seconds) + " s; its list and info calls are refused for "
                     + std::to_string (left_s) + " s",
                 { { "ADDON_MANAGER_UID", uid }, { "ADDON_MANAGER_METHOD", method } });
    }
  read.call.fail (limits_exceeded,
                  "uid " + uid + " has had " + mib (reply_budget_bytes) + " of list and info replies within "
                      + std::to_string (reply_budget_seconds) + " s, as much as one user may; try again in "
                      + std::to_string (left_s)
                      + " s, or ask for less (list installed, list running, info NAME)");
  return true;
}

void
Reads::answer (Read read, Output &output)
{
  if (over_budget (read))
    return;
  const Reply reply = respond_ (read.query, read.argument);
  const std::size_t size = reply.stdout_text.size () + reply_overhead;
  if (read.uid)
    budgets_[*read.uid].spent += size;
  read.call.reply (reply.value, reply.stdout_text);
  if (size >= flush_after_bytes)
    give_back_memory_when_idle ();
  output.unflushed += size;
  if (output.unflushed >= flush_after_bytes)
    flush (output);
}

// Starts a flush of what was sent on @output's connection, unless one runs:
// its end tells that all of it has left GIO.
void
Reads::flush (Output &output)
{
  if (output.flush_running || output.unflushed == 0)
    return;
  output.flush_running = true;
  output.flushing = output.unflushed;
  g_dbus_connection_flush (output.connection.get (), nullptr, on_flushed,
                           new Flushed{ anchor_, output.connection.get () });
}

void
Reads::on_flushed (GObject *source, GAsyncResult *result, gpointer data) noexcept
{
  std::unique_ptr<Flushed> flushed (static_cast<Flushed *> (data));
  // A connection that closed has nothing more to send: as good as written.
  g_dbus_connection_flush_finish (G_DBUS_CONNECTION (source), result, nullptr);
  Reads *self = *flushed->anchor;
  if (self == nullptr)
    return;
  auto place = self->outputs_.find (flushed->connection);
  if (place == self->outputs_.end ())
    return;
  Output &output = place->second;
  output.flush_running = false;
  output.unflushed -= output.flushing;
  output.flushing = 0;
  // Nobody reads the answers of a peer that has gone: they are not worked out.
  if (g_dbus_connection_is_closed (output.connection.get ()))
    {
      self->outputs_.erase (place);
      return;
    }
  while (!output.held.empty () && output.unflushed < output_backlog_bytes)
    {
      Read read = std::move (output.held.front ());
      output.held.pop_front ();
      self->answer (std::move (read), output);
    }
  if (output.unflushed >= flush_after_bytes || !output.held.empty ())
    self->flush (output);
  if (output.unflushed == 0 && !output.flush_running && output.held.empty ())
    self->outputs_.erase (place);
}

} // namespace managerd

#include "connect.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace addonctl {

namespace {

using addon_manager::CharsPtr;
using addon_manager::Connection;
using addon_manager::Error;
using addon_manager::ErrorPtr;
using addon_manager::Expected;
using addon_manager::ObjectPtr;
using addon_manager::out_ptr;
using addon_manager::StrvPtr;
using addon_manager::Unexpected;

// GIO's own way to connect, g_dbus_connection_new_for_address_sync(), waits
// for ever for a server that accepts the connection and then says nothing,
// and takes any server it reaches at a peer-to-peer address. So connecting
// is cancelled by a Watchdog when its time is up; and on a peer-to-peer
// address addonctl connects the socket itself and asks the kernel who is at
// the other end before it sends a byte. On a message bus the bus vouches
// for the names on it, and GIO connects as it always does.

// Cancels a cancellable when a deadline passes, from a thread of its own,
// unless it is stopped first; GIO's sync calls stop at a cancellation
// wherever they wait on a socket. One thread costs less at start than the
// asynchronous forms of the calls, which run the same sync code in a
// thread of GLib's pool (started by a thread of its own) and need a main
// context besides.
//
// Stopping does not wait for the thread to end: waking it and waiting for
// it to be scheduled and exit costs a one-shot client more than the rest
// of the watch does on a busy machine. The thread holds its own reference
// on what it watches and drops it when it wakes, so nothing it touches goes
// away under it; at exit it may still be asleep, which costs nothing.
class Watchdog
{
public:
  Watchdog (GCancellable *cancellable, int timeout_msec) : watch_ (std::make_shared<Watch> (cancellable))
  {
    watch_->end_time = g_get_monotonic_time () + static_cast<gint64> (timeout_msec) * G_TIME_SPAN_MILLISECOND;
    g_thread_unref (g_thread_new ("addonctl-timeout", run, new std::shared_ptr<Watch> (watch_)));
  }

  Watchdog (const Watchdog &) = delete;
  Watchdog &operator= (const Watchdog &) = delete;

  ~Watchdog () { stop (); }

  // Stops watching; returns whether the deadline passed first.
  bool stop ()
  {
    g_mutex_lock (&watch_->mutex);
    watch_->stopped = true;
    g_cond_signal (&watch_->cond);
    const bool passed = watch_->passed;
    g_mutex_unlock (&watch_->mutex);
    return passed;
  }

private:
  struct Watch
  {
    explicit Watch (GCancellable *c) : cancellable (static_cast<GCancellable *> (g_object_ref (c)))
    {
      g_mutex_init (&mutex);
      g_cond_init (&cond);
    }
    Watch (const Watch &) = delete;
    Watch &operator= (const Watch &) = delete;
    ~Watch ()
    {
      g_cond_clear (&cond);
      g_mutex_clear (&mutex);
    }

    ObjectPtr<GCancellable> cancellable;
    gint64 end_time = 0;
    GMutex mutex;
    GCond cond;
    bool stopped = false;
    bool passed = false;
  };

  static gpointer run (gpointer data)
  {
    const std::unique_ptr<std::shared_ptr<Watch>> owned (static_cast<std::shared_ptr<Watch> *> (data));
    Watch &watch = **owned;
    g_mutex_lock (&watch.mutex);
    while (!watch.stopped)
      if (!g_cond_wait_until (&watch.cond, &watch.mutex, watch.end_time))
        {
          watch.passed = true;
          g_cancellable_cancel (watch.cancellable.get ());
          break;
        }
    g_mutex_unlock (&watch.mutex);
    return nullptr;
  }

  std::shared_ptr<Watch> watch_;
};

// A unix socket that a peer-to-peer address names, and that entry of the
// address as it was written, for messages.
struct UnixEntry
{
  std::string text;
  CharsPtr path;
  bool abstract = false;
};

// Parses a D-Bus address ("kind:key=value,key=value", entries separated
// by ";", values %-escaped) into the unix sockets it names, in its order.
// Only a unix socket tells who runs the server at its other end (the
// kernel keeps the peer's credentials); a TCP port does not, so an address
// of any other kind is refused here rather than trusted blindly.
bool
parse_peer_address (const char *address, std::vector<UnixEntry> &entries, GError **error)
{
  const StrvPtr parts (g_strsplit (address, ";", -1));
  for (gchar **part = parts.get (); *part != nullptr; part++)
    {
      if (**part == '\0')
        continue; // as after a final ";"
      const char *colon = strchr (*part, ':');
      if (colon == nullptr || colon == *part)
        {
          g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                       "\"%s\" is no D-Bus address: it has no kind before a \":\"", *part);
          return false;
        }
      const std::string kind (*part, colon - *part);
      if (kind != "unix")
        {
          g_set_error (error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED,
                       "the server at %s cannot be checked: only on a unix socket can addonctl tell "
                       "which user runs the server, and a %s: address is not one",
                       *part, kind.c_str ());
          return false;
        }
      UnixEntry entry;
      entry.text = *part;
      const StrvPtr pairs (g_strsplit (colon + 1, ",", -1));
      for (gchar **pair = pairs.get (); *pair != nullptr; pair++)
        {
          const char *equals = strchr (*pair, '=');
          const std::string key = equals != nullptr ? std::string (*pair, equals - *pair) : *pair;
          CharsPtr value (equals != nullptr ? g_uri_unescape_string (equals + 1, nullptr) : nullptr);
          if (!value || value.get ()[0] == '\0')
            {
              g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                           "\"%s\" is no D-Bus address: \"%s\" is not of the form key=value with a "
                           "non-empty, well escaped value",
                           *part, *pair);
              return false;
            }
          if ((key == "path" || key == "abstract") && !entry.path)
            {
              entry.path = std::move (value);
              entry.abstract = key == "abstract";
            }
          else if (key == "guid")
            ; // GIO checks no server's GUID as a client either
          else
            {
              const bool listening = key == "dir" || key == "tmpdir" || key == "runtime";
              g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                           listening ? "\"%s\" says where a server may listen, not where to connect: "
                                       "the server prints the address it took"
                                     : "\"%s\" is no D-Bus address to connect to: it needs one path= or "
                                       "abstract= and nothing else",
                           *part);
              return false;
            }
        }
      if (!entry.path)
        {
          g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                       "\"%s\" is no D-Bus address to connect to: it needs a path= or abstract=", *part);
          return false;
        }
      entries.push_back (std::move (entry));
    }
  if (entries.empty ())
    {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "\"%s\" is no D-Bus address", address);
      return false;
    }
  return true;
}

// Whether the server at the other end of @connection runs as a user we
// trust: our own, root, or @server_uid.
bool
check_server (GSocketConnection *connection, const UnixEntry &entry, std::optional<guint32> server_uid,
              GError **error)
{
  ErrorPtr local;
  const ObjectPtr<GCredentials> credentials (
      g_socket_get_credentials (g_socket_connection_get_socket (connection), out_ptr (local)));
  const uid_t uid = credentials ? g_credentials_get_unix_user (credentials.get (), out_ptr (local))
                                : static_cast<uid_t> (-1);
  if (uid == static_cast<uid_t> (-1))
    {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED,
                   "cannot tell which user runs the server at %s: %s", entry.text.c_str (), local->message);
      return false;
    }
  const uid_t own = geteuid ();
  if (uid == own || uid == 0 || (server_uid && uid == *server_uid))
    return true;
  if (server_uid)
    g_set_error (error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED,
                 "the server at %s runs as uid %u, which is neither the uid %u that --server-uid names, "
                 "nor ours (%u), nor root",
                 entry.text.c_str (), static_cast<unsigned> (uid), static_cast<unsigned> (*server_uid),
                 static_cast<unsigned> (own));
  else
    g_set_error (error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED,
                 "the server at %s runs as uid %u, which is neither ours (%u) nor root; "
                 "--server-uid=%u would trust it",
                 entry.text.c_str (), static_cast<unsigned> (uid), static_cast<unsigned> (own),
                 static_cast<unsigned> (uid));
  return false;
}

// A server whose listen backlog is full refuses a connection at once
// (EAGAIN, "Resource temporarily unavailable") rather than queueing it:
// busy, not gone. Connecting is tried again after a pause, from this long
// and doubled up to the last, until the time is up.
constexpr int first_retry_msec = 5;
constexpr int last_retry_msec = 20;

bool
backlog_full (const GError *error)
{
  return g_error_matches (error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
}

bool
backlog_full (const Error &error)
{
  return error.matches (G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
}

// Waits @msec or until @cancellable is cancelled; whether it was not.
bool
pause_unless_cancelled (GCancellable *cancellable, int msec)
{
  GPollFD poll_fd{};
  if (!g_cancellable_make_pollfd (cancellable, &poll_fd))
    {
      g_usleep (gulong (msec) * 1000);
      return !g_cancellable_is_cancelled (cancellable);
    }
  g_poll (&poll_fd, 1, msec);
  g_cancellable_release_fd (cancellable);
  return !g_cancellable_is_cancelled (cancellable);
}

// A server we trust that fails the handshake has refused our user: GIO
// says only what it saw last (often "Unexpected lack of content trying to
// read a line", the server having closed the connection). Says so, with
// where the server tells why.
void
explain_refused_authentication (GSocketConnection *connection, const UnixEntry &entry, GError *error)
{
  if (!g_error_matches (error, G_IO_ERROR, G_IO_ERROR_FAILED))
    return;
  ErrorPtr local;
  const ObjectPtr<GCredentials> credentials (
      g_socket_get_credentials (g_socket_connection_get_socket (connection), out_ptr (local)));
  const uid_t uid =
      credentials ? g_credentials_get_unix_user (credentials.get (), nullptr) : static_cast<uid_t> (-1);
  const unsigned own = geteuid ();
  CharsPtr message (g_strdup_printf (
      "the server at %s (uid %d) did not accept this user (uid %u) while authenticating: %s. "
      "addon-managerd serves peers of its own user only, and logs each one it refuses "
      "(\"refused a peer of uid %u\"): see journalctl -t addon-managerd, or its standard error",
      entry.text.c_str (), uid == static_cast<uid_t> (-1) ? -1 : int (uid), own, error->message, own));
  g_free (error->message);
  error->message = message.release ();
}

// Connects peer-to-peer to the first of @entries that takes the
// connection, checks who runs the server there, then authenticates.
Expected<Connection>
connect_to_peer (const std::vector<UnixEntry> &entries, std::optional<guint32> server_uid,
                 GCancellable *cancellable)
{
  const ObjectPtr<GSocketClient> client (g_socket_client_new ());
  ErrorPtr failure;
  for (const auto &entry : entries)
    {
      const ObjectPtr<GSocketAddress> address (g_unix_socket_address_new_with_type (
          entry.path.get (), -1,
          entry.abstract ? G_UNIX_SOCKET_ADDRESS_ABSTRACT : G_UNIX_SOCKET_ADDRESS_PATH));
      ObjectPtr<GSocketConnection> socket;
      for (int pause = first_retry_msec;; pause = std::min (pause * 2, last_retry_msec))
        {
          failure.reset ();
          socket.reset (g_socket_client_connect (client.get (), G_SOCKET_CONNECTABLE (address.get ()),
                                                 cancellable, out_ptr (failure)));
          if (socket || !backlog_full (failure.get ()) || !pause_unless_cancelled (cancellable, pause))
            break;
        }
      if (!socket)
        {
          if (g_error_matches (failure.get (), G_IO_ERROR, G_IO_ERROR_CANCELLED))
            break;
          continue; // GIO too tries the next entry
        }
      ErrorPtr error;
      if (!check_server (socket.get (), entry, server_uid, out_ptr (error)))
        return Unexpected (Error::take (error.release ()));
      GDBusConnection *connection = g_dbus_connection_new_sync (G_IO_STREAM (socket.get ()), nullptr,
                                                                G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT,
                                                                nullptr, cancellable, out_ptr (error));
      if (connection == nullptr)
        {
          explain_refused_authentication (socket.get (), entry, error.get ());
          return Unexpected (Error::take (error.release (), "g_dbus_connection_new_sync"));
        }
      return Connection::adopt (connection);
    }
  return Unexpected (Error::take (failure.release (), "g_socket_client_connect"));
}

} // namespace

Expected<Connection>
connect_within (const char *address, bool peer_to_peer, std::optional<guint32> server_uid, int timeout_msec)
{
  std::vector<UnixEntry> entries;
  ErrorPtr error;
  if (peer_to_peer && !parse_peer_address (address, entries, out_ptr (error)))
    return Unexpected (Error::take (error.release ()));

  const ObjectPtr<GCancellable> cancellable (g_cancellable_new ());
  Watchdog watchdog (cancellable.get (), timeout_msec);

  Expected<Connection> connection = Unexpected (Error ());
  if (peer_to_peer)
    connection = connect_to_peer (entries, server_uid, cancellable.get ());
  else
    for (int pause = first_retry_msec;; pause = std::min (pause * 2, last_retry_msec))
      {
        connection = Connection::for_address (address, cancellable.get ());
        if (connection || !backlog_full (connection.error ())
            || !pause_unless_cancelled (cancellable.get (), pause))
          break;
      }
  const bool timed_out = watchdog.stop ();

  if (!connection && timed_out)
    {
      const CharsPtr seconds (g_strdup_printf ("%g", timeout_msec / 1000.0));
      std::string message ("timed out while connecting to ");
      message += address;
      if (connection.error ().matches (G_IO_ERROR, G_IO_ERROR_CANCELLED))
        ((message += ": no answer within ") += seconds.get ()) += " s";
      else if (backlog_full (connection.error ()))
        ((message += ": the server's listen backlog stayed full for ") += seconds.get ()) += " s";
      else
        return connection;
      return Unexpected (Error (G_IO_ERROR, G_IO_ERROR_TIMED_OUT, std::move (message)));
    }
  return connection;
}

bool
is_message_bus (const char *address, int timeout_msec)
{
  return bool (connect_within (address, false, std::nullopt, timeout_msec));
}

} // namespace addonctl

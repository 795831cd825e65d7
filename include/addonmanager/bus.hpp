/**
 * @file
 * @brief Connections and bus names of the C++ API.
 *
 * Part of addonmanager.hpp, which is the header to include: Connection,
 * the owner of a GDBusConnection to a message bus or to a peer, and
 * NameOwner, which owns a well-known bus name for as long as it lives and
 * tells C++ callables when the name is had and when it is lost.
 */
// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#if !defined(__cplusplus) || __cplusplus < 202002L
#error "addonmanager.hpp needs C++20 or later (compile with -std=c++20)"
#else

#include "addonmanager/expected.hpp"
#include "addonmanager/pending.hpp"
#include "addonmanager/base.hpp"

#include <gio/gio.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace addon_manager {

inline namespace v1 {

// ---------------------------------------------------------------------------
// Connecting within a time-out, and to a peer-to-peer server that is checked.

namespace detail {

// GIO's own way to connect, g_dbus_connection_new_for_address_sync(), waits
// for ever for a server that accepts the connection and then says nothing.
// A time-out is a ConnectWatchdog that cancels the connecting when its time
// is up.
//
// It cancels a cancellable when a deadline passes, from a thread of its
// own, unless it is stopped first; GIO's sync calls stop at a cancellation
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
class ConnectWatchdog
{
public:
  ConnectWatchdog (GCancellable *cancellable, std::chrono::milliseconds timeout)
      : watch_ (std::make_shared<Watch> (cancellable))
  {
    watch_->end_time =
        g_get_monotonic_time () + static_cast<gint64> (timeout.count ()) * G_TIME_SPAN_MILLISECOND;
    g_thread_unref (g_thread_new ("connect-timeout", run, new std::shared_ptr<Watch> (watch_)));
  }

  ConnectWatchdog (const ConnectWatchdog &) = delete;
  ConnectWatchdog &operator= (const ConnectWatchdog &) = delete;

  ~ConnectWatchdog () { stop (); }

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

// A server whose listen backlog is full refuses a connection at once
// (EAGAIN, "Resource temporarily unavailable") rather than queueing it:
// busy, not gone. Connecting is tried again after a pause, from this long
// and doubled up to the last, until the time is up.
inline constexpr int first_retry_msec = 5;
inline constexpr int last_retry_msec = 20;

inline bool
backlog_full (const GError *error)
{
  return g_error_matches (error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
}

// Waits @msec or until @cancellable is cancelled; whether it was not.
inline bool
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

// A unix socket that a peer-to-peer address names, and that entry of the
// address as it was written, for messages.
struct UnixEntry
{
  std::string text;
  CharsPtr path;
  bool abstract = false;
};

// Parses a D-Bus address ("kind:key=value,key=value", entries separated
// by ";", values %-escaped) into the unix sockets it names, in its order;
// @last is the entry that was parsed last, for the caller's messages.
// Only a unix socket tells who runs the server at its other end (the
// kernel keeps the peer's credentials); a TCP port does not, so an address
// of any other kind is refused here rather than trusted blindly.
inline bool
parse_peer_address (const char *address, std::vector<UnixEntry> &entries, std::string &last, GError **error)
{
  const StrvPtr parts (g_strsplit (address, ";", -1));
  for (gchar **part = parts.get (); *part != nullptr; part++)
    {
      if (**part == '\0')
        continue; // as after a final ";"
      last = *part;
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
                       "the server at %s cannot be checked: only on a unix socket can a client tell "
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

// The user that runs the process at the other end of @connection, or -1
// with @error set.
inline uid_t
peer_uid (GSocketConnection *connection, GError **error)
{
  const ObjectPtr<GCredentials> credentials (
      g_socket_get_credentials (g_socket_connection_get_socket (connection), error));
  return credentials ? g_credentials_get_unix_user (credentials.get (), error) : static_cast<uid_t> (-1);
}

} // namespace detail

/**
 * @brief Who runs the server that Connection::peer() reached, and where.
 */
struct PeerServer
{
  /** @brief The entry of the address that was tried last, as it was written. */
  std::string entry;
  /** @brief The user running the server there; (uid_t) -1 when not known. */
  uid_t uid = static_cast<uid_t> (-1);
  /** @brief Whether that user is among PeerOptions::trusted_uids. */
  bool trusted = false;
};

/**
 * @brief How Connection::peer() connects to a peer-to-peer server and
 * which servers it takes.
 */
struct PeerOptions
{
  /**
   * @brief The users whose servers are trusted: by default this process's
   * effective user and root. A server run by anyone else is refused
   * before a byte is sent to it.
   */
  std::vector<uid_t> trusted_uids = { geteuid (), 0 };
  /**
   * @brief How long connecting, authentication included, may take; zero
   * or less waits as long as it takes.
   */
  std::chrono::milliseconds timeout{ 0 };
  /** @brief Cancels the connecting; nullptr for none. */
  GCancellable *cancellable = nullptr;
};

// ---------------------------------------------------------------------------
// Connections.

/**
 * @brief Owns one reference on a GDBusConnection.
 *
 * Move-only; the reference is dropped when the owner goes. A connection
 * of its own (for_address(), peer()) is closed when its last reference
 * goes; GIO's shared connections of session() and system() stay open for
 * the process.
 *
 * It is the owner that Proxy and Skeleton are too, so it has:
 * - `GDBusConnection *get () const`: the connection, borrowed; nullptr
 *   when empty;
 * - `explicit operator bool () const`: whether a connection is owned;
 * - `GDBusConnection *release ()`: gives the reference to the caller, who
 *   must drop it, and leaves the owner empty;
 * - `void reset ()`: drops the reference held, if any.
 *
 * @code
 * auto bus = addon_manager::Connection::session ();
 * if (!bus)
 *   return fail (bus.error ());
 * service.export_on (bus->get (), "/com/trel/AddonManager");
 * @endcode
 *
 * A peer-to-peer server hands each new connection to its
 * "new-connection" handler; keep it with ref():
 *
 * @code
 * g_signal_connect (server, "new-connection", G_CALLBACK (+[] (GDBusServer *, GDBusConnection *c, gpointer
 * data) { static_cast<std::vector<addon_manager::Connection> *> (data)->push_back
 * (addon_manager::Connection::ref (c)); return TRUE;
 * }), &peers);
 * @endcode
 */
class Connection : public detail::ObjectOwner<GDBusConnection>
{
public:
  /** @brief Owns nothing. */
  Connection () noexcept = default;

  /** @brief Takes over a reference the caller owns, e.g. from g_dbus_connection_new_sync(). */
  [[nodiscard]] static Connection adopt (GDBusConnection *connection) noexcept
  {
    return Connection (connection);
  }

  /**
   * @brief Takes a new reference on @p connection, which stays the
   * caller's too: for a connection borrowed from a signal, such as a
   * GDBusServer's "new-connection".
   */
  [[nodiscard]] static Connection ref (GDBusConnection *connection) noexcept
  {
    return Connection (static_cast<GDBusConnection *> (g_object_ref (connection)));
  }

  /**
   * @brief GIO's shared connection to the message bus of @p bus_type,
   * made on first use; blocks until it is.
   */
  [[nodiscard]] static Expected<Connection> for_bus (GBusType bus_type, GCancellable *cancellable = nullptr)
  {
    GError *error = nullptr;
    GDBusConnection *connection = g_bus_get_sync (bus_type, cancellable, &error);
    if (!connection)
      return Unexpected (Error::take (error, "g_bus_get_sync"));
    return Connection (connection);
  }

  /** @brief GIO's shared connection to the session bus; see for_bus(). */
  [[nodiscard]] static Expected<Connection> session (GCancellable *cancellable = nullptr)
  {
    return for_bus (G_BUS_TYPE_SESSION, cancellable);
  }

  /** @brief GIO's shared connection to the system bus; see for_bus(). */
  [[nodiscard]] static Expected<Connection> system (GCancellable *cancellable = nullptr)
  {
    return for_bus (G_BUS_TYPE_SYSTEM, cancellable);
  }

  /**
   * @brief A connection of its own to the message bus at @p address (a
   * D-Bus address such as "unix:path=/run/bus"), registered with the bus
   * before it is returned.
   */
  [[nodiscard]] static Expected<Connection> for_address (CString address, GCancellable *cancellable = nullptr)
  {
    return connect (address, cancellable,
                    GDBusConnectionFlags (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                                          | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION));
  }

  /**
   * @brief A peer-to-peer connection to the server at @p address (no
   * message bus: calls there carry no bus name), authenticated as its
   * client.
   */
  [[nodiscard]] static Expected<Connection> peer (CString address, GCancellable *cancellable = nullptr)
  {
    return connect (address, cancellable, G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT);
  }

  /**
   * @brief A peer-to-peer connection over @p stream, which is connected
   * already (a socket the caller connected and checked, one end of a
   * socketpair()), authenticated as its client. The connection holds a
   * reference on @p stream and closes it when it closes.
   */
  [[nodiscard]] static Expected<Connection> over_stream (GIOStream *stream,
                                                         GCancellable *cancellable = nullptr)
  {
    GError *error = nullptr;
    GDBusConnection *connection = g_dbus_connection_new_sync (
        stream, nullptr, G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr, cancellable, &error);
    if (!connection)
      return Unexpected (Error::take (error, "g_dbus_connection_new_sync"));
    return Connection (connection);
  }

  /**
   * @brief A connection of its own to the message bus at @p address, as
   * the form above makes it, within @p timeout.
   *
   * A connection not made in time fails with G_IO_ERROR_TIMED_OUT; a
   * server whose listen backlog is full (G_IO_ERROR_WOULD_BLOCK) is tried
   * again, after a short pause, until the time is up. A time-out of zero
   * or less waits as long as it takes.
   */
  [[nodiscard]] static Expected<Connection> for_address (CString address, std::chrono::milliseconds timeout,
                                                         GCancellable *cancellable = nullptr)
  {
    const std::string where (address.c_str ());
    return within (where.c_str (), timeout, cancellable, [&where] (GCancellable *c, bool &backlog_full) {
      for (int pause = detail::first_retry_msec;; pause = std::min (pause * 2, detail::last_retry_msec))
        {
          Expected<Connection> connection = for_address (where, c);
          if (connection || !connection.error ().matches (G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK))
            return connection;
          backlog_full = true;
          if (!detail::pause_unless_cancelled (c, pause))
            return connection;
        }
    });
  }

  /**
   * @brief A peer-to-peer connection to the server at @p address, made
   * only if a user that @p options trusts runs that server.
   *
   * @p address names unix sockets only ("unix:path=..." or
   * "unix:abstract=...", entries separated by ";", tried in their order):
   * only there does the kernel tell who is at the other end. The server's
   * user is checked before a byte is sent to it; a server run by a user
   * not in PeerOptions::trusted_uids is refused with
   * G_IO_ERROR_PERMISSION_DENIED, an address of another kind with
   * G_IO_ERROR_NOT_SUPPORTED, a malformed one with
   * G_IO_ERROR_INVALID_ARGUMENT. A trusted server that does not accept
   * this user while authenticating fails as GIO says, with G_IO_ERROR_FAILED
   * in words that say so. The time-out and the retries on a full listen
   * backlog are those of for_address().
   *
   * @code
   * addon_manager::PeerOptions options;
   * options.trusted_uids.push_back (service_uid);
   * options.timeout = std::chrono::seconds (5);
   * auto peer = addon_manager::Connection::peer ("unix:path=/run/addon-manager/socket", options);
   * @endcode
   *
   * @param address a D-Bus address of unix sockets
   * @param options whom to trust, how long to wait, what cancels
   * @param server when not nullptr, set to where the server was tried last
   *   and who runs it, also when it is refused
   */
  [[nodiscard]] static Expected<Connection> peer (CString address, const PeerOptions &options,
                                                  PeerServer *server = nullptr)
  {
    PeerServer ignored;
    PeerServer &found = server != nullptr ? *server : ignored;
    found = PeerServer ();
    std::vector<detail::UnixEntry> entries;
    GError *error = nullptr;
    if (!detail::parse_peer_address (address.c_str (), entries, found.entry, &error))
      return Unexpected (Error::take (error));
    return within (address.c_str (), options.timeout, options.cancellable,
                   [&] (GCancellable *c, bool &backlog_full) {
                     return connect_to_peer (entries, options.trusted_uids, found, c, backlog_full);
                   });
  }

  /**
   * @brief The address of the message bus of @p bus_type, found as
   * for_bus() finds it (from the environment, else where the platform
   * puts that bus), without connecting: so that a caller can tell a bus
   * with no address from one that cannot be reached.
   */
  [[nodiscard]] static Expected<std::string> bus_address (GBusType bus_type,
                                                          GCancellable *cancellable = nullptr)
  {
    GError *error = nullptr;
    const CharsPtr address (g_dbus_address_get_for_bus_sync (bus_type, cancellable, &error));
    if (!address)
      return Unexpected (Error::take (error, "g_dbus_address_get_for_bus_sync"));
    return std::string (address.get ());
  }

  // get(), release(), reset() and operator bool come from the owner.

  /** @brief The connection's unique bus name, or nullptr (peer to peer, or empty). */
  const char *unique_name () const noexcept
  {
    return get () ? g_dbus_connection_get_unique_name (get ()) : nullptr;
  }

  /** @brief Whether the connection is closed; an empty owner counts as closed. */
  bool closed () const noexcept { return !get () || g_dbus_connection_is_closed (get ()); }

  /**
   * @brief Closes the connection's stream, blocking until it is closed;
   * one that GIO already counts as closed fails with G_IO_ERROR_CLOSED.
   *
   * GIO marks the connection closed from its worker thread a moment
   * after the stream is: closed() may still be false when this returns.
   * The connection's "closed" signal, emitted in the thread-default main
   * context that was current when it was made, says when it is.
   */
  [[nodiscard]] Expected<void> close (GCancellable *cancellable = nullptr) const
  {
    if (!get ())
      return Unexpected (Error::unreported ("g_dbus_connection_close_sync"));
    GError *error = nullptr;
    if (!g_dbus_connection_close_sync (get (), cancellable, &error))
      return Unexpected (Error::take (error, "g_dbus_connection_close_sync"));
    return {};
  }

private:
  explicit Connection (GDBusConnection *adopted) noexcept : ObjectOwner (adopted) {}

  static Expected<Connection> connect (CString address, GCancellable *cancellable, GDBusConnectionFlags flags)
  {
    GError *error = nullptr;
    GDBusConnection *connection =
        g_dbus_connection_new_for_address_sync (address.c_str (), flags, nullptr, cancellable, &error);
    if (!connection)
      return Unexpected (Error::take (error, "g_dbus_connection_new_for_address_sync"));
    return Connection (connection);
  }

  // Runs @attempt, which connects to @address and stops when the
  // cancellable it is given is cancelled, within @timeout: cancelled by a
  // watchdog when the time is up, and when @cancellable is. @attempt sets
  // the flag it is given while the server's listen backlog is what keeps
  // it waiting, so that a time-out that cuts short the next try, rather
  // than a pause between tries, still says so.
  template <typename Attempt>
  static Expected<Connection> within (const char *address, std::chrono::milliseconds timeout,
                                      GCancellable *cancellable, Attempt &&attempt)
  {
    bool backlog_full = false;
    if (timeout.count () <= 0)
      return attempt (cancellable, backlog_full);
    const ObjectPtr<GCancellable> own (g_cancellable_new ());
    const gulong forwarding =
        cancellable == nullptr
            ? 0
            : g_cancellable_connect (cancellable, G_CALLBACK (+[] (GCancellable *, gpointer data) {
                                       g_cancellable_cancel (static_cast<GCancellable *> (data));
                                     }),
                                     own.get (), nullptr);
    detail::ConnectWatchdog watchdog (own.get (), timeout);
    Expected<Connection> connection = attempt (own.get (), backlog_full);
    const bool timed_out = watchdog.stop ();
    if (cancellable != nullptr)
      g_cancellable_disconnect (cancellable, forwarding);
    if (connection || !timed_out)
      return connection;
    const CharsPtr seconds (g_strdup_printf ("%g", static_cast<double> (timeout.count ()) / 1000.0));
    std::string message ("timed out while connecting to ");
    message += address;
    const bool cancelled = connection.error ().matches (G_IO_ERROR, G_IO_ERROR_CANCELLED);
    if (connection.error ().matches (G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK) || (cancelled && backlog_full))
      ((message += ": the server's listen backlog stayed full for ") += seconds.get ()) += " s";
    else if (cancelled)
      ((message += ": no answer within ") += seconds.get ()) += " s";
    else
      return connection;
    return Unexpected (Error (G_IO_ERROR, G_IO_ERROR_TIMED_OUT, std::move (message)));
  }

  // Connects peer-to-peer to the first of @entries that takes the
  // connection, checks who runs the server there, then authenticates.
  static Expected<Connection> connect_to_peer (const std::vector<detail::UnixEntry> &entries,
                                               const std::vector<uid_t> &trusted, PeerServer &found,
                                               GCancellable *cancellable, bool &backlog_full)
  {
    const ObjectPtr<GSocketClient> client (g_socket_client_new ());
    ErrorPtr failure;
    for (const auto &entry : entries)
      {
        found.entry = entry.text;
        const ObjectPtr<GSocketAddress> address (g_unix_socket_address_new_with_type (
            entry.path.get (), -1,
            entry.abstract ? G_UNIX_SOCKET_ADDRESS_ABSTRACT : G_UNIX_SOCKET_ADDRESS_PATH));
        ObjectPtr<GSocketConnection> socket;
        backlog_full = false;
        for (int pause = detail::first_retry_msec;; pause = std::min (pause * 2, detail::last_retry_msec))
          {
            failure.reset ();
            socket.reset (g_socket_client_connect (client.get (), G_SOCKET_CONNECTABLE (address.get ()),
                                                   cancellable, out_ptr (failure)));
            if (socket)
              {
                backlog_full = false;
                break;
              }
            // Any other failure, a cancellation among them, keeps what the
            // tries before it found.
            if (!detail::backlog_full (failure.get ()))
              break;
            backlog_full = true;
            if (!detail::pause_unless_cancelled (cancellable, pause))
              break;
          }
        if (!socket)
          {
            if (g_error_matches (failure.get (), G_IO_ERROR, G_IO_ERROR_CANCELLED))
              break;
            continue; // GIO too tries the next entry
          }
        ErrorPtr error;
        found.uid = detail::peer_uid (socket.get (), out_ptr (error));
        if (found.uid == static_cast<uid_t> (-1))
          {
            const CharsPtr message (g_strdup_printf ("cannot tell which user runs the server at %s: %s",
                                                     entry.text.c_str (), error->message));
            return Unexpected (Error (G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, message.get ()));
          }
        found.trusted = std::find (trusted.begin (), trusted.end (), found.uid) != trusted.end ();
        if (!found.trusted)
          {
            const CharsPtr message (
                g_strdup_printf ("the server at %s runs as uid %u, which is not a trusted user",
                                 entry.text.c_str (), static_cast<unsigned> (found.uid)));
            return Unexpected (Error (G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, message.get ()));
          }
        Expected<Connection> connection = over_stream (G_IO_STREAM (socket.get ()), cancellable);
        // GIO says only what it saw last (often "Unexpected lack of
        // content trying to read a line", the server having closed the
        // connection): a trusted server that fails the handshake has
        // refused our user.
        if (!connection && connection.error ().matches (G_IO_ERROR, G_IO_ERROR_FAILED))
          {
            const CharsPtr message (g_strdup_printf (
                "the server at %s (uid %u) did not accept this user (uid %u) while authenticating: %s",
                entry.text.c_str (), static_cast<unsigned> (found.uid), static_cast<unsigned> (geteuid ()),
                connection.error ().message ().c_str ()));
            return Unexpected (Error (G_IO_ERROR, G_IO_ERROR_FAILED, message.get ()));
          }
        return connection;
      }
    return Unexpected (Error::take (failure.release (), "g_socket_client_connect"));
  }
};

// ---------------------------------------------------------------------------
// Bus names.

namespace detail {

// Calls @fn with what it takes of (connection, name, why): all three (a
// lost callable only), the first two, or nothing.
template <typename Fn>
void
call_name_callable (Fn &fn, GDBusConnection *connection, const gchar *name, const Error *why)
{
  if constexpr (std::is_invocable_v<Fn &, GDBusConnection *, const std::string &, const Error *>)
    fn (connection, std::string (name ? name : ""), why);
  else if constexpr (std::is_invocable_v<Fn &, GDBusConnection *, const std::string &>)
    fn (connection, std::string (name ? name : ""));
  else
    fn ();
}

template <typename Fn>
inline constexpr bool is_name_callable =
    std::is_invocable_v<Fn &, GDBusConnection *, const std::string &> || std::is_invocable_v<Fn &>;

template <typename Fn>
inline constexpr bool is_lost_callable =
    is_name_callable<Fn> || std::is_invocable_v<Fn &, GDBusConnection *, const std::string &, const Error *>;

// A callable that does nothing: the bus-acquired callable of the
// connection form, where the connection is there already.
struct Nothing
{
  void operator() () const noexcept {}
};

} // namespace detail

/**
 * @brief Owns a well-known name on a message bus for as long as it lives.
 *
 * The owner asks the bus for the name (g_bus_own_name_on_connection()) and
 * gives it up when it goes or on reset(). C++ callables, lambdas with
 * captures as any other, hear how it went:
 *
 *   - @p bus_acquired (the bus form only) when the connection to the bus
 *     is made, before the name is asked for: export the objects there,
 *     so that whoever sees the name finds them;
 *   - @p acquired when the name is had;
 *   - @p lost when the bus cannot be reached, when the name cannot be had
 *     (also on a peer-to-peer connection, which has no bus to ask), when
 *     another connection takes it (with
 *     G_BUS_NAME_OWNER_FLAGS_ALLOW_REPLACEMENT given here and
 *     G_BUS_NAME_OWNER_FLAGS_REPLACE there), or when the connection
 *     closes.
 *
 * Each callable takes either nothing or `(GDBusConnection *connection,
 * const std::string &name)`; @p lost may also take `(GDBusConnection *,
 * const std::string &, const Error *why)`. The connection is nullptr in
 * @p lost when there is none (the bus could not be reached, or closed);
 * `why` is GIO's error when the bus could not be reached, which
 * g_bus_own_name() would not tell, and nullptr otherwise. The callables run
 * in the main context that was the thread-default one of the thread that
 * made the owner, from that context's loop, and never after the owner
 * went; a callable may reset or destroy the owner, and one that does so in
 * @p bus_acquired keeps the name from being asked for. Exceptions they
 * throw are logged and go no further.
 *
 * @code
 * auto name = addon_manager::NameOwner::own (
 *     G_BUS_TYPE_SESSION, "com.trel.AddonManager",
 *     [&] (GDBusConnection *bus, const std::string &) { (void) service.export_on (bus, path); },
 *     [&] { std::cerr << "serving\n"; },
 *     [&] (GDBusConnection *, const std::string &, const addon_manager::Error *why) {
 *       if (why)
 *         std::cerr << why->message () << "\n";
 *       runner.stop (1);
 *     });
 * @endcode
 *
 * Move-only; destroy it in the thread that made it.
 */
class [[nodiscard]] NameOwner
{
public:
  /** @brief Owns no name. */
  NameOwner () noexcept = default;

  /**
   * @brief Asks for @p name on @p connection, a message-bus connection.
   *
   * Export objects on @p connection before, so that whoever sees the name
   * finds them.
   *
   * @param connection the connection that is to own the name
   * @param name a well-known bus name
   * @param acquired runs when the name is had
   * @param lost runs when it cannot be had or is lost
   * @param flags how the name is asked for, as g_bus_own_name() takes them
   * @return the owner; the name is given up when it goes
   */
  template <typename Acquired, typename Lost>
  static NameOwner own (GDBusConnection *connection, CString name, Acquired &&acquired, Lost &&lost,
                        GBusNameOwnerFlags flags = G_BUS_NAME_OWNER_FLAGS_NONE)
  {
    using State = Callables<detail::Nothing, std::decay_t<Acquired>, std::decay_t<Lost>>;
    auto *state =
        new State{ {}, std::forward<Acquired> (acquired), std::forward<Lost> (lost), name.c_str (), flags, {},
                   {} };
    NameOwner owner (std::make_unique<Claim> ());
    if (!(g_dbus_connection_get_flags (connection) & G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION))
      {
        // Peer to peer there is no bus to ask: the name cannot be had, and
        // lost says so from the loop, as it would after the bus's answer.
        state->refused_connection.reset (static_cast<GDBusConnection *> (g_object_ref (connection)));
        owner.claim_->refusal.reset (g_idle_source_new ());
        g_source_set_callback (owner.claim_->refusal.get (), &State::on_refused, state, &State::destroy);
        g_source_attach (owner.claim_->refusal.get (), g_main_context_get_thread_default ());
      }
    else
      state->ask (connection, *owner.claim_);
    return owner;
  }

  /**
   * @brief Asks for @p name on the message bus of @p bus_type, through
   * GIO's shared connection to it (g_bus_get()), which is made on the way;
   * see the class comment.
   *
   * GIO ends the process when that connection closes, unless told not to
   * (g_dbus_connection_set_exit_on_close()): @p bus_acquired is the place
   * to tell it, when @p lost is to hear of it instead.
   *
   * @param bus_type the bus, such as G_BUS_TYPE_SESSION
   * @param name a well-known bus name
   * @param bus_acquired runs when the connection is made, before the name
   *   is asked for
   * @param acquired runs when the name is had
   * @param lost runs when the bus cannot be reached, or the name cannot be
   *   had or is lost
   * @param flags how the name is asked for, as g_bus_own_name() takes them
   * @return the owner; the name is given up when it goes
   */
  template <typename BusAcquired, typename Acquired, typename Lost>
  static NameOwner own (GBusType bus_type, CString name, BusAcquired &&bus_acquired, Acquired &&acquired,
                        Lost &&lost, GBusNameOwnerFlags flags = G_BUS_NAME_OWNER_FLAGS_NONE)
  {
    using State = Callables<std::decay_t<BusAcquired>, std::decay_t<Acquired>, std::decay_t<Lost>>;
    auto *state = new State{ std::forward<BusAcquired> (bus_acquired),
                             std::forward<Acquired> (acquired),
                             std::forward<Lost> (lost),
                             name.c_str (),
                             flags,
                             {},
                             {} };
    NameOwner owner (std::make_unique<Claim> ());
    owner.claim_->getting.reset (g_cancellable_new ());
    state->getting.reset (static_cast<GCancellable *> (g_object_ref (owner.claim_->getting.get ())));
    state->claim = owner.claim_.get ();
    g_bus_get (bus_type, state->getting.get (), &State::on_bus_got, state);
    return owner;
  }

  NameOwner (const NameOwner &) = delete;
  NameOwner &operator= (const NameOwner &) = delete;
  /** @brief Takes over @p other's name; @p other is left owning none. */
  NameOwner (NameOwner &&other) noexcept = default;
  /** @brief Gives up the name held, then takes over @p other's. */
  NameOwner &operator= (NameOwner &&other) noexcept = default;
  /** @brief Gives up the name; its callables run no more. */
  ~NameOwner () = default;

  /** @brief Gives up the name now, as the destructor does; the callables run no more. */
  void reset () noexcept { claim_.reset (); }

  /** @brief Whether a name is owned (or asked for, or the bus still being reached). */
  explicit operator bool () const noexcept { return claim_ != nullptr; }

  /**
   * @brief GIO's id of the ownership, as g_bus_own_name() returns it; 0
   * when none, also while the bus form still reaches its bus.
   */
  guint id () const noexcept { return claim_ ? claim_->id : 0; }

private:
  // What an owner holds on to, on the heap so that it stays put when the
  // owner moves: the bus form's callback sets the id.
  struct Claim
  {
    guint id = 0;
    ObjectPtr<GCancellable> getting;        // the bus form's g_bus_get
    Owned<GSource, g_source_unref> refusal; // peer to peer
    Claim () = default;
    Claim (const Claim &) = delete;
    Claim &operator= (const Claim &) = delete;
    ~Claim ()
    {
      if (id)
        g_bus_unown_name (id);
      if (getting)
        g_cancellable_cancel (getting.get ());
      if (refusal)
        g_source_destroy (refusal.get ());
    }
  };

  explicit NameOwner (std::unique_ptr<Claim> claim) noexcept : claim_ (std::move (claim)) {}

  template <typename BusAcquired, typename Acquired, typename Lost>
  struct Callables
  {
    static_assert (detail::is_name_callable<BusAcquired>,
                   "bus_acquired takes nothing or (GDBusConnection *, const std::string &)");
    static_assert (detail::is_name_callable<Acquired>,
                   "acquired takes nothing or (GDBusConnection *, const std::string &)");
    static_assert (detail::is_lost_callable<Lost>, "lost takes nothing, (GDBusConnection *, const "
                                                   "std::string &) or those and const Error *");

    BusAcquired bus_acquired;
    Acquired acquired;
    Lost lost;
    std::string name;
    GBusNameOwnerFlags flags;
    // What lost gets when the connection has no bus.
    ObjectPtr<GDBusConnection> refused_connection;
    // The bus form while it reaches the bus: cancelled when the owner goes.
    ObjectPtr<GCancellable> getting;
    Claim *claim = nullptr;

    // Asks GIO for the name on @connection; GIO owns the callables from
    // now on.
    void ask (GDBusConnection *connection, Claim &to) noexcept
    {
      to.id = g_bus_own_name_on_connection (connection, name.c_str (), flags, &on_acquired, &on_lost, this,
                                            &destroy);
    }

    static void on_bus_got (GObject *, GAsyncResult *result, gpointer data) noexcept
    {
      std::unique_ptr<Callables> self (static_cast<Callables *> (data));
      GError *raw = nullptr;
      ObjectPtr<GDBusConnection> connection (g_bus_get_finish (result, &raw));
      ErrorPtr error (raw);
      // An owner that went (or was reset) cancelled the getting: nobody
      // hears of it, whatever came.
      if (g_cancellable_is_cancelled (self->getting.get ()))
        return;
      if (!connection)
        {
          const Error why (error.get ());
          detail::shield ("a name's lost callable", [&] {
            detail::call_name_callable (self->lost, nullptr, self->name.c_str (), &why);
          });
          return;
        }
      detail::shield ("a name's bus-acquired callable", [&] {
        detail::call_name_callable (self->bus_acquired, connection.get (), self->name.c_str (), nullptr);
      });
      if (g_cancellable_is_cancelled (self->getting.get ()))
        return;
      Claim &claim = *self->claim;
      claim.getting.reset ();
      self->getting.reset ();
      self.release ()->ask (connection.get (), claim);
    }

    static gboolean on_refused (gpointer data) noexcept
    {
      auto *self = static_cast<Callables *> (data);
      on_lost (self->refused_connection.get (), self->name.c_str (), data);
      return G_SOURCE_REMOVE;
    }

    static void on_acquired (GDBusConnection *connection, const gchar *name, gpointer data) noexcept
    {
      auto *self = static_cast<Callables *> (data);
      detail::shield ("a name's acquired callable",
                      [&] { detail::call_name_callable (self->acquired, connection, name, nullptr); });
    }

    static void on_lost (GDBusConnection *connection, const gchar *name, gpointer data) noexcept
    {
      auto *self = static_cast<Callables *> (data);
      detail::shield ("a name's lost callable",
                      [&] { detail::call_name_callable (self->lost, connection, name, nullptr); });
    }

    static void destroy (gpointer data) noexcept { delete static_cast<Callables *> (data); }
  };

  std::unique_ptr<Claim> claim_;
};

} // namespace v1

} // namespace addon_manager

#endif // C++20

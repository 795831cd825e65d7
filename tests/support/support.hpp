// What the gtest programs, the fuzz harnesses and the benchmarks share, with
// nothing of gtest in it: the two transports, a bounded main-loop driver, a
// thread with a main context of its own, a private message bus, connections
// to a bus, peer-to-peer pairs and ends, and the library's skeleton exported
// in such a thread.
// Failures come back as GErrors or flags; each user reports them its own
// way (tests/common.hpp with gtest, the fuzzers by aborting).
#pragma once

#include "addonmanager.h"
#include "addonmanager-methods.hpp"
#include "addonmanager/owners.hpp"

// After the library's own method table, whose names it does not clash with.
#include "addonmanager.hpp"

#include <gio/gio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace addon_manager::support {

inline constexpr const char object_path[] = "/com/trel/AddonManager";
inline constexpr const char bus_name[] = "com.trel.AddonManager";
inline constexpr const char interface_name[] = "com.trel.AddonManager";

// The library's key of a row of the C++ API's string-method table, and the
// row of a key: the two tables share their order.
constexpr Method
method_of (const StringMethodInfo &m)
{
  return static_cast<Method> (static_cast<std::size_t> (m.key));
}

constexpr const StringMethodInfo &
string_row (Method key)
{
  return string_methods[static_cast<std::size_t> (key)];
}

constexpr bool
string_methods_follow_the_table ()
{
  for (const StringMethodInfo &m : string_methods)
    if (std::string_view (m.name) != row (method_of (m)).name
        || row (method_of (m)).reply != ReplyShape::value_stdout)
      return false;
  return string_methods.size () + 1 == methods.size () && methods.back ().key == Method::formats;
}
static_assert (string_methods_follow_the_table ());

// Where a client meets the service: through a message bus, or on the two
// ends of a socketpair with no bus at all.
enum class Transport
{
  bus,
  p2p,
};

constexpr const char *
transport_name (Transport transport)
{
  return transport == Transport::bus ? "bus" : "p2p";
}

// Iterates @context until @done holds or @seconds have passed. Returns
// whether @done held when last asked: @done is asked once per iteration,
// never again after the loop, because what it watches may move on another
// thread (GDBus's worker takes and drops references to a connection as
// messages pass), and a second look could contradict the first.
inline bool
iterate_until (const std::function<bool ()> &done, GMainContext *context = nullptr, guint seconds = 20)
{
  bool timed_out = false;
  bool held = false;
  Owned<GSource, g_source_unref> timer (g_timeout_source_new_seconds (seconds));
  g_source_set_callback (
      timer.get (),
      [] (gpointer flag) -> gboolean {
        *static_cast<bool *> (flag) = true;
        return G_SOURCE_REMOVE;
      },
      &timed_out, nullptr);
  g_source_attach (timer.get (), context);
  while (!(held = done ()) && !timed_out)
    g_main_context_iteration (context, TRUE);
  g_source_destroy (timer.get ());
  return held;
}

// A thread running a main context of its own: a service that must answer
// while the caller's thread blocks in a sync call lives here.
class ServiceThread
{
public:
  ServiceThread () : context_ (g_main_context_new ()), loop_ (g_main_loop_new (context_.get (), FALSE))
  {
    thread_ = std::thread ([this] {
      g_main_context_push_thread_default (context_.get ());
      g_main_loop_run (loop_.get ());
      // Let what was pending (finalisations, unexports) run out.
      while (g_main_context_iteration (context_.get (), FALSE))
        ;
      g_main_context_pop_thread_default (context_.get ());
    });
  }

  ServiceThread (const ServiceThread &) = delete;
  ServiceThread &operator= (const ServiceThread &) = delete;

  ~ServiceThread ()
  {
    g_main_loop_quit (loop_.get ());
    thread_.join ();
  }

  // Runs @fn in the service thread, with its context as thread default,
  // and waits for it to return.
  void invoke (const std::function<void ()> &fn)
  {
    struct Call
    {
      const std::function<void ()> *fn = nullptr;
      std::mutex lock;
      std::condition_variable cond;
      bool done = false;
    } call;
    call.fn = &fn;
    g_main_context_invoke (
        context_.get (),
        [] (gpointer data) -> gboolean {
          auto *c = static_cast<Call *> (data);
          (*c->fn) ();
          std::lock_guard guard (c->lock);
          c->done = true;
          c->cond.notify_one ();
          return G_SOURCE_REMOVE;
        },
        &call);
    std::unique_lock guard (call.lock);
    call.cond.wait (guard, [&] { return call.done; });
  }

  GMainContext *context () const { return context_.get (); }

private:
  Owned<GMainContext, g_main_context_unref> context_;
  Owned<GMainLoop, g_main_loop_unref> loop_;
  std::thread thread_;
};

// A dbus-daemon of the caller's own (GIO's GTestDBus), up from construction
// to destruction. While it runs, DBUS_SESSION_BUS_ADDRESS names it, for
// this process and the processes it starts.
class TestBus
{
public:
  TestBus () : bus_ (g_test_dbus_new (G_TEST_DBUS_NONE)) { g_test_dbus_up (bus_.get ()); }

  TestBus (const TestBus &) = delete;
  TestBus &operator= (const TestBus &) = delete;

  ~TestBus () { g_test_dbus_down (bus_.get ()); }

  const char *address () const { return g_test_dbus_get_bus_address (bus_.get ()); }

private:
  ObjectPtr<GTestDBus> bus_;
};

// A new connection to the message bus at @address, not shared with GIO's
// bus singletons, so that its owner can close it.
inline ObjectPtr<GDBusConnection>
connect_to_address (const char *address, GError **error)
{
  return ObjectPtr<GDBusConnection> (g_dbus_connection_new_for_address_sync (
      address,
      GDBusConnectionFlags (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                            | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error));
}

// Drops a connection the way a test must: closed first, and the close
// waited for. GLib 2.74 lets the last reference go in one thread while
// GDBus's worker thread dispatches a call that has just arrived; a call to
// an object no longer exported is then answered through the worker that
// dispose has already cleared, and the worker thread crashes (seen as a
// rare SIGSEGV after a test that left a call in flight). Once the close
// has run, the worker reads nothing more for the connection. Closing a
// connection that is closed already does nothing.
inline void
close_and_unref (GDBusConnection *connection) noexcept
{
  g_dbus_connection_close_sync (connection, nullptr, nullptr);
  g_object_unref (connection);
}

// Owns a connection that is closed before its reference goes.
using ClosedOnDrop = Owned<GDBusConnection, close_and_unref>;

// The two ends of a peer-to-peer connection: the client authenticates
// itself, the server takes any client, anonymous ones too.
enum class PeerEnd
{
  client,
  server,
};

constexpr GDBusConnectionFlags
peer_flags (PeerEnd end)
{
  return end == PeerEnd::client
             ? G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
             : GDBusConnectionFlags (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_SERVER
                                     | G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_ALLOW_ANONYMOUS);
}

// A stream on the connected socket @fd, which it takes: on failure too, it
// is closed and @error says why.
inline ObjectPtr<GSocketConnection>
stream_on_fd (int fd, GError **error)
{
  ObjectPtr<GSocket> socket (g_socket_new_from_fd (fd, error));
  if (!socket)
    {
      close (fd);
      return {};
    }
  return ObjectPtr<GSocketConnection> (g_socket_connection_factory_create_connection (socket.get ()));
}

// @end of a peer-to-peer connection on the connected socket @fd, which it
// takes, made and authenticated before it returns: for a peer in another
// process, which authenticates at the same time. Both ends in one thread
// need make_peer_pair, which authenticates them together.
inline ObjectPtr<GDBusConnection>
connect_peer_end (int fd, PeerEnd end, GError **error)
{
  ObjectPtr<GSocketConnection> stream = stream_on_fd (fd, error);
  if (!stream)
    return {};
  CharsPtr guid (end == PeerEnd::server ? g_dbus_generate_guid () : nullptr);
  return ObjectPtr<GDBusConnection> (g_dbus_connection_new_sync (G_IO_STREAM (stream.get ()), guid.get (),
                                                                 peer_flags (end), nullptr, nullptr, error));
}

struct PeerPair
{
  ObjectPtr<GDBusConnection> client;
  ObjectPtr<GDBusConnection> server;

  bool closed () const
  {
    return !client || !server || g_dbus_connection_is_closed (client.get ())
           || g_dbus_connection_is_closed (server.get ());
  }
};

// The two ends of a socketpair, authenticated as client and as anonymous
// server, made in the default main context within @seconds. On failure
// both ends are empty and @error says why.
inline PeerPair
make_peer_pair (GError **error, guint seconds = 20)
{
  int fds[2];
  if (socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    {
      g_set_error (error, G_IO_ERROR, g_io_error_from_errno (errno), "socketpair failed");
      return {};
    }
  CharsPtr guid (g_dbus_generate_guid ());
  struct End
  {
    ObjectPtr<GDBusConnection> connection;
    ErrorPtr error;
    bool done = false;
  };
  End ends[2];
  auto make_end = [&] (int fd, PeerEnd which, const gchar *server_guid, End *end) {
    ObjectPtr<GSocketConnection> stream = stream_on_fd (fd, out_ptr (end->error));
    if (!stream)
      {
        end->done = true;
        return;
      }
    g_dbus_connection_new (
        G_IO_STREAM (stream.get ()), server_guid, peer_flags (which), nullptr, nullptr,
        [] (GObject *, GAsyncResult *res, gpointer data) {
          auto *e = static_cast<End *> (data);
          e->connection.reset (g_dbus_connection_new_finish (res, out_ptr (e->error)));
          e->done = true;
        },
        end);
  };
  make_end (fds[0], PeerEnd::client, nullptr, &ends[0]);
  make_end (fds[1], PeerEnd::server, guid.get (), &ends[1]);
  // The callbacks write into ends: wait for both, however long it takes
  // past the bound, before they go.
  const bool in_time = iterate_until ([&] { return ends[0].done && ends[1].done; }, nullptr, seconds);
  while (!ends[0].done || !ends[1].done)
    g_main_context_iteration (nullptr, TRUE);
  for (End &end : ends)
    if (!end.connection)
      {
        g_propagate_error (error, end.error.release ());
        return {};
      }
  if (!in_time)
    g_set_error (error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "the peer connections took more than %u s",
                 seconds);
  return PeerPair{ std::move (ends[0].connection), std::move (ends[1].connection) };
}

// The service fixture: the library's skeleton (or an object of a subclass
// of it) made and given its handlers in @thread, exported there on a
// connection (GIO dispatches an exported object's calls in the
// thread-default context of the export), and unexported and dropped there
// again when it goes. What a user still holds of the skeleton's calls it
// answers in its own destructor, which runs before this one.
class ExportedSkeleton
{
public:
  using ConnectHandlers = std::function<void (AddonManager *)>;

  // Made, not exported yet: export_on() does that. @type is the library's
  // skeleton type when G_TYPE_INVALID.
  explicit ExportedSkeleton (ServiceThread &thread, const ConnectHandlers &connect_handlers = {},
                             GType type = G_TYPE_INVALID)
      : thread_ (thread)
  {
    thread_.invoke ([&] {
      skeleton_.reset (type == G_TYPE_INVALID ? addon_manager_skeleton_new ()
                                              : ADDON_MANAGER (g_object_new (type, nullptr)));
      if (connect_handlers)
        connect_handlers (skeleton_.get ());
    });
  }

  // Made and exported at @path on @connection at once.
  ExportedSkeleton (ServiceThread &thread, GDBusConnection *connection,
                    const ConnectHandlers &connect_handlers, const char *path = object_path)
      : ExportedSkeleton (thread, connect_handlers)
  {
    export_on (connection, path);
  }

  ExportedSkeleton (const ExportedSkeleton &) = delete;
  ExportedSkeleton &operator= (const ExportedSkeleton &) = delete;

  ~ExportedSkeleton ()
  {
    thread_.invoke ([this] {
      if (exported_)
        g_dbus_interface_skeleton_unexport (G_DBUS_INTERFACE_SKELETON (skeleton_.get ()));
      skeleton_.reset ();
    });
  }

  // Exports the skeleton at @path on @connection, in the service thread.
  // Returns whether it is exported; error() says why not.
  bool export_on (GDBusConnection *connection, const char *path = object_path)
  {
    thread_.invoke ([&] {
      error_.reset ();
      exported_ = g_dbus_interface_skeleton_export (G_DBUS_INTERFACE_SKELETON (skeleton_.get ()), connection,
                                                    path, out_ptr (error_));
    });
    return exported_;
  }

  bool exported () const { return exported_; }
  // Why the export failed, or nullptr.
  const GError *error () const { return error_.get (); }
  AddonManager *get () const { return skeleton_.get (); }
  ServiceThread &thread () const { return thread_; }

private:
  ServiceThread &thread_;
  ObjectPtr<AddonManager> skeleton_;
  ErrorPtr error_;
  bool exported_ = false;
};

} // namespace addon_manager::support

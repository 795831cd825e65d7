// Shared test fixtures: a private message bus for the whole test program, a
// peer-to-peer connection pair, a service thread with a main context of its
// own, and the per-method case table made from the library's method table.
#pragma once

#include "addonmanager.h"
#include "addonmanager-methods.hpp"
#include "addonmanager/owners.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <array>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace addon_manager::test {

inline constexpr const char object_path[] = "/com/trel/AddonManager";
inline constexpr const char bus_name[] = "com.trel.AddonManager";

// ---------------------------------------------------------------------------
// The functions of each method, keyed by the library's method table.

using StartFn = void (*) (AddonManager *, const gchar *, GCancellable *, GAsyncReadyCallback, gpointer);
using FinishFn = gboolean (*) (AddonManager *, gint *, gchar **, GAsyncResult *, GError **);
using SyncFn = gboolean (*) (AddonManager *, const gchar *, gint *, gchar **, GCancellable *, GError **);
using CompleteFn = void (*) (AddonManager *, GDBusMethodInvocation *, gint, const gchar *);

struct StringCalls
{
  Method key;
  StartFn start;
  FinishFn finish;
  SyncFn sync;
  CompleteFn complete;
};

// The seven methods that take one string and answer (is), in table order.
inline constexpr std::array<StringCalls, 7> string_calls = { {
  { Method::install, addon_manager_call_install, addon_manager_call_install_finish,
    addon_manager_call_install_sync, addon_manager_complete_install },
  { Method::preinstall, addon_manager_call_preinstall, addon_manager_call_preinstall_finish,
    addon_manager_call_preinstall_sync, addon_manager_complete_preinstall },
  { Method::uninstall, addon_manager_call_uninstall, addon_manager_call_uninstall_finish,
    addon_manager_call_uninstall_sync, addon_manager_complete_uninstall },
  { Method::start, addon_manager_call_start, addon_manager_call_start_finish,
    addon_manager_call_start_sync, addon_manager_complete_start },
  { Method::stop, addon_manager_call_stop, addon_manager_call_stop_finish,
    addon_manager_call_stop_sync, addon_manager_complete_stop },
  { Method::list, addon_manager_call_list, addon_manager_call_list_finish,
    addon_manager_call_list_sync, addon_manager_complete_list },
  { Method::info, addon_manager_call_info, addon_manager_call_info_finish,
    addon_manager_call_info_sync, addon_manager_complete_info },
} };

constexpr bool
string_calls_follow_the_table ()
{
  for (std::size_t i = 0; i < string_calls.size (); i++)
    if (string_calls[i].key != methods[i].key || methods[i].reply != ReplyShape::value_stdout)
      return false;
  return methods[string_calls.size ()].key == Method::formats;
}
static_assert (string_calls_follow_the_table ());

// gtest names for parameterised cases: the D-Bus method name.
inline std::string
method_case_name (const ::testing::TestParamInfo<MethodRow> &info)
{
  return info.param.name;
}

inline std::string
string_case_name (const ::testing::TestParamInfo<StringCalls> &info)
{
  return row (info.param.key).name;
}

// ---------------------------------------------------------------------------
// Main-loop helpers.

// Iterates @context until @done holds, or fails the test after @seconds.
inline bool
run_until (const std::function<bool ()> &done, GMainContext *context = nullptr, guint seconds = 20)
{
  bool timed_out = false;
  Owned<GSource, g_source_unref> timer (g_timeout_source_new_seconds (seconds));
  g_source_set_callback (
      timer.get (),
      [] (gpointer flag) -> gboolean {
        *static_cast<bool *> (flag) = true;
        return G_SOURCE_REMOVE;
      },
      &timed_out, nullptr);
  g_source_attach (timer.get (), context);
  while (!done () && !timed_out)
    g_main_context_iteration (context, TRUE);
  g_source_destroy (timer.get ());
  EXPECT_FALSE (timed_out) << "timed out after " << seconds << " s";
  return !timed_out;
}

// A thread running a main context of its own: a service that must answer
// while the test's thread blocks in a sync call lives here.
class ServiceThread
{
public:
  ServiceThread ()
      : context_ (g_main_context_new ()), loop_ (g_main_loop_new (context_.get (), FALSE))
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

// ---------------------------------------------------------------------------
// Connections.

// The private bus of this test program, started on first use and stopped
// at exit. It is the session bus for everything in the process, and for
// the foreign peers that tests spawn.
class PrivateBus : public ::testing::Environment
{
public:
  void SetUp () override
  {
    bus_ = g_test_dbus_new (G_TEST_DBUS_NONE);
    g_test_dbus_up (bus_);
  }

  void TearDown () override
  {
    g_test_dbus_down (bus_);
    g_clear_object (&bus_);
  }

  static const char *address () { return g_getenv ("DBUS_SESSION_BUS_ADDRESS"); }

private:
  GTestDBus *bus_ = nullptr;
};

// A new connection to the private bus of its own, not shared with GIO's
// session singleton, so each test can close it.
inline ObjectPtr<GDBusConnection>
connect_to_bus ()
{
  ErrorPtr error;
  ObjectPtr<GDBusConnection> connection (g_dbus_connection_new_for_address_sync (
      PrivateBus::address (),
      GDBusConnectionFlags (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                            | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, out_ptr (error)));
  EXPECT_TRUE (connection) << (error ? error->message : "");
  return connection;
}

struct PeerPair
{
  ObjectPtr<GDBusConnection> client;
  ObjectPtr<GDBusConnection> server;
};

// Two ends of a socketpair, authenticated as client and server with no
// message bus between them.
inline PeerPair
make_peer_pair ()
{
  int fds[2];
  if (socketpair (AF_UNIX, SOCK_STREAM, 0, fds) != 0)
    {
      ADD_FAILURE () << "socketpair failed";
      return {};
    }
  Owned<gchar, g_free> guid (g_dbus_generate_guid ());
  PeerPair pair;
  int pending = 2;
  auto make_end = [&] (int fd, GDBusConnectionFlags flags, const gchar *server_guid,
                       ObjectPtr<GDBusConnection> *slot) {
    ErrorPtr error;
    ObjectPtr<GSocket> socket (g_socket_new_from_fd (fd, out_ptr (error)));
    ObjectPtr<GSocketConnection> stream (g_socket_connection_factory_create_connection (socket.get ()));
    struct Done
    {
      ObjectPtr<GDBusConnection> *slot;
      int *pending;
    };
    g_dbus_connection_new (
        G_IO_STREAM (stream.get ()), server_guid, flags, nullptr, nullptr,
        [] (GObject *, GAsyncResult *res, gpointer data) {
          auto *done = static_cast<Done *> (data);
          ErrorPtr e;
          done->slot->reset (g_dbus_connection_new_finish (res, out_ptr (e)));
          EXPECT_TRUE (*done->slot) << (e ? e->message : "");
          --*done->pending;
          delete done;
        },
        new Done{ slot, &pending });
  };
  make_end (fds[0], G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr, &pair.client);
  make_end (fds[1],
            GDBusConnectionFlags (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_SERVER
                                  | G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_ALLOW_ANONYMOUS),
            guid.get (), &pair.server);
  run_until ([&] { return pending == 0; });
  return pair;
}

// Runs a command line (a foreign peer: gdbus, dbus-send, python3) with the
// private bus as its session bus. Returns its exit status; fills @out and
// @err when given.
inline int
run_command (const std::string &command_line, std::string *out = nullptr, std::string *err = nullptr)
{
  gchar *raw_out = nullptr;
  gchar *raw_err = nullptr;
  gint status = -1;
  ErrorPtr error;
  gboolean spawned = g_spawn_command_line_sync (command_line.c_str (), &raw_out, &raw_err, &status,
                                                out_ptr (error));
  CharsPtr owned_out (raw_out);
  CharsPtr owned_err (raw_err);
  EXPECT_TRUE (spawned) << command_line << ": " << (error ? error->message : "");
  if (out)
    *out = raw_out ? raw_out : "";
  if (err)
    *err = raw_err ? raw_err : "";
  if (!spawned)
    return -1;
  return g_spawn_check_wait_status (status, nullptr) ? 0
         : WIFEXITED (status)                        ? WEXITSTATUS (status)
                                                     : 128 + WTERMSIG (status);
}

} // namespace addon_manager::test

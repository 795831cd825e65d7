// Faults and load: a service process killed under its callers, a message bus
// killed under both ends, a handler that never answers, thousands of calls in
// flight, sixteen threads on one proxy, and proxies and skeletons made and
// dropped in a loop.
//
// Processes that a test kills are its own: a dbus-daemon started from a
// generated configuration, and this very program started again as a service
// (ADDON_MANAGER_FAULTS_SERVICE set: it serves before main and never runs a
// test). The program's shared private bus is never killed.
#include "common.hpp"

#include <glib/gstdio.h>

#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(HAVE_VALGRIND_H)
#include <valgrind/valgrind.h>
#endif

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace addon_manager::test {
namespace {

constexpr char child_variable[] = "ADDON_MANAGER_FAULTS_SERVICE";
constexpr char service_name[] = "com.trel.AddonManager.Faults";
constexpr int child_socket_fd = 3;

// Calls whose argument starts with this are held by the services here and
// answered only when the test says so (or never).
constexpr char hold_prefix[] = "hold";

const StringMethodInfo &
string_call (std::size_t i)
{
  return string_methods[i % string_methods.size ()];
}

// ---------------------------------------------------------------------------
// The service child: this program started with ADDON_MANAGER_FAULTS_SERVICE
// set to "bus:ADDRESS" or "p2p:". It exports the skeleton at object_path,
// holds every call whose argument starts with "hold", answers any other
// string call with (number of calls held, argument), and owns service_name
// on a bus. It runs until its connection closes, or for two minutes.

struct ChildHandler
{
  std::vector<GDBusMethodInvocation *> *held;
  StringMethodInfo::Complete complete;
};

gboolean
child_on_call (AddonManager *object, GDBusMethodInvocation *invocation, const gchar *argument, gpointer data)
{
  auto *handler = static_cast<ChildHandler *> (data);
  if (g_str_has_prefix (argument, hold_prefix))
    handler->held->push_back (invocation);
  else
    handler->complete (object, invocation, gint (handler->held->size ()), argument);
  return TRUE;
}

[[noreturn]] void
serve_as_child (const char *how)
{
  ErrorPtr error;
  ObjectPtr<GDBusConnection> connection =
      g_str_has_prefix (how, "bus:")
          ? support::connect_to_address (how + 4, out_ptr (error))
          : support::connect_peer_end (child_socket_fd, PeerEnd::server, out_ptr (error));
  if (!connection)
    {
      g_printerr ("faults service: cannot connect (%s): %s\n", how, error ? error->message : "?");
      _exit (2);
    }

  Owned<GMainLoop, g_main_loop_unref> loop (g_main_loop_new (nullptr, FALSE));
  auto quit = +[] (gpointer l) -> gboolean {
    g_main_loop_quit (static_cast<GMainLoop *> (l));
    return G_SOURCE_REMOVE;
  };
  g_signal_connect_swapped (connection.get (), "closed", G_CALLBACK (g_main_loop_quit), loop.get ());
  g_timeout_add_seconds (120, quit, loop.get ());

  std::vector<GDBusMethodInvocation *> held;
  std::vector<ChildHandler> handlers;
  handlers.reserve (string_methods.size ());
  ObjectPtr<AddonManager> skeleton (addon_manager_skeleton_new ());
  for (const StringMethodInfo &calls : string_methods)
    {
      handlers.push_back (ChildHandler{ &held, calls.complete });
      g_signal_connect (skeleton.get (), calls.signal_name, G_CALLBACK (child_on_call), &handlers.back ());
    }
  if (!g_dbus_interface_skeleton_export (G_DBUS_INTERFACE_SKELETON (skeleton.get ()), connection.get (),
                                         object_path, out_ptr (error)))
    {
      g_printerr ("faults service: cannot export: %s\n", error->message);
      _exit (2);
    }
  if (g_str_has_prefix (how, "bus:"))
    g_bus_own_name_on_connection (
        connection.get (), service_name, G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
        [] (GDBusConnection *, const gchar *, gpointer l) {
          g_main_loop_quit (static_cast<GMainLoop *> (l));
        },
        loop.get (), nullptr);
  g_main_loop_run (loop.get ());
  _exit (0);
}

// Runs before main, so that the child never starts gtest or a bus of its own.
[[maybe_unused]] const bool started_as_child = [] {
  if (const char *how = std::getenv (child_variable))
    serve_as_child (how);
  return false;
}();

// ---------------------------------------------------------------------------
// Processes of the test's own.

void
kill_and_reap (GPid &pid)
{
  if (pid <= 0)
    return;
  kill (pid, SIGKILL);
  int status = 0;
  while (waitpid (pid, &status, 0) < 0 && errno == EINTR)
    ;
  pid = 0;
}

// This program as the service child, on the bus at an address or peer to
// peer over one end of a socketpair.
class ServiceProcess
{
public:
  // On the bus at @address: the child owns service_name there.
  static std::unique_ptr<ServiceProcess> on_bus (const std::string &address)
  {
    return std::unique_ptr<ServiceProcess> (new ServiceProcess ("bus:" + address, -1));
  }

  // Peer to peer: @fd is the child's end of a socketpair, closed here once
  // the child has it.
  static std::unique_ptr<ServiceProcess> on_socket (int fd)
  {
    auto process = std::unique_ptr<ServiceProcess> (new ServiceProcess ("p2p:", fd));
    close (fd);
    return process;
  }

  ServiceProcess (const ServiceProcess &) = delete;
  ServiceProcess &operator= (const ServiceProcess &) = delete;
  ~ServiceProcess () { kill_and_reap (pid_); }

  bool running () const { return pid_ > 0; }
  void kill_now () { kill_and_reap (pid_); }

private:
  ServiceProcess (const std::string &how, int fd)
  {
    CharsPtr self (g_file_read_link ("/proc/self/exe", nullptr));
    const gchar *argv[] = { self ? self.get () : "/proc/self/exe", nullptr };
    StrvPtr env (g_environ_setenv (g_get_environ (), child_variable, how.c_str (), TRUE));
    const gint source_fds[] = { fd };
    const gint target_fds[] = { child_socket_fd };
    ErrorPtr error;
    if (!g_spawn_async_with_pipes_and_fds (nullptr, argv, env.get (), G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                                           nullptr, -1, -1, -1, fd >= 0 ? source_fds : nullptr,
                                           fd >= 0 ? target_fds : nullptr, fd >= 0 ? 1 : 0, &pid_, nullptr,
                                           nullptr, nullptr, out_ptr (error)))
      {
        ADD_FAILURE () << "cannot start the service child: " << error->message;
        pid_ = 0;
      }
  }

  GPid pid_ = 0;
};

// A dbus-daemon of the test's own, from a generated configuration, so that
// it can be killed. It allows up to 20,000 pending replies per connection.
class Daemon
{
public:
  Daemon ()
  {
    ErrorPtr error;
    dir_.reset (g_dir_make_tmp ("addon-faults-XXXXXX", out_ptr (error)));
    if (!dir_)
      {
        ADD_FAILURE () << error->message;
        return;
      }
    config_path_ = std::string (dir_.get ()) + "/bus.conf";
    socket_path_ = std::string (dir_.get ()) + "/socket";
    const std::string config = "<busconfig>\n"
                               "  <type>session</type>\n"
                               "  <listen>unix:path="
                               + socket_path_
                               + "</listen>\n"
                                 "  <auth>EXTERNAL</auth>\n"
                                 "  <limit name=\"max_replies_per_connection\">20000</limit>\n"
                                 "  <policy context=\"default\">\n"
                                 "    <allow user=\"*\"/>\n"
                                 "    <allow own=\"*\"/>\n"
                                 "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                                 "    <allow eavesdrop=\"true\"/>\n"
                                 "  </policy>\n"
                                 "</busconfig>\n";
    if (!g_file_set_contents (config_path_.c_str (), config.c_str (), -1, out_ptr (error)))
      {
        ADD_FAILURE () << error->message;
        return;
      }
    const std::string config_arg = "--config-file=" + config_path_;
    const gchar *argv[] = { "dbus-daemon", config_arg.c_str (), "--nofork", "--print-address=1", nullptr };
    gint out_fd = -1;
    if (!g_spawn_async_with_pipes (nullptr, const_cast<gchar **> (argv), nullptr,
                                   GSpawnFlags (G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
                                   nullptr, &pid_, nullptr, &out_fd, nullptr, out_ptr (error)))
      {
        ADD_FAILURE () << "cannot start dbus-daemon: " << error->message;
        pid_ = 0;
        return;
      }
    // The first line on its standard output is its address.
    std::string line;
    for (char c = 0; c != '\n';)
      {
        struct pollfd p = { out_fd, POLLIN, 0 };
        if (poll (&p, 1, 20000) <= 0 || read (out_fd, &c, 1) != 1)
          break;
        if (c != '\n')
          line += c;
      }
    close (out_fd);
    EXPECT_FALSE (line.empty ()) << "dbus-daemon printed no address";
    address_ = line;
  }

  Daemon (const Daemon &) = delete;
  Daemon &operator= (const Daemon &) = delete;

  ~Daemon ()
  {
    kill_and_reap (pid_);
    if (dir_)
      {
        g_unlink (socket_path_.c_str ());
        g_unlink (config_path_.c_str ());
        g_rmdir (dir_.get ());
      }
  }

  bool running () const { return pid_ > 0 && !address_.empty (); }
  const std::string &address () const { return address_; }
  void kill_now () { kill_and_reap (pid_); }

private:
  CharsPtr dir_;
  std::string config_path_;
  std::string socket_path_;
  std::string address_;
  GPid pid_ = 0;
};

ObjectPtr<AddonManager>
make_proxy (GDBusConnection *connection, const char *name, GDBusProxyFlags flags = G_DBUS_PROXY_FLAGS_NONE)
{
  ErrorPtr error;
  ObjectPtr<AddonManager> proxy (
      addon_manager_proxy_new_sync (connection, flags, name, object_path, nullptr, out_ptr (error)));
  EXPECT_TRUE (proxy) << (error ? error->message : "");
  return proxy;
}

std::string
describe (const GError *error)
{
  if (!error)
    return "no error";
  return std::string (g_quark_to_string (error->domain)) + " " + std::to_string (error->code) + ": "
         + error->message;
}

// Runs at the end of a scope, also when an assertion leaves it early: threads
// blocked in calls are unblocked and joined there.
template <typename F>
struct ScopeExit
{
  F f;
  ~ScopeExit () { f (); }
};

// ---------------------------------------------------------------------------
// Calls and their outcomes.

constexpr gint untouched_value = 4711;

struct Outcome
{
  bool done = false;
  gboolean ok = FALSE;
  gint value = untouched_value;
  CharsPtr text;
  bool text_written = false;
  ErrorPtr error;
};

// Starts an async call of the @index-th string method, finished into @out.
void
start_into (AddonManager *proxy, std::size_t index, const char *argument, GCancellable *cancellable,
            Outcome &out)
{
  struct Pending
  {
    std::size_t index;
    Outcome *out;
  };
  string_call (index).start (
      proxy, argument, cancellable,
      [] (GObject *source, GAsyncResult *res, gpointer data) {
        std::unique_ptr<Pending> pending (static_cast<Pending *> (data));
        Outcome &o = *pending->out;
        gchar *text = nullptr;
        o.ok = string_call (pending->index)
                   .finish (ADDON_MANAGER (source), &o.value, &text, res, out_ptr (o.error));
        o.text_written = text != nullptr;
        o.text.reset (text);
        o.done = true;
      },
      new Pending{ index, &out });
}

void
sync_into (AddonManager *proxy, std::size_t index, const char *argument, Outcome &out)
{
  gchar *text = nullptr;
  out.ok = string_call (index).sync (proxy, argument, &out.value, &text, nullptr, out_ptr (out.error));
  out.text_written = text != nullptr;
  out.text.reset (text);
  out.done = true;
}

// A failed call leaves its out-variables alone.
void
expect_failed (const Outcome &out, GQuark domain, gint code, const char *what)
{
  SCOPED_TRACE (what);
  EXPECT_TRUE (out.done);
  EXPECT_FALSE (out.ok);
  EXPECT_EQ (out.value, untouched_value);
  EXPECT_FALSE (out.text_written);
  EXPECT_TRUE (out.error && g_error_matches (out.error.get (), domain, code)) << describe (out.error.get ());
}

void
expect_answer (const Outcome &out, gint value, const std::string &text)
{
  EXPECT_TRUE (out.done);
  EXPECT_TRUE (out.ok) << describe (out.error.get ());
  EXPECT_EQ (out.value, value);
  EXPECT_TRUE (out.text && text == out.text.get ()) << (out.text ? out.text.get () : "(null)");
}

// Retries a plain call until the service answers it, for a service that is
// still exporting itself. Returns the number of calls held there. The bound
// is the file's generous one: a child that a loaded machine starts late is
// not a fault, and one that never answers says why it did not.
std::optional<gint>
held_by_service (AddonManager *proxy, guint seconds = 60)
{
  const gint64 deadline = g_get_monotonic_time () + gint64 (seconds) * G_USEC_PER_SEC;
  std::string last;
  while (g_get_monotonic_time () < deadline)
    {
      Outcome out;
      sync_into (proxy, static_cast<std::size_t> (Method::info), "count", out);
      if (out.ok)
        return out.value;
      last = describe (out.error.get ());
      g_usleep (20000);
    }
  ADD_FAILURE () << "the service did not answer within " << seconds << " s; last: " << last;
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// The skeleton in a thread of its own, on a connection the test gives it.
// Calls whose argument starts with "hold" are held until release(); any
// other string call is answered at once with (calls held, argument).

class Holder
{
public:
  explicit Holder (GDBusConnection *connection, const char *path = object_path)
      : skeleton_ (
          thread_, connection,
          [this] (AddonManager *skeleton) {
            for (std::size_t i = 0; i < string_methods.size (); i++)
              {
                handlers_[i] = Handler{ this, i };
                g_signal_connect (skeleton, string_methods[i].signal_name, G_CALLBACK (on_call),
                                  &handlers_[i]);
              }
          },
          path)
  {
    expect_exported (skeleton_);
  }

  Holder (const Holder &) = delete;
  Holder &operator= (const Holder &) = delete;

  ~Holder () { release (); }

  bool ready () const { return skeleton_.exported (); }
  std::size_t held () const { return held_count_.load (); }
  std::size_t answered () const { return answered_.load (); }

  // Answers every held call, newest first, each with (its position in
  // arrival order, its argument).
  void release ()
  {
    thread_.invoke ([this] {
      std::vector<Held> held = std::exchange (held_, {});
      held_count_ = 0;
      for (std::size_t i = held.size (); i-- > 0;)
        string_methods[held[i].index].complete (skeleton_.get (), held[i].invocation, gint (i),
                                                held[i].argument.c_str ());
    });
  }

private:
  struct Handler
  {
    Holder *holder;
    std::size_t index;
  };

  struct Held
  {
    GDBusMethodInvocation *invocation;
    std::size_t index;
    std::string argument;
  };

  static gboolean on_call (AddonManager *object, GDBusMethodInvocation *invocation, const gchar *argument,
                           gpointer data)
  {
    auto *h = static_cast<Handler *> (data);
    Holder *self = h->holder;
    if (g_str_has_prefix (argument, hold_prefix))
      {
        self->held_.push_back (Held{ invocation, h->index, argument });
        self->held_count_ = self->held_.size ();
      }
    else
      {
        string_methods[h->index].complete (object, invocation, gint (self->held_.size ()), argument);
        self->answered_++;
      }
    return TRUE;
  }

  ServiceThread thread_;
  std::array<Handler, string_methods.size ()> handlers_{};
  std::vector<Held> held_; // the service thread's only
  std::atomic<std::size_t> held_count_{ 0 };
  std::atomic<std::size_t> answered_{ 0 };
  ExportedSkeleton skeleton_; // last: made after what its handlers use, and dropped before it
};

// A peer-to-peer pair with the holder on its server end and a proxy on its
// client end.
struct PeerService
{
  PeerService () : pair (make_peer_pair ())
  {
    if (!pair.client || !pair.server)
      return;
    holder = std::make_unique<Holder> (pair.server.get ());
    proxy = make_proxy (pair.client.get (), nullptr);
    // Calls held by the tests wait for the test, however slowly it runs
    // (valgrind), not for GIO's 25 s default.
    if (proxy)
      g_dbus_proxy_set_default_timeout (G_DBUS_PROXY (proxy.get ()), G_MAXINT);
  }

  bool ready () const { return holder && holder->ready () && proxy; }

  PeerPair pair;
  std::unique_ptr<Holder> holder;
  ObjectPtr<AddonManager> proxy;
};

// run_until for a condition that another thread makes true: the main
// context is woken every few milliseconds to look.
bool
poll_until (const std::function<bool ()> &done, guint seconds = 60)
{
  Owned<GSource, g_source_unref> tick (g_timeout_source_new (5));
  g_source_set_callback (
      tick.get (), [] (gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
  g_source_attach (tick.get (), nullptr);
  const bool ok = run_until (done, nullptr, seconds);
  g_source_destroy (tick.get ());
  return ok;
}

bool
wait_for_held (const Holder &holder, std::size_t count, guint seconds = 60)
{
  return poll_until ([&] { return holder.held () >= count; }, seconds);
}

// ---------------------------------------------------------------------------
// The service process killed in the middle of calls.

// A client of the service child, over the program's private bus or a
// socketpair of its own.
struct ChildClient
{
  explicit ChildClient (Transport transport)
  {
    if (transport == Transport::bus)
      {
        process = ServiceProcess::on_bus (PrivateBus::address ());
        connection = connect_to_bus ();
        if (!connection)
          return;
        bool owned = false;
        guint watch = g_bus_watch_name_on_connection (
            connection.get (), service_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
            [] (GDBusConnection *, const gchar *, const gchar *, gpointer flag) {
              *static_cast<bool *> (flag) = true;
            },
            nullptr, &owned, nullptr);
        run_until ([&] { return owned; }, nullptr, 30);
        g_bus_unwatch_name (watch);
        proxy = make_proxy (connection.get (), service_name, G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START);
      }
    else
      {
        int fds[2];
        if (socketpair (AF_UNIX, SOCK_STREAM, 0, fds) != 0)
          {
            ADD_FAILURE () << "socketpair failed";
            return;
          }
        process = ServiceProcess::on_socket (fds[1]);
        connection = connect_peer_end (fds[0], PeerEnd::client);
        if (connection)
          proxy = make_proxy (connection.get (), nullptr);
      }
  }

  bool ready ()
  {
    return process && process->running () && proxy && held_by_service (proxy.get ()).has_value ();
  }

  std::unique_ptr<ServiceProcess> process;
  ObjectPtr<GDBusConnection> connection;
  ObjectPtr<AddonManager> proxy;
};

class KilledService : public ::testing::TestWithParam<Transport>
{
};

TEST_P (KilledService, PendingSyncAndAsyncCallsFailAndANewServiceAnswers)
{
  const Transport transport = GetParam ();
  constexpr std::size_t async_calls = 64;
  constexpr std::size_t sync_threads = 4;

  auto first = std::make_unique<ChildClient> (transport);
  ASSERT_TRUE (first->ready ());
  // Long enough that a call that the kill did not end would show as a
  // time-out rather than as the error expected.
  g_dbus_proxy_set_default_timeout (G_DBUS_PROXY (first->proxy.get ()), 120000);

  std::vector<Outcome> async_out (async_calls);
  for (std::size_t i = 0; i < async_calls; i++)
    start_into (first->proxy.get (), i, "hold async", nullptr, async_out[i]);
  std::vector<Outcome> sync_out (sync_threads);
  std::vector<std::thread> threads;
  ScopeExit join_threads{ [&] {
    first->process->kill_now ();
    for (std::thread &thread : threads)
      if (thread.joinable ())
        thread.join ();
  } };
  for (std::size_t t = 0; t < sync_threads; t++)
    threads.emplace_back ([&, t] { sync_into (first->proxy.get (), t, "hold sync", sync_out[t]); });

  // Every call has reached the service and waits for its answer.
  const gint64 deadline = g_get_monotonic_time () + 30 * G_USEC_PER_SEC;
  std::optional<gint> held;
  while ((held = held_by_service (first->proxy.get ())) && std::size_t (*held) < async_calls + sync_threads
         && g_get_monotonic_time () < deadline)
    g_main_context_iteration (nullptr, FALSE);
  ASSERT_TRUE (held);
  ASSERT_EQ (std::size_t (*held), async_calls + sync_threads);

  first->process->kill_now ();
  for (std::thread &thread : threads)
    thread.join ();
  ASSERT_TRUE (run_until (
      [&] {
        for (const Outcome &o : async_out)
          if (!o.done)
            return false;
        return true;
      },
      nullptr, 60));

  // The bus answers a caller whose callee vanished with NoReply; peer to
  // peer the connection itself is gone.
  const GQuark domain = transport == Transport::bus ? G_DBUS_ERROR : G_IO_ERROR;
  const gint code = transport == Transport::bus ? gint (G_DBUS_ERROR_NO_REPLY) : gint (G_IO_ERROR_CLOSED);
  for (const Outcome &o : async_out)
    expect_failed (o, domain, code, "pending async call");
  for (const Outcome &o : sync_out)
    expect_failed (o, domain, code, "pending sync call");

  // The old proxy's next call fails at once, and does not hang.
  Outcome after;
  sync_into (first->proxy.get (), 0, "after the kill", after);
  EXPECT_FALSE (after.ok);
  EXPECT_TRUE (after.error) << "a call to a dead service succeeded";
  EXPECT_FALSE (after.error && g_error_matches (after.error.get (), G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
      << describe (after.error.get ());

  // A new service and a new proxy work.
  ChildClient second (transport);
  ASSERT_TRUE (second.ready ());
  for (std::size_t i = 0; i < string_methods.size (); i++)
    {
      Outcome out;
      sync_into (second.proxy.get (), i, "again", out);
      expect_answer (out, 0, "again");
    }
}

INSTANTIATE_TEST_SUITE_P (Transports, KilledService, ::testing::Values (Transport::bus, Transport::p2p),
                          [] (const ::testing::TestParamInfo<Transport> &info) {
                            return std::string (info.param == Transport::bus ? "bus" : "p2p");
                          });

// ---------------------------------------------------------------------------
// The dbus-daemon killed under a client and under a service.

struct ClosedRecord
{
  bool closed = false;
  bool vanished = false;
};

void
watch_closed (GDBusConnection *connection, ClosedRecord &record)
{
  g_signal_connect (connection, "closed",
                    G_CALLBACK (+[] (GDBusConnection *, gboolean vanished, GError *, gpointer data) {
                      auto *r = static_cast<ClosedRecord *> (data);
                      r->closed = true;
                      r->vanished = vanished;
                    }),
                    &record);
}

TEST (KilledBus, ClientAndServiceSeeTheConnectionCloseAndPendingCallsFailAsClosed)
{
  auto daemon = std::make_unique<Daemon> ();
  ASSERT_TRUE (daemon->running ());
  ObjectPtr<GDBusConnection> service_connection = connect_to_bus (daemon->address ().c_str ());
  ObjectPtr<GDBusConnection> client_connection = connect_to_bus (daemon->address ().c_str ());
  ASSERT_TRUE (service_connection && client_connection);
  ClosedRecord service_closed;
  ClosedRecord client_closed;
  watch_closed (service_connection.get (), service_closed);
  watch_closed (client_connection.get (), client_closed);

  auto holder = std::make_unique<Holder> (service_connection.get ());
  ASSERT_TRUE (holder->ready ());
  ObjectPtr<AddonManager> proxy =
      make_proxy (client_connection.get (), g_dbus_connection_get_unique_name (service_connection.get ()));
  ASSERT_TRUE (proxy);
  g_dbus_proxy_set_default_timeout (G_DBUS_PROXY (proxy.get ()), 120000);
  {
    Outcome out;
    sync_into (proxy.get (), 0, "before", out);
    expect_answer (out, 0, "before");
  }

  constexpr std::size_t async_calls = 32;
  std::vector<Outcome> async_out (async_calls);
  for (std::size_t i = 0; i < async_calls; i++)
    start_into (proxy.get (), i, "hold", nullptr, async_out[i]);
  Outcome sync_out;
  std::thread sync_thread ([&] { sync_into (proxy.get (), 1, "hold", sync_out); });
  ScopeExit join_thread{ [&] {
    daemon->kill_now ();
    if (sync_thread.joinable ())
      sync_thread.join ();
  } };
  ASSERT_TRUE (wait_for_held (*holder, async_calls + 1)) << holder->held () << " held";

  daemon->kill_now ();
  sync_thread.join ();
  ASSERT_TRUE (run_until (
      [&] {
        for (const Outcome &o : async_out)
          if (!o.done)
            return false;
        return service_closed.closed && client_closed.closed;
      },
      nullptr, 60));

  EXPECT_TRUE (client_closed.vanished);
  EXPECT_TRUE (service_closed.vanished);
  EXPECT_TRUE (g_dbus_connection_is_closed (client_connection.get ()));
  EXPECT_TRUE (g_dbus_connection_is_closed (service_connection.get ()));
  for (const Outcome &o : async_out)
    expect_failed (o, G_IO_ERROR, G_IO_ERROR_CLOSED, "pending async call");
  expect_failed (sync_out, G_IO_ERROR, G_IO_ERROR_CLOSED, "pending sync call");

  // New calls fail the same way, sync and async.
  Outcome sync_after;
  sync_into (proxy.get (), 2, "after", sync_after);
  expect_failed (sync_after, G_IO_ERROR, G_IO_ERROR_CLOSED, "sync call after the kill");
  Outcome async_after;
  start_into (proxy.get (), 3, "after", nullptr, async_after);
  ASSERT_TRUE (run_until ([&] { return async_after.done; }));
  expect_failed (async_after, G_IO_ERROR, G_IO_ERROR_CLOSED, "async call after the kill");

  // The service answers what it held into the closed connection, and its
  // own calls fail as closed too.
  holder->release ();
  ErrorPtr error;
  VariantPtr reply (g_dbus_connection_call_sync (
      service_connection.get (), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, out_ptr (error)));
  EXPECT_FALSE (reply);
  EXPECT_TRUE (error && g_error_matches (error.get (), G_IO_ERROR, G_IO_ERROR_CLOSED))
      << describe (error.get ());

  proxy.reset ();
  holder.reset ();
  while (g_main_context_iteration (nullptr, FALSE))
    ;
}

// ---------------------------------------------------------------------------
// A handler that never answers in time.

TEST (UnansweredCall, ProxyTimeOutGivesTimedOutAndTheLateReplyIsDropped)
{
  PeerService service;
  ASSERT_TRUE (service.ready ());
  AddonManager *proxy = service.proxy.get ();
  g_dbus_proxy_set_default_timeout (G_DBUS_PROXY (proxy), 200);

  std::vector<Outcome> async_out (string_methods.size ());
  for (std::size_t i = 0; i < string_methods.size (); i++)
    start_into (proxy, i, "hold async", nullptr, async_out[i]);
  ASSERT_TRUE (run_until ([&] {
    for (const Outcome &o : async_out)
      if (!o.done)
        return false;
    return true;
  }));
  for (const Outcome &o : async_out)
    expect_failed (o, G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "async call");

  std::vector<Outcome> sync_out (string_methods.size ());
  for (std::size_t i = 0; i < string_methods.size (); i++)
    {
      sync_into (proxy, i, "hold sync", sync_out[i]);
      expect_failed (sync_out[i], G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "sync call");
    }
  ASSERT_TRUE (wait_for_held (*service.holder, 2 * string_methods.size ()));

  // The replies come after their callers gave up: they reach the client
  // connection and are dropped there. A fresh call gets its own reply, not
  // one of the late ones.
  g_dbus_proxy_set_default_timeout (G_DBUS_PROXY (proxy), -1);
  service.holder->release ();
  for (std::size_t i = 0; i < string_methods.size (); i++)
    {
      Outcome async_fresh;
      start_into (proxy, i, "fresh async", nullptr, async_fresh);
      ASSERT_TRUE (run_until ([&] { return async_fresh.done; }));
      expect_answer (async_fresh, 0, "fresh async");
      Outcome sync_fresh;
      sync_into (proxy, i, "fresh sync", sync_fresh);
      expect_answer (sync_fresh, 0, "fresh sync");
    }
  // No callback ran twice: the timed-out outcomes are as they were.
  for (const Outcome &o : async_out)
    expect_failed (o, G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "async call, after the late reply");
}

// ---------------------------------------------------------------------------
// Load.

// Under AddressSanitizer or valgrind a round trip costs many times what it
// costs otherwise; the load tests keep their shape there with a tenth of the
// work, so that those runs stay within CI's time. The checkers see a leak in
// the first round as well as in the last; the plain run keeps the full size.
int
load_divisor ()
{
#if defined(__SANITIZE_ADDRESS__)
  return 10;
#elif defined(HAVE_VALGRIND_H)
  return RUNNING_ON_VALGRIND ? 10 : 1;
#else
  return 1;
#endif
}

TEST (Load, ThousandCallsInFlightCancelledAtOnceAllGetCancelled)
{
  constexpr std::size_t count = 1000;
  PeerService service;
  ASSERT_TRUE (service.ready ());
  ObjectPtr<GCancellable> cancellable (g_cancellable_new ());
  std::vector<Outcome> out (count);
  for (std::size_t i = 0; i < count; i++)
    start_into (service.proxy.get (), i, "hold", cancellable.get (), out[i]);
  ASSERT_TRUE (wait_for_held (*service.holder, count));

  g_cancellable_cancel (cancellable.get ());
  ASSERT_TRUE (run_until (
      [&] {
        for (const Outcome &o : out)
          if (!o.done)
            return false;
        return true;
      },
      nullptr, 60));
  for (const Outcome &o : out)
    expect_failed (o, G_IO_ERROR, G_IO_ERROR_CANCELLED, "cancelled call");

  // The service answers them all after all; the client drops the replies
  // and still answers new calls rightly.
  service.holder->release ();
  Outcome fresh;
  start_into (service.proxy.get (), 0, "fresh", nullptr, fresh);
  ASSERT_TRUE (run_until ([&] { return fresh.done; }));
  expect_answer (fresh, 0, "fresh");
  std::printf ("figures: %zu calls in flight cancelled at once\n", count);
}

TEST (Load, TenThousandCallsInFlightOnOneProxyEachGetTheirOwnReply)
{
  const std::size_t count = 10000 / load_divisor ();
  PeerService service;
  ASSERT_TRUE (service.ready ());
  std::vector<std::string> arguments;
  arguments.reserve (count);
  for (std::size_t i = 0; i < count; i++)
    arguments.push_back ("hold " + std::to_string (i));
  std::vector<Outcome> out (count);
  for (std::size_t i = 0; i < count; i++)
    start_into (service.proxy.get (), i, arguments[i].c_str (), nullptr, out[i]);
  ASSERT_TRUE (wait_for_held (*service.holder, count, 120));

  service.holder->release ();
  ASSERT_TRUE (run_until (
      [&] {
        for (const Outcome &o : out)
          if (!o.done)
            return false;
        return true;
      },
      nullptr, 120));
  // The service answered with the position of arrival: calls from one
  // thread arrive in the order they were made.
  std::size_t right = 0;
  for (std::size_t i = 0; i < count; i++)
    right += out[i].ok && out[i].value == gint (i) && out[i].text && arguments[i] == out[i].text.get ();
  EXPECT_EQ (right, count);
  std::printf ("figures: %zu calls in flight on one proxy, %zu answered rightly\n", count, right);
}

TEST (Load, SixteenThreadsOfSyncCallsOnOneProxyAndOneSkeletonAllGetTheirOwnReplies)
{
  constexpr int thread_count = 16;
  const int calls_per_thread = 10000 / load_divisor ();
  PeerService service;
  ASSERT_TRUE (service.ready ());
  std::atomic<int> good{ 0 };
  std::atomic<int> bad{ 0 };
  std::vector<std::thread> threads;
  for (int t = 0; t < thread_count; t++)
    threads.emplace_back ([&, t] {
      for (int i = 0; i < calls_per_thread; i++)
        {
          const std::string argument = "thread " + std::to_string (t) + " call " + std::to_string (i);
          Outcome o;
          sync_into (service.proxy.get (), std::size_t (t + i), argument.c_str (), o);
          if (o.ok && o.value == 0 && o.text && argument == o.text.get ())
            good++;
          else
            bad++;
        }
    });
  for (std::thread &thread : threads)
    thread.join ();
  EXPECT_EQ (bad.load (), 0);
  EXPECT_EQ (good.load (), thread_count * calls_per_thread);
  EXPECT_EQ (service.holder->answered (), std::size_t (thread_count * calls_per_thread));
  std::printf ("figures: %d threads x %d sync calls = %d calls, %d answered rightly\n", thread_count,
               calls_per_thread, thread_count * calls_per_thread, good.load ());
}

// ---------------------------------------------------------------------------
// Churn: objects made and dropped in a loop.

std::size_t
heap_in_use ()
{
  const struct mallinfo2 info = mallinfo2 ();
  return info.uordblks + info.hblkhd;
}

gboolean
echo_install (AddonManager *object, GDBusMethodInvocation *invocation, const gchar *name, gpointer)
{
  addon_manager_complete_install (object, invocation, 1, name);
  return TRUE;
}

TEST (Churn, TenThousandProxiesAndSkeletonsExportedAndDroppedAreAllFinalisedWithoutGrowth)
{
  const int rounds = 10000 / load_divisor ();
  const int warm_up = 1000 / load_divisor ();
  constexpr int call_every = 50;
  constexpr std::size_t growth_bound = 2 * 1024 * 1024;
  constexpr char path[] = "/com/trel/AddonManager/Churn";

  PeerPair pair = make_peer_pair ();
  ASSERT_TRUE (pair.client && pair.server);
  int skeletons_finalised = 0;
  int proxies_finalised = 0;
  int calls_answered = 0;
  auto count_finalised = +[] (gpointer counter, GObject *) { ++*static_cast<int *> (counter); };
  std::size_t heap_after_warm_up = 0;

  for (int round = 0; round < rounds; round++)
    {
      if (round == warm_up)
        {
          while (g_main_context_iteration (nullptr, FALSE))
            ;
          heap_after_warm_up = heap_in_use ();
        }
      AddonManager *skeleton = addon_manager_skeleton_new ();
      g_object_weak_ref (G_OBJECT (skeleton), count_finalised, &skeletons_finalised);
      g_signal_connect (skeleton, "handle-install", G_CALLBACK (echo_install), nullptr);
      ErrorPtr error;
      ASSERT_TRUE (g_dbus_interface_skeleton_export (G_DBUS_INTERFACE_SKELETON (skeleton), pair.server.get (),
                                                     path, out_ptr (error)))
          << "round " << round << ": " << describe (error.get ());

      // The proxy loads the (empty) properties from the skeleton, which
      // answers in this thread: the async constructor, then.
      AddonManager *proxy = nullptr;
      addon_manager_proxy_new (
          pair.client.get (), G_DBUS_PROXY_FLAGS_NONE, nullptr, path, nullptr,
          [] (GObject *, GAsyncResult *res, gpointer slot) {
            ErrorPtr e;
            *static_cast<AddonManager **> (slot) = addon_manager_proxy_new_finish (res, out_ptr (e));
            EXPECT_TRUE (e == nullptr) << describe (e.get ());
          },
          &proxy);
      ASSERT_TRUE (run_until ([&] { return proxy != nullptr; })) << "round " << round;
      g_object_weak_ref (G_OBJECT (proxy), count_finalised, &proxies_finalised);

      if (round % call_every == 0)
        {
          const std::string argument = "round " + std::to_string (round);
          Outcome out;
          start_into (proxy, 0, argument.c_str (), nullptr, out);
          ASSERT_TRUE (run_until ([&] { return out.done; }));
          expect_answer (out, 1, argument);
          calls_answered += out.ok;
        }

      g_dbus_interface_skeleton_unexport (G_DBUS_INTERFACE_SKELETON (skeleton));
      g_object_unref (proxy);
      g_object_unref (skeleton);
    }

  // What GIO defers to the main context (signal subscriptions of dropped
  // proxies) runs out here.
  ASSERT_TRUE (run_until ([&] {
    g_main_context_iteration (nullptr, FALSE);
    return skeletons_finalised == rounds && proxies_finalised == rounds;
  }));
  while (g_main_context_iteration (nullptr, FALSE))
    ;
  EXPECT_EQ (skeletons_finalised, rounds);
  EXPECT_EQ (proxies_finalised, rounds);
  EXPECT_EQ (calls_answered, rounds / call_every);

  // A loose bound on the heap, where malloc's own figures are meaningful
  // (sanitizers and valgrind replace malloc: there the weak references and
  // their leak checks carry the test).
  const std::size_t heap_at_end = heap_in_use ();
  if (heap_after_warm_up != 0 && heap_at_end != 0)
    {
      const std::size_t growth = heap_at_end > heap_after_warm_up ? heap_at_end - heap_after_warm_up : 0;
      EXPECT_LT (growth, growth_bound)
          << "heap grew by " << growth << " bytes over " << rounds - warm_up << " rounds";
      std::printf ("figures: %d proxies and skeletons churned, heap %zu -> %zu bytes after warm-up\n", rounds,
                   heap_after_warm_up, heap_at_end);
    }
}

} // namespace
} // namespace addon_manager::test

// addonmanager.hpp in one language mode or another (C++20, C++23, with or
// without exceptions), used as a program would use it: results and
// errors, a client that owns no proxy, a Service answering a Client
// over a socketpair, in one thread driven by its main loop, and the same
// with coroutines (examples/task.hpp), time-outs, cancel tokens, the
// owners of connections and names, and a Runner. Prints one line per
// failed check and exits non-zero if there was one.
//
// With the argument "value-on-error" it calls value() on an Expected that
// holds an error, which throws or, without exceptions, aborts.
#include <addonmanager.hpp>

#include "../../examples/task.hpp"

#include <sys/socket.h>

#include <chrono>

#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace am = addon_manager;

namespace {

// Counts failed checks over the whole run. A failure does not end the program, and main turns the
// final count into the exit status.
int failures = 0;

// Only prints and counts, and returns either way, so a caller whose later steps depend on the
// condition has to test it again and leave by itself.
void
check (bool ok, const char *what, const std::string &detail = {})
{
  if (!ok)
    {
      std::printf ("FAILED: %s %s\n", what, detail.c_str ());
      failures++;
    }
}

// GLib puts the remote name in front of the text of an error made this way, so the checks for a
// bare "try again" also show that the prefix is taken off.
am::Error
busy ()
{
  return am::Error::take (g_dbus_error_new_for_dbus_error ("com.trel.AddonManager.Error.Busy", "try again"));
}

// Iterates the default main context until @done holds, for 20 s at most.
template <typename Done>
bool
iterate_until (Done done)
{
  // Monotonic time is in microseconds, so the limit is 20,000,000 ticks from now, and setting the
  // system clock does not move it.
  const gint64 end = g_get_monotonic_time () + 20 * G_USEC_PER_SEC;
  while (!done ())
    {
      if (g_get_monotonic_time () > end)
        return false;
      // FALSE keeps the iteration from blocking when no source is ready; otherwise the deadline
      // above might not be looked at again. The sleep of 1 ms keeps the loop from spinning.
      g_main_context_iteration (nullptr, FALSE);
      g_usleep (1000);
    }
  return true;
}

void
check_results ()
{
  const am::Expected<am::Reply> good = am::Reply{ 3, "out" };
  check (good.has_value () && good->value == 3 && good.value ().stdout_text == "out", "a value is held");
  const am::Expected<am::Reply> bad = am::Unexpected (busy ());
  check (!bad && bad.error ().dbus_name () == "com.trel.AddonManager.Error.Busy", "an error is held");
  check (bad.error ().message () == "try again", "the remote text is kept");
  check (bad.value_or (am::Reply{ 9, "" }).value == 9, "value_or gives the fallback");
  const am::Expected<void> done;
  check (done.has_value (), "Expected<void> holds success");

  // This error did not come over D-Bus, so there is no remote prefix to strip and both texts are
  // the same.
  const am::Error own (G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "missing");
  check (own.message () == "missing" && own.gio_message () == "missing", "an own error keeps its text");
  const am::Error none = am::Error::take (nullptr, "install");
  check (none.matches (G_IO_ERROR, G_IO_ERROR_FAILED) && none.dbus_name () == am::failed_error_name
             && none.message () == "install failed without an error",
         "taking no GError names the call", none.message ());

#if defined(__cpp_exceptions)
  // Stays false if value() returns normally, so a missing throw fails the check as a wrong error
  // text does.
  bool caught = false;
  try
    {
      (void) bad.value ();
    }
  catch (const am::BadExpectedAccess &e)
    {
      caught = e.error ().message () == "try again";
    }
  check (caught, "value() on an error throws BadExpectedAccess with the error");
#endif
}

// Calls each method on a client with an empty proxy, first synchronously and then asynchronously.
// The sync failures are checked at once, the async ones are counted in runs as the main loop
// delivers them.
void
check_empty_client ()
{
  const am::Client client{ am::Proxy{} };
  int runs = 0;
  for (const auto &m : am::string_methods)
    {
      auto reply = client.call (m.key, "x");
      check (!reply && reply.error ().message () == std::string (m.name) + " failed without an error",
             "a call without a proxy fails naming its method", m.name);
      // The callback runs after the loop has ended. The captured m refers to the element of the
      // method table, not to a copy made by the loop, so its name can still be read then.
      client.call_async (m.key, "x", [&runs, &m] (am::Expected<am::Reply> outcome) {
        runs++;
        check (!outcome && outcome.error ().matches (G_IO_ERROR, G_IO_ERROR_FAILED),
               "an async call without a proxy fails", m.name);
      });
    }
  auto formats = client.formats ();
  check (!formats && formats.error ().message () == "formats failed without an error",
         "formats without a proxy fails naming it");
  client.formats_async ([&runs] (am::Expected<am::Formats> outcome) {
    runs++;
    check (!outcome, "an async formats without a proxy fails");
  });
  // The main context has not been iterated since the calls were made, so a callback run directly
  // from call_async or formats_async would show here as a count above 0.
  check (runs == 0, "async failures come from the main loop");
  check (iterate_until ([&] { return runs == static_cast<int> (am::method_count); }),
         "every async call without a proxy reports once");
}

// Either end is null if it could not be made, so callers test both before they use the pair.
struct PeerPair
{
  am::ObjectPtr<GDBusConnection> server;
  am::ObjectPtr<GDBusConnection> client;
};

// Joins two D-Bus connections by a socketpair, with no bus between them. The server end is made
// asynchronously and the client end synchronously, since both handshakes have to go on at the same
// time and this thread can block in only one of them.
PeerPair
make_peer_pair ()
{
  PeerPair pair;
  int fds[2];
  if (socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    return pair;
  am::ObjectPtr<GSocket> server_socket (g_socket_new_from_fd (fds[0], nullptr));
  am::ObjectPtr<GSocket> client_socket (g_socket_new_from_fd (fds[1], nullptr));
  am::ObjectPtr<GSocketConnection> server_stream (
      g_socket_connection_factory_create_connection (server_socket.get ()));
  am::ObjectPtr<GSocketConnection> client_stream (
      g_socket_connection_factory_create_connection (client_socket.get ()));
  am::CharsPtr guid (g_dbus_generate_guid ());

  // The server authenticates in a thread of GIO's while the client does
  // so here. What the server's callback fills is on the heap, its own to
  // drop, so that a callback after a timeout writes nowhere it must not.
  struct ServerEnd
  {
    am::ObjectPtr<GDBusConnection> connection;
    bool done = false;
  };
  auto server = std::make_shared<ServerEnd> ();
  // Has to be started before the client end below, which blocks this thread until the server has
  // answered its authentication.
  g_dbus_connection_new (
      G_IO_STREAM (server_stream.get ()), guid.get (),
      GDBusConnectionFlags (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_SERVER
                            | G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_ALLOW_ANONYMOUS),
      nullptr, nullptr,
      [] (GObject *, GAsyncResult *result, gpointer data) {
        // Takes over the heap-allocated shared_ptr and deletes it on return. If make_peer_pair has
        // already given up, this was the last owner and the connection goes with it.
        std::unique_ptr<std::shared_ptr<ServerEnd>> end (static_cast<std::shared_ptr<ServerEnd> *> (data));
        (*end)->connection.reset (g_dbus_connection_new_finish (result, nullptr));
        (*end)->done = true;
      },
      new std::shared_ptr<ServerEnd> (server));
  pair.client.reset (g_dbus_connection_new_sync (G_IO_STREAM (client_stream.get ()), nullptr,
                                                 G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr,
                                                 nullptr, nullptr));
  // The callback is delivered by the main context, so it needs these iterations even if the
  // handshake ended during the client's blocking call. After a time-out pair.server stays null.
  if (iterate_until ([&] { return server->done; }))
    pair.server = std::move (server->connection);
  return pair;
}

void
check_service_and_client ()
{
  PeerPair pair = make_peer_pair ();
  check (pair.server && pair.client, "a peer-to-peer pair connects");
  if (!pair.server || !pair.client)
    return;

  am::Service service;
  // The handlers answer in different ways: install and formats return their reply, stop is given
  // the call and fails it by hand, and start throws.
  service.on_install ([] (const std::string &name) { return am::Reply{ 1, "installed " + name }; });
  service.on_stop ([] (am::Call call, const std::string &) {
    call.fail ("com.trel.AddonManager.Error.Busy", "try again");
  });
  service.on_formats ([] { return am::Formats{ 2, { "1" }, {}, { "x" }, "noarch" }; });
#if defined(__cpp_exceptions)
  service.on_start ([] (const std::string &) -> am::Reply { throw std::runtime_error ("no start here"); });
#endif
  auto exported = service.export_on (pair.server.get (), "/com/trel/AddonManager");
  check (exported.has_value (), "the service exports");

  // The bus name is null because a peer-to-peer connection has no bus on which names could be
  // owned.
  auto made = am::Client::create (pair.client.get (), nullptr, "/com/trel/AddonManager");
  check (made.has_value (), "the client is made");
  if (!made)
    return;
  const am::Client &client = *made;

  // One for each of install, stop and formats; start adds a fourth where exceptions are on. The
  // calls are asynchronous because the handlers run in this same thread, which a blocking call
  // would keep from answering.
  int pending = 3;
  client.install_async ("a", [&] (am::Expected<am::Reply> r) {
    pending--;
    check (r && r->value == 1 && r->stdout_text == "installed a", "install is answered by its handler");
  });
  client.stop_async ("a", [&] (am::Expected<am::Reply> r) {
    pending--;
    check (!r && r.error ().dbus_name () == "com.trel.AddonManager.Error.Busy"
               && r.error ().message () == "try again",
           "stop's failure arrives with its name and text");
  });
  client.formats_async ([&] (am::Expected<am::Formats> f) {
    pending--;
    check (f && f->value == 2 && f->architecture == "noarch", "formats is answered by its handler");
  });
#if defined(__cpp_exceptions)
  pending++;
  client.start_async ("a", [&] (am::Expected<am::Reply> r) {
    pending--;
    check (!r && r.error ().dbus_name () == am::failed_error_name && r.error ().message () == "no start here",
           "a handler's exception becomes Failed with its text");
  });
#endif
  check (iterate_until ([&] { return pending == 0; }), "every call is answered");
}

// Suspends a coroutine until an idle of the thread's main context.
struct NextIdle
{
  bool await_ready () const noexcept { return false; }
  void await_suspend (std::coroutine_handle<> h) const
  {
    // The handle travels through the C callback as a plain address. G_SOURCE_REMOVE makes the idle
    // run once; a second run would resume a coroutine that has moved on or ended.
    g_idle_add (
        [] (gpointer data) -> gboolean {
          std::coroutine_handle<>::from_address (data).resume ();
          return G_SOURCE_REMOVE;
        },
        h.address ());
  }
  void await_resume () const noexcept {}
};

// Returns how many of its three calls ended as expected: install and formats answered, stop
// cancelled. The caller has to cancel the token, as its stop handler never answers.
example::Task<int>
await_calls (const am::Client &client, const am::CancelToken &token)
{
  using namespace std::chrono_literals;
  int good = 0;
  // Started before install but awaited after it, so two calls are under way at once and this
  // answer may be in before anyone waits for it.
  auto formats = client.formats_async (10s);
  auto reply = co_await client.install_async ("co", { 10s, token });
  good += reply && reply->stdout_text == "coroutine co";
  auto f = co_await formats;
  good += f && f->architecture == "noarch";
  auto held = co_await client.stop_async ("held", token);
  good += !held && held.error ().matches (G_IO_ERROR, G_IO_ERROR_CANCELLED);
  co_return good;
}

void
check_coroutines_and_owners ()
{
  using namespace std::chrono_literals;
  PeerPair pair = make_peer_pair ();
  check (pair.server && pair.client, "a peer-to-peer pair connects for the coroutines");
  if (!pair.server || !pair.client)
    return;
  // release() gives up the pair's ownership and adopt() takes it over, so the reference is dropped
  // once.
  const am::Connection server = am::Connection::adopt (pair.server.release ());
  const am::Connection peer = am::Connection::adopt (pair.client.release ());
  check (!peer.closed () && peer.unique_name () == nullptr, "a peer connection has no bus name");

  am::Service service;
  // The name is a reference read after a suspension, so the string behind it has to live at least
  // until then.
  service.on_install ([] (const std::string &name) -> example::Task<am::Reply> {
    co_await NextIdle{};
    co_return am::Reply{ 0, "coroutine " + name };
  });
  service.on_formats ([] (am::FormatsCall call) -> example::Task<void> {
    co_await NextIdle{};
    call.reply (am::Formats{ 2, { "1" }, {}, {}, "noarch" });
  });
  std::optional<am::Call> held;
  // Keeps the call unanswered, so that the client's stop can end only by its token. The filled
  // optional also tells the runner below that the call has arrived.
  service.on_stop ([&held] (am::Call call, const std::string &) { held.emplace (std::move (call)); });
  check (service.export_on (server.get (), "/com/trel/AddonManager").has_value (), "the service exports");
  auto made = am::Client::create (peer.get (), nullptr, "/com/trel/AddonManager");
  check (made.has_value (), "the client is made for the coroutines");
  if (!made)
    return;

  am::CancelToken token;
  example::Task<int> task = await_calls (*made, token);
  task.start ();
  am::Runner runner;
  check (runner.run ([&] { return held.has_value (); }) == 0, "the runner stops on its callable");
  // Comes only once stop is held, as install carries the same token: cancelled earlier, install
  // could fail too and the result would be 2 instead of 3.
  token.cancel ();
  // The 9 differs from the 0 of a run ended by its callable, so a time-out fails the next check.
  runner.stop_after (20s, 9);
  check (runner.run ([&] { return task.done (); }) == 0 && task.done (), "the coroutine ends in the runner");
  check (task.done () && task.result () == 3, "the coroutine's calls give what they should");
  held.reset ();

  // A dropped handle never runs its callable.
  bool ran = false;
  {
    // The handle goes at the end of this block, before the main loop runs again, so its callable
    // has had no chance to run.
    auto pending = made->info_async ("x", 5s).then ([&ran] (am::Expected<am::Reply>) { ran = true; });
  }
  // Sent after info on the same connection, so that info's outcome has had time to come in. Only
  // its arrival matters, not what it holds.
  auto after = made->list_async ("x");
  iterate_until ([&] { return after.ready (); });
  check (!ran, "a dropped handle's callable never runs");

  // No bus behind a peer connection: the name cannot be had.
  int lost = 0;
  {
    am::NameOwner name = am::NameOwner::own (
        peer.get (), "com.trel.AddonManager.Modes", [] {}, [&lost] { lost++; });
    iterate_until ([&] { return lost > 0; });
  }
  // Checked after the owner is gone, so a second report made while it is destroyed would count as
  // well.
  check (lost == 1, "a name that cannot be had is lost");
}
} // namespace

int
main (int argc, char **argv)
{
  if (argc > 1 && std::strcmp (argv[1], "value-on-error") == 0)
    {
      const am::Expected<am::Reply> bad = am::Unexpected (busy ());
      std::printf ("value %d\n", bad.value ().value);
      // Reached only if value() came back, so an exit status of 0 in this mode means that it
      // neither threw nor aborted.
      return 0;
    }

  check_results ();
  check_empty_client ();
  check_service_and_client ();
  check_coroutines_and_owners ();
  std::printf ("%s: %d failed\n", argv[0], failures);
  // The count itself would not do as a status: only its low 8 bits reach the parent, so 256
  // failures would look like success.
  return failures == 0 ? 0 : 1;
}

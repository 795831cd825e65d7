// The C++ API's async side and its owners: calls with time-outs and
// cancel tokens, PendingCall handles (co_awaited, given a callable,
// dropped), coroutine handlers of a Service, Connection, NameOwner and
// Runner; against the library's skeleton with C handlers and against a
// C++ Service, on the private bus and peer to peer.
//
// The coroutines are those of examples/task.hpp, the small task type the
// examples show; the library brings only the awaitables.

// cxx-ends.hpp first, for the same reason as in test-cxx-api.cpp.
#include "cxx-ends.hpp"

#include "addonmanager.hpp"

#include "../examples/task.hpp"

#include <glib/gstdio.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace addon_manager::test {
namespace {

namespace cxx = addon_manager::v1;
using namespace std::chrono_literals;
using example::Task;

// ---------------------------------------------------------------------------
// What the services answer.

// Each method a value and a text of its own, naming the argument.
cxx::Reply
reply_for (cxx::StringMethod m, const std::string &argument)
{
  // Value and text both identify the method: an enum value of 0 gives -5, 1 gives -2, 2 gives 1. A
  // reply that came from another method's handler therefore fails the comparison, and the negative
  // values check that the sign survives the trip.
  return cxx::Reply{ static_cast<int> (m) * 3 - 5,
                     std::string (cxx::string_method (m).name) + ":" + argument };
}

cxx::Formats
formats_reply ()
{
  // The empty list and the non-ASCII entry are here so that both go through the marshalling. The
  // architecture and the value are what outcome_text prints, so they must stay distinct from what
  // a default Formats would hold.
  return cxx::Formats{ 4, { "1", "2" }, {}, { "pgp-\u00fc" }, "noarch" };
}

// A call's outcome as text, for comparing outcomes of every method alike.
std::string
describe (const cxx::Error &e)
{
  // Gives for example "g-io-error-quark 24: " and then the message for a GIO time-out. The TimeOut
  // test builds that same prefix by hand, so a change of this layout must be made there too.
  return std::string (g_quark_to_string (e.domain ())) + " " + std::to_string (e.code ()) + ": "
         + e.message ();
}

// Turns success and failure of either reply type into one comparable string. A failure starts with
// "error ", and a success starts with its number, so the two cannot be taken for each other.
template <typename R>
std::string
outcome_text (const cxx::Expected<R> &outcome)
{
  if (!outcome)
    return "error " + describe (outcome.error ());
  if constexpr (std::is_same_v<R, cxx::Reply>)
    return std::to_string (outcome->value) + " " + outcome->stdout_text;
  else
    return std::to_string (outcome->value) + " " + outcome->architecture + " "
           + std::to_string (outcome->manifest_versions.size ());
}

// An index below string_methods.size () stands for that string method, and an index from there on
// for formats, which ignores the argument. The answer goes through outcome_text, like the
// client's, so both sides of a comparison are formatted by the same code.
std::string
expected_text (std::size_t method, const std::string &argument)
{
  if (method < cxx::string_methods.size ())
    return outcome_text (cxx::Expected<cxx::Reply> (reply_for (cxx::string_methods[method].key, argument)));
  return outcome_text (cxx::Expected<cxx::Formats> (formats_reply ()));
}

// ---------------------------------------------------------------------------
// The service end: a thread of its own, a C or a C++ service there.

enum class ServiceKind
{
  c,
  cxx,
};

// The calls in kept belong to the service thread: the handler adds them there, and the methods
// below reach them only through thread.invoke. Tests should do the same instead of touching kept
// from their own thread.
class Serving : public CxxEnds
{
public:
  explicit Serving (Transport transport) : CxxEnds (transport, { reply_for, formats_reply }) {}

  using CxxEnds::serve;

  // The using-declaration above is needed because this overload would otherwise hide the inherited
  // serve that takes a set-up callable, which serve_held and several tests call.
  void serve (ServiceKind kind)
  {
    if (kind == ServiceKind::cxx)
      serve_cxx ();
    else
      serve_c ();
  }

  // Serves install by keeping its calls unanswered.
  void serve_held ()
  {
    // Moving the Call into kept is what leaves the client waiting. A Call that is destroyed
    // without a reply answers with an error, as the CallLeftUnansweredAnswersFailed case shows, so
    // letting it go at the end of the handler would end the call at once.
    serve ([this] (cxx::Service &s) {
      s.on_install ([this] (cxx::Call call, const std::string &) { kept.push_back (std::move (call)); });
    });
  }

  // Waits, bounded, until the service keeps @n calls.
  bool wait_until_kept (std::size_t n)
  {
    // Bounds the wait at 20 seconds of monotonic time, so a change of the wall clock neither
    // shortens nor lengthens it.
    const gint64 end = g_get_monotonic_time () + 20 * G_USEC_PER_SEC;
    while (g_get_monotonic_time () < end)
      {
        std::size_t size = 0;
        // Reads the size in the service thread, where the handler changes it. The local variable
        // is captured by reference, so this relies on invoke returning only after the callable has
        // run.
        thread.invoke ([&] { size = kept.size (); });
        if (size >= n)
          return true;
        // Dispatches whatever is ready in this thread's main context, without blocking, so that
        // the client's own callbacks go on while the test waits for the service.
        while (g_main_context_iteration (nullptr, FALSE))
          ;
        g_usleep (1000);
      }
    // Records a failure but does not end the test. Callers wrap the call in ASSERT_TRUE so that
    // they stop here instead of going on with calls that never arrived.
    ADD_FAILURE () << "the service never kept " << n << " calls";
    return false;
  }

  // Answers the kept calls, in the service thread.
  void answer_kept ()
  {
    // Only calls still pending are answered. Clearing the list in the same invoke destroys the
    // Call objects in the service thread, and it makes the next wait_until_kept count from zero
    // again.
    thread.invoke ([this] {
      for (auto &call : kept)
        if (call.pending ())
          call.reply (1, "late");
      kept.clear ();
    });
  }

  cxx::Client client () const
  {
    // Makes a new proxy on the link's client connection each time, so a test can have several
    // clients, and can make one in the thread whose main context is to receive its replies.
    auto made = cxx::Client::create (link.client.get (), link.dest (), object_path);
    EXPECT_TRUE (made) << describe (made.error ());
    // After a failure, already recorded above, the test gets a client with an empty proxy. Its
    // asynchronous calls report errors, as ClientWithoutAProxyReportsFromTheMainLoop checks, so
    // the test can go on to its end.
    return made ? std::move (*made) : cxx::Client (cxx::Proxy ());
  }
};

// ---------------------------------------------------------------------------
// The client end.

// Runs the top-level @task in this thread's default main context until it
// is done; what it gave, or nullopt when it took longer than the bound.
template <typename T>
std::optional<T>
run_task (Task<T> task)
{
  // The task does nothing before start. It then runs in this call up to its first real suspension,
  // and the rest happens while run_until iterates the main context.
  task.start ();
  // The task was taken by value, so returning on a time-out destroys it together with its
  // suspended frame. Nothing can then resume a coroutine whose references have gone out of scope.
  if (!run_until ([&] { return task.done (); }))
    return std::nullopt;
  return task.result ();
}

// Waits for an outcome that a callable stores.
template <typename R>
using Slot = std::shared_ptr<std::optional<cxx::Expected<R>>>;

template <typename R>
Slot<R>
make_slot ()
{
  // Two layers with separate jobs: the optional tells "nothing came yet" from an outcome, which
  // may itself be an error. The shared pointer keeps the storage alive for a callable that runs
  // after the waiting function has given up.
  return std::make_shared<std::optional<cxx::Expected<R>>> ();
}

// A round trip on @client after whatever came before it on the same
// connection: afterwards, replies sent earlier have been seen.
void
round_trip (const cxx::Client &client)
{
  // Whether list is answered or refused does not matter, since either outcome fills the slot. This
  // is why it also works against serve_held, which sets a handler for install alone.
  auto slot = make_slot<cxx::Reply> ();
  client.list_async ("sync", [slot] (cxx::Expected<cxx::Reply> r) { slot->emplace (std::move (r)); });
  // D-Bus keeps the order of messages between two ends, so a reply the service sent before this
  // one has reached the client by now. Tests that check that a callable did not run need this;
  // otherwise they could pass merely because the late reply was still on its way.
  run_until ([&] { return slot->has_value (); });
}

// How a call is made.
enum class Way
{
  sync,
  callable,
  coroutine,
};

const char *
way_name (Way w)
{
  return w == Way::sync ? "Sync" : w == Way::callable ? "Callable" : "Coroutine";
}

// The argument and the options are taken by value, which copies them into the coroutine's frame,
// where they outlast the caller's temporaries. The client is only referred to and must live until
// the task is done or destroyed.
Task<std::string>
await_method (const cxx::Client &client, std::size_t method, std::string argument, cxx::CallOptions options)
{
  if (method < cxx::string_methods.size ())
    co_return outcome_text (co_await client.call_async (cxx::string_methods[method].key, argument, options));
  co_return outcome_text (co_await client.formats_async (options));
}

// Calls the method of index @method (string_methods', then formats) the
// @way given, and gives its outcome as text.
std::string
call_method (const cxx::Client &client, Way way, std::size_t method, const std::string &argument,
             cxx::CallOptions options)
{
  const bool is_string = method < cxx::string_methods.size ();
  // For formats there is no string method key. The install key is then a filler that no branch
  // below uses, and it avoids reading string_methods past its end.
  const cxx::StringMethod key = is_string ? cxx::string_methods[method].key : cxx::StringMethod::install;
  switch (way)
    {
    // Blocks this thread until the reply comes, without iterating its default main context here.
    // The service must therefore run in another thread, as Serving arranges.
    case Way::sync:
      return is_string ? outcome_text (client.call (key, argument, options))
                       : outcome_text (client.formats (options));
    case Way::callable:
      {
        // Shared with the callable, because after run_until gives up this function returns while
        // the call may still be under way. A reference to a local would then dangle.
        auto text = std::make_shared<std::optional<std::string>> ();
        // The form that takes a callable needs no handle to be kept: the outcome arrives although
        // nothing is stored here. The then form differs, since there dropping the handle also
        // drops the callable.
        if (is_string)
          client.call_async (
              key, argument, [text] (cxx::Expected<cxx::Reply> r) { text->emplace (outcome_text (r)); },
              options);
        else
          client.formats_async ([text] (cxx::Expected<cxx::Formats> f) { text->emplace (outcome_text (f)); },
                                options);
        if (!run_until ([&] { return text->has_value (); }))
          return "no outcome";
        return **text;
      }
    case Way::coroutine:
      // A task that does not finish in time gives the same "no outcome" text as the callable form,
      // so a hang shows up as a failed comparison in either case.
      return run_task (await_method (client, method, argument, options)).value_or ("no outcome");
    }
  // Every enumerator returns inside the switch. This return covers the path the language still
  // allows for an enum value outside the list.
  return "";
}

// ---------------------------------------------------------------------------
// Every method, every way, with a time-out and a token, against both
// services on both transports: the same message goes out, and the reply
// comes back exactly.

using MethodCase = std::tuple<std::size_t, Way, ServiceKind, Transport>;

class CallWithOptions : public ::testing::TestWithParam<MethodCase>
{
};

TEST_P (CallWithOptions, ReplyOfTheMethodsHandlerArrivesExactly)
{
  const auto &[method, way, kind, transport] = GetParam ();
  Serving serving (transport);
  ASSERT_TRUE (serving.link.connected ());
  serving.serve (kind);
  // Declared after serving and so destroyed before it, which means that no client outlives the
  // link and the thread it talks to.
  const cxx::Client client = serving.client ();
  cxx::CancelToken token;

  // A non-ASCII argument checks that UTF-8 passes unchanged. The empty one checks that an empty
  // string arrives as such, with the reply still ending in the colon that reply_for adds.
  for (const std::string argument : { "\u00fcber", "" })
    {
      // The token is never cancelled and 30 seconds is far beyond what the call needs, so passing
      // them must change nothing compared with the call below that uses default options.
      EXPECT_EQ (call_method (client, way, method, argument, { 30s, token }),
                 expected_text (method, argument));
      EXPECT_EQ (call_method (client, way, method, argument, {}), expected_text (method, argument));
    }
  EXPECT_EQ (call_method (client, way, method, "x", cxx::no_timeout), expected_text (method, "x"));
}

// Range leaves out its end, so the indices run from 0 to method_count - 1. Each one is combined
// with three ways, two services and two transports, which makes twelve tests per method.
INSTANTIATE_TEST_SUITE_P (Methods, CallWithOptions,
                          ::testing::Combine (::testing::Range (std::size_t{ 0 }, cxx::method_count),
                                              ::testing::Values (Way::sync, Way::callable, Way::coroutine),
                                              ::testing::Values (ServiceKind::c, ServiceKind::cxx),
                                              ::testing::Values (Transport::bus, Transport::p2p)),
                          [] (const ::testing::TestParamInfo<MethodCase> &info) {
                            // GoogleTest requires these names to be unique and made of letters,
                            // digits and underscores. All four parts of the tuple go in; leaving
                            // one out would give several cases the same name.
                            return std::string (cxx::method_names[std::get<0> (info.param)]) + "_"
                                   + way_name (std::get<1> (info.param)) + "_"
                                   + (std::get<2> (info.param) == ServiceKind::c ? "CService" : "CxxService")
                                   + "_" + transport_name (std::get<3> (info.param));
                          });

TEST (CallOptions, DurationsBecomeGIOsMilliseconds)
{
  EXPECT_EQ (cxx::CallOptions ().timeout_msec (), -1) << "the proxy's default";
  EXPECT_EQ (cxx::CallOptions (2s).timeout_msec (), 2000);
  // 1.5 ms becomes 2. Rounding down would make a duration under one millisecond 0, and the caller
  // would get a shorter wait than asked for.
  EXPECT_EQ (cxx::CallOptions (1500us).timeout_msec (), 2) << "rounded up";
  EXPECT_EQ (cxx::CallOptions (0s).timeout_msec (), 0);
  // A negative duration must not reach GIO as it is, because GIO reads -1 as "use the default". It
  // is held at 0 instead, so a deadline already passed does not turn into a long wait.
  EXPECT_EQ (cxx::CallOptions (-5s).timeout_msec (), 0);
  EXPECT_EQ (cxx::CallOptions (cxx::no_timeout).timeout_msec (), G_MAXINT);
  // A hundred years are 876,000 hours or 3,153,600,000,000 ms, more than an int holds. The result
  // stops one below G_MAXINT, since GDBus takes G_MAXINT itself to mean no time-out at all.
  EXPECT_EQ (cxx::CallOptions (std::chrono::hours (24 * 365 * 100)).timeout_msec (), G_MAXINT - 1);
  cxx::CancelToken token;
  EXPECT_EQ (cxx::CallOptions (token).cancellable (), token.get ());
  EXPECT_EQ (cxx::CallOptions (1s, token).cancellable (), token.get ());
  EXPECT_EQ (cxx::CallOptions (nullptr).cancellable (), nullptr);
  const cxx::CancelToken copy = token;
  EXPECT_EQ (copy.get (), token.get ()) << "copies share one GCancellable";
  // Cancelling through a const copy is meant to work: what is const is the handle, not the
  // GCancellable that it shares with the original.
  copy.cancel ();
  EXPECT_TRUE (token.cancelled ());
}

// ---------------------------------------------------------------------------
// Time-outs: a service that holds its calls.

class TimeOut : public ::testing::TestWithParam<Way>
{
};

TEST_P (TimeOut, ShortOneFailsWithGIOsTimeOutAndALongOneGetsTheReply)
{
  Serving serving (Transport::bus);
  ASSERT_TRUE (serving.link.connected ());
  // install is held until the test answers it; info is answered late,
  // from a timer of the service thread.
  serving.serve ([&serving] (cxx::Service &s) {
    // This handler keeps the call, so the only way it can end for the client in the first check is
    // its own time-out.
    s.on_install (
        [&serving] (cxx::Call call, const std::string &) { serving.kept.push_back (std::move (call)); });
    s.on_info ([] (cxx::Call call, const std::string &argument) {
      struct Late
      {
        cxx::Call call;
        std::string argument;
      };
      // The Owned pointer drops this function's reference at the end of the handler. The source
      // lives on, because the main context takes a reference of its own when the source is
      // attached.
      Owned<GSource, g_source_unref> timer (g_timeout_source_new (300));
      // The Call moves to the heap because the handler returns long before the timer fires.
      // Returning G_SOURCE_REMOVE destroys the source, which runs the notify and deletes Late
      // after the reply; if the source goes without firing, the notify frees Late too.
      g_source_set_callback (
          timer.get (),
          [] (gpointer data) -> gboolean {
            auto *late = static_cast<Late *> (data);
            late->call.reply (reply_for (cxx::StringMethod::info, late->argument));
            return G_SOURCE_REMOVE;
          },
          new Late{ std::move (call), argument }, [] (gpointer data) { delete static_cast<Late *> (data); });
      // Attaches to the context of the thread the handler runs in. A plain g_timeout_add would use
      // the global default context, which the test's thread iterates, and would answer from the
      // wrong thread or not while that thread blocks in a synchronous call.
      g_source_attach (timer.get (), g_main_context_get_thread_default ());
    });
  });
  const cxx::Client client = serving.client ();

  // The enum value serves as an index here, which holds as long as string_methods lists its
  // entries in the order of the enum.
  const std::size_t install = static_cast<std::size_t> (cxx::StringMethod::install);
  const std::size_t info = static_cast<std::size_t> (cxx::StringMethod::info);
  // GIO's own time-out error, whatever its text.
  const std::string timed_out = "error " + std::string (g_quark_to_string (G_IO_ERROR)) + " "
                                + std::to_string (G_IO_ERROR_TIMED_OUT) + ": ";
  // rfind with position 0 tries a match only at the start, so this asks whether the text begins
  // with the prefix. The message after it is GIO's, may be translated, and is left out.
  EXPECT_EQ (call_method (client, GetParam (), install, "x", 50ms).rfind (timed_out, 0), 0u);
  // The answer comes after 300 ms, well past the 50 ms of the call before. It arrives only if each
  // call's own time-out is applied and not one left over from the other call.
  EXPECT_EQ (call_method (client, GetParam (), info, "y", 60s), expected_text (info, "y"));
  serving.answer_kept ();
}

INSTANTIATE_TEST_SUITE_P (Ways, TimeOut, ::testing::Values (Way::sync, Way::callable, Way::coroutine),
                          [] (const ::testing::TestParamInfo<Way> &info) { return way_name (info.param); });

// Every sync form there is, each against a service that answers nothing:
// call() with each key, each method's own member, and formats(). Each must
// give GIO the time-out of its options. The proxy's own default is made
// endless, so a form that passed -1 would block until the watchdog cancels
// its token, and end CANCELLED, not TIMED_OUT.
using SyncMember = cxx::Expected<cxx::Reply> (cxx::Client::*) (cxx::CString, cxx::CallOptions) const;

const std::pair<cxx::StringMethod, SyncMember> sync_members[] = {
  { cxx::StringMethod::install, &cxx::Client::install },
  { cxx::StringMethod::preinstall, &cxx::Client::preinstall },
  { cxx::StringMethod::uninstall, &cxx::Client::uninstall },
  { cxx::StringMethod::start, &cxx::Client::start },
  { cxx::StringMethod::stop, &cxx::Client::stop },
  { cxx::StringMethod::list, &cxx::Client::list },
  { cxx::StringMethod::info, &cxx::Client::info },
};

TEST (SyncTimeOut, EveryFormGivesGIOItsOptionsTimeOut)
{
  static_assert (std::size (sync_members) == cxx::string_methods.size (), "a row for each string method");
  Serving serving (Transport::p2p);
  ASSERT_TRUE (serving.link.connected ());
  std::deque<cxx::FormatsCall> kept_formats;
  serving.serve ([&serving, &kept_formats] (cxx::Service &s) {
    for (const auto &m : cxx::string_methods)
      s.on (m.key,
            [&serving] (cxx::Call call, const std::string &) { serving.kept.push_back (std::move (call)); });
    s.on_formats ([&kept_formats] (cxx::FormatsCall call) { kept_formats.push_back (std::move (call)); });
  });
  const cxx::Client client = serving.client ();
  g_dbus_proxy_set_default_timeout (client.proxy ().dbus_proxy (), G_MAXINT);

  // The watchdog bounds a form that waits for ever; it decides nothing.
  cxx::CancelToken token;
  std::mutex lock;
  std::condition_variable finished;
  bool done = false;
  std::thread watchdog ([&] {
    std::unique_lock guard (lock);
    if (!finished.wait_for (guard, 20s, [&] { return done; }))
      token.cancel ();
  });

  const cxx::CallOptions options (50ms, token);
  const auto timed_out = [] (const cxx::Error &e) { return e.matches (G_IO_ERROR, G_IO_ERROR_TIMED_OUT); };
  for (const auto &[key, member] : sync_members)
    {
      const char *name = cxx::string_method (key).name;
      const cxx::Expected<cxx::Reply> by_key = client.call (key, "x", options);
      EXPECT_TRUE (!by_key && timed_out (by_key.error ()))
          << "call (" << name << "): " << outcome_text (by_key);
      const cxx::Expected<cxx::Reply> by_member = (client.*member) ("x", options);
      EXPECT_TRUE (!by_member && timed_out (by_member.error ())) << name << ": " << outcome_text (by_member);
    }
  const cxx::Expected<cxx::Formats> formats = client.formats (options);
  EXPECT_TRUE (!formats && timed_out (formats.error ())) << "formats: " << outcome_text (formats);
  {
    std::lock_guard guard (lock);
    done = true;
  }
  finished.notify_one ();
  watchdog.join ();

  // Every call reached the service before it timed out here.
  ASSERT_TRUE (serving.wait_until_kept (2 * cxx::string_methods.size ()));
  serving.answer_kept ();
  serving.thread.invoke ([&kept_formats] { kept_formats.clear (); });
}

// ---------------------------------------------------------------------------
// Cancellation: by a token, by dropping the handle, by destroying the
// coroutine. A token ends the call with G_IO_ERROR_CANCELLED, which its
// listener hears; a dropped handle or a destroyed coroutine hears nothing.

Task<std::optional<cxx::Error>>
await_install (const cxx::Client &client, cxx::CallOptions options)
{
  // A reply becomes nullopt and an error becomes the value, so in the caller has_value () means
  // that the call failed.
  auto reply = co_await client.install_async ("held", options);
  co_return reply ? std::nullopt : std::optional<cxx::Error> (reply.error ());
}

TEST (Cancel, TokenEndsTheCallsOfEveryListenerWithCancelled)
{
  Serving serving (Transport::p2p);
  ASSERT_TRUE (serving.link.connected ());
  serving.serve_held ();
  const cxx::Client client = serving.client ();
  cxx::CancelToken token;

  Task<std::optional<cxx::Error>> awaiting = await_install (client, { 30s, token });
  awaiting.start ();
  auto by_callable = make_slot<cxx::Reply> ();
  client.install_async (
      "held", [by_callable] (cxx::Expected<cxx::Reply> r) { by_callable->emplace (std::move (r)); }, token);
  auto by_then = make_slot<cxx::Reply> ();
  // The handle has to stay in scope until the outcome has come. Without this variable the
  // PendingCall would be destroyed at the end of the statement and by_then would stay empty.
  cxx::PendingCall<cxx::Reply> pending =
      client.install_async ("held", token).then ([by_then] (cxx::Expected<cxx::Reply> r) {
        by_then->emplace (std::move (r));
      });
  // Makes sure that all three calls have reached the service. Cancelling earlier could end a call
  // before it was sent, which is the separate case tested at the end.
  ASSERT_TRUE (serving.wait_until_kept (3));

  // From another thread: a token is for that too.
  std::thread ([token] { token.cancel (); }).join ();
  // The token was cancelled in another thread, but the listeners are told through this thread's
  // main context, so the loop has to run before any of the three can be checked.
  ASSERT_TRUE (
      run_until ([&] { return awaiting.done () && by_callable->has_value () && by_then->has_value (); }));
  const std::optional<cxx::Error> error = awaiting.result ();
  ASSERT_TRUE (error.has_value ());
  EXPECT_TRUE (error->matches (G_IO_ERROR, G_IO_ERROR_CANCELLED)) << describe (*error);
  for (const auto &slot : { by_callable, by_then })
    {
      ASSERT_FALSE (**slot);
      EXPECT_TRUE ((**slot).error ().matches (G_IO_ERROR, G_IO_ERROR_CANCELLED))
          << describe ((**slot).error ());
      // The error was made on the client's side; the service still holds its calls and has sent
      // nothing. A remote error here would mean that an answer was taken for the cancellation.
      EXPECT_FALSE ((**slot).error ().is_remote ());
    }

  // A call made with a token already cancelled ends so too.
  EXPECT_EQ (call_method (client, Way::coroutine, 0, "x", token), "error " + describe (error.value ()));
  serving.answer_kept ();
}

TEST (Cancel, DroppedHandleNeverRunsItsCallableAndFreesItAtOnce)
{
  Serving serving (Transport::bus);
  ASSERT_TRUE (serving.link.connected ());
  serving.serve_held ();
  const cxx::Client client = serving.client ();

  // Serves as a probe: the callable captures a copy, so the use count tells whether the callable
  // still exists. A count of 1 means that only the test's own pointer is left.
  auto token = std::make_shared<int> (0);
  bool ran = false;
  {
    cxx::PendingCall<cxx::Reply> pending =
        client.install_async ("held").then ([token, &ran] (cxx::Expected<cxx::Reply>) { ran = true; });
    EXPECT_TRUE (pending);
    EXPECT_GT (token.use_count (), 1);
    ASSERT_TRUE (serving.wait_until_kept (1));
  }
  // Checked before the main context runs again, so this holds only if destroying the handle frees
  // the callable directly and does not leave it to a later callback.
  EXPECT_EQ (token.use_count (), 1) << "the callable went with the handle";

  // The service answers after all; the answer reaches nobody.
  serving.answer_kept ();
  // Lets the late reply reach this client before the flag is checked.
  round_trip (client);
  EXPECT_FALSE (ran);

  // Many at once, all dropped while the service holds them.
  int runs = 0;
  {
    std::vector<cxx::PendingCall<cxx::Reply>> many;
    for (int i = 0; i < 50; i++)
      many.push_back (
          client.install_async ("held", 30s).then ([&runs] (cxx::Expected<cxx::Reply>) { runs++; }));
    // The count starts from zero, because answer_kept emptied the list after the first part. All
    // 50 calls are thus known to be held when the vector, and with it every handle, is destroyed.
    ASSERT_TRUE (serving.wait_until_kept (50));
  }
  serving.answer_kept ();
  round_trip (client);
  EXPECT_EQ (runs, 0);

  // Dropped before GIO reported anything, and after, the same.
  bool ran_too = false;
  {
    cxx::PendingCall<cxx::Reply> first =
        client.list_async ("x").then ([&ran_too] (cxx::Expected<cxx::Reply>) { ran_too = true; });
    // Assigning an empty handle drops the call in the same way as leaving the scope does. The loop
    // has not run since the call was made, so no reply can have been reported to the callable.
    first = cxx::PendingCall<cxx::Reply> ();
    EXPECT_FALSE (first);
  }
  cxx::PendingCall<cxx::Reply> answered = client.list_async ("y");
  // Without a callable the outcome stays in the handle, and ready () turns true once it is there.
  // The reset below then drops an outcome that has arrived but was never read.
  ASSERT_TRUE (run_until ([&] { return answered.ready (); }));
  answered.reset ();
  round_trip (client);
  EXPECT_FALSE (ran_too);
}

// A dropped handle cancels its call in GIO, not only in the library: GIO
// lets go of the proxy it holds for the call although the service never
// answers. With a token the same, and the token, which other calls share,
// stays as it was.
TEST (Cancel, DroppedHandleCancelsItsCallInGIO)
{
  Serving serving (Transport::bus);
  ASSERT_TRUE (serving.link.connected ());
  serving.serve_held ();

  for (const bool with_token : { false, true })
    {
      SCOPED_TRACE (with_token ? "with a token" : "without a token");
      cxx::CancelToken token;
      auto client = std::make_optional (serving.client ());
      GObject *proxy = G_OBJECT (client->get ());
      g_object_add_weak_pointer (proxy, reinterpret_cast<gpointer *> (&proxy));
      {
        cxx::PendingCall<cxx::Reply> pending =
            with_token ? client->install_async ("held", token) : client->install_async ("held");
        ASSERT_TRUE (serving.wait_until_kept (1));
        client.reset ();
        EXPECT_NE (proxy, nullptr) << "the running call holds the proxy";
      }
      EXPECT_TRUE (run_until ([&] { return proxy == nullptr; })) << "the call still runs in GIO";
      if (proxy)
        g_object_remove_weak_pointer (proxy, reinterpret_cast<gpointer *> (&proxy));
      EXPECT_FALSE (token.cancelled ());
      serving.answer_kept ();
    }
}

TEST (Cancel, DestroyedCoroutineIsNeverResumedAndItsFrameGoes)
{
  Serving serving (Transport::p2p);
  ASSERT_TRUE (serving.link.connected ());
  serving.serve_held ();
  const cxx::Client client = serving.client ();

  auto frame = std::make_shared<int> (0);
  bool resumed = false;
  // The shared pointer is a parameter, not a capture: parameters are copied into the coroutine's
  // frame, while captures stay in the lambda object. Only so does the use count tell when the
  // frame is destroyed.
  auto coroutine = [] (const cxx::Client &c, std::shared_ptr<int> held, bool &resumed) -> Task<void> {
    auto reply = co_await c.install_async ("held");
    resumed = true;
    (void) held;
  };
  {
    Task<void> task = coroutine (client, frame, resumed);
    task.start ();
    ASSERT_TRUE (serving.wait_until_kept (1));
    // The task is suspended at its co_await and its frame still holds the pointer. This makes the
    // count of 1 after the scope meaningful.
    EXPECT_GT (frame.use_count (), 1);
  }
  EXPECT_EQ (frame.use_count (), 1) << "the coroutine's frame went with the task";
  serving.answer_kept ();
  round_trip (client);
  EXPECT_FALSE (resumed);
}

// ---------------------------------------------------------------------------
// Where coroutines go on, and handles whose outcome is there already.

TEST (Coroutine, ResumesInTheMainContextThatStartedTheCall)
{
  Serving serving (Transport::bus);
  ASSERT_TRUE (serving.link.connected ());
  serving.serve (ServiceKind::cxx);

  // A second thread with a main context of its own starts the coroutine.
  ServiceThread caller;
  std::thread::id resumed_in;
  GMainContext *context_after = nullptr;
  // Optionals let the client and the task be made and destroyed inside caller.invoke, although
  // they are declared here so that several invokes can reach them.
  std::optional<cxx::Client> client;
  std::optional<Task<std::string>> task;
  auto coroutine = [] (const cxx::Client &c, std::thread::id &in,
                       GMainContext *&context) -> Task<std::string> {
    auto reply = co_await c.stop_async ("t", 30s);
    in = std::this_thread::get_id ();
    context = g_main_context_get_thread_default ();
    co_return outcome_text (reply);
  };
  std::thread::id caller_id;
  // Client, task and call all start in the caller's thread. GIO reports an asynchronous call to
  // the thread-default main context of the moment it was started, so starting it here in the
  // test's thread would bring the coroutine back to the wrong place.
  caller.invoke ([&] {
    caller_id = std::this_thread::get_id ();
    client.emplace (serving.client ());
    task.emplace (coroutine (*client, resumed_in, context_after));
    task->start ();
  });
  bool done = false;
  const gint64 end = g_get_monotonic_time () + 20 * G_USEC_PER_SEC;
  while (!done && g_get_monotonic_time () < end)
    {
      // The task changes in the caller's thread, so its state is read there as well. The short
      // sleep between the questions leaves that thread time to run its loop.
      caller.invoke ([&] { done = task->done (); });
      g_usleep (1000);
    }
  ASSERT_TRUE (done);
  caller.invoke ([&] {
    EXPECT_EQ (task->result (), expected_text (static_cast<std::size_t> (cxx::StringMethod::stop), "t"));
    // The task goes before the client, since its coroutine holds a reference to it. Both go in the
    // thread that made them.
    task.reset ();
    client.reset ();
  });
  EXPECT_EQ (resumed_in, caller_id);
  EXPECT_EQ (context_after, caller.context ());
}

TEST (Coroutine, AwaitingAnOutcomeThatCameAlreadyDoesNotSuspend)
{
  Serving serving (Transport::p2p);
  ASSERT_TRUE (serving.link.connected ());
  serving.serve (ServiceKind::c);
  const cxx::Client client = serving.client ();

  // Nothing is attached to this handle, so it stores the outcome itself until someone takes it.
  // That gives the test an outcome that is there before any coroutine awaits it.
  cxx::PendingCall<cxx::Formats> pending = client.formats_async ();
  ASSERT_TRUE (run_until ([&] { return pending.ready (); }));
  auto coroutine = [] (cxx::PendingCall<cxx::Formats> &p) -> Task<std::string> {
    co_return outcome_text (co_await p);
  };
  Task<std::string> task = coroutine (pending);
  task.start ();
  // No loop has run since start, so the task can be done only if await_ready let the coroutine go
  // straight on.
  ASSERT_TRUE (task.done ()) << "no wait for what is there";
  EXPECT_EQ (task.result (), expected_text (cxx::string_methods.size (), ""));
  EXPECT_FALSE (pending.ready ()) << "the outcome was taken";

  // An empty handle gives an error of its own, not a crash.
  auto empty = [] () -> Task<std::string> {
    co_return outcome_text (co_await cxx::PendingCall<cxx::Reply> ());
  };
  EXPECT_EQ (run_task (empty ()), "error " + describe (cxx::Error::unreported ("A call")));
}

TEST (Coroutine, ClientWithoutAProxyReportsFromTheMainLoop)
{
  // There is no connection to fail or time out. The errors compared below carry each method's own
  // name, so a call that reported under another name would be noticed.
  const cxx::Client client{ cxx::Proxy{} };
  for (std::size_t i = 0; i < cxx::method_count; i++)
    {
      const std::string want = "error " + describe (cxx::Error::unreported (cxx::method_names[i]));
      EXPECT_EQ (call_method (client, Way::coroutine, i, "x", 1s), want);
      EXPECT_EQ (call_method (client, Way::callable, i, "x", 1s), want);
    }
}

// A client made in the coroutine that then calls through it: on a
// connection to the bus, peer to peer, and on the session bus by its type.
TEST (Coroutine, MakesItsClientAndCallsThroughIt)
{
  for (Transport transport : { Transport::bus, Transport::p2p })
    {
      SCOPED_TRACE (transport_name (transport));
      Serving serving (transport);
      ASSERT_TRUE (serving.link.connected ());
      serving.serve (ServiceKind::cxx);
      auto make_and_call = [&] (bool by_bus_type) -> Task<std::string> {
        // Both forms give the same handle type, so the rest of the coroutine does not depend on
        // how the client is made. The client then lives in the coroutine's frame and lasts as long
        // as the call awaited through it.
        cxx::PendingCall<cxx::Client> making =
            by_bus_type
                ? cxx::Client::create_async (G_BUS_TYPE_SESSION, serving.link.dest (), object_path)
                : cxx::Client::create_async (serving.link.client.get (), serving.link.dest (), object_path);
        auto client = co_await std::move (making);
        if (!client)
          co_return "error " + describe (client.error ());
        co_return outcome_text (co_await client->install_async ("made"));
      };
      EXPECT_EQ (run_task (make_and_call (false)), expected_text (0, "made"));
      // A peer-to-peer service is not on the session bus and could not be found by a bus type, so
      // this form is tried with the bus transport alone.
      if (transport == Transport::bus)
        {
          EXPECT_EQ (run_task (make_and_call (true)), expected_text (0, "made"));
        }

      // A making whose handle goes before GIO reports: nobody hears of it,
      // and the proxy made meanwhile goes too (the checkers would see it
      // otherwise). GIO reports the makings of a thread in order, so once
      // a later one is done the dropped one has been reported.
      bool ran = false;
      cxx::Client::create_async (serving.link.client.get (), serving.link.dest (), object_path)
          .then ([&ran] (cxx::Expected<cxx::Client>) { ran = true; })
          .reset ();
      // Also acts as the wait for the dropped making: it goes through the main context after it,
      // so the check of ran below is not made too early.
      EXPECT_EQ (run_task (make_and_call (false)), expected_text (0, "made"));
      EXPECT_FALSE (ran);
    }

  // Cancelled before it starts: the making ends with CANCELLED.
  Serving serving (Transport::bus);
  ASSERT_TRUE (serving.link.connected ());
  ObjectPtr<GCancellable> cancellable (g_cancellable_new ());
  g_cancellable_cancel (cancellable.get ());
  auto cancelled = [&] () -> Task<std::string> {
    // The name in this call is irrelevant to the result, because the cancellable is already
    // cancelled. Should a client come after all, "made" fails the comparison below.
    auto client =
        co_await cxx::Client::create_async (serving.link.client.get (), "com.trel.AddonManager.Nobody",
                                            object_path, cancellable.get (), G_DBUS_PROXY_FLAGS_NONE);
    if (client)
      co_return "made";
    co_return client.error ().matches (G_IO_ERROR, G_IO_ERROR_CANCELLED) ? "cancelled"
                                                                         : describe (client.error ());
  };
  EXPECT_EQ (run_task (cancelled ()), "cancelled");
}

// ---------------------------------------------------------------------------
// Coroutine handlers of a Service.

// Suspends the coroutine until an idle of the thread's main context.
struct NextIdle
{
  // Returning false forces a real suspension each time. The handler cases need it to reach the
  // code that runs after the service's handler call has returned.
  bool await_ready () const noexcept { return false; }
  void await_suspend (std::coroutine_handle<> h) const
  {
    // The context keeps the attached source alive after this pointer lets go of it. The source
    // holds just the address of the frame, not an owner of it, so the frame must still exist when
    // the idle runs.
    Owned<GSource, g_source_unref> idle (g_idle_source_new ());
    g_source_set_callback (
        idle.get (),
        [] (gpointer data) -> gboolean {
          std::coroutine_handle<>::from_address (data).resume ();
          return G_SOURCE_REMOVE;
        },
        h.address (), nullptr);
    // Uses the context of the thread that suspends, so a handler goes on in the service thread and
    // not in the test's.
    g_source_attach (idle.get (), g_main_context_get_thread_default ());
  }
  void await_resume () const noexcept {}
};

struct HandlerCase
{
  const char *name;
  // A plain function pointer, so the set-up lambdas in the table cannot capture anything. This
  // also keeps the cases copyable for GoogleTest.
  void (*setup) (cxx::Service &);
  bool formats;
  std::string want; // outcome_text of what the client gets
};

// GoogleTest finds this function by its argument type and prints the case name in failure
// messages. Without it a case would be shown as raw bytes.
void
PrintTo (const HandlerCase &c, std::ostream *os)
{
  *os << c.name;
}

std::string
remote (const char *error_name, const std::string &message)
{
  // Lets GIO build the error from the D-Bus name, as it does when an error reply arrives. Domain,
  // code and whatever GIO adds to the message then follow its own mapping instead of being written
  // out in the table.
  return "error "
         + describe (cxx::Error::take (g_dbus_error_new_for_dbus_error (error_name, message.c_str ())));
}

// CClientGetsTheReply takes the first entry by index and expects 7 and "later c" from it, so a new
// case belongs further down. The names become parts of test names and must keep to letters, digits
// and underscores.
const HandlerCase handler_cases[] = {
  { "ReplyAfterSuspendingReadsItsArgument",
    [] (cxx::Service &s) {
      // The parameter is a reference that is read after the suspension. The case therefore passes
      // only if the service keeps the argument until the coroutine is done, and not just until the
      // handler returns.
      s.on_install ([] (const std::string &name) -> Task<cxx::Reply> {
        co_await NextIdle{};
        co_return cxx::Reply{ 7, "later " + name };
      });
    },
    false, "7 later \u00fcber" },
  { "CallAnsweredByTheCoroutine",
    [] (cxx::Service &s) {
      // Taken by value, the Call moves into the frame and can be answered after the suspension.
      // The returned task carries no reply of its own.
      s.on_install ([] (cxx::Call call, const std::string &name) -> Task<void> {
        co_await NextIdle{};
        call.reply (8, "call " + name);
      });
    },
    false, "8 call \u00fcber" },
  { "ExpectedErrorGoesBackUnderItsName",
    [] (cxx::Service &s) {
      s.on_install ([] (const std::string &name) -> Task<cxx::Expected<cxx::Reply>> {
        co_await NextIdle{};
        co_return cxx::Unexpected (cxx::Error::take (g_dbus_error_new_for_dbus_error (
            "com.trel.AddonManager.Error.NotFound", ("no " + name).c_str ())));
      });
    },
    false, remote ("com.trel.AddonManager.Error.NotFound", "no \u00fcber") },
  { "LocalErrorGoesBackAsFailed",
    [] (cxx::Service &s) {
      s.on_install ([] (const std::string &) -> Task<cxx::Expected<cxx::Reply>> {
        // A GIO error made on the service's side has no name that was chosen for the bus, in
        // contrast to the case above, so the client is to see the general failure name with the
        // message unchanged.
        co_return cxx::Unexpected (cxx::Error (G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "nothing here"));
      });
    },
    false, remote (cxx::failed_error_name, "nothing here") },
  { "ExceptionBeforeSuspendingBecomesFailed",
    [] (cxx::Service &s) {
      s.on_install ([] (cxx::Call, const std::string &) -> Task<void> {
        // The co_return after the throw is never reached but is needed: it makes the lambda a
        // coroutine. Without it the body would be an ordinary function and the exception would
        // leave the handler call itself instead of going through the task.
        throw std::runtime_error ("at once");
        co_return;
      });
    },
    false, remote (cxx::failed_error_name, "at once") },
  { "ExceptionAfterSuspendingBecomesFailed",
    [] (cxx::Service &s) {
      s.on_install ([] (const std::string &) -> Task<cxx::Reply> {
        co_await NextIdle{};
        // By now the handler call has returned, so no caller is on the stack to catch this. The
        // exception has to be carried by the task to the point where the service reads its result.
        throw std::runtime_error ("later");
      });
    },
    false, remote (cxx::failed_error_name, "later") },
  { "CallLeftUnansweredAnswersFailed",
    [] (cxx::Service &s) {
      // The unnamed Call parameter still lives in the coroutine's frame. It is destroyed
      // unanswered when the coroutine ends, and that is the moment at which the error goes out.
      s.on_install ([] (cxx::Call, const std::string &) -> Task<void> { co_await NextIdle{}; });
    },
    false, remote (cxx::failed_error_name, "The service dropped the call without an answer") },
  { "FormatsCoroutine",
    [] (cxx::Service &s) {
      s.on_formats ([] () -> Task<cxx::Formats> {
        co_await NextIdle{};
        co_return formats_reply ();
      });
    },
    true, expected_text (cxx::string_methods.size (), "") },
  { "FormatsCallCoroutine",
    [] (cxx::Service &s) {
      s.on_formats ([] (cxx::FormatsCall call) -> Task<void> {
        co_await NextIdle{};
        call.reply (formats_reply ());
      });
    },
    true, expected_text (cxx::string_methods.size (), "") },
};

using HandlerParam = std::tuple<HandlerCase, Way, Transport>;

class CoroutineHandler : public ::testing::TestWithParam<HandlerParam>
{
};

TEST_P (CoroutineHandler, ClientGetsWhatTheCoroutineGave)
{
  const auto &[c, way, transport] = GetParam ();
  Serving serving (transport);
  ASSERT_TRUE (serving.link.connected ());
  serving.serve (c.setup);
  const cxx::Client client = serving.client ();
  // Index 0 is install, the method every case without formats sets a handler for; the index after
  // the string methods stands for formats.
  const std::size_t method = c.formats ? cxx::string_methods.size () : 0;
  EXPECT_EQ (call_method (client, way, method, "\u00fcber", 30s), c.want);
}

TEST (CoroutineHandlerForwarding, HandlerReturningAPendingCallAnswersWithItsOutcome)
{
  // A C service behind, and a C++ service in front that forwards info to
  // it: the front's handler returns the back's PendingCall.
  Serving back (Transport::p2p);
  Serving front (Transport::bus);
  ASSERT_TRUE (back.link.connected () && front.link.connected ());
  back.serve (ServiceKind::c);
  std::optional<cxx::Client> backend;
  front.serve ([&] (cxx::Service &s) {
    // The backend client belongs to the front service: its handler makes the calls, and their
    // outcomes must arrive in the main context the front runs in.
    backend.emplace (back.client ());
    s.on_info ([&backend] (const std::string &command) { return backend->info_async (command, 30s); });
  });
  const cxx::Client client = front.client ();
  const std::size_t info = static_cast<std::size_t> (cxx::StringMethod::info);
  // The synchronous call blocks only the test's thread. The front and the back have a thread each,
  // so the request can still pass through both and the answer can come back the same way.
  EXPECT_EQ (call_method (client, Way::sync, info, "fw", 30s), expected_text (info, "fw"));
  // Ends the backend client in the front's thread, where it is used. The handler refers to this
  // optional, so no info call may be made after this point.
  front.thread.invoke ([&] { backend.reset (); });
}

// Nine cases, two ways and two transports make 36 tests. The callable form is left out, since what
// varies here is the handler and not the way the client listens.
INSTANTIATE_TEST_SUITE_P (Cases, CoroutineHandler,
                          ::testing::Combine (::testing::ValuesIn (handler_cases),
                                              ::testing::Values (Way::sync, Way::coroutine),
                                              ::testing::Values (Transport::bus, Transport::p2p)),
                          [] (const ::testing::TestParamInfo<HandlerParam> &info) {
                            return std::string (std::get<0> (info.param).name) + "_"
                                   + way_name (std::get<1> (info.param)) + "_"
                                   + transport_name (std::get<2> (info.param));
                          });

// A C client against a coroutine handler: the answer is the library's
// like any other.
TEST (CoroutineHandlerC, CClientGetsTheReply)
{
  Serving serving (Transport::p2p);
  ASSERT_TRUE (serving.link.connected ());
  serving.serve (handler_cases[0].setup);
  ErrorPtr error;
  // The bus name is null because there is no bus between peers; the connection itself already
  // determines the other end.
  ObjectPtr<AddonManager> proxy (addon_manager_proxy_new_sync (
      serving.link.client.get (), G_DBUS_PROXY_FLAGS_NONE, nullptr, object_path, nullptr, out_ptr (error)));
  ASSERT_TRUE (proxy) << error->message;
  gint value = 0;
  gchar *text = nullptr;
  ASSERT_TRUE (addon_manager_call_install_sync (proxy.get (), "c", &value, &text, nullptr, out_ptr (error)))
      << error->message;
  // The generated C call hands the string over to its caller, so it is put in an owner before the
  // checks that follow.
  CharsPtr owned (text);
  EXPECT_EQ (value, 7);
  EXPECT_STREQ (text, "later c");
}

// ---------------------------------------------------------------------------
// Connection.

TEST (Connection, OwnsItsReferenceAndReachesTheBus)
{
  auto session = cxx::Connection::session ();
  ASSERT_TRUE (session) << describe (session.error ());
  auto again = cxx::Connection::for_bus (G_BUS_TYPE_SESSION);
  ASSERT_TRUE (again);
  EXPECT_EQ (session->get (), again->get ()) << "GIO's shared connection";

  auto own = cxx::Connection::for_address (PrivateBus::address ());
  ASSERT_TRUE (own) << describe (own.error ());
  // A connection made by address is a new one, unlike the shared session connection. The test can
  // therefore close it and wait for its end without disturbing other users of the bus.
  EXPECT_NE (own->get (), session->get ());
  ASSERT_NE (own->unique_name (), nullptr);
  EXPECT_EQ (own->unique_name ()[0], ':');

  // GIO's worker may hold the last reference for a moment and drop it in
  // its own thread: the flag is atomic, and the notification wakes this
  // thread's loop. The flags outlive the test, since a failed assertion
  // leaves before the connection goes.
  static std::atomic<bool> freed;
  // Needs no atomic type, as the signal is delivered in this thread while run_until iterates. The
  // weak notification above it may run in GIO's thread.
  static bool closed_signal;
  // Static variables keep their values between runs, so both are set back here for the case that
  // the test is repeated in one process.
  freed = false;
  closed_signal = false;
  // The callback runs when the connection object is being disposed of. It shows whether the owner
  // gave up its reference, which could not be asked of the object itself once it is gone.
  g_object_weak_ref (
      G_OBJECT (own->get ()),
      [] (gpointer, GObject *) {
        freed = true;
        g_main_context_wakeup (nullptr);
      },
      nullptr);
  const gulong handler = g_signal_connect (
      own->get (), "closed",
      G_CALLBACK (+[] (GDBusConnection *, gboolean, GError *, gpointer) { closed_signal = true; }), nullptr);

  cxx::Connection moved = std::move (*own);
  EXPECT_FALSE (*own);
  EXPECT_TRUE (own->closed ()) << "an empty owner counts as closed";
  EXPECT_FALSE (moved.closed ());
  ASSERT_TRUE (moved.close ());
  // The stream is closed now; GIO's worker thread marks the connection
  // closed a moment later and says so with "closed" in this thread.
  ASSERT_TRUE (run_until ([&] { return closed_signal; }));
  EXPECT_TRUE (moved.closed ());
  EXPECT_FALSE (moved.close ()) << "closing twice fails";
  // Done while moved still owns the object. After the reset the pointer may be invalid and the
  // handler id would mean nothing.
  g_signal_handler_disconnect (moved.get (), handler);
  moved.reset ();
  EXPECT_TRUE (run_until ([&] { return freed.load (); })) << "the owner held the last reference";

  auto nowhere = cxx::Connection::for_address ("unix:path=/nonexistent/addonmanager-test");
  ASSERT_FALSE (nowhere);
  EXPECT_EQ (nowhere.error ().domain (), G_IO_ERROR) << describe (nowhere.error ());
}

TEST (Connection, PeerToPeerFromAServersNewConnection)
{
  // A GDBusServer in a thread of its own keeps each new connection in a
  // Connection and serves on it.
  ServiceThread server_thread;
  // Server, peers and service are declared here but filled and cleared in server_thread, whose
  // main context is to receive the server's signals.
  ObjectPtr<GDBusServer> server;
  std::vector<cxx::Connection> peers;
  std::optional<cxx::Service> service;
  CharsPtr dir (g_dir_make_tmp ("cxx-async-XXXXXX", nullptr));
  ASSERT_TRUE (dir);
  const std::string address = std::string ("unix:dir=") + dir.get ();
  server_thread.invoke ([&] {
    service.emplace ();
    service->on_start ([] (const std::string &a) { return reply_for (cxx::StringMethod::start, a); });
    CharsPtr guid (g_dbus_generate_guid ());
    ErrorPtr error;
    server.reset (g_dbus_server_new_sync (address.c_str (), G_DBUS_SERVER_FLAGS_NONE, guid.get (), nullptr,
                                          nullptr, out_ptr (error)));
    ASSERT_TRUE (server) << error->message;
    struct Data
    {
      std::vector<cxx::Connection> *peers;
      cxx::Service *service;
    };
    // Data holds plain pointers to locals of this test. They stay valid because the server is
    // stopped and released, at the end, before those locals go; the notify deletes Data together
    // with the signal's closure.
    g_signal_connect_data (
        server.get (), "new-connection",
        G_CALLBACK (+[] (GDBusServer *, GDBusConnection *connection, gpointer data) -> gboolean {
          auto *d = static_cast<Data *> (data);
          // Takes a reference of its own. GIO gives up the new connection after the signal unless
          // a handler keeps one, and the peer would then be cut off.
          d->peers->push_back (cxx::Connection::ref (connection));
          EXPECT_TRUE (d->service->export_on (connection, object_path));
          return TRUE;
        }),
        new Data{ &peers, &*service }, [] (gpointer data, GClosure *) { delete static_cast<Data *> (data); },
        GConnectFlags (0));
    // Started only after the handler is connected, so that no peer can be accepted while nobody
    // would keep its connection.
    g_dbus_server_start (server.get ());
  });
  const char *client_address = nullptr;
  // The string belongs to the server, so it can be used without a copy as long as the server
  // lives, which is until the last invoke below.
  server_thread.invoke ([&] { client_address = g_dbus_server_get_client_address (server.get ()); });

  auto peer = cxx::Connection::peer (client_address);
  ASSERT_TRUE (peer) << describe (peer.error ());
  EXPECT_EQ (peer->unique_name (), nullptr) << "no bus, no bus name";
  auto client = cxx::Client::create (peer->get (), nullptr, object_path);
  ASSERT_TRUE (client) << describe (client.error ());
  // The lambda object is a temporary, which is harmless here because it captures nothing: the
  // client comes in as a parameter and outlives run_task.
  auto reply = run_task ([] (const cxx::Client &c) -> Task<cxx::Expected<cxx::Reply>> {
    co_return co_await c.start_async ("p2p", 30s);
  }(*client));
  // Two things can be missing: the optional is empty when the task took too long, and the Expected
  // inside it holds an error when the call failed. The message must tell them apart before it
  // reads the error.
  ASSERT_TRUE (reply && *reply) << (reply ? describe (reply->error ()) : "no outcome");
  EXPECT_EQ (**reply, reply_for (cxx::StringMethod::start, "p2p"));

  // Taken down in the thread that set it up: first no new peers are let in, then the service goes
  // while its connections still exist, then the connections are closed, and the server is released
  // last.
  server_thread.invoke ([&] {
    g_dbus_server_stop (server.get ());
    service.reset ();
    for (auto &p : peers)
      (void) p.close ();
    peers.clear ();
    server.reset ();
  });
  g_rmdir (dir.get ());
}

// A GDBusServer on a unix socket in a folder of its own, in a thread of
// its own so that it authenticates while the test's thread blocks in a
// sync connect.
class PeerServerFixture
{
public:
  PeerServerFixture ()
  {
    dir_.reset (g_dir_make_tmp ("cxx-peer-XXXXXX", nullptr));
    EXPECT_TRUE (dir_);
    const std::string listen = std::string ("unix:dir=") + dir_.get ();
    thread_.invoke ([&] {
      CharsPtr guid (g_dbus_generate_guid ());
      ErrorPtr error;
      server_.reset (g_dbus_server_new_sync (listen.c_str (), G_DBUS_SERVER_FLAGS_NONE, guid.get (), nullptr,
                                             nullptr, out_ptr (error)));
      ASSERT_TRUE (server_) << error->message;
      g_signal_connect (
          server_.get (), "new-connection",
          G_CALLBACK (+[] (GDBusServer *, GDBusConnection *connection, gpointer data) -> gboolean {
            static_cast<PeerServerFixture *> (data)->peers_.push_back (cxx::Connection::ref (connection));
            return TRUE;
          }),
          this);
      g_dbus_server_start (server_.get ());
      address_ = g_dbus_server_get_client_address (server_.get ());
    });
  }

  PeerServerFixture (const PeerServerFixture &) = delete;
  PeerServerFixture &operator= (const PeerServerFixture &) = delete;

  ~PeerServerFixture ()
  {
    thread_.invoke ([&] {
      if (server_)
        g_dbus_server_stop (server_.get ());
      for (auto &p : peers_)
        (void) p.close ();
      peers_.clear ();
      server_.reset ();
    });
    if (dir_)
      g_rmdir (dir_.get ());
  }

  const std::string &address () const { return address_; }

private:
  CharsPtr dir_;
  ServiceThread thread_;
  ObjectPtr<GDBusServer> server_;
  std::vector<cxx::Connection> peers_; // the server thread's
  std::string address_;
};

// Whether @connection reaches its other end: GIO answers org.freedesktop.DBus.Peer
// on every connection.
bool
pings (const cxx::Connection &connection)
{
  ErrorPtr error;
  const Owned<GVariant, g_variant_unref> reply (
      g_dbus_connection_call_sync (connection.get (), nullptr, "/", "org.freedesktop.DBus.Peer", "Ping",
                                   nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, out_ptr (error)));
  EXPECT_TRUE (reply) << error->message;
  return bool (reply);
}

TEST (Connection, PeerConnectsOnlyToAServerOfATrustedUser)
{
  PeerServerFixture fixture;
  ASSERT_FALSE (fixture.address ().empty ());
  const uid_t own = geteuid ();
  struct Case
  {
    const char *what;
    std::optional<std::vector<uid_t>> trusted; // nullopt: the default
    bool connects;
  };
  const Case cases[] = {
    { "by default, our own user and root", std::nullopt, true },
    { "our user named", std::vector<uid_t>{ own }, true },
    { "among others", std::vector<uid_t>{ own + 1, own, 0 }, true },
    { "others only", std::vector<uid_t>{ own + 1, own + 2 }, false },
    { "nobody", std::vector<uid_t>{}, false },
  };
  for (const auto &c : cases)
    {
      SCOPED_TRACE (c.what);
      cxx::PeerOptions options;
      if (c.trusted)
        options.trusted_uids = *c.trusted;
      // Before the real address, an entry with nothing there: tried first,
      // skipped as GIO skips it.
      const std::string address = "unix:path=/nonexistent/cxx-peer;" + fixture.address ();
      cxx::PeerServer server;
      server.uid = own + 7; // overwritten
      auto peer = cxx::Connection::peer (address, options, &server);
      EXPECT_EQ (server.entry, fixture.address ());
      EXPECT_EQ (server.uid, own);
      EXPECT_EQ (server.trusted, c.connects);
      if (c.connects)
        {
          ASSERT_TRUE (peer) << describe (peer.error ());
          EXPECT_EQ (peer->unique_name (), nullptr) << "no bus, no bus name";
          EXPECT_TRUE (pings (*peer));
        }
      else
        {
          ASSERT_FALSE (peer);
          EXPECT_TRUE (peer.error ().matches (G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED))
              << describe (peer.error ());
          EXPECT_NE (peer.error ().message ().find (fixture.address ()), std::string::npos)
              << describe (peer.error ());
        }
    }
  // The form without options takes any server, as GIO does.
  auto any = cxx::Connection::peer (fixture.address ());
  ASSERT_TRUE (any) << describe (any.error ());
  EXPECT_TRUE (pings (*any));
}

TEST (Connection, OverAStreamConnectedAlready)
{
  // The server's end of a socket pair authenticates in a thread of its
  // own while this one connects over the other end.
  int fds[2];
  ASSERT_EQ (socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  ErrorPtr error;
  ObjectPtr<GSocket> ends[2];
  for (int i = 0; i < 2; i++)
    {
      ends[i].reset (g_socket_new_from_fd (fds[i], out_ptr (error)));
      ASSERT_TRUE (ends[i]) << error->message;
    }
  const ObjectPtr<GSocketConnection> server_stream (
      g_socket_connection_factory_create_connection (ends[0].get ()));
  const ObjectPtr<GSocketConnection> client_stream (
      g_socket_connection_factory_create_connection (ends[1].get ()));
  ObjectPtr<GDBusConnection> server_side;
  std::thread server_thread ([&] {
    CharsPtr guid (g_dbus_generate_guid ());
    ErrorPtr failure;
    server_side.reset (g_dbus_connection_new_sync (G_IO_STREAM (server_stream.get ()), guid.get (),
                                                   G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_SERVER, nullptr,
                                                   nullptr, out_ptr (failure)));
    EXPECT_TRUE (server_side) << failure->message;
  });
  auto peer = cxx::Connection::over_stream (G_IO_STREAM (client_stream.get ()));
  server_thread.join ();
  ASSERT_TRUE (peer) << describe (peer.error ());
  EXPECT_EQ (peer->unique_name (), nullptr);
  EXPECT_TRUE (pings (*peer));
  ASSERT_TRUE (peer->close ());

  // A stream already closed cannot carry one.
  auto closed = cxx::Connection::over_stream (G_IO_STREAM (client_stream.get ()));
  EXPECT_FALSE (closed);
}

// A unix socket that listens and never accepts: the kernel completes each
// connection into the backlog, and nothing ever answers on it.
class SilentSocket
{
public:
  SilentSocket ()
  {
    dir_.reset (g_dir_make_tmp ("cxx-silent-XXXXXX", nullptr));
    EXPECT_TRUE (dir_);
    path_ = std::string (dir_.get ()) + "/socket";
    ErrorPtr error;
    socket_.reset (g_socket_new (G_SOCKET_FAMILY_UNIX, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT,
                                 out_ptr (error)));
    EXPECT_TRUE (socket_) << error->message;
    const ObjectPtr<GSocketAddress> where (g_unix_socket_address_new (path_.c_str ()));
    EXPECT_TRUE (socket_ && g_socket_bind (socket_.get (), where.get (), FALSE, out_ptr (error))
                 && g_socket_listen (socket_.get (), out_ptr (error)))
        << (error ? error->message : "no socket");
  }

  SilentSocket (const SilentSocket &) = delete;
  SilentSocket &operator= (const SilentSocket &) = delete;

  ~SilentSocket ()
  {
    socket_.reset ();
    g_unlink (path_.c_str ());
    if (dir_)
      g_rmdir (dir_.get ());
  }

  std::string address () const { return "unix:path=" + path_; }

  // What the next client in the backlog sent before it closed.
  std::string received_by_next ()
  {
    ErrorPtr error;
    const ObjectPtr<GSocket> accepted (g_socket_accept (socket_.get (), nullptr, out_ptr (error)));
    EXPECT_TRUE (accepted) << error->message;
    if (!accepted)
      return "(not accepted)";
    std::string received;
    char buffer[256];
    for (gssize n;
         (n = g_socket_receive (accepted.get (), buffer, sizeof buffer, nullptr, out_ptr (error))) > 0;)
      received.append (buffer, static_cast<size_t> (n));
    return received;
  }

private:
  CharsPtr dir_;
  std::string path_;
  ObjectPtr<GSocket> socket_;
};

TEST (Connection, PeerRefusesAnUntrustedServerBeforeSendingAByte)
{
  SilentSocket silent;
  cxx::PeerOptions options;
  options.trusted_uids = { geteuid () + 1 };
  cxx::PeerServer server;
  auto peer = cxx::Connection::peer (silent.address (), options, &server);
  ASSERT_FALSE (peer);
  EXPECT_TRUE (peer.error ().matches (G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED)) << describe (peer.error ());
  EXPECT_EQ (server.uid, geteuid ());
  EXPECT_FALSE (server.trusted);
  // The client is gone by now: the server reads to the end at once.
  EXPECT_EQ (silent.received_by_next (), "") << "not even the credentials byte";
}

TEST (Connection, TimeOutAgainstAServerThatNeverAnswers)
{
  SilentSocket silent;
  const std::string address = silent.address ();
  const std::string timed_out = "timed out while connecting to " + address + ": no answer within 0.05 s";

  auto bus = cxx::Connection::for_address (address, 50ms);
  ASSERT_FALSE (bus);
  EXPECT_TRUE (bus.error ().matches (G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) << describe (bus.error ());
  EXPECT_EQ (bus.error ().message (), timed_out);

  cxx::PeerOptions options;
  options.timeout = 50ms;
  cxx::PeerServer server;
  auto peer = cxx::Connection::peer (address, options, &server);
  ASSERT_FALSE (peer);
  EXPECT_TRUE (peer.error ().matches (G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) << describe (peer.error ());
  EXPECT_EQ (peer.error ().message (), timed_out);
  EXPECT_TRUE (server.trusted) << "checked, then authentication waited";

  // The caller's own cancellable still cancels, and says so: no time-out.
  const ObjectPtr<GCancellable> cancellable (g_cancellable_new ());
  g_cancellable_cancel (cancellable.get ());
  options.timeout = std::chrono::minutes (10);
  options.cancellable = cancellable.get ();
  auto cancelled = cxx::Connection::peer (address, options);
  ASSERT_FALSE (cancelled);
  EXPECT_TRUE (cancelled.error ().matches (G_IO_ERROR, G_IO_ERROR_CANCELLED))
      << describe (cancelled.error ());
  auto cancelled_bus = cxx::Connection::for_address (address, std::chrono::minutes (10), cancellable.get ());
  ASSERT_FALSE (cancelled_bus);
  EXPECT_TRUE (cancelled_bus.error ().matches (G_IO_ERROR, G_IO_ERROR_CANCELLED))
      << describe (cancelled_bus.error ());

  // Made in time, the time-out changes nothing.
  auto made = cxx::Connection::for_address (PrivateBus::address (), std::chrono::minutes (10));
  ASSERT_TRUE (made) << describe (made.error ());
  EXPECT_NE (made->unique_name (), nullptr);
}

TEST (Connection, PeerTakesOnlyAddressesOfUnixSockets)
{
  struct Case
  {
    const char *address;
    int code;
    const char *entry = nullptr; // the entry the failure is about, when not all of the address
  };
  const Case cases[] = {
    { "tcp:host=localhost,port=1", G_IO_ERROR_NOT_SUPPORTED },
    { "unix:path=/a;nonce-tcp:host=localhost", G_IO_ERROR_NOT_SUPPORTED, "nonce-tcp:host=localhost" },
    { "unix:dir=/tmp", G_IO_ERROR_INVALID_ARGUMENT },
    { "unix:path=/a,colour=blue", G_IO_ERROR_INVALID_ARGUMENT },
    { "unix:path=/a%zz", G_IO_ERROR_INVALID_ARGUMENT },
    { "unix:guid=0123", G_IO_ERROR_INVALID_ARGUMENT },
    { "nonsense", G_IO_ERROR_INVALID_ARGUMENT },
    { ";", G_IO_ERROR_INVALID_ARGUMENT, "" },
  };
  for (const auto &c : cases)
    {
      SCOPED_TRACE (c.address);
      cxx::PeerServer server;
      auto peer = cxx::Connection::peer (c.address, cxx::PeerOptions{}, &server);
      ASSERT_FALSE (peer);
      EXPECT_TRUE (peer.error ().matches (G_IO_ERROR, c.code)) << describe (peer.error ());
      EXPECT_EQ (server.entry, c.entry != nullptr ? c.entry : c.address);
      EXPECT_EQ (server.uid, static_cast<uid_t> (-1));
    }
}

// Sets an environment variable (or unsets it, for nullptr) for as long as
// it lives.
class ScopedEnv
{
public:
  ScopedEnv (const char *name, const char *value) : name_ (name)
  {
    if (const char *old = g_getenv (name))
      old_ = old;
    if (value)
      g_setenv (name, value, TRUE);
    else
      g_unsetenv (name);
  }
  ScopedEnv (const ScopedEnv &) = delete;
  ScopedEnv &operator= (const ScopedEnv &) = delete;
  ~ScopedEnv ()
  {
    if (old_)
      g_setenv (name_, old_->c_str (), TRUE);
    else
      g_unsetenv (name_);
  }

private:
  const char *name_;
  std::optional<std::string> old_;
};

TEST (Connection, BusAddressIsFoundWithoutConnecting)
{
  {
    // Nothing listens there: the address is found all the same.
    const ScopedEnv session ("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/cxx-session-bus");
    auto address = cxx::Connection::bus_address (G_BUS_TYPE_SESSION);
    ASSERT_TRUE (address) << describe (address.error ());
    EXPECT_EQ (*address, "unix:path=/nonexistent/cxx-session-bus");
  }
  {
    const ScopedEnv system ("DBUS_SYSTEM_BUS_ADDRESS", PrivateBus::address ());
    auto address = cxx::Connection::bus_address (G_BUS_TYPE_SYSTEM);
    ASSERT_TRUE (address) << describe (address.error ());
    EXPECT_EQ (*address, PrivateBus::address ());
  }
  {
    // No variable, no bus socket in the runtime folder, and no display to
    // start a bus for: no address at all.
    CharsPtr runtime (g_dir_make_tmp ("cxx-runtime-XXXXXX", nullptr));
    ASSERT_TRUE (runtime);
    const ScopedEnv session ("DBUS_SESSION_BUS_ADDRESS", nullptr);
    const ScopedEnv xdg ("XDG_RUNTIME_DIR", runtime.get ());
    const ScopedEnv display ("DISPLAY", nullptr);
    auto address = cxx::Connection::bus_address (G_BUS_TYPE_SESSION);
    g_rmdir (runtime.get ());
    ASSERT_FALSE (address) << *address;
    EXPECT_EQ (address.error ().domain (), G_IO_ERROR) << describe (address.error ());
  }
}

// ---------------------------------------------------------------------------
// NameOwner: acquired and lost, with callables that capture.

struct NameEvents
{
  int acquired = 0;
  int lost = 0;
  std::vector<std::string> names;
  // Starts at an address that is neither null nor a real connection and is never dereferenced. A
  // loss reported with a null connection can so be told from no report at all.
  GDBusConnection *lost_connection = reinterpret_cast<GDBusConnection *> (1);
};

cxx::NameOwner
own_name (GDBusConnection *connection, const char *name, NameEvents &events, std::shared_ptr<int> token,
          GBusNameOwnerFlags flags)
{
  // Both callables hold a copy of the token, so its count falls back only when both have been
  // destroyed. They also refer to events, which must therefore outlive them.
  return cxx::NameOwner::own (
      connection, name,
      [&events, token] (GDBusConnection *, const std::string &n) {
        events.acquired++;
        events.names.push_back (n);
      },
      [&events, token] (GDBusConnection *c, const std::string &) {
        events.lost++;
        events.lost_connection = c;
      },
      flags);
}

// Iterates until GIO let go of what @token is held by.
void
wait_until_released (const std::shared_ptr<int> &token)
{
  // GIO frees what it holds for a name from the main context, some time after the name was given
  // up, so the loop must run. Tests call this before their NameEvents go out of scope.
  run_until ([&] { return token.use_count () == 1; });
}

TEST (NameOwner, AcquiredThenLostWhenAnotherConnectionReplacesIt)
{
  // Two connections are needed because the bus replaces an owner only when a different connection
  // asks for the name.
  ObjectPtr<GDBusConnection> first = connect_to_bus ();
  ObjectPtr<GDBusConnection> second = connect_to_bus ();
  ASSERT_TRUE (first && second);
  const char *name = "com.trel.AddonManager.Test.Replaced";
  NameEvents a, b;
  auto token = std::make_shared<int> (0);
  {
    cxx::NameOwner owner = own_name (first.get (), name, a, token, G_BUS_NAME_OWNER_FLAGS_ALLOW_REPLACEMENT);
    ASSERT_TRUE (owner);
    ASSERT_TRUE (run_until ([&] { return a.acquired == 1; }));
    EXPECT_EQ (a.names, std::vector<std::string>{ name });
    EXPECT_EQ (a.lost, 0);

    cxx::NameOwner taker = own_name (second.get (), name, b, token, G_BUS_NAME_OWNER_FLAGS_REPLACE);
    // Both are waited for together, since the two reports travel on different connections and may
    // come in either order.
    ASSERT_TRUE (run_until ([&] { return a.lost == 1 && b.acquired == 1; }));
    EXPECT_EQ (a.lost_connection, first.get ());

    // Moved, the ownership stays one.
    cxx::NameOwner moved = std::move (taker);
    EXPECT_FALSE (taker);
    EXPECT_NE (moved.id (), 0u);
  }
  // Both given up: the callables go, and the name is free again.
  wait_until_released (token);
  EXPECT_EQ (b.lost, 0) << "giving a name up is no loss";
  NameEvents c;
  auto token_c = std::make_shared<int> (0);
  // Without queueing, a name that is still taken would be reported as lost at once instead of
  // being waited for. An acquisition therefore shows that the name had been released.
  cxx::NameOwner again = own_name (first.get (), name, c, token_c, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE);
  EXPECT_TRUE (run_until ([&] { return c.acquired == 1; }));
  again.reset ();
  wait_until_released (token_c);
}

TEST (NameOwner, LostWhenTheNameCannotBeHad)
{
  ObjectPtr<GDBusConnection> holder = connect_to_bus ();
  ObjectPtr<GDBusConnection> other = connect_to_bus ();
  ASSERT_TRUE (holder && other);
  const char *name = "com.trel.AddonManager.Test.Taken";
  NameEvents held, refused;
  auto token = std::make_shared<int> (0);
  {
    cxx::NameOwner owner = own_name (holder.get (), name, held, token, G_BUS_NAME_OWNER_FLAGS_NONE);
    ASSERT_TRUE (run_until ([&] { return held.acquired == 1; }));
    cxx::NameOwner hopeless =
        own_name (other.get (), name, refused, token, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE);
    ASSERT_TRUE (run_until ([&] { return refused.lost == 1; }));
    EXPECT_EQ (refused.acquired, 0);
    EXPECT_EQ (refused.lost_connection, other.get ());

    // The bus form: GIO's session connection is the private bus here.
    NameEvents by_type;
    cxx::NameOwner typed = cxx::NameOwner::own (
        G_BUS_TYPE_SESSION, name, [] {}, [&by_type] { by_type.acquired++; }, [&by_type] { by_type.lost++; },
        G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE);
    ASSERT_TRUE (run_until ([&] { return by_type.lost == 1; }));
    EXPECT_EQ (by_type.acquired, 0);
  }
  wait_until_released (token);
  EXPECT_EQ (held.lost, 0);

  // Peer to peer there is no bus to ask: lost, from the loop, with the
  // connection, and nothing asked of GIO's name owning.
  PeerPair pair = make_peer_pair ();
  ASSERT_FALSE (pair.closed ());
  NameEvents peer;
  {
    cxx::NameOwner owner = own_name (pair.client.get (), name, peer, token, G_BUS_NAME_OWNER_FLAGS_NONE);
    EXPECT_TRUE (owner);
    EXPECT_EQ (peer.lost, 0) << "not before the loop runs";
    ASSERT_TRUE (run_until ([&] { return peer.lost == 1; }));
    EXPECT_EQ (peer.lost_connection, pair.client.get ());
  }
  wait_until_released (token);
  EXPECT_EQ (peer.acquired, 0);

  // Given up before the loop ran, it says nothing.
  NameEvents quiet;
  own_name (pair.client.get (), name, quiet, token, G_BUS_NAME_OWNER_FLAGS_NONE).reset ();
  wait_until_released (token);
  while (g_main_context_iteration (nullptr, FALSE))
    ;
  EXPECT_EQ (quiet.lost, 0);
}

// The bus form: what a service needs to own its name on a bus it reaches
// itself. bus_acquired comes first, with the connection, so that what it
// exports is there for whoever sees the name.
TEST (NameOwner, BusFormExportsInBusAcquiredBeforeTheNameIsHad)
{
  const char *name = "com.trel.AddonManager.Test.BusForm";
  cxx::Service service;
  service.on_install ([] (const std::string &a) { return cxx::Reply{ 7, "had " + a }; });
  std::vector<std::string> events;
  GDBusConnection *bus = nullptr;
  auto token = std::make_shared<int> (0);
  std::optional<cxx::Expected<cxx::Reply>> reply;
  ObjectPtr<GDBusConnection> caller = connect_to_bus ();
  ASSERT_TRUE (caller);
  std::optional<cxx::Client> client;
  {
    cxx::NameOwner owner = cxx::NameOwner::own (
        G_BUS_TYPE_SESSION, name,
        [&, token] (GDBusConnection *c, const std::string &n) {
          events.push_back ("bus " + n);
          bus = c;
          auto exported = service.export_on (c, object_path);
          EXPECT_TRUE (exported) << describe (exported.error ());
        },
        [&, token] (GDBusConnection *c, const std::string &n) {
          events.push_back ("acquired " + n);
          EXPECT_EQ (c, bus);
          // Seen by name at once, the object is there.
          auto made = cxx::Client::create (caller.get (), name, object_path);
          ASSERT_TRUE (made) << describe (made.error ());
          client.emplace (std::move (*made));
          client->install_async ("x", [&] (cxx::Expected<cxx::Reply> r) { reply.emplace (std::move (r)); });
        },
        [&, token] (GDBusConnection *, const std::string &, const cxx::Error *why) {
          events.push_back (std::string ("lost") + (why ? " " + why->message () : ""));
        });
    EXPECT_TRUE (owner);
    EXPECT_EQ (owner.id (), 0u) << "no id while the bus is being reached";
    ASSERT_TRUE (run_until ([&] { return reply.has_value (); }));
    EXPECT_NE (owner.id (), 0u);
    ASSERT_TRUE (*reply) << describe (reply->error ());
    EXPECT_EQ (**reply, (cxx::Reply{ 7, "had x" }));
    ObjectPtr<GDBusConnection> shared (g_bus_get_sync (G_BUS_TYPE_SESSION, nullptr, nullptr));
    EXPECT_EQ (bus, shared.get ()) << "GIO's shared connection";
    // Moved, the ownership stays one: the id was set where the move took it.
    cxx::NameOwner moved = std::move (owner);
    EXPECT_NE (moved.id (), 0u);
  }
  wait_until_released (token);
  EXPECT_EQ (events,
             (std::vector<std::string>{ std::string ("bus ") + name, std::string ("acquired ") + name }))
      << "giving the name up is no loss";
  service.unexport ();
}

// An owner reset in bus_acquired asks for nothing; one reset before the
// bus is reached hears nothing.
TEST (NameOwner, BusFormResetBeforeTheNameIsAskedForAsksNothing)
{
  const char *name = "com.trel.AddonManager.Test.NeverAsked";
  auto token = std::make_shared<int> (0);
  int heard = 0;
  bool reached = false;
  cxx::NameOwner owner;
  owner = cxx::NameOwner::own (
      G_BUS_TYPE_SESSION, name,
      [&, token] {
        reached = true;
        owner.reset ();
      },
      [&heard, token] { heard++; }, [&heard, token] { heard++; });
  ASSERT_TRUE (run_until ([&] { return reached; }));
  EXPECT_FALSE (owner);
  wait_until_released (token);

  cxx::NameOwner quiet = cxx::NameOwner::own (
      G_BUS_TYPE_SESSION, name, [&heard, token] { heard++; }, [&heard, token] { heard++; },
      [&heard, token] { heard++; });
  quiet.reset ();
  wait_until_released (token);

  // The name is free: nobody asked for it and kept it.
  ObjectPtr<GDBusConnection> other = connect_to_bus ();
  ASSERT_TRUE (other);
  NameEvents free_name;
  cxx::NameOwner taker = own_name (other.get (), name, free_name, token, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE);
  ASSERT_TRUE (run_until ([&] { return free_name.acquired + free_name.lost == 1; }));
  EXPECT_EQ (free_name.acquired, 1);
  EXPECT_EQ (heard, 0);
  taker.reset ();
  wait_until_released (token);
}

// A bus that cannot be reached: lost, with no connection and GIO's reason,
// which g_bus_own_name() would have dropped.
TEST (NameOwner, BusFormTellsLostWhyTheBusCannotBeReached)
{
  // The system bus, which nothing in this program has reached: GIO keeps
  // no connection to it to hand out.
  const gchar *before = g_getenv ("DBUS_SYSTEM_BUS_ADDRESS");
  const std::string saved = before ? before : "";
  g_setenv ("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/addonmanager-test/bus", TRUE);
  GError *raw = nullptr;
  ObjectPtr<GDBusConnection> none (g_bus_get_sync (G_BUS_TYPE_SYSTEM, nullptr, &raw));
  ErrorPtr direct (raw);
  ASSERT_FALSE (none);
  ASSERT_TRUE (direct);

  int reached = 0, acquired = 0;
  std::vector<std::string> why;
  GDBusConnection *lost_connection = reinterpret_cast<GDBusConnection *> (1);
  {
    cxx::NameOwner owner = cxx::NameOwner::own (
        G_BUS_TYPE_SYSTEM, "com.trel.AddonManager.Test.Unreachable", [&] { reached++; }, [&] { acquired++; },
        [&] (GDBusConnection *c, const std::string &, const cxx::Error *e) {
          lost_connection = c;
          why.push_back (e ? e->message () : "(none)");
        });
    ASSERT_TRUE (run_until ([&] { return !why.empty (); }));
  }
  if (before)
    g_setenv ("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str (), TRUE);
  else
    g_unsetenv ("DBUS_SYSTEM_BUS_ADDRESS");
  EXPECT_EQ (why, std::vector<std::string>{ direct->message });
  EXPECT_EQ (lost_connection, nullptr);
  EXPECT_EQ (reached, 0);
  EXPECT_EQ (acquired, 0);
}

TEST (NameOwner, CallableThatThrowsIsLoggedAndStopsThere)
{
  ObjectPtr<GDBusConnection> connection = connect_to_bus ();
  ASSERT_TRUE (connection);
  std::vector<std::string> logged;
  // The mask includes the fatal flag because GLib marks a warning with it when warnings are set to
  // be fatal, and a handler whose mask lacks the flag is then passed over.
  guint handler = g_log_set_handler (
      "addonmanager-cxx", GLogLevelFlags (G_LOG_LEVEL_WARNING | G_LOG_FLAG_FATAL),
      [] (const gchar *, GLogLevelFlags, const gchar *message, gpointer data) {
        static_cast<std::vector<std::string> *> (data)->push_back (message);
      },
      &logged);
  {
    // The exception is thrown in a callback that GIO calls from C code. It must be caught before
    // it gets there, so the test looks for its text in the log.
    cxx::NameOwner owner = cxx::NameOwner::own (
        connection.get (), "com.trel.AddonManager.Test.Throws",
        [] { throw std::runtime_error ("no thanks"); }, [] {});
    run_until ([&] { return !logged.empty (); });
  }
  // Removed before logged goes out of scope, since the handler writes to it through a plain
  // pointer.
  g_log_remove_handler ("addonmanager-cxx", handler);
  ASSERT_EQ (logged.size (), 1u);
  EXPECT_NE (logged[0].find ("no thanks"), std::string::npos) << logged[0];
  while (g_main_context_iteration (nullptr, FALSE))
    ;
}

// ---------------------------------------------------------------------------
// Runner.

// Runs @fn from an idle of the default main context.
void
later (std::function<void ()> fn)
{
  // The function is copied to the heap because the caller's object is gone by the time the idle
  // runs. It runs once, and GLib deletes the copy when the source is removed.
  g_idle_add_full (
      G_PRIORITY_DEFAULT_IDLE,
      [] (gpointer data) -> gboolean {
        (*static_cast<std::function<void ()> *> (data)) ();
        return G_SOURCE_REMOVE;
      },
      new std::function<void ()> (std::move (fn)),
      [] (gpointer data) { delete static_cast<std::function<void ()> *> (data); });
}

TEST (Runner, StopsWhenACallableSaysSo)
{
  cxx::Runner runner;
  later ([&runner] { runner.stop (3); });
  // The value given to stop comes back from run. Queuing the stop beforehand is fine, as the idle
  // is dispatched only once run iterates the context.
  EXPECT_EQ (runner.run (), 3);
  EXPECT_EQ (runner.signal (), 0);

  int ticks = 0;
  later ([&ticks] { ticks++; });
  later ([&ticks] { ticks++; });
  // The same runner is used again: the 3 of the first run must not come back, and a run ended by
  // its condition returns 0.
  EXPECT_EQ (runner.run ([&] { return ticks == 2; }), 0);
  EXPECT_EQ (ticks, 2);

  // From another thread, and by a timer.
  std::thread stopper ([&runner] { runner.stop (5); });
  EXPECT_EQ (runner.run (), 5);
  stopper.join ();
  runner.stop_after (10ms, 6);
  EXPECT_EQ (runner.run (), 6);
}

TEST (Runner, StopsOnSigtermAndSigint)
{
  for (int number : { SIGTERM, SIGINT })
    {
      cxx::Runner runner;
      // Sent from an idle, so the signal arrives when run is already handling it. Raised before
      // that, its default action would end the whole test program.
      later ([number] { kill (getpid (), number); });
      // A signal counts as a regular end with 0; which signal it was is told by signal () alone.
      // Each round makes a new runner, so the number cannot be left over from the one before.
      EXPECT_EQ (runner.run (), 0);
      EXPECT_EQ (runner.signal (), number);
    }
}

// A signal that comes while the program sets up, before run(), neither
// ends the process nor is lost: run() ends at once. The runner's end gives
// the signals back.
TEST (Runner, SignalBeforeRunEndsItAtOnce)
{
  {
    cxx::Runner runner;
    kill (getpid (), SIGTERM);
    EXPECT_EQ (runner.run (), 0);
    EXPECT_EQ (runner.signal (), SIGTERM);
  }
  struct sigaction now = {};
  ASSERT_EQ (sigaction (SIGTERM, nullptr, &now), 0);
  EXPECT_EQ (now.sa_handler, SIG_DFL);
}

// A program that must finish first: the signal runs its callable, every
// time, and run() ends at its stop().
TEST (Runner, OnSignalRunsTheCallableInsteadAndRunEndsAtStop)
{
  cxx::Runner runner;
  std::vector<int> got;
  runner.on_signal ([&] (int number) {
    got.push_back (number);
    if (got.size () == 1)
      kill (getpid (), SIGINT);
    else
      later ([&runner] { runner.stop (4); });
  });
  later ([] { kill (getpid (), SIGTERM); });
  EXPECT_EQ (runner.run (), 4);
  EXPECT_EQ (got, (std::vector<int>{ SIGTERM, SIGINT }));
  EXPECT_EQ (runner.signal (), SIGINT);

  // An empty callable gives the stop back.
  runner.on_signal ({});
  later ([] { kill (getpid (), SIGTERM); });
  EXPECT_EQ (runner.run (), 0);
  EXPECT_EQ (runner.signal (), SIGTERM);
  EXPECT_EQ (got.size (), 2u);
}

TEST (Runner, RunsTheCoroutineOfAProgramToItsEnd)
{
  Serving serving (Transport::bus);
  ASSERT_TRUE (serving.link.connected ());
  serving.serve (ServiceKind::cxx);
  const cxx::Client client = serving.client ();
  Task<std::string> task = await_method (client, 1, "r", 30s);
  task.start ();
  cxx::Runner runner;
  // A guard against a hang: if the task never finishes, run returns 1 after 30 seconds. The 0
  // expected below therefore shows that the condition ended the run.
  runner.stop_after (30s, 1);
  EXPECT_EQ (runner.run ([&] { return task.done (); }), 0);
  ASSERT_TRUE (task.done ());
  EXPECT_EQ (task.result (), expected_text (1, "r"));
}

} // namespace
} // namespace addon_manager::test

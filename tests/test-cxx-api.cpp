// The C++ API of addonmanager.hpp in both directions: its Client against a
// service of C handlers on the library's skeleton, a C client against its
// Service, and the two against each other; sync and async, on the private
// bus and peer to peer. Then its errors, its owners and its method table.
//
// The header adds no symbol to the library: it is inline through and
// through, and the library is built without it, so the exported-symbols
// test checks the same 44 functions whether this program exists or not.

// cxx-ends.hpp first, and common.hpp first in it: the library's internal
// method table names its reply shapes addon_manager::Reply, and the C++
// API's addon_manager::Reply (in its inline namespace v1) may only be seen
// after that table's own code.
#include "cxx-ends.hpp"

#include "addonmanager.hpp"

#include <deque>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace addon_manager::test {
namespace {

namespace cxx = addon_manager::v1;

// ---------------------------------------------------------------------------
// What the services of these tests answer.

// Each method its own value, zero and negative ones among them, and a text
// that names the method whose handler ran and the argument it got.
cxx::Reply
reply_for (cxx::StringMethod m, const std::string &argument)
{
  // Neighbouring keys lie 7 apart, so a reply from the wrong handler differs in its value as well
  // as in its text: key 0 gives -20, key 2 gives -6 and key 3 gives 1. An empty argument still
  // leaves the method's name and the colon in the text.
  return cxx::Reply{ static_cast<int> (m) * 7 - 20,
                     std::string (cxx::string_method (m).name) + ":" + argument };
}

// One list empty, one with a non-ASCII string.
cxx::Formats
formats_reply ()
{
  // The three lists differ from one another, so two of them swapped on the way would fail the
  // comparison. The empty one sits in the middle, where a reader that lost its place would show up
  // in the list after it.
  return cxx::Formats{ 3, { "1", "2.1" }, {}, { "pgp-\u00fc", "x509" }, "noarch" };
}

// The arguments every string call is made with.
const std::vector<std::string> arguments = { "\u00fcber-addon", "" };

// ---------------------------------------------------------------------------
// Kinds of client, service and transport.

enum class ClientKind
{
  c,         // the C API's sync calls
  cxx_sync,  // Client::create and the sync methods
  cxx_async, // Client::create_async and the async methods
};

// The two C++ kinds differ in when the answer leaves: before the handler has returned to the
// library, or from a later turn of the service thread's main loop, with the call kept alive in
// between.
enum class ServiceKind
{
  c,         // the library's skeleton with C signal handlers
  cxx_now,   // Service, handlers returning their Reply
  cxx_later, // Service, handlers answering their Call from an idle
};

// The words end up in the names of parameterised tests, where GoogleTest accepts only letters,
// digits and underscores. A new enumerator needs its own branch here, since a value not tested for
// takes the last word and two cases could then get the same name.
const char *
kind_name (ClientKind k)
{
  return k == ClientKind::c ? "CClient" : k == ClientKind::cxx_sync ? "CxxSyncClient" : "CxxAsyncClient";
}

const char *
kind_name (ServiceKind k)
{
  return k == ServiceKind::c ? "CService" : k == ServiceKind::cxx_now ? "CxxServiceNow" : "CxxServiceLater";
}

const char *
kind_name (Transport t)
{
  return t == Transport::bus ? "Bus" : "P2P";
}

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stand in the namespace of
// the type it prints. With it a failing case shows a word in place of a bare number.
void
PrintTo (ClientKind k, std::ostream *os)
{
  *os << kind_name (k);
}

// One client kind against one service kind. It is an aggregate, so the table of pairs can be
// written as plain braces, and the same row can be combined with both transports.
struct Pair
{
  ClientKind client;
  ServiceKind service;
};

// Prints for example "CxxSyncClientToCService", the same form that the test names use, so a
// failure message can be matched to its case.
void
PrintTo (const Pair &p, std::ostream *os)
{
  *os << kind_name (p.client) << "To" << kind_name (p.service);
}

// Every pair with C++ on at least one end (C to C is the plain calls'
// business).
const Pair pairs[] = {
  { ClientKind::cxx_sync, ServiceKind::c },        { ClientKind::cxx_async, ServiceKind::c },
  { ClientKind::c, ServiceKind::cxx_now },         { ClientKind::c, ServiceKind::cxx_later },
  { ClientKind::cxx_sync, ServiceKind::cxx_now },  { ClientKind::cxx_sync, ServiceKind::cxx_later },
  { ClientKind::cxx_async, ServiceKind::cxx_now }, { ClientKind::cxx_async, ServiceKind::cxx_later },
};

// ---------------------------------------------------------------------------
// Helpers of the service side; they run in the service thread.

// Answers @call with @reply from an idle of the thread's main context,
// after the handler has returned. A source destroyed before it ran drops
// the call, which then answers Failed.
template <typename R>
void
answer_later (cxx::BasicCall<R> call, R reply)
{
  // Call and reply travel together in one heap block, because the handler's frame is gone by the
  // time the idle runs. The destroy function given to the source frees the block, whether the
  // callback ran or not.
  struct Later
  {
    cxx::BasicCall<R> call;
    R reply;
  };
  // The owner drops this function's reference at the end of the scope. The main context holds its
  // own reference once the source is attached, so the idle lives on until it has run or its
  // context goes away.
  Owned<GSource, g_source_unref> idle (g_idle_source_new ());
  g_source_set_callback (
      idle.get (),
      [] (gpointer data) -> gboolean {
        // Only borrowed here: the source still owns the block. Returning G_SOURCE_REMOVE makes
        // GLib destroy the source after this one run, and that calls the delete below; deleting
        // here too would free it twice.
        auto *later = static_cast<Later *> (data);
        later->call.reply (later->reply);
        return G_SOURCE_REMOVE;
      },
      new Later{ std::move (call), std::move (reply) },
      [] (gpointer data) { delete static_cast<Later *> (data); });
  // Attached to the context of the thread that runs the handler. g_idle_add would use the global
  // default context instead, which the test's thread iterates, and the answer would then be given
  // from the wrong thread.
  g_source_attach (idle.get (), g_main_context_get_thread_default ());
}

// Lets @call go unanswered from an idle, after the handler has returned.
void
drop_later (cxx::Call call)
{
  // The callback itself does nothing. What matters is the destroy function: it deletes the heap
  // copy of the call after the idle has run, and the destruction of a call still pending is what
  // sends the Failed answer.
  Owned<GSource, g_source_unref> idle (g_idle_source_new ());
  g_source_set_callback (
      idle.get (), [] (gpointer) -> gboolean { return G_SOURCE_REMOVE; }, new cxx::Call (std::move (call)),
      [] (gpointer data) { delete static_cast<cxx::Call *> (data); });
  g_source_attach (idle.get (), g_main_context_get_thread_default ());
}

// Sets a handler of the given kind on every method of @service.
void
handle_everything (cxx::Service &service, ServiceKind kind)
{
  // The early return keeps the two ways apart: with cxx_now the handlers give back their Reply
  // directly, and any other kind falls through to handlers that take over the call.
  if (kind == ServiceKind::cxx_now)
    return answer_now (service, { reply_for, formats_reply });
  // The key is captured by value, so the stored handler does not depend on the loop's variable.
  // One handler per row means each can answer with the value that belongs to its own method.
  for (const auto &m : cxx::string_methods)
    service.on (m.key, [key = m.key] (cxx::Call call, const std::string &argument) {
      // The reply is worked out now, while the argument is still there to read, and only the
      // sending is put off. Reading the argument from the idle would mean keeping a reference past
      // the handler's return.
      answer_later (std::move (call), reply_for (key, argument));
    });
  service.on_formats ([] (cxx::FormatsCall call) { answer_later (std::move (call), formats_reply ()); });
}

// ---------------------------------------------------------------------------
// The two ends of one test: a service thread with its connection, and the
// client's connection in the test's thread.

class Ends : public CxxEnds
{
public:
  // Both answer functions go to the base at construction, so that the C and the C++ service can
  // give the same replies and a test can compare any client's outcome with reply_for or
  // formats_reply.
  explicit Ends (Transport transport) : CxxEnds (transport, { reply_for, formats_reply }) {}

  using CxxEnds::serve;

  // A function named serve in this class hides the base's overloads of that name. The
  // using-declaration above brings them back; without it neither the last branch here nor the
  // tests that pass their own setup would compile.
  void serve (ServiceKind kind)
  {
    if (kind == ServiceKind::c)
      serve_c ();
    else if (kind == ServiceKind::cxx_now)
      serve_cxx ();
    else
      serve ([] (cxx::Service &s) { handle_everything (s, ServiceKind::cxx_later); });
  }
};

// ---------------------------------------------------------------------------
// Helpers of the client side; they run in the test's thread.

// Starts an async operation with a callable that stores its outcome, and
// iterates the main context until it came. A late outcome, after the wait
// was given up, has a place to go.
template <typename T, typename Start>
cxx::Expected<T>
wait_for (Start &&start)
{
  // Two layers with different meanings: an empty optional says that nothing has come yet, while an
  // Expected inside it holds the outcome, be it a value or an error. The callable owns a share of
  // the slot, so the slot stays valid even if this function has already returned.
  auto slot = std::make_shared<std::optional<cxx::Expected<T>>> ();
  start ([slot] (cxx::Expected<T> outcome) { slot->emplace (std::move (outcome)); });
  // Giving up turns into an ordinary error, so a call that is never answered fails its test with a
  // message instead of hanging the program.
  if (!run_until ([&] { return slot->has_value (); }))
    return cxx::Unexpected (cxx::Error (G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "no outcome"));
  // The first star reaches the optional, the second the Expected in it. It has to be moved out,
  // since T can be a Client, which cannot be copied.
  return std::move (**slot);
}

cxx::Expected<cxx::Client>
make_client (ClientKind kind, const Ends &ends)
{
  // Only the two C++ kinds belong here; call_string and call_formats branch off for ClientKind::c
  // before they call this. A sync client takes the plain create below, so both ways of making a
  // client get exercised by the pair tests.
  if (kind == ClientKind::cxx_async)
    return wait_for<cxx::Client> ([&] (auto done) {
      cxx::Client::create_async (ends.link.client.get (), ends.link.dest (), object_path, std::move (done));
    });
  return cxx::Client::create (ends.link.client.get (), ends.link.dest (), object_path);
}

// A C client's outcome, in the C++ API's terms so that all clients can be
// compared alike.
cxx::Expected<cxx::Reply>
c_call (AddonManager *proxy, cxx::StringMethod m, const std::string &argument)
{
  // The out parameters start as zero and null, so nothing indeterminate is read whatever the call
  // does with them. On failure the GError is handed over to Error::take, and nothing here frees
  // it.
  gint value = 0;
  gchar *text = nullptr;
  GError *error = nullptr;
  // The enum value serves as the index into the table of C calls. That this is the right row is
  // checked separately, by the StringMethodTable tests, so a mismatch shows there and not only as
  // a puzzling reply.
  if (!string_calls[static_cast<std::size_t> (m)].sync (proxy, argument.c_str (), &value, &text, nullptr,
                                                        &error))
    return cxx::Unexpected (cxx::Error::take (error));
  // The temporary owner lives until the end of the return expression, long enough for the Reply's
  // string to copy the characters before the C text is freed.
  return cxx::Reply{ value, CharsPtr (text).get () };
}

cxx::Expected<cxx::Formats>
c_formats (AddonManager *proxy)
{
  gint value = 0;
  // Filled in the order of the C function's out parameters. The same order is used to build the
  // Formats below, so both must change together.
  gchar **lists[3] = {};
  gchar *architecture = nullptr;
  GError *error = nullptr;
  if (!addon_manager_call_formats_sync (proxy, &value, &lists[0], &lists[1], &lists[2], &architecture,
                                        nullptr, &error))
    return cxx::Unexpected (cxx::Error::take (error));
  // Taken into owners before any copying starts, so the arrays are freed on the way out even if
  // building a vector throws. The raw pointers in lists stay usable until then.
  StrvPtr owned[3] = { StrvPtr (lists[0]), StrvPtr (lists[1]), StrvPtr (lists[2]) };
  // Walks up to the terminating null: an array of "1", "2.1", null gives two strings, and one that
  // holds only the null gives an empty vector. The array itself must not be null, because its
  // first element is read at once.
  auto to_vector = [] (gchar **list) {
    std::vector<std::string> v;
    for (gchar **p = list; *p; p++)
      v.emplace_back (*p);
    return v;
  };
  return cxx::Formats{ value, to_vector (lists[0]), to_vector (lists[1]), to_vector (lists[2]),
                       CharsPtr (architecture).get () };
}

// Shared by the string and the formats calls of a C client. On failure it records a test failure
// and returns an empty pointer, which the callers have to check before they use it.
ObjectPtr<AddonManager>
make_c_proxy (const Ends &ends)
{
  ErrorPtr error;
  ObjectPtr<AddonManager> proxy (addon_manager_proxy_new_sync (ends.link.client.get (),
                                                               G_DBUS_PROXY_FLAGS_NONE, ends.link.dest (),
                                                               object_path, nullptr, out_ptr (error)));
  // EXPECT and not ASSERT, because an ASSERT returns without a value and cannot be used in a
  // function that returns one. The message guards against an error that was not set.
  EXPECT_TRUE (proxy) << (error ? error->message : "");
  return proxy;
}

// Calls @m with each of @args from a client of @kind; one outcome per
// argument.
std::vector<cxx::Expected<cxx::Reply>>
call_string (ClientKind kind, const Ends &ends, cxx::StringMethod m, const std::vector<std::string> &args)
{
  // All arguments go through one client, one after the other, so the second call also shows that
  // the client is still usable after the first.
  std::vector<cxx::Expected<cxx::Reply>> outcomes;
  if (kind == ClientKind::c)
    {
      ObjectPtr<AddonManager> proxy = make_c_proxy (ends);
      // A missing proxy gives one error per argument instead of an early return with an empty
      // vector, so callers can rely on as many outcomes as arguments and index them alike.
      for (const auto &a : args)
        outcomes.push_back (proxy ? c_call (proxy.get (), m, a)
                                  : cxx::Unexpected (cxx::Error (G_IO_ERROR, G_IO_ERROR_FAILED, "no proxy")));
      return outcomes;
    }
  cxx::Expected<cxx::Client> client = make_client (kind, ends);
  for (const auto &a : args)
    {
      // The creation error is repeated for each argument, which keeps the outcomes lined up with
      // the arguments here too. An async call is waited for before the next one starts, so the
      // calls do not overlap.
      if (!client)
        outcomes.push_back (cxx::Unexpected (client.error ()));
      else if (kind == ClientKind::cxx_sync)
        outcomes.push_back (client->call (m, a));
      else
        outcomes.push_back (
            wait_for<cxx::Reply> ([&] (auto done) { client->call_async (m, a, std::move (done)); }));
    }
  return outcomes;
}

cxx::Expected<cxx::Formats>
call_formats (ClientKind kind, const Ends &ends)
{
  if (kind == ClientKind::c)
    {
      ObjectPtr<AddonManager> proxy = make_c_proxy (ends);
      if (!proxy)
        return cxx::Unexpected (cxx::Error (G_IO_ERROR, G_IO_ERROR_FAILED, "no proxy"));
      return c_formats (proxy.get ());
    }
  // Creation and call share one path of failure: whichever error comes first is what the test
  // sees. The client is a local, so it has to outlive the call, which the wait in the async branch
  // makes sure of.
  cxx::Expected<cxx::Client> client = make_client (kind, ends);
  if (!client)
    return cxx::Unexpected (client.error ());
  if (kind == ClientKind::cxx_sync)
    return client->formats ();
  return wait_for<cxx::Formats> ([&] (auto done) { client->formats_async (std::move (done)); });
}

// Waits, bounded, until the service thread keeps @n calls.
bool
wait_until_kept (Ends &ends, std::size_t n)
{
  // With a sleep of one millisecond per round, 20000 rounds give the service at least 20 seconds
  // before the wait is given up and recorded as a failure. The function then returns false, so
  // that the caller can stop before it touches a call that is not there.
  for (int i = 0; i < 20000; i++)
    {
      std::size_t kept = 0;
      // The container belongs to the service thread, whose handlers add to it, so even its size is
      // read over there. The local is captured by reference and read right after, which relies on
      // invoke returning only once the function has run.
      ends.thread.invoke ([&] { kept = ends.kept.size (); });
      if (kept >= n)
        return true;
      // Dispatches whatever is ready in the test's own context without blocking, so that callbacks
      // of an async call under way are not held up while this thread waits for the service.
      while (g_main_context_iteration (nullptr, FALSE))
        ;
      g_usleep (1000);
    }
  ADD_FAILURE () << "the service never kept " << n << " calls";
  return false;
}

// Gives for example "g-io-error-quark 19: stop" for a cancelled call. The domain must not be 0,
// for which g_quark_to_string returns null and no string can be built; the tests call this only in
// failure messages, where an actual error is at hand.
std::string
describe (const cxx::Error &e)
{
  return std::string (g_quark_to_string (e.domain ())) + " " + std::to_string (e.code ()) + ": "
         + e.message ();
}

// ---------------------------------------------------------------------------
// The C++ API's method table.

class StringMethodTable : public ::testing::TestWithParam<cxx::StringMethodInfo>
{
};

// The library's table has one row more than the C++ one, the row for formats. Checked at compile
// time because the tests below index methods with positions taken from string_methods.
static_assert (cxx::string_methods.size () + 1 == methods.size (), "seven string methods and formats");

// Ties three things together for each row: the enum value, the position in the C++ table and the
// position in the library's. Much else here casts a key to an index, so a method inserted in one
// place only must fail here.
TEST_P (StringMethodTable, RowAgreesWithTheLibrarysMethodTable)
{
  const cxx::StringMethodInfo &m = GetParam ();
  const std::size_t i = static_cast<std::size_t> (m.key);
  ASSERT_LT (i, cxx::string_methods.size ());
  // Compares addresses, not contents: string_method has to return a reference to the row in the
  // table itself, and a copy with equal fields would not pass.
  EXPECT_EQ (&cxx::string_method (m.key), &cxx::string_methods[i]);
  EXPECT_EQ (static_cast<std::size_t> (methods[i].key), i);
  EXPECT_STREQ (m.name, methods[i].name);
  EXPECT_STREQ (m.signal_name, methods[i].signal_name);
  EXPECT_NE (methods[i].in_arg, nullptr) << "a string method takes one argument";
  // Measured against row 0, so the rows are required to share one reply shape. The text after it
  // says which shape that is.
  EXPECT_EQ (methods[i].reply, methods[0].reply) << "and answers (is)";
}

// Compares function pointers. A row with the start function of one method and the finish function
// of another would still compile, since the string methods share their signatures, and this is
// where it would be caught.
TEST_P (StringMethodTable, RowHoldsTheCFunctionsOfItsMethod)
{
  const cxx::StringMethodInfo &m = GetParam ();
  const StringCalls &c = string_calls[static_cast<std::size_t> (m.key)];
  EXPECT_EQ (m.start, c.start);
  EXPECT_EQ (m.finish, c.finish);
  EXPECT_EQ (m.sync, c.sync);
  EXPECT_EQ (m.complete, c.complete);
}

// The size of the C++ table, used as an index, lands on the first library row that the C++ table
// does not cover. With as many as seven string rows, 0 to 6, that is row 7.
TEST (StringMethodTableEnd, FormatsIsTheOneMethodLeftOut)
{
  EXPECT_STREQ (methods[cxx::string_methods.size ()].name, "formats");
  EXPECT_EQ (methods[cxx::string_methods.size ()].in_arg, nullptr);
}

TEST (FormatsMethod, RowAgreesWithTheLibrarysTableAndHoldsItsCFunctions)
{
  const MethodRow &row = methods[cxx::string_methods.size ()];
  EXPECT_STREQ (cxx::formats_method.name, row.name);
  EXPECT_STREQ (cxx::formats_method.signal_name, row.signal_name);
  EXPECT_EQ (cxx::formats_method.start, &addon_manager_call_formats);
  EXPECT_EQ (cxx::formats_method.finish, &addon_manager_call_formats_finish);
  EXPECT_EQ (cxx::formats_method.sync, &addon_manager_call_formats_sync);
  EXPECT_EQ (cxx::formats_method.complete, &addon_manager_complete_formats);
}

// The static_assert comes first because the loop runs over the library's table and uses the same
// index for the C++ names. Equal counts keep that index within both.
TEST (MethodNames, AreTheLibrarysMethodsInItsOrder)
{
  static_assert (cxx::method_count == methods.size ());
  for (std::size_t i = 0; i < methods.size (); i++)
    EXPECT_STREQ (cxx::method_names[i], methods[i].name) << i;
}

// Names each case after its method, so a failing row can be read off the test's name. This works
// as long as method names have only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P (Methods, StringMethodTable, ::testing::ValuesIn (cxx::string_methods),
                          [] (const ::testing::TestParamInfo<cxx::StringMethodInfo> &info) {
                            return std::string (info.param.name);
                          });

// ---------------------------------------------------------------------------
// Every method between every pair, on both transports.

using StringCase = std::tuple<cxx::StringMethodInfo, Pair, Transport>;

// The full product: seven methods, eight pairs and two transports make 112 cases. Each builds its
// own service thread and connections, so no state is carried from one to the next.
class StringCallBetweenEnds : public ::testing::TestWithParam<StringCase>
{
};

TEST_P (StringCallBetweenEnds, ReplyOfTheMethodsOwnHandlerArrivesExactly)
{
  const auto &[m, pair, transport] = GetParam ();
  Ends ends (transport);
  // Checked before anything is served, because later steps use both connections without looking
  // again. A transport that did not come up then fails the case here, with its cause plain to see.
  ASSERT_TRUE (ends.link.connected ());
  ends.serve (pair.service);

  const auto outcomes = call_string (pair.client, ends, m.key, arguments);
  // An ASSERT, since the loop below indexes outcomes with the positions of the arguments and must
  // not run past a shorter vector.
  ASSERT_EQ (outcomes.size (), arguments.size ());
  for (std::size_t i = 0; i < arguments.size (); i++)
    {
      ASSERT_TRUE (outcomes[i]) << "argument \"" << arguments[i] << "\": " << describe (outcomes[i].error ());
      // The expected value is computed again from the key and the argument, not stored, so a reply
      // that belongs to another method or to the other argument does not match.
      EXPECT_EQ (outcomes[i]->value, reply_for (m.key, arguments[i]).value);
      EXPECT_EQ (outcomes[i]->stdout_text, reply_for (m.key, arguments[i]).stdout_text);
    }
}

// Puts the three parts together, for example "install_CxxSyncClientToCService_Bus", which makes it
// easy to filter by method, by pair or by transport.
INSTANTIATE_TEST_SUITE_P (Pairs, StringCallBetweenEnds,
                          ::testing::Combine (::testing::ValuesIn (cxx::string_methods),
                                              ::testing::ValuesIn (pairs),
                                              ::testing::Values (Transport::bus, Transport::p2p)),
                          [] (const ::testing::TestParamInfo<StringCase> &info) {
                            const Pair &pair = std::get<1> (info.param);
                            return std::string (std::get<0> (info.param).name) + "_" + kind_name (pair.client)
                                   + "To" + kind_name (pair.service) + "_"
                                   + kind_name (std::get<2> (info.param));
                          });

using FormatsCase = std::tuple<Pair, Transport>;

class FormatsCallBetweenEnds : public ::testing::TestWithParam<FormatsCase>
{
};

// The fields are compared one by one instead of the whole Formats at once, so a failure says which
// list or text was changed on the way. Eight pairs on two transports make 16 cases.
TEST_P (FormatsCallBetweenEnds, ListsAndArchitectureArriveExactly)
{
  const auto &[pair, transport] = GetParam ();
  Ends ends (transport);
  ASSERT_TRUE (ends.link.connected ());
  ends.serve (pair.service);

  const cxx::Expected<cxx::Formats> got = call_formats (pair.client, ends);
  ASSERT_TRUE (got) << describe (got.error ());
  const cxx::Formats want = formats_reply ();
  EXPECT_EQ (got->value, want.value);
  EXPECT_EQ (got->manifest_versions, want.manifest_versions);
  EXPECT_EQ (got->package_format_versions, want.package_format_versions);
  EXPECT_EQ (got->signing_method_versions, want.signing_method_versions);
  EXPECT_EQ (got->architecture, want.architecture);
}

INSTANTIATE_TEST_SUITE_P (Pairs, FormatsCallBetweenEnds,
                          ::testing::Combine (::testing::ValuesIn (pairs),
                                              ::testing::Values (Transport::bus, Transport::p2p)),
                          [] (const ::testing::TestParamInfo<FormatsCase> &info) {
                            const Pair &pair = std::get<0> (info.param);
                            return std::string (kind_name (pair.client)) + "To" + kind_name (pair.service)
                                   + "_" + kind_name (std::get<1> (info.param));
                          });

// ---------------------------------------------------------------------------
// How a C++ service answers what its handlers do not answer themselves, as
// every kind of client sees it.

struct Failure
{
  const char *name;
  // A plain function pointer, so the setup lambdas cannot capture anything. That suits a constant
  // table whose rows are copied into the test parameters.
  void (*setup) (cxx::Service &);
  bool formats;        // the case calls formats, else install
  // A function and not the quark itself, because quarks are handed out at run time. Null here
  // switches the test to its success branch, where code and error_name are not looked at.
  GQuark (*domain) (); // of the error; nullptr when the call succeeds
  int code;
  const char *error_name;
  const char *message; // the stripped message, or the reply's stdout
  int value;           // the reply's value when the call succeeds
};

void
PrintTo (const Failure &f, std::ostream *os)
{
  *os << f.name;
}

// The wording is part of what is tested: four rows expect exactly this text, whether the call was
// dropped in the handler, left untaken, dropped later or was a formats call. A change to the
// service's text has to be made here as well.
constexpr const char dropped[] = "The service dropped the call without an answer";

// The first two rows set a handler for some other method, so the interface is exported and alive
// and only the called method lacks one. Errors with a standard D-Bus name come back in the
// G_DBUS_ERROR domain.
const Failure failures[] = {
  { "MethodWithoutHandlerGetsUnknownMethod",
    [] (cxx::Service &s) { s.on_stop ([] (const std::string &) { return cxx::Reply{}; }); }, false,
    g_dbus_error_quark, G_DBUS_ERROR_UNKNOWN_METHOD, "org.freedesktop.DBus.Error.UnknownMethod",
    "Method install is not implemented on interface com.trel.AddonManager", 0 },
  { "FormatsWithoutHandlerGetsUnknownMethod",
    [] (cxx::Service &s) { s.on_install ([] (const std::string &) { return cxx::Reply{}; }); }, true,
    g_dbus_error_quark, G_DBUS_ERROR_UNKNOWN_METHOD, "org.freedesktop.DBus.Error.UnknownMethod",
    "Method formats is not implemented on interface com.trel.AddonManager", 0 },
  { "CallFailedWithANameKeepsNameAndMessage",
    [] (cxx::Service &s) {
      s.on_install ([] (cxx::Call call, const std::string &name) {
        // GIO has no error code registered for this name, so the client gets the catch-all
        // G_IO_ERROR_DBUS_ERROR, and the name is what tells the error apart. The argument is part
        // of the message, which shows that the text was built by this handler.
        call.fail ("com.trel.AddonManager.Error.NotFound", "no add-on named " + name);
      });
    },
    false, g_io_error_quark, G_IO_ERROR_DBUS_ERROR, "com.trel.AddonManager.Error.NotFound",
    "no add-on named \u00fcber-addon", 0 },
  { "ExceptionOfAReplyingHandlerBecomesFailed",
    [] (cxx::Service &s) {
      // The return type is spelled out because a lambda that only throws would be deduced to
      // return void, and then it would not count as a handler that gives back a Reply.
      s.on_install (
          [] (const std::string &) -> cxx::Reply { throw std::runtime_error ("disk full \u00fc"); });
    },
    false, g_dbus_error_quark, G_DBUS_ERROR_FAILED, cxx::failed_error_name, "disk full \u00fc", 0 },
  { "ExceptionOfAHandlerHoldingTheCallBecomesFailed",
    [] (cxx::Service &s) {
      // The call is a parameter by value, so it is destroyed as the exception leaves the handler.
      // The client must still get the exception's text and not the one for a dropped call.
      s.on_install ([] (cxx::Call, const std::string &) { throw std::runtime_error ("gave up"); });
    },
    false, g_dbus_error_quark, G_DBUS_ERROR_FAILED, cxx::failed_error_name, "gave up", 0 },
  { "ExceptionOfAnyTypeBecomesFailed",
    [] (cxx::Service &s) { s.on_install ([] (cxx::Call &&, const std::string &) { throw 42; }); }, false,
    g_dbus_error_quark, G_DBUS_ERROR_FAILED, cxx::failed_error_name, "The handler threw an exception", 0 },
  { "CallDroppedInTheHandlerAnswersFailed",
    [] (cxx::Service &s) { s.on_install ([] (cxx::Call, const std::string &) {}); }, false,
    g_dbus_error_quark, G_DBUS_ERROR_FAILED, cxx::failed_error_name, dropped, 0 },
  { "CallLeftUntakenAnswersFailed",
    [] (cxx::Service &s) { s.on_install ([] (cxx::Call &&, const std::string &) {}); }, false,
    g_dbus_error_quark, G_DBUS_ERROR_FAILED, cxx::failed_error_name, dropped, 0 },
  { "CallDroppedLaterAnswersFailed",
    [] (cxx::Service &s) {
      // The handler returns normally with the call still pending, so the service must not answer
      // at that point. The Failed answer comes later, from the idle that destroys the call.
      s.on_install ([] (cxx::Call call, const std::string &) { drop_later (std::move (call)); });
    },
    false, g_dbus_error_quark, G_DBUS_ERROR_FAILED, cxx::failed_error_name, dropped, 0 },
  { "ExceptionAfterTheReplyChangesNothing",
    [] (cxx::Service &s) {
      s.on_install ([] (cxx::Call call, const std::string &) {
        // Answers before the throw below. An invocation can be answered only once, so the
        // exception must not lead to a second answer, and the client sees 5 and "done".
        call.reply (5, "done");
        throw std::runtime_error ("too late");
      });
    },
    false, nullptr, 0, nullptr, "done", 5 },
  { "ExceptionAfterHandingTheCallOnChangesNothing",
    [] (cxx::Service &s) {
      s.on_install ([] (cxx::Call call, const std::string &) {
        // The call has moved into the idle's heap block before the throw, so it is pending but no
        // longer the handler's. Turning the exception into an answer here would use up the call
        // before the idle gets to send -6 and "later".
        answer_later (std::move (call), cxx::Reply{ -6, "later" });
        throw std::runtime_error ("too late");
      });
    },
    false, nullptr, 0, nullptr, "later", -6 },
  { "ExceptionOfAFormatsHandlerBecomesFailed",
    [] (cxx::Service &s) {
      // As with the replying string handler, the return type has to be given, since the body has
      // no return statement to deduce Formats from.
      s.on_formats ([] () -> cxx::Formats { throw std::length_error ("no formats today"); });
    },
    true, g_dbus_error_quark, G_DBUS_ERROR_FAILED, cxx::failed_error_name, "no formats today", 0 },
  { "FormatsCallDroppedAnswersFailed", [] (cxx::Service &s) { s.on_formats ([] (cxx::FormatsCall) {}); },
    true, g_dbus_error_quark, G_DBUS_ERROR_FAILED, cxx::failed_error_name, dropped, 0 },
};

using FailureCase = std::tuple<Failure, ClientKind, Transport>;

class ServiceFailure : public ::testing::TestWithParam<FailureCase>
{
};

// Reduces both sorts of call to an optional error and an optional reply, of which exactly one is
// set, so one set of checks serves all rows. Thirteen rows, three client kinds and two transports
// make 78 cases.
TEST_P (ServiceFailure, ClientSeesTheAnswerTheServiceOwes)
{
  const auto &[f, client, transport] = GetParam ();
  Ends ends (transport);
  ASSERT_TRUE (ends.link.connected ());
  ends.serve (f.setup);

  std::optional<cxx::Error> error;
  std::optional<cxx::Reply> reply;
  if (f.formats)
    {
      auto got = call_formats (client, ends);
      // A formats reply is folded into a Reply by its value and architecture, which is enough to
      // tell that the call succeeded; the lists have their own test.
      if (got)
        reply = cxx::Reply{ got->value, got->architecture };
      else
        error = got.error ();
    }
  else
    {
      // The vector is a temporary that dies with this statement, so the outcome is moved out into
      // a value of its own. Binding a reference to the element would leave it dangling.
      auto got = std::move (call_string (client, ends, cxx::StringMethod::install, { arguments[0] }).at (0));
      if (got)
        reply = *got;
      else
        error = got.error ();
    }

  if (!f.domain)
    {
      // The streamed text is evaluated only when the assertion fails, that is when there is no
      // reply, and then the error has been set. Reading it on success would access an empty
      // optional.
      ASSERT_TRUE (reply) << describe (*error);
      EXPECT_EQ (reply->value, f.value);
      EXPECT_EQ (reply->stdout_text, f.message);
      return;
    }
  ASSERT_TRUE (error) << "the call succeeded";
  EXPECT_TRUE (error->matches (f.domain (), f.code)) << describe (*error);
  EXPECT_TRUE (error->is_remote ());
  EXPECT_EQ (error->dbus_name (), f.error_name);
  EXPECT_EQ (error->message (), f.message);
  EXPECT_EQ (error->message (), f.message);
  EXPECT_EQ (error->gio_message (), std::string ("GDBus.Error:") + f.error_name + ": " + f.message);
}

INSTANTIATE_TEST_SUITE_P (Cases, ServiceFailure,
                          ::testing::Combine (::testing::ValuesIn (failures),
                                              ::testing::Values (ClientKind::c, ClientKind::cxx_sync,
                                                                 ClientKind::cxx_async),
                                              ::testing::Values (Transport::bus, Transport::p2p)),
                          [] (const ::testing::TestParamInfo<FailureCase> &info) {
                            return std::string (std::get<0> (info.param).name) + "_"
                                   + kind_name (std::get<1> (info.param)) + "_"
                                   + kind_name (std::get<2> (info.param));
                          });

// ---------------------------------------------------------------------------
// Errors as the C++ client reports them.

TEST (Error, CopiesTheGErrorAndLeavesTheCallersOneAlone)
{
  // GIO builds the message as "GDBus.Error:com.trel.AddonManager.Error.Busy: try again". Stripping
  // works on a GError in place, so the test keeps a copy of this text to see whether the caller's
  // own error was touched.
  GError *raw = g_dbus_error_new_for_dbus_error ("com.trel.AddonManager.Error.Busy", "try again");
  ErrorPtr original (raw);
  const std::string before = original->message;

  const cxx::Error e (original.get ());
  EXPECT_EQ (e.domain (), original->domain);
  EXPECT_EQ (e.code (), original->code);
  EXPECT_EQ (e.gio_message (), before);
  EXPECT_EQ (e.dbus_name (), "com.trel.AddonManager.Error.Busy");
  EXPECT_EQ (e.message (), "try again") << "the message comes without GIO's prefix";
  EXPECT_EQ (original->message, before) << "the caller's GError is not stripped";
}

TEST (Error, LocalErrorHasNoDBusName)
{
  // The new GError is passed straight to take, which becomes its owner. The name is empty because
  // the error was made in this process and no D-Bus error name was ever attached.
  const cxx::Error e = cxx::Error::take (g_error_new_literal (G_IO_ERROR, G_IO_ERROR_CANCELLED, "stop"));
  EXPECT_TRUE (e.matches (G_IO_ERROR, G_IO_ERROR_CANCELLED));
  EXPECT_FALSE (e.is_remote ());
  EXPECT_EQ (e.dbus_name (), "");
  EXPECT_EQ (e.message (), "stop");
}

TEST (Error, OwnErrorKeepsItsTextAsTheStrippedMessageToo)
{
  const cxx::Error e (G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such add-on");
  EXPECT_TRUE (e.matches (G_IO_ERROR, G_IO_ERROR_NOT_FOUND));
  EXPECT_EQ (e.message (), "no such add-on");
  EXPECT_EQ (e.gio_message (), "no such add-on");
  EXPECT_EQ (e.dbus_name (), "");
  EXPECT_FALSE (e.is_remote ());
}

// What a failure without a GError must come out as: named after @what,
// G_IO_ERROR_FAILED, org.freedesktop.DBus.Error.Failed, not remote.
void
expect_unreported (const cxx::Error &e, const std::string &what)
{
  // Used both for take without a GError and for clients without a proxy, so the two have to report
  // alike. With "install" the message reads "install failed without an error".
  EXPECT_TRUE (e.matches (G_IO_ERROR, G_IO_ERROR_FAILED)) << describe (e);
  EXPECT_EQ (e.dbus_name (), cxx::failed_error_name);
  EXPECT_EQ (e.message (), what + " failed without an error");
  EXPECT_FALSE (e.is_remote ()) << "nothing came from the other side";
}

TEST (Error, TakingNoGErrorGivesAnErrorNamingTheCall)
{
  // The second argument names the call. Without it the text "A call" stands in, which gives "A
  // call failed without an error".
  expect_unreported (cxx::Error::take (nullptr, "install"), "install");
  expect_unreported (cxx::Error::take (nullptr), "A call");
  // A GError there is still the one taken.
  const cxx::Error e =
      cxx::Error::take (g_error_new_literal (G_IO_ERROR, G_IO_ERROR_CLOSED, "gone"), "install");
  EXPECT_TRUE (e.matches (G_IO_ERROR, G_IO_ERROR_CLOSED));
  EXPECT_EQ (e.message (), "gone");
}

TEST (Error, BadExpectedAccessCarriesTheErrorAndItsDBusText)
{
  // Built as a remote error so that the D-Bus name and the stripped message are both set and
  // differ, and can each be looked for in the exception.
  const cxx::Error busy =
      cxx::Error::take (g_dbus_error_new_for_dbus_error ("com.trel.AddonManager.Error.Busy", "try again"));
  const cxx::Expected<cxx::Reply> failed = cxx::Unexpected (busy);
  try
    {
      (void) failed.value ();
      // Reached only if value() returns instead of throwing. Without this line such a return would
      // let the test pass with none of its checks run.
      ADD_FAILURE () << "value() on an error returned";
    }
  catch (const addon_manager::BadExpectedAccess &e)
    {
      EXPECT_EQ (e.error ().dbus_name (), "com.trel.AddonManager.Error.Busy");
      EXPECT_EQ (e.error ().message (), "try again");
#if !(defined(__cpp_lib_expected) && __cpp_lib_expected >= 202202L)
      // std::bad_expected_access has a fixed text; the header's own says more.
      const std::string what = e.what ();
      EXPECT_NE (what.find ("com.trel.AddonManager.Error.Busy"), std::string::npos) << what;
      EXPECT_NE (what.find ("try again"), std::string::npos) << what;
#endif
    }
}

// ---------------------------------------------------------------------------
// A client that owns no proxy: every method, sync and async, fails with
// an error of its own and calls nothing.

// Index @i of the methods: string_methods' rows, then formats.
class EmptyClient : public ::testing::TestWithParam<std::size_t>
{
protected:
  // Covers string methods and formats alike, because method_names lists both in the order of the
  // index.
  static std::string name () { return cxx::method_names[GetParam ()]; }

  // An empty result means that the call succeeded, which here is the wrong outcome; the tests
  // check for a value first and then look into the error.
  static std::optional<cxx::Error> call (const cxx::Client &client)
  {
    const std::size_t i = GetParam ();
    // Index 0 to 6 selects a string row, and the one index after them means formats. The
    // comparison has to come before string_methods is indexed.
    if (i < cxx::string_methods.size ())
      {
        auto reply = client.call (cxx::string_methods[i].key, "x");
        return reply ? std::nullopt : std::optional<cxx::Error> (reply.error ());
      }
    auto formats = client.formats ();
    return formats ? std::nullopt : std::optional<cxx::Error> (formats.error ());
  }

  // Starts the async call; @outcomes gets one entry per run of its callable.
  using Outcomes = std::vector<std::optional<cxx::Error>>;

  static void call_async (const cxx::Client &client, std::shared_ptr<Outcomes> outcomes)
  {
    const std::size_t i = GetParam ();
    // A generic lambda, since the outcomes of string calls and of formats are different types with
    // the same way to ask for success and error. It owns a share of the vector, and through that
    // share the tests can count how many callables still exist.
    auto record = [outcomes] (const auto &outcome) {
      outcomes->push_back (outcome ? std::nullopt : std::optional<cxx::Error> (outcome.error ()));
    };
    if (i < cxx::string_methods.size ())
      client.call_async (cxx::string_methods[i].key, "x",
                         [record] (cxx::Expected<cxx::Reply> outcome) { record (outcome); });
    else
      client.formats_async ([record] (cxx::Expected<cxx::Formats> outcome) { record (outcome); });
  }
};

TEST_P (EmptyClient, SyncCallFailsWithAnErrorNamingTheMethod)
{
  // Two ways to own nothing: a default-made Proxy and one that adopts a null pointer. Both have to
  // end up the same, with get() null and a call that reports an error before it reaches the C
  // function.
  const cxx::Client clients[] = { cxx::Client (cxx::Proxy ()), cxx::Client (cxx::Proxy::adopt (nullptr)) };
  for (const cxx::Client &client : clients)
    {
      ASSERT_EQ (client.get (), nullptr);
      std::optional<cxx::Error> error = call (client);
      ASSERT_TRUE (error.has_value ()) << "a call without a proxy succeeded";
      expect_unreported (*error, name ());
    }
}

TEST_P (EmptyClient, AsyncCallReportsTheErrorOnceFromTheMainLoop)
{
  const cxx::Client client{ cxx::Proxy{} };
  auto outcomes = std::make_shared<std::vector<std::optional<cxx::Error>>> ();
  call_async (client, outcomes);
  // Nothing has iterated the main context since the call was started, so an entry here could only
  // come from a callable run directly inside call_async. Callers may count on not being
  // re-entered.
  EXPECT_TRUE (outcomes->empty ()) << "the callable runs later, as for any call";
  // The local copies inside call_async are gone by now, so a count above 1 means that a callable
  // holding the vector is still stored somewhere.
  EXPECT_GT (outcomes.use_count (), 1) << "the callable waits on the heap";
  run_until ([&] { return !outcomes->empty (); });
  // Drains what is left in the context, so that a second run of the callable would be seen by the
  // size check that follows.
  while (g_main_context_iteration (nullptr, FALSE))
    ;
  ASSERT_EQ (outcomes->size (), 1u);
  ASSERT_TRUE ((*outcomes)[0].has_value ());
  expect_unreported (*(*outcomes)[0], name ());
  EXPECT_EQ (outcomes.use_count (), 1) << "the callable is freed after it ran";
}

TEST_P (EmptyClient, MovedFromClientFailsLikeAnEmptyOne)
{
  // Peer to peer without any service: making the client needs only the connection, and the call
  // below must fail before it would need anyone to answer. A peer connection has no bus names,
  // hence the null destination.
  Ends ends (Transport::p2p);
  ASSERT_TRUE (ends.link.connected ());
  auto made = cxx::Client::create (ends.link.client.get (), nullptr, object_path);
  ASSERT_TRUE (made) << describe (made.error ());
  cxx::Client client = std::move (*made);
  const cxx::Client taker = std::move (client);
  ASSERT_NE (taker.get (), nullptr);
  // The proxy still exists, now owned by taker, so the failure can only come from this client
  // being empty and not from a proxy that has gone.
  std::optional<cxx::Error> error = call (client);
  ASSERT_TRUE (error.has_value ());
  expect_unreported (*error, name ());
}

// Range leaves out its end, so the indexes run from 0 to method_count - 1, the last of them being
// formats.
INSTANTIATE_TEST_SUITE_P (Methods, EmptyClient, ::testing::Range (std::size_t{ 0 }, cxx::method_count),
                          [] (const ::testing::TestParamInfo<std::size_t> &info) {
                            return std::string (cxx::method_names[info.param]);
                          });

class CxxClientOfACService : public ::testing::TestWithParam<ClientKind>
{
};

// Error replies of C handlers: one with a name of the service's own, one
// from GIO's D-Bus error domain.
gboolean
c_refuse_install (AddonManager *, GDBusMethodInvocation *invocation, const gchar *name, gpointer)
{
  // Sends the argument back as the error's message, which lets the test check that a non-ASCII
  // text survives both ways. The call to GIO uses up the invocation, so nothing may answer it
  // afterwards.
  g_dbus_method_invocation_return_dbus_error (invocation, "com.trel.AddonManager.Error.Refused", name);
  // TRUE tells the skeleton that the call was handled. With FALSE it would go on to answer the
  // same invocation itself, as a method that is not implemented.
  return TRUE;
}

gboolean
c_deny_formats (AddonManager *, GDBusMethodInvocation *invocation, gpointer)
{
  // Given as a GError code of GIO's D-Bus domain, which GIO translates into the standard name
  // org.freedesktop.DBus.Error.AccessDenied on the wire and back into the same code at the client.
  g_dbus_method_invocation_return_error_literal (invocation, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED,
                                                 "keep out");
  return TRUE;
}

TEST_P (CxxClientOfACService, RemoteErrorsKeepNameDomainAndMessage)
{
  Ends ends (Transport::bus);
  ASSERT_TRUE (ends.link.connected ());
  // Exported from the service thread because GDBus calls the handlers in the thread-default
  // context of the thread that exported the object. An ASSERT inside the lambda leaves only the
  // lambda, and the calls below would then fail.
  ends.thread.invoke ([&] {
    ends.c_skeleton.reset (addon_manager_skeleton_new ());
    g_signal_connect (ends.c_skeleton.get (), "handle-install", G_CALLBACK (c_refuse_install), nullptr);
    g_signal_connect (ends.c_skeleton.get (), "handle-formats", G_CALLBACK (c_deny_formats), nullptr);
    ASSERT_TRUE (g_dbus_interface_skeleton_export (G_DBUS_INTERFACE_SKELETON (ends.c_skeleton.get ()),
                                                   ends.link.service.get (), object_path, nullptr));
  });

  auto install =
      std::move (call_string (GetParam (), ends, cxx::StringMethod::install, { "b\u00e4d" }).at (0));
  ASSERT_FALSE (install);
  EXPECT_TRUE (install.error ().matches (G_IO_ERROR, G_IO_ERROR_DBUS_ERROR)) << describe (install.error ());
  EXPECT_EQ (install.error ().dbus_name (), "com.trel.AddonManager.Error.Refused");
  EXPECT_EQ (install.error ().message (), "b\u00e4d");

  auto formats = call_formats (GetParam (), ends);
  ASSERT_FALSE (formats);
  EXPECT_TRUE (formats.error ().matches (G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED))
      << describe (formats.error ());
  EXPECT_EQ (formats.error ().dbus_name (), "org.freedesktop.DBus.Error.AccessDenied");
  EXPECT_EQ (formats.error ().message (), "keep out");

  // No handler is connected for stop, so the skeleton's own answer comes back, next to the two
  // errors that handlers sent.
  auto stop = std::move (call_string (GetParam (), ends, cxx::StringMethod::stop, { "x" }).at (0));
  ASSERT_FALSE (stop);
  EXPECT_TRUE (stop.error ().matches (G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD)) << describe (stop.error ());
}

INSTANTIATE_TEST_SUITE_P (Clients, CxxClientOfACService,
                          ::testing::Values (ClientKind::cxx_sync, ClientKind::cxx_async),
                          [] (const ::testing::TestParamInfo<ClientKind> &info) {
                            return std::string (kind_name (info.param));
                          });

TEST (CxxClient, CallToANameNobodyOwnsFailsWithServiceUnknown)
{
  // Making the client succeeds although the name has no owner; the missing service shows only at
  // the first call. Sync and async calls are both tried, as they finish through different
  // functions.
  auto client = cxx::Client::create (G_BUS_TYPE_SESSION, "com.trel.AddonManager.Nobody", object_path);
  ASSERT_TRUE (client) << describe (client.error ());
  auto sync = client->install ("x");
  ASSERT_FALSE (sync);
  EXPECT_TRUE (sync.error ().matches (G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN))
      << describe (sync.error ());
  EXPECT_EQ (sync.error ().dbus_name (), "org.freedesktop.DBus.Error.ServiceUnknown");

  auto async = wait_for<cxx::Formats> ([&] (auto done) { client->formats_async (std::move (done)); });
  ASSERT_FALSE (async);
  EXPECT_EQ (async.error ().dbus_name (), "org.freedesktop.DBus.Error.ServiceUnknown");
}

TEST (CxxClient, CallOnAClosedConnectionFailsLocally)
{
  Ends ends (Transport::p2p);
  ASSERT_TRUE (ends.link.connected ());
  ends.serve (ServiceKind::cxx_now);
  auto client = cxx::Client::create (ends.link.client.get (), nullptr, object_path);
  ASSERT_TRUE (client) << describe (client.error ());
  // Closes the client's own end after the proxy was made, so the calls below fail in this process
  // without being sent. That is why the error is G_IO_ERROR_CLOSED and not remote.
  ASSERT_TRUE (g_dbus_connection_close_sync (ends.link.client.get (), nullptr, nullptr));

  auto sync = client->uninstall ("x");
  ASSERT_FALSE (sync);
  EXPECT_TRUE (sync.error ().matches (G_IO_ERROR, G_IO_ERROR_CLOSED)) << describe (sync.error ());
  EXPECT_FALSE (sync.error ().is_remote ());

  auto async = wait_for<cxx::Reply> ([&] (auto done) { client->stop_async ("x", std::move (done)); });
  ASSERT_FALSE (async);
  EXPECT_TRUE (async.error ().matches (G_IO_ERROR, G_IO_ERROR_CLOSED)) << describe (async.error ());
}

// ---------------------------------------------------------------------------
// Async callables: moved to the heap, run once, freed after; also when the
// call is cancelled, and when they throw.

// A callable that records its runs and holds @token while it exists.
struct Recorder
{
  // Its use count tells how many copies of the callable exist: 1 means that only the test's own
  // pointer is left, so the heap copy must have been freed.
  std::shared_ptr<int> token;
  std::shared_ptr<std::vector<cxx::Error>> errors;
  void operator() (cxx::Expected<cxx::Reply> outcome) const
  {
    // A success is recorded as a default-made Error, whose domain is 0, so that the length of the
    // vector counts runs of either outcome.
    errors->push_back (outcome ? cxx::Error () : outcome.error ());
  }
};

TEST (CxxClientAsync, CancelledCallRunsItsCallableOnceAndFreesIt)
{
  Ends ends (Transport::bus);
  ASSERT_TRUE (ends.link.connected ());
  // The service holds every call, so only the cancellation ends it.
  ends.serve ([&] (cxx::Service &s) {
    // The call is moved into the test's container, where nobody answers it. The handler refers to
    // ends, which owns the service and so has to outlive its use.
    s.on_install ([&ends] (cxx::Call call, const std::string &) { ends.kept.push_back (std::move (call)); });
  });
  auto client = cxx::Client::create (ends.link.client.get (), ends.link.dest (), object_path);
  ASSERT_TRUE (client) << describe (client.error ());

  auto token = std::make_shared<int> (0);
  auto errors = std::make_shared<std::vector<cxx::Error>> ();
  ObjectPtr<GCancellable> cancellable (g_cancellable_new ());
  client->install_async ("held", Recorder{ token, errors }, cancellable.get ());
  // The Recorder given to install_async was a temporary and is gone after that statement, so the
  // extra share belongs to the callable stored for the pending call.
  EXPECT_GT (token.use_count (), 1) << "the callable waits on the heap";
  g_cancellable_cancel (cancellable.get ());
  // Cancelling does not run the callable on the spot; the outcome is delivered through the main
  // context, which has to be iterated first.
  run_until ([&] { return !errors->empty (); });

  ASSERT_EQ (errors->size (), 1u);
  EXPECT_TRUE ((*errors)[0].matches (G_IO_ERROR, G_IO_ERROR_CANCELLED)) << describe ((*errors)[0]);
  EXPECT_FALSE ((*errors)[0].is_remote ());
  EXPECT_EQ (token.use_count (), 1) << "the callable is freed after it ran";

  // A call made with a cancellable already cancelled fails the same way.
  auto sync = client->install ("held", cancellable.get ());
  ASSERT_FALSE (sync);
  EXPECT_TRUE (sync.error ().matches (G_IO_ERROR, G_IO_ERROR_CANCELLED)) << describe (sync.error ());
}

TEST (CxxClientAsync, AnsweredCallRunsItsCallableOnceAndFreesIt)
{
  Ends ends (Transport::p2p);
  ASSERT_TRUE (ends.link.connected ());
  ends.serve (ServiceKind::cxx_later);
  auto client = cxx::Client::create (ends.link.client.get (), nullptr, object_path);
  ASSERT_TRUE (client) << describe (client.error ());

  auto token = std::make_shared<int> (0);
  auto errors = std::make_shared<std::vector<cxx::Error>> ();
  // Starts one call per string method before waiting for any, so the calls are in flight together
  // through the same client. Each has its own Recorder, while token and vector are shared.
  for (const auto &m : cxx::string_methods)
    client->call_async (m.key, "x", Recorder{ token, errors });
  run_until ([&] { return errors->size () == cxx::string_methods.size (); });
  // Let any second run show itself.
  while (g_main_context_iteration (nullptr, FALSE))
    ;
  EXPECT_EQ (errors->size (), cxx::string_methods.size ());
  // Domain 0 is the mark that Recorder leaves for a success. The description is built only if the
  // check fails, when the domain is not 0.
  for (const auto &e : *errors)
    EXPECT_EQ (e.domain (), 0u) << describe (e);
  EXPECT_EQ (token.use_count (), 1);
}

TEST (CxxClientAsync, ExceptionOfACallableStopsInTheCallbackAndIsLogged)
{
  Ends ends (Transport::p2p);
  ASSERT_TRUE (ends.link.connected ());
  ends.serve (ServiceKind::cxx_now);
  auto client = cxx::Client::create (ends.link.client.get (), nullptr, object_path);
  ASSERT_TRUE (client) << describe (client.error ());

  std::vector<std::string> logged;
  // Catches the warning so that the test can read it. The fatal flag is part of the mask because
  // GLib compares it too: a warning made fatal would otherwise not match this handler.
  guint handler = g_log_set_handler (
      "addonmanager-cxx", GLogLevelFlags (G_LOG_LEVEL_WARNING | G_LOG_FLAG_FATAL),
      [] (const gchar *, GLogLevelFlags, const gchar *message, gpointer data) {
        static_cast<std::vector<std::string> *> (data)->push_back (message);
      },
      &logged);
  auto token = std::make_shared<int> (0);
  bool ran = false;
  // The flag is set before the throw, as nothing after it runs, and it is what ends the wait
  // below. The token is captured by value, to show whether the callable is destroyed after an
  // exception as well.
  client->info_async ("x", [token, &ran] (cxx::Expected<cxx::Reply>) {
    ran = true;
    throw std::runtime_error ("callable failed");
  });
  run_until ([&] { return ran; });
  // Removed before the checks, because the handler writes to a local vector and an ASSERT that
  // returns early would leave it pointing at a dead one.
  g_log_remove_handler ("addonmanager-cxx", handler);

  ASSERT_EQ (logged.size (), 1u);
  EXPECT_NE (logged[0].find ("callable failed"), std::string::npos) << logged[0];
  EXPECT_EQ (token.use_count (), 1) << "the callable is freed although it threw";
  EXPECT_TRUE (client->info ("y")) << "the client still works";
}

// ---------------------------------------------------------------------------
// Making clients.

TEST (CxxClientCreate, ForTheSessionBusSyncAndAsyncGiveWorkingClients)
{
  Ends ends (Transport::bus);
  ASSERT_TRUE (ends.link.connected ());
  ends.serve (ServiceKind::cxx_now);

  // Names the bus type instead of passing a connection, so the client gets a session bus
  // connection by itself. The service is reached by its bus name, which works from another
  // connection too.
  auto sync = cxx::Client::create (G_BUS_TYPE_SESSION, ends.link.dest (), object_path);
  ASSERT_TRUE (sync) << describe (sync.error ());
  auto reply = sync->preinstall ("a");
  ASSERT_TRUE (reply) << describe (reply.error ());
  EXPECT_EQ (*reply, reply_for (cxx::StringMethod::preinstall, "a"));

  auto async = wait_for<cxx::Client> ([&] (auto done) {
    cxx::Client::create_async (G_BUS_TYPE_SESSION, ends.link.dest (), object_path, std::move (done));
  });
  ASSERT_TRUE (async) << describe (async.error ());
  // Looks at the type of the object, so an async creation that delivered something other than a
  // proxy of this interface would fail here.
  EXPECT_TRUE (ADDON_IS_MANAGER_PROXY (async->get ()));
  auto formats = async->formats ();
  ASSERT_TRUE (formats) << describe (formats.error ());
  EXPECT_EQ (*formats, formats_reply ());
}

TEST (CxxClientCreate, CancelledCreationGivesTheError)
{
  Ends ends (Transport::bus);
  ASSERT_TRUE (ends.link.connected ());
  ObjectPtr<GCancellable> cancellable (g_cancellable_new ());
  // Cancelled before use, so there is no race between creation and cancellation and the outcome is
  // the same each time.
  g_cancellable_cancel (cancellable.get ());

  // Loading properties makes creation talk to the bus, and so look at the
  // cancellable.
  auto sync = cxx::Client::create (ends.link.client.get (), "com.trel.AddonManager.Nobody", object_path,
                                   cancellable.get (), G_DBUS_PROXY_FLAGS_NONE);
  ASSERT_FALSE (sync);
  EXPECT_TRUE (sync.error ().matches (G_IO_ERROR, G_IO_ERROR_CANCELLED)) << describe (sync.error ());

  auto async = wait_for<cxx::Client> ([&] (auto done) {
    cxx::Client::create_async (ends.link.client.get (), "com.trel.AddonManager.Nobody", object_path,
                               std::move (done), cancellable.get (), G_DBUS_PROXY_FLAGS_NONE);
  });
  ASSERT_FALSE (async);
  EXPECT_TRUE (async.error ().matches (G_IO_ERROR, G_IO_ERROR_CANCELLED)) << describe (async.error ());
}

// ---------------------------------------------------------------------------
// The service's life: export, unexport, move, destruction.

TEST (CxxService, DestroyedServiceIsGoneFromTheConnection)
{
  Ends ends (Transport::bus);
  ASSERT_TRUE (ends.link.connected ());
  ends.serve (ServiceKind::cxx_now);
  auto client = cxx::Client::create (ends.link.client.get (), ends.link.dest (), object_path);
  ASSERT_TRUE (client) << describe (client.error ());
  ASSERT_TRUE (client->start ("a"));

  GObject *skeleton = nullptr;
  // The service is destroyed in its own thread, where its handlers run. The weak pointer adds no
  // reference; GObject sets it to null when the skeleton goes, which is how the test sees it from
  // outside.
  ends.thread.invoke ([&] {
    skeleton = G_OBJECT (ends.service->get ());
    g_object_add_weak_pointer (skeleton, reinterpret_cast<gpointer *> (&skeleton));
    ends.service.reset ();
  });
  EXPECT_EQ (skeleton, nullptr) << "the skeleton's last reference went with the service";
  auto after = client->start ("a");
  ASSERT_FALSE (after);
  // The connection is still open, so the error has to come as a reply from the other side. A local
  // error would mean that the connection was lost together with the service.
  EXPECT_TRUE (after.error ().is_remote ()) << describe (after.error ());
}

TEST (CxxService, PendingCallOutlivesItsServiceAndStillAnswers)
{
  Ends ends (Transport::p2p);
  ASSERT_TRUE (ends.link.connected ());
  ends.serve ([&] (cxx::Service &s) {
    s.on_list ([&ends] (cxx::Call call, const std::string &) { ends.kept.push_back (std::move (call)); });
  });
  auto client = cxx::Client::create (ends.link.client.get (), nullptr, object_path);
  ASSERT_TRUE (client) << describe (client.error ());

  auto outcome = std::make_shared<std::optional<cxx::Expected<cxx::Reply>>> ();
  client->list_async ("all", [outcome] (cxx::Expected<cxx::Reply> r) { outcome->emplace (std::move (r)); });
  // Waits until the handler has stored the call. Destroying the service earlier could remove the
  // object before the call arrived, and then there would be no pending call to test.
  ASSERT_TRUE (wait_until_kept (ends, 1));
  // The order is the point: the service goes first, and only then is the call answered. The call
  // has to hold what it needs for the answer by itself. Once answered it is no longer pending, so
  // its destruction later sends nothing.
  ends.thread.invoke ([&] {
    ends.service.reset ();
    ASSERT_TRUE (ends.kept.front ().pending ());
    ends.kept.front ().reply (9, "after the service");
    EXPECT_FALSE (ends.kept.front ().pending ());
  });
  run_until ([&] { return outcome->has_value (); });
  ASSERT_TRUE (outcome->has_value ());
  ASSERT_TRUE (**outcome) << describe ((**outcome).error ());
  // The three stars go through the shared pointer, the optional and the Expected.
  EXPECT_EQ (***outcome, (cxx::Reply{ 9, "after the service" }));
}

TEST (CxxService, MovedServiceKeepsItsHandlersAndExports)
{
  Ends ends (Transport::bus);
  ASSERT_TRUE (ends.link.connected ());
  ends.thread.invoke ([&] {
    // Goes through both kinds of move: construction into second, then assignment onto a service
    // that already exists. first and second are destroyed at the end of this lambda, so their
    // destructors must not take down the export that has moved on.
    cxx::Service first;
    first.on_install ([] (const std::string &a) { return cxx::Reply{ 1, "moved " + a }; });
    ASSERT_TRUE (first.export_on (ends.link.service.get (), object_path));
    cxx::Service second (std::move (first));
    ends.service.emplace ();
    *ends.service = std::move (second);
  });
  auto client = cxx::Client::create (ends.link.client.get (), ends.link.dest (), object_path);
  ASSERT_TRUE (client) << describe (client.error ());
  auto reply = client->install ("x");
  ASSERT_TRUE (reply) << describe (reply.error ());
  EXPECT_EQ (*reply, (cxx::Reply{ 1, "moved x" }));
}

TEST (CxxService, ExportTwiceFailsAndUnexportFromLeavesOtherConnections)
{
  Ends bus (Transport::bus);
  Ends peer (Transport::p2p);
  ASSERT_TRUE (bus.link.connected () && peer.link.connected ());
  // One service is exported on the connections of two Ends, all from the first one's thread, so
  // both clients are answered by the same handlers. The second export on the same connection and
  // path must be refused without harming the first.
  bus.thread.invoke ([&] {
    bus.service.emplace ();
    handle_everything (*bus.service, ServiceKind::cxx_now);
    ASSERT_TRUE (bus.service->export_on (bus.link.service.get (), object_path));
    auto again = bus.service->export_on (bus.link.service.get (), object_path);
    ASSERT_FALSE (again);
    EXPECT_TRUE (again.error ().matches (G_IO_ERROR, G_IO_ERROR_EXISTS)) << describe (again.error ());
    ASSERT_TRUE (bus.service->export_on (peer.link.service.get (), object_path));
  });
  auto on_bus = cxx::Client::create (bus.link.client.get (), bus.link.dest (), object_path);
  auto on_peer = cxx::Client::create (peer.link.client.get (), nullptr, object_path);
  ASSERT_TRUE (on_bus && on_peer);
  EXPECT_TRUE (on_bus->stop ("a"));
  EXPECT_TRUE (on_peer->stop ("a"));

  // Takes back only the peer export. The bus client has to go on working and the peer client has
  // to fail, which shows that the exports are tracked per connection.
  bus.thread.invoke ([&] { bus.service->unexport_from (peer.link.service.get ()); });
  EXPECT_TRUE (on_bus->stop ("a"));
  EXPECT_FALSE (on_peer->stop ("a"));

  bus.thread.invoke ([&] {
    bus.service->unexport ();
    bus.service->unexport (); // harmless when exported nowhere
    bus.service->unexport_from (bus.link.service.get ());
  });
  EXPECT_FALSE (on_bus->stop ("a"));
}

// ---------------------------------------------------------------------------
// The owners.

static_assert (!std::is_copy_constructible_v<cxx::Proxy> && !std::is_copy_assignable_v<cxx::Proxy>);
// Copying is ruled out for the owners, since a copy of a plain pointer would drop the same
// reference twice. Sharing has to be asked for by name, as with Skeleton::ref below.
static_assert (!std::is_copy_constructible_v<cxx::Skeleton> && !std::is_copy_assignable_v<cxx::Skeleton>);
static_assert (!std::is_copy_constructible_v<cxx::Client> && !std::is_copy_assignable_v<cxx::Client>);
static_assert (!std::is_copy_constructible_v<cxx::Service> && !std::is_copy_assignable_v<cxx::Service>);
// Two copies of a call could both answer the same invocation, or one could answer Failed on
// destruction while the other is still waiting to reply.
static_assert (!std::is_copy_constructible_v<cxx::Call> && !std::is_copy_assignable_v<cxx::Call>);
static_assert (!std::is_copy_constructible_v<cxx::FormatsCall>);
static_assert (
    std::is_nothrow_move_constructible_v<cxx::Proxy> && std::is_nothrow_move_assignable_v<cxx::Proxy>);
static_assert (std::is_nothrow_move_constructible_v<cxx::Skeleton>);
static_assert (std::is_nothrow_move_constructible_v<cxx::Client>);
static_assert (
    std::is_nothrow_move_constructible_v<cxx::Service> && std::is_nothrow_move_assignable_v<cxx::Service>);
// A move that cannot throw means that a call on its way into a container or an idle source is not
// lost halfway, which would leave its client without the intended answer.
static_assert (
    std::is_nothrow_move_constructible_v<cxx::Call> && std::is_nothrow_move_assignable_v<cxx::Call>);

TEST (Owners, EachOwnsExactlyOneReference)
{
  cxx::Skeleton skeleton = cxx::Skeleton::create ();
  ASSERT_TRUE (skeleton);
  GObject *object = G_OBJECT (skeleton.get ());
  g_object_add_weak_pointer (object, reinterpret_cast<gpointer *> (&object));
  EXPECT_TRUE (ADDON_IS_MANAGER_SKELETON (skeleton.get ()));
  // Exactly one reference right after creation. The counts that follow build on this: ref makes it
  // 2, a move leaves it at 2, and the move-assignment brings it back to 1.
  EXPECT_EQ (G_OBJECT (skeleton.get ())->ref_count, 1u);

  cxx::Skeleton other = cxx::Skeleton::ref (skeleton.get ());
  EXPECT_EQ (G_OBJECT (skeleton.get ())->ref_count, 2u);
  cxx::Skeleton moved (std::move (other));
  EXPECT_FALSE (other);
  EXPECT_EQ (moved.get (), skeleton.get ());
  EXPECT_EQ (G_OBJECT (skeleton.get ())->ref_count, 2u) << "a move takes no reference";
  // moved and skeleton each hold one reference to the same object. The assignment drops the one
  // moved had and takes over the one from skeleton, so the count goes from 2 to 1 and not to 0.
  moved = std::move (skeleton);
  EXPECT_EQ (G_OBJECT (moved.get ())->ref_count, 1u) << "a move-assignment drops the old reference";

  // release gives up the pointer without dropping its reference, and adopt takes that reference
  // over without adding one. Between the two lines raw is the only thing that stands for it.
  AddonManager *raw = moved.release ();
  EXPECT_FALSE (moved);
  cxx::Skeleton adopted = cxx::Skeleton::adopt (raw);
  EXPECT_EQ (G_OBJECT (raw)->ref_count, 1u);
  adopted.reset ();
  EXPECT_EQ (object, nullptr) << "the last owner's reset finalises the skeleton";
}

TEST (Owners, ClientOwnsItsProxyAndCallOwnsItsSkeletonUntilAnswered)
{
  Ends ends (Transport::p2p);
  ASSERT_TRUE (ends.link.connected ());
  ends.serve ([&] (cxx::Service &s) {
    s.on_info ([&ends] (cxx::Call call, const std::string &) { ends.kept.push_back (std::move (call)); });
  });

  // Declared outside the block so that it can still be read after the client is gone. The weak
  // pointer stores its address, so the variable must live at least as long as the proxy.
  GObject *proxy = nullptr;
  {
    auto client = cxx::Client::create (ends.link.client.get (), nullptr, object_path);
    ASSERT_TRUE (client) << describe (client.error ());
    proxy = G_OBJECT (client->get ());
    g_object_add_weak_pointer (proxy, reinterpret_cast<gpointer *> (&proxy));
    EXPECT_EQ (client->proxy ().dbus_proxy (), G_DBUS_PROXY (proxy));

    bool done = false;
    client->info_async ("x", [&done] (cxx::Expected<cxx::Reply>) { done = true; });
    ASSERT_TRUE (wait_until_kept (ends, 1));
    GObject *skeleton = nullptr;
    ends.thread.invoke ([&] {
      skeleton = G_OBJECT (ends.service->get ());
      g_object_add_weak_pointer (skeleton, reinterpret_cast<gpointer *> (&skeleton));
      // The service lets go of its reference while one call is still kept, so from here on only
      // that call can be holding the skeleton.
      ends.service.reset ();
    });
    EXPECT_NE (skeleton, nullptr) << "the pending call keeps the skeleton";
    // Destroys the kept call in the service thread. That answers the client with Failed and drops
    // the last reference to the skeleton, which the null pointer then shows.
    ends.thread.invoke ([&] { ends.kept.clear (); });
    EXPECT_EQ (skeleton, nullptr) << "the dropped call let it go";
    // Needed before the block ends for two reasons: the callable writes to done, a local of this
    // block, and an async operation under way holds a reference to the proxy, which would keep it
    // alive past the client.
    run_until ([&] { return done; });
  }
  EXPECT_EQ (proxy, nullptr) << "the client's proxy went with the client";
}

} // namespace
} // namespace addon_manager::test

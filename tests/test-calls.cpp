// Client calls end to end: the proxy against this library's own skeleton,
// on the private bus and peer to peer, and against a service written in
// Python with nothing of this library in it.
#include "common.hpp"

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <atomic>
#include <deque>
#include <thread>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace addon_manager {

namespace test {

namespace {

// Selects how call() makes a call: through the blocking function, or through start and finish with
// the callback run by the main context. Tests take it as a parameter, so that both forms have to
// meet the same expectations.
enum class Mode
{
  sync,
  async,
};

// The text goes into the names of parameterised tests, where GoogleTest accepts just letters,
// digits and underscores.
const char *
mode_name (Mode mode)
{
  return mode == Mode::sync ? "sync" : "async";
}

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it, a
// scoped enum in a failure report would show up as a bare number or as bytes.
void
PrintTo (Mode mode, std::ostream *os)
{
  *os << mode_name (mode);
}

// The enumerator's value is the index, so string_methods has to stay in the order of the Method
// enumerators. Method::formats has a different signature, and the callers branch it off before
// they come here.
const StringMethodInfo &
string_call (Method key)
{
  return string_methods[static_cast<std::size_t> (key)];
}

// ---------------------------------------------------------------------------
// One call of any of the eight methods, sync or async, into out-variables
// that start as sentinels: a failed call must leave every one of them as it
// was, and a successful one must replace each with a new copy.

constexpr gint sentinel_value = 12345;
// The two pointer sentinels are addresses that no allocation returns, so "never written" can be
// told apart from both NULL and a real result. They must not be read or freed, which is why the
// checks compare against them before they look at any text or list.
gchar *const sentinel_text = reinterpret_cast<gchar *> (0x1);
gchar **const sentinel_strv = reinterpret_cast<gchar **> (0x2);

// Owns whatever one call wrote, together with its return value and error. A test can leave at any
// failed assertion and still release the results.
struct Outcome
{
  Outcome () = default;
  // A copy would hold the same raw pointers, and the two destructors would free them twice.
  Outcome (const Outcome &) = delete;
  Outcome &operator= (const Outcome &) = delete;
  // Frees just what a call has replaced, since a sentinel never came from the heap. NULL needs no
  // test of its own, because g_free and g_strfreev accept it.
  ~Outcome ()
  {
    if (text != sentinel_text)
      g_free (text);
    for (gchar **list : lists)
      if (list != sentinel_strv)
        g_strfreev (list);
  }

  // Looks at the out-variables alone. The return value and the error are not part of it, so a test
  // of a failing call checks those separately.
  bool untouched () const
  {
    return value == sentinel_value && text == sentinel_text && lists[0] == sentinel_strv
           && lists[1] == sentinel_strv && lists[2] == sentinel_strv;
  }

  // An int with -1 as a third state: if the finish function was never reached, comparisons with
  // TRUE and with FALSE both fail, so a lost callback cannot pass for a failed call.
  int ok = -1; // what finish or sync returned
  ErrorPtr error;
  gint value = sentinel_value;
  gchar *text = sentinel_text; // stdout, or the architecture of formats
  std::array<gchar **, 3> lists{ sentinel_strv, sentinel_strv, sentinel_strv };
};

// The second half of an async call, for use inside its callback. It writes into the same Outcome
// fields as the sync branch of call(), so the expectations need not know which form ran.
void
finish_into (AddonManager *proxy, Method key, GAsyncResult *res, Outcome &out)
{
  if (key == Method::formats)
    out.ok = addon_manager_call_formats_finish (proxy, &out.value, &out.lists[0], &out.lists[1],
                                                &out.lists[2], &out.text, res, out_ptr (out.error));
  else
    out.ok = string_call (key).finish (proxy, &out.value, &out.text, res, out_ptr (out.error));
}

// The first half of an async call; the callback has to pass its result to finish_into with the
// same key. The formats method has no in-argument, so for it the argument is ignored and tests
// pass NULL.
void
start_call (AddonManager *proxy, Method key, const gchar *argument, GCancellable *cancellable,
            GAsyncReadyCallback callback, gpointer data)
{
  if (key == Method::formats)
    addon_manager_call_formats (proxy, cancellable, callback, data);
  else
    string_call (key).start (proxy, argument, cancellable, callback, data);
}

// Calls @key on @proxy and waits for the outcome. Async calls are finished
// from their callback, as a program would.
void
call (AddonManager *proxy, Method key, Mode mode, const gchar *argument, GCancellable *cancellable,
      Outcome &out)
{
  // The sync form is complete when the function returns, so it needs neither the main loop nor the
  // Pending record below.
  if (mode == Mode::sync)
    {
      if (key == Method::formats)
        out.ok = addon_manager_call_formats_sync (proxy, &out.value, &out.lists[0], &out.lists[1],
                                                  &out.lists[2], &out.text, cancellable, out_ptr (out.error));
      else
        out.ok =
            string_call (key).sync (proxy, argument, &out.value, &out.text, cancellable, out_ptr (out.error));
      return;
    }

  // Lives on the heap and not in this stack frame, because the callback may still come after the
  // wait has been given up and call() has returned.
  struct Pending
  {
    Method key;
    Outcome *out; // NULL once the wait has been given up
    // Kept for a comparison of addresses after the wait; no reference is taken and the object is
    // not used through it.
    GObject *source = nullptr;
    bool done = false;
  };
  auto *pending = new Pending{ key, &out };
  start_call (
      proxy, key, argument, cancellable,
      [] (GObject *source, GAsyncResult *res, gpointer data) {
        // Runs from the main context during run_until, or later if the wait ended first. The
        // result goes to the caller's Outcome just while that is known to exist, whereas source
        // and done can be written either way, as Pending is freed only after done was seen.
        auto *p = static_cast<Pending *> (data);
        if (p->out)
          finish_into (ADDON_MANAGER (source), p->key, res, *p->out);
        p->source = source;
        p->done = true;
      },
      pending);
  // Once done is set the callback is over and nothing else points to the record, so it can be
  // deleted here. After a given-up wait it stays allocated, with its link to the caller's Outcome
  // cut, for a callback that may yet arrive.
  if (run_until ([&] { return pending->done; }))
    {
      EXPECT_EQ (pending->source, G_OBJECT (proxy)) << "the callback's source object is the proxy";
      delete pending;
    }
  else
    pending->out = nullptr; // a late callback finds nothing to write to
}

// The service's reply to a formats call.
struct FormatsReply
{
  // The defaults describe the smallest valid reply: zero, three empty lists and an empty
  // architecture. The lists stand in the order of the out-parameters: manifest, package format and
  // signing method versions.
  gint value = 0;
  std::array<std::vector<std::string>, 3> lists;
  std::string architecture;
};

// The sentinel and NULL are ruled out first because g_strv_length would read through them. A
// failed ASSERT leaves this helper alone, so expect_formats goes on to check the remaining lists.
void
expect_list (gchar **got, const std::vector<std::string> &want, const char *what)
{
  ASSERT_NE (got, sentinel_strv) << what;
  ASSERT_NE (got, nullptr) << what << ": an empty list is an empty array, not NULL";
  // The lengths have to agree before the loop, or indexing by the wanted size could run past the
  // end of a shorter array.
  ASSERT_EQ (g_strv_length (got), want.size ()) << what;
  // The wanted element is a std::string, so this compares the text and not the addresses.
  for (std::size_t i = 0; i < want.size (); i++)
    EXPECT_EQ (got[i], want[i]) << what << "[" << i << "]";
  EXPECT_EQ (got[want.size ()], nullptr) << what << " is NULL-terminated";
}

// Checks a successful formats call in full: result, value, three lists and architecture, and that
// no two lists are the same array. That last part holds for empty lists too, each of which needs
// an allocation of its own.
void
expect_formats (const Outcome &out, const FormatsReply &want)
{
  EXPECT_EQ (out.ok, TRUE) << (out.error ? out.error->message : "");
  EXPECT_FALSE (out.error);
  EXPECT_EQ (out.value, want.value);
  expect_list (out.lists[0], want.lists[0], "manifest_versions");
  expect_list (out.lists[1], want.lists[1], "package_format_versions");
  expect_list (out.lists[2], want.lists[2], "signing_method_versions");
  // Comparing with a std::string reads the memory behind the pointer, so the sentinel and NULL
  // have to stop the helper before that.
  ASSERT_NE (out.text, sentinel_text);
  ASSERT_NE (out.text, nullptr);
  EXPECT_EQ (out.text, want.architecture);
  EXPECT_NE (out.lists[0], out.lists[1]);
  EXPECT_NE (out.lists[1], out.lists[2]);
  EXPECT_NE (out.lists[0], out.lists[2]);
}

// Each array and each string of @b is its own allocation, none shared
// with @a.
void
expect_distinct_copies (const Outcome &a, const Outcome &b)
{
  // Both outcomes must still be alive here. Had the first been freed already, the allocator could
  // have handed the same address to the second, and equal pointers would prove nothing.
  EXPECT_NE (a.text, b.text);
  for (std::size_t l = 0; l < a.lists.size (); l++)
    {
      EXPECT_NE (a.lists[l], b.lists[l]) << "list " << l;
      // Such a list cannot be walked. The comparison just above has already reported the case
      // where both are the same pointer.
      if (a.lists[l] == nullptr || b.lists[l] == nullptr || a.lists[l] == sentinel_strv
          || b.lists[l] == sentinel_strv)
        continue;
      // Ends with the shorter list. That the lengths are right is for expect_formats to establish,
      // which the tests call on both outcomes beforehand.
      for (std::size_t i = 0; a.lists[l][i] && b.lists[l][i]; i++)
        EXPECT_NE (a.lists[l][i], b.lists[l][i]) << "list " << l << " element " << i;
    }
}

// ---------------------------------------------------------------------------
// This library's skeleton as the service, in a thread of its own.

class Service
{
public:
  // How the service's handlers answer.
  enum class Answer
  {
    echo,    // string methods: (value, the argument received); formats: the formats reply
    error,   // a D-Bus error naming the method
    decline, // return FALSE, leaving the call to the dispatcher
    hold,    // keep the invocation; see hold_until
    late,    // as echo, but only after the delay given to answer()
  };

  // Handler and test use this one constant, so what the client reads back is compared with exactly
  // what was sent.
  static constexpr const char error_name[] = "com.trel.AddonManager.Error.Refused";

  // Computed in one place for the handler that sends it and the test that expects it. The
  // non-ASCII letter shows that the text of an error crosses as UTF-8.
  static std::string error_message (const MethodRow &m)
  {
    return std::string ("refused ") + m.name + " \u00fcber alles";
  }

  // Builds the link, then the skeleton on the service thread with its handlers connected. Without
  // a connection it stops early and skeleton_ stays empty, which ready() reports, so a test must
  // ask ready() before it makes a proxy.
  explicit Service (Transport transport) : link_ (make_link (transport))
  {
    if (!link_.connected ())
      return;
    skeleton_.emplace (thread_, link_.service.get (), [this] (AddonManager *skeleton) {
      for (const MethodRow &m : methods)
        {
          // The address of this element becomes the signal's user data. A deque does not move
          // existing elements when one is appended at the end, whereas a growing vector would
          // leave the earlier handlers with dangling pointers.
          handlers_.push_back (Handler{ this, m.key });
          // The formats signal carries no argument, so its handler has one parameter fewer.
          // G_CALLBACK erases the type, so the compiler would not notice if the two were swapped.
          GCallback callback =
              m.key == Method::formats ? G_CALLBACK (on_handle_formats) : G_CALLBACK (on_handle_string);
          g_signal_connect (skeleton, m.signal_name, callback, &handlers_.back ());
        }
    });
    expect_exported (*skeleton_);
  }

  // Handlers, timers and idles hold the address of this object, so it can be neither copied nor
  // moved.
  Service (const Service &) = delete;
  Service &operator= (const Service &) = delete;

  ~Service ()
  {
    // Runs on the service thread, because timers_ belongs to that thread and is not covered by
    // lock_. Destroying a timer also runs its destroy function, which answers a call still waiting
    // there; for a timer that has already fired it does nothing.
    thread_.invoke ([this] {
      // Held calls are answered before the skeleton goes, so that no
      // invocation leaks and no caller waits for its time-out.
      for (auto &timer : std::exchange (timers_, {}))
        g_source_destroy (timer.get ());
      // take_held empties the list under the lock and returns it, so the replies are sent without
      // holding the lock.
      for (Held &held : take_held ())
        g_dbus_method_invocation_return_dbus_error (held.invocation, "com.trel.AddonManager.Error.Abandoned",
                                                    "the test is over");
    });
  }

  // The optional is tested first, since it is empty when the link could not be made.
  bool ready () const { return skeleton_ && skeleton_->exported (); }

  // A proxy on the client end: by the service's unique name on the bus,
  // with no name peer to peer.
  ObjectPtr<AddonManager> make_proxy ()
  {
    ErrorPtr error;
    ObjectPtr<AddonManager> proxy (addon_manager_proxy_new_sync (
        link_.client.get (), G_DBUS_PROXY_FLAGS_NONE, link_.dest (), object_path, nullptr, out_ptr (error)));
    EXPECT_TRUE (proxy) << (error ? error->message : "");
    return proxy;
  }

  // Closes the client's end just once and synchronously, so when this returns the connection is
  // known to be closed. The proxy keeps its connection, and a later call through it has to report
  // that.
  void close_client ()
  {
    ErrorPtr error;
    EXPECT_TRUE (g_dbus_connection_close_sync (link_.client.get (), nullptr, out_ptr (error)))
        << (error ? error->message : "");
  }

  // Sets the whole behaviour at once: leaving out the last two arguments also clears an earlier
  // hold count and cancellable. A hold_until of 0 means that held calls wait for the destructor.
  // The cancellable gets a reference of its own, as the service thread uses it later.
  void answer (Answer answer, std::size_t hold_until = 0, GCancellable *cancel_on_arrival = nullptr)
  {
    std::lock_guard guard (lock_);
    answer_ = answer;
    hold_until_ = hold_until;
    cancel_on_arrival_.reset (cancel_on_arrival ? G_CANCELLABLE (g_object_ref (cancel_on_arrival)) : nullptr);
  }

  // Answers each call as echo does, @ms milliseconds after it arrived.
  void answer_late (guint ms)
  {
    // The mode and the delay change under one lock, so a handler cannot see the late mode with an
    // old delay.
    std::lock_guard guard (lock_);
    answer_ = Answer::late;
    delay_ms_ = ms;
  }

  // The value is read when a call is answered, not when it arrives, so for held or late calls a
  // change in between still counts. Tests set it before they call.
  void reply_value (gint value)
  {
    std::lock_guard guard (lock_);
    value_ = value;
  }

  // Like reply_value, this takes effect when a formats call is answered. complete() works on a
  // copy, so a later change cannot disturb a reply being built.
  void formats_reply (FormatsReply reply)
  {
    std::lock_guard guard (lock_);
    formats_ = std::move (reply);
  }

  // The calls received since the last look, in order of arrival: the
  // method and its argument ("" for formats).
  std::vector<std::pair<Method, std::string>> take_received ()
  {
    // Takes the list and leaves an empty one, so a test that loops over cases can expect exactly
    // one entry in each round.
    std::lock_guard guard (lock_);
    return std::exchange (received_, {});
  }

private:
  // The user data of one signal connection. The same C function serves all the string methods and
  // is not told which signal it was called for, so the key has to come from here.
  struct Handler
  {
    Service *service;
    Method key;
  };

  // A call that has not been answered. The argument is copied, as the signal's string need not
  // outlive the handler. The invocation has to be answered exactly once, since each of GIO's
  // return functions consumes it.
  struct Held
  {
    GDBusMethodInvocation *invocation;
    Method key;
    std::string argument;
  };

  // The boolean goes back to the skeleton: TRUE claims the call and takes on the duty to answer
  // it, now or later, and FALSE hands it back.
  static gboolean on_handle_string (AddonManager *object, GDBusMethodInvocation *invocation,
                                    const gchar *argument, gpointer data)
  {
    auto *h = static_cast<Handler *> (data);
    return h->service->handle (object, invocation, h->key, argument);
  }

  // Passes an empty argument, so formats calls can go through the same code and show up in
  // received_ with "".
  static gboolean on_handle_formats (AddonManager *object, GDBusMethodInvocation *invocation, gpointer data)
  {
    auto *h = static_cast<Handler *> (data);
    return h->service->handle (object, invocation, h->key, "");
  }

  gboolean handle (AddonManager *object, GDBusMethodInvocation *invocation, Method key, const gchar *argument)
  {
    // The call is recorded before its answer is chosen, so declined and refused calls count too. A
    // unique_lock is used because some branches must let go early: lock_ is not recursive, and
    // complete() takes it again.
    std::unique_lock guard (lock_);
    received_.emplace_back (key, argument);
    switch (answer_)
      {
      // The invocation must not be touched on this path; it still belongs to the dispatcher, which
      // sends the unknown-method error.
      case Answer::decline:
        return FALSE;
      case Answer::error:
        guard.unlock ();
        g_dbus_method_invocation_return_dbus_error (invocation, error_name,
                                                    error_message (row (key)).c_str ());
        return TRUE;
      case Answer::echo:
        guard.unlock ();
        complete (object, Held{ invocation, key, argument });
        return TRUE;
      // Leaves the switch with the lock still held, which the code after it needs for held_,
      // hold_until_ and cancel_on_arrival_.
      case Answer::hold:
        break;
      case Answer::late:
        {
          // A late answer that the service's end overtakes is answered
          // with an error when its timer goes.
          struct Late
          {
            Service *service;
            Held held;
            // Tells the destroy function whether the timer fired, so that the invocation is
            // answered once and not twice.
            bool answered = false;
          };
          // The delay is read with lock_ still held. The callback runs later from the loop, after
          // this handler has let go, so complete() can take the lock then.
          Owned<GSource, g_source_unref> timer (g_timeout_source_new (delay_ms_));
          g_source_set_callback (
              timer.get (),
              [] (gpointer data) -> gboolean {
                auto *late = static_cast<Late *> (data);
                late->service->complete (late->service->skeleton_->get (), late->held);
                late->answered = true;
                return G_SOURCE_REMOVE;
              },
              new Late{ this, Held{ invocation, key, argument } },
              [] (gpointer data) {
                // GLib runs this whether the timer fired and was removed or was destroyed early by
                // the destructor, which makes it the one place that frees the record.
                auto *late = static_cast<Late *> (data);
                if (!late->answered)
                  g_dbus_method_invocation_return_dbus_error (
                      late->held.invocation, "com.trel.AddonManager.Error.Abandoned", "the test is over");
                delete late;
              });
          // The handler runs on the service thread, so its thread-default context is the one that
          // thread's loop serves. With NULL the timer would go to the global default context,
          // which the test's own thread uses.
          g_source_attach (timer.get (), g_main_context_get_thread_default ());
          // Keeps a reference to the source after it has fired as well, so the destructor can go
          // through the list without knowing which ones are still pending.
          timers_.push_back (std::move (timer));
          return TRUE;
        }
      }

    // The call is listed here, and in received_ above, before the cancellable is triggered. The
    // client may wake as soon as that happens, and its test then expects to find the call
    // recorded.
    held_.push_back (Held{ invocation, key, argument });
    if (cancel_on_arrival_)
      g_cancellable_cancel (cancel_on_arrival_.get ());
    // The test for equality is met when the count is reached, so one idle is scheduled for the
    // group. With hold_until 2, the first call makes the size 1 and nothing happens; the second
    // makes it 2 and both get answered.
    if (hold_until_ != 0 && held_.size () == hold_until_)
      {
        // Answer what was held from an idle, newest first.
        Owned<GSource, g_source_unref> idle (g_idle_source_new ());
        // Answering right here would deadlock, because take_held and complete both take lock_,
        // which this handler still holds. The idle runs after the handler has returned.
        g_source_set_callback (
            idle.get (),
            [] (gpointer data) -> gboolean {
              auto *self = static_cast<Service *> (data);
              // For calls that arrived as first, second, the reverse walk answers second and then
              // first. That is what lets a test tell pairing by serial number from pairing by
              // order.
              std::vector<Held> held = self->take_held ();
              for (auto it = held.rbegin (); it != held.rend (); ++it)
                self->complete (self->skeleton_->get (), *it);
              return G_SOURCE_REMOVE;
            },
            this, nullptr);
        g_source_attach (idle.get (), g_main_context_get_thread_default ());
      }
    return TRUE;
  }

  // Answers @held with the library's completion function for its method.
  void complete (AddonManager *object, const Held &held)
  {
    // The lock covers just the reading of the configured reply; it is released before the library
    // sends anything.
    std::unique_lock guard (lock_);
    if (held.key == Method::formats)
      {
        // A full copy, because the pointer arrays below borrow its strings after the lock is gone,
        // when the test thread may already be setting another reply.
        FormatsReply reply = formats_;
        guard.unlock ();
        // Builds the NULL-terminated arrays that the C function expects. The list 2.0, 3 becomes
        // two pointers and a NULL; an empty list becomes an array with just the NULL, so data() is
        // never itself a null pointer.
        std::array<std::vector<const gchar *>, 3> lists;
        for (std::size_t l = 0; l < lists.size (); l++)
          {
            for (const std::string &s : reply.lists[l])
              lists[l].push_back (s.c_str ());
            lists[l].push_back (nullptr);
          }
        addon_manager_complete_formats (object, held.invocation, reply.value, lists[0].data (),
                                        lists[1].data (), lists[2].data (), reply.architecture.c_str ());
      }
    else
      {
        gint value = value_;
        guard.unlock ();
        string_call (held.key).complete (object, held.invocation, value, held.argument.c_str ());
      }
  }

  // Swaps the list out under the lock. Each held call thereby has one taker, the idle or the
  // destructor, and is not answered by both.
  std::vector<Held> take_held ()
  {
    std::lock_guard guard (lock_);
    return std::exchange (held_, {});
  }

  // The order of these members matters, because they are destroyed in reverse: the skeleton goes
  // before the handlers its signals point to, then the thread it was served on, and the link last.
  Link link_;
  ServiceThread thread_;
  std::deque<Handler> handlers_; // stable addresses for the signal handlers
  std::optional<ExportedSkeleton> skeleton_;

  // Guards the members from answer_ to delay_ms_, which tests set from their own threads while
  // handlers read them on the service thread.
  std::mutex lock_;
  Answer answer_ = Answer::echo;
  // The number of held calls that triggers the answers; 0 means that they are not answered until
  // the service ends.
  std::size_t hold_until_ = 0;
  ObjectPtr<GCancellable> cancel_on_arrival_;
  gint value_ = 0;
  FormatsReply formats_;
  std::vector<std::pair<Method, std::string>> received_;
  std::vector<Held> held_;
  guint delay_ms_ = 0;
  std::vector<Owned<GSource, g_source_unref>> timers_; // late answers, the service thread's only
};

// A fixture with the service on the transport of its parameter and a proxy
// for it. The parameter is a tuple whose last member is the transport.
template <typename Param>
class WithService : public ::testing::TestWithParam<Param>
{
protected:
  void SetUp () override
  {
    // The index is the tuple's size less one: for a tuple of method, mode and transport the size
    // is 3, so element 2 is taken. A parameter type with its transport elsewhere would not compile
    // here.
    service_ = std::make_unique<Service> (std::get<std::tuple_size_v<Param> - 1> (this->GetParam ()));
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use service_
    // and proxy_ without checking them.
    ASSERT_TRUE (service_->ready ());
    proxy_ = service_->make_proxy ();
    ASSERT_TRUE (proxy_);
  }

  // The proxy goes first, as it works on the client connection that the service's link supplies.
  void TearDown () override
  {
    proxy_.reset ();
    service_.reset ();
  }

  std::unique_ptr<Service> service_;
  ObjectPtr<AddonManager> proxy_;
};

// ---------------------------------------------------------------------------
// Round trips through our own service.

struct ValueCase
{
  gint value;
  std::string argument; // sent as the in-argument and echoed as stdout
};

// Pairs the limits of a 32-bit integer with texts that are easily damaged: empty, outside ASCII,
// with control characters, and very long. The long one is 1048576 letters plus a two-byte
// character, 1048578 bytes in all.
std::vector<ValueCase>
value_cases ()
{
  return {
    { 0, "" },
    { -1, "x" },
    { G_MAXINT, "\u00fcn\u00efc\u00f8d\u00e9 \u2713 \u65e5\u672c\u8a9e \U0001F600" },
    { G_MININT, std::string (1024 * 1024, 'a') + "\u00e9" },
    { 42, "name with spaces\tand\nnewlines" },
  };
}

using StringParam = std::tuple<StringMethodInfo, Mode, Transport>;

// GoogleTest requires a unique name for each instance, and method, mode and transport together
// give one.
std::string
string_param_name (const ::testing::TestParamInfo<StringParam> &info)
{
  return std::string (std::get<0> (info.param).name) + "_" + mode_name (std::get<1> (info.param)) + "_"
         + transport_name (std::get<2> (info.param));
}

class OwnServiceStringCall : public WithService<StringParam>
{
};

TEST_P (OwnServiceStringCall, ValueAndTextRoundTripExactly)
{
  const auto [calls, mode, transport] = GetParam ();
  for (const ValueCase &c : value_cases ())
    {
      SCOPED_TRACE (::testing::Message ()
                    << "value " << c.value << ", argument of " << c.argument.size () << " bytes");
      // Set before the call, since the service replies with whatever value is current when it
      // answers.
      service_->reply_value (c.value);
      Outcome out;
      call (proxy_.get (), method_of (calls), mode, c.argument.c_str (), nullptr, out);
      EXPECT_EQ (out.ok, TRUE) << (out.error ? out.error->message : "");
      EXPECT_FALSE (out.error);
      EXPECT_EQ (out.value, c.value);
      ASSERT_NE (out.text, sentinel_text);
      ASSERT_NE (out.text, nullptr);
      // The result must be memory of its own and not a pointer back to the argument that was
      // passed in.
      EXPECT_NE (out.text, c.argument.c_str ());
      // Compared inside EXPECT_TRUE so that a failure prints the short message; EXPECT_EQ would
      // print both texts, and one of them is over a megabyte.
      EXPECT_TRUE (out.text == c.argument) << "stdout differs from what the service sent";

      // The service got the argument unchanged, and through this method.
      auto received = service_->take_received ();
      // Exactly one, because take_received emptied the list in the previous round. A call sent
      // twice would show up here.
      ASSERT_EQ (received.size (), 1u);
      EXPECT_EQ (received[0].first, method_of (calls));
      EXPECT_TRUE (received[0].second == c.argument) << "the in-argument arrived changed";
    }
}

TEST_P (OwnServiceStringCall, EachReplyIsANewCopy)
{
  const auto [calls, mode, transport] = GetParam ();
  service_->reply_value (7);
  // The two outcomes live side by side until the end of the test, so different addresses really
  // mean two allocations.
  Outcome first;
  Outcome second;
  call (proxy_.get (), method_of (calls), mode, "same", nullptr, first);
  call (proxy_.get (), method_of (calls), mode, "same", nullptr, second);
  ASSERT_EQ (first.ok, TRUE);
  ASSERT_EQ (second.ok, TRUE);
  EXPECT_STREQ (first.text, "same");
  EXPECT_STREQ (second.text, "same");
  EXPECT_NE (first.text, second.text);
  // Both are freed with g_free by Outcome, after the replies are long gone.
}

INSTANTIATE_TEST_SUITE_P (Methods, OwnServiceStringCall,
                          ::testing::Combine (::testing::ValuesIn (string_methods),
                                              ::testing::Values (Mode::sync, Mode::async),
                                              ::testing::Values (Transport::bus, Transport::p2p)),
                          string_param_name);

using ModeParam = std::tuple<Mode, Transport>;

std::string
mode_param_name (const ::testing::TestParamInfo<ModeParam> &info)
{
  return std::string (mode_name (std::get<0> (info.param))) + "_" + transport_name (std::get<1> (info.param));
}

class OwnServiceFormatsCall : public WithService<ModeParam>
{
};

// An empty D-Bus array must not turn into NULL, as callers may walk the result without a check.
// expect_list makes that distinction for all three lists.
TEST_P (OwnServiceFormatsCall, EmptyListsComeBackAsEmptyArrays)
{
  const auto [mode, transport] = GetParam ();
  FormatsReply reply;
  service_->formats_reply (reply);
  Outcome out;
  call (proxy_.get (), Method::formats, mode, nullptr, nullptr, out);
  expect_formats (out, reply);
  auto received = service_->take_received ();
  ASSERT_EQ (received.size (), 1u);
  EXPECT_EQ (received[0].first, Method::formats);
}

TEST_P (OwnServiceFormatsCall, ListsAndArchitectureRoundTripAsNewCopies)
{
  const auto [mode, transport] = GetParam ();
  // The cases set a list holding one empty string against a list with no elements, lengths 1 and
  // 0, which careless conversion could confuse. They also cover 200 elements in one list and one
  // element of 100000 bytes.
  const FormatsReply cases[] = {
    { G_MININT,
      { { { "1" }, { "2.0", "3" }, { "ed25519", "rsa", "\u00fcn\u00ef \u65e5\u672c" } } },
      "x86_64" },
    { G_MAXINT, { { { "" }, {}, { "only", "" } } }, "\u00e4rch" },
    { -1, { { std::vector<std::string> (200, "v"), { std::string (100000, 'p') }, {} } }, "" },
  };
  for (const FormatsReply &reply : cases)
    {
      SCOPED_TRACE (::testing::Message () << "value " << reply.value);
      service_->formats_reply (reply);
      Outcome first;
      Outcome second;
      call (proxy_.get (), Method::formats, mode, nullptr, nullptr, first);
      call (proxy_.get (), Method::formats, mode, nullptr, nullptr, second);
      expect_formats (first, reply);
      expect_formats (second, reply);
      // After a failed call the outcomes would both hold sentinels, and comparing those would add
      // misleading failures to the real one.
      if (first.ok == TRUE && second.ok == TRUE)
        expect_distinct_copies (first, second);
    }
}

INSTANTIATE_TEST_SUITE_P (Modes, OwnServiceFormatsCall,
                          ::testing::Combine (::testing::Values (Mode::sync, Mode::async),
                                              ::testing::Values (Transport::bus, Transport::p2p)),
                          mode_param_name);

// ---------------------------------------------------------------------------
// Failures leave the out-variables alone and pass GIO's error on.

using MethodParam = std::tuple<MethodRow, Mode, Transport>;

std::string
method_param_name (const ::testing::TestParamInfo<MethodParam> &info)
{
  return std::string (std::get<0> (info.param).name) + "_" + mode_name (std::get<1> (info.param)) + "_"
         + transport_name (std::get<2> (info.param));
}

class OwnServiceFailure : public WithService<MethodParam>
{
};

TEST_P (OwnServiceFailure, ErrorReplyGivesFalseWithRemoteNameAndMessage)
{
  const auto [m, mode, transport] = GetParam ();
  service_->answer (Service::Answer::error);
  Outcome out;
  call (proxy_.get (), m.key, mode, "doomed", nullptr, out);
  EXPECT_EQ (out.ok, FALSE);
  EXPECT_TRUE (out.untouched ());
  ASSERT_TRUE (out.error);
  // GIO has no code of its own for this service's error name, so it uses the generic one and keeps
  // the name in the message.
  EXPECT_TRUE (g_error_matches (out.error.get (), G_IO_ERROR, G_IO_ERROR_DBUS_ERROR))
      << g_quark_to_string (out.error->domain) << " " << out.error->code;
  // The name has to be read before the next step strips it, because GIO stores it as a prefix of
  // the message. Only after the stripping can the message be compared with what the service sent.
  CharsPtr remote (g_dbus_error_get_remote_error (out.error.get ()));
  EXPECT_STREQ (remote.get (), Service::error_name);
  ASSERT_TRUE (g_dbus_error_strip_remote_error (out.error.get ()));
  EXPECT_EQ (out.error->message, Service::error_message (m));
  auto received = service_->take_received ();
  ASSERT_EQ (received.size (), 1u);
  EXPECT_EQ (received[0].first, m.key);
}

TEST_P (OwnServiceFailure, DeclinedCallGivesFalseWithUnknownMethod)
{
  const auto [m, mode, transport] = GetParam ();
  service_->answer (Service::Answer::decline);
  Outcome out;
  call (proxy_.get (), m.key, mode, "", nullptr, out);
  EXPECT_EQ (out.ok, FALSE);
  EXPECT_TRUE (out.untouched ());
  ASSERT_TRUE (out.error);
  // The dispatcher's reply uses a standard D-Bus error name, which GIO maps to its own domain and
  // code. That is why this test does not look for the generic code of the test above.
  EXPECT_TRUE (g_error_matches (out.error.get (), G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD))
      << out.error->message;
  g_dbus_error_strip_remote_error (out.error.get ());
  EXPECT_EQ (out.error->message,
             std::string ("Method ") + m.name + " is not implemented on interface com.trel.AddonManager");
}

TEST_P (OwnServiceFailure, PreCancelledCallGivesCancelled)
{
  const auto [m, mode, transport] = GetParam ();
  ObjectPtr<GCancellable> cancellable (g_cancellable_new ());
  // Cancelled before the call is made, so no timing is involved. Whether the service heard of the
  // call is left open, and the test does not look.
  g_cancellable_cancel (cancellable.get ());
  Outcome out;
  call (proxy_.get (), m.key, mode, "never", cancellable.get (), out);
  EXPECT_EQ (out.ok, FALSE);
  EXPECT_TRUE (out.untouched ());
  ASSERT_TRUE (out.error);
  EXPECT_TRUE (g_error_matches (out.error.get (), G_IO_ERROR, G_IO_ERROR_CANCELLED)) << out.error->message;
}

TEST_P (OwnServiceFailure, CancellingWhileTheServiceHoldsTheCallGivesCancelled)
{
  const auto [m, mode, transport] = GetParam ();
  // The service keeps the call unanswered and cancels once it has it; the
  // sync form is cancelled from the service's thread while this one waits.
  ObjectPtr<GCancellable> cancellable (g_cancellable_new ());
  // The 0 means that no number of calls triggers an answer, so cancellation is the only way out.
  // The service's destructor later answers the held invocation, although the client has long given
  // up.
  service_->answer (Service::Answer::hold, 0, cancellable.get ());
  Outcome out;
  call (proxy_.get (), m.key, mode, "held", cancellable.get (), out);
  EXPECT_EQ (out.ok, FALSE);
  EXPECT_TRUE (out.untouched ());
  ASSERT_TRUE (out.error);
  EXPECT_TRUE (g_error_matches (out.error.get (), G_IO_ERROR, G_IO_ERROR_CANCELLED)) << out.error->message;
  // The entry is certain to be there, because the handler records the call before it cancels.
  auto received = service_->take_received ();
  ASSERT_EQ (received.size (), 1u);
  EXPECT_EQ (received[0].first, m.key);
}

TEST_P (OwnServiceFailure, CallOnAClosedConnectionGivesClosed)
{
  const auto [m, mode, transport] = GetParam ();
  // Closing comes after the proxy was made, since a proxy could not be created on a closed
  // connection. The failure then belongs to the call alone.
  service_->close_client ();
  Outcome out;
  call (proxy_.get (), m.key, mode, "too late", nullptr, out);
  EXPECT_EQ (out.ok, FALSE);
  EXPECT_TRUE (out.untouched ());
  ASSERT_TRUE (out.error);
  EXPECT_TRUE (g_error_matches (out.error.get (), G_IO_ERROR, G_IO_ERROR_CLOSED))
      << g_quark_to_string (out.error->domain) << " " << out.error->code << ": " << out.error->message;
  // Shows that the call failed on the client's side and nothing reached the service.
  EXPECT_TRUE (service_->take_received ().empty ());
}

INSTANTIATE_TEST_SUITE_P (Methods, OwnServiceFailure,
                          ::testing::Combine (::testing::ValuesIn (methods),
                                              ::testing::Values (Mode::sync, Mode::async),
                                              ::testing::Values (Transport::bus, Transport::p2p)),
                          method_param_name);

// No service at all: a proxy for a well-known name that nobody owns.
using NoOwnerParam = std::tuple<MethodRow, Mode>;

class NoOwner : public ::testing::TestWithParam<NoOwnerParam>
{
protected:
  void SetUp () override
  {
    connection_ = connect_to_bus ();
    ASSERT_TRUE (connection_);
  }

  // Making a proxy for a name without an owner succeeds; it is the call that fails. The flags
  // decide where: in GIO itself with auto-start off, or at the bus with it on.
  ObjectPtr<AddonManager> proxy (GDBusProxyFlags flags)
  {
    ErrorPtr error;
    ObjectPtr<AddonManager> proxy (addon_manager_proxy_new_sync (
        connection_.get (), flags, "com.trel.AddonManager.Nobody", object_path, nullptr, out_ptr (error)));
    EXPECT_TRUE (proxy) << (error ? error->message : "");
    return proxy;
  }

  ObjectPtr<GDBusConnection> connection_;
};

TEST_P (NoOwner, CallWithoutAutoStartGivesFalseAndLeavesOutVariables)
{
  const auto [m, mode] = GetParam ();
  ObjectPtr<AddonManager> p = proxy (G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START);
  ASSERT_TRUE (p);
  Outcome out;
  call (p.get (), m.key, mode, "anyone", nullptr, out);
  EXPECT_EQ (out.ok, FALSE);
  EXPECT_TRUE (out.untouched ());
  ASSERT_TRUE (out.error);
  // GIO refuses to send for a proxy without an owner and auto-start off.
  EXPECT_TRUE (g_error_matches (out.error.get (), G_IO_ERROR, G_IO_ERROR_FAILED))
      << g_quark_to_string (out.error->domain) << " " << out.error->code << ": " << out.error->message;
}

TEST_P (NoOwner, CallWithAutoStartGivesServiceUnknown)
{
  const auto [m, mode] = GetParam ();
  ObjectPtr<AddonManager> p = proxy (G_DBUS_PROXY_FLAGS_NONE);
  ASSERT_TRUE (p);
  Outcome out;
  call (p.get (), m.key, mode, "anyone", nullptr, out);
  EXPECT_EQ (out.ok, FALSE);
  EXPECT_TRUE (out.untouched ());
  ASSERT_TRUE (out.error);
  // The bus cannot activate the name and says so.
  EXPECT_TRUE (g_error_matches (out.error.get (), G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN))
      << g_quark_to_string (out.error->domain) << " " << out.error->code << ": " << out.error->message;
}

INSTANTIATE_TEST_SUITE_P (Methods, NoOwner,
                          ::testing::Combine (::testing::ValuesIn (methods),
                                              ::testing::Values (Mode::sync, Mode::async)),
                          [] (const ::testing::TestParamInfo<NoOwnerParam> &info) {
                            return std::string (std::get<0> (info.param).name) + "_"
                                   + mode_name (std::get<1> (info.param));
                          });

// ---------------------------------------------------------------------------
// The proxy's default time-out is the time-out of every call.

// Calls every method at once (the sync form from a thread each) and waits
// for them all.
void
call_every_method_at_once (AddonManager *proxy, Mode mode, std::array<Outcome, methods.size ()> &out)
{
  // Blocking calls can overlap only from separate threads. Each thread writes to its own element
  // of out, so no lock is needed, and the joins come before the caller reads the results.
  if (mode == Mode::sync)
    {
      std::vector<std::thread> threads;
      // The index is captured by value, because the loop variable changes while the threads are
      // still starting.
      for (std::size_t i = 0; i < methods.size (); i++)
        threads.emplace_back ([&, i] { call (proxy, methods[i].key, Mode::sync, "slow", nullptr, out[i]); });
      for (std::thread &t : threads)
        t.join ();
      return;
    }

  // These records and the counter live in this stack frame. Their addresses are handed to the
  // callbacks, so the wait at the end has to see every call finished.
  struct Pending
  {
    Method key;
    Outcome *out;
    std::size_t *finished;
  };
  std::size_t finished = 0;
  std::vector<Pending> pending;
  for (std::size_t i = 0; i < methods.size (); i++)
    pending.push_back (Pending{ methods[i].key, &out[i], &finished });
  // A second loop, started once the vector is full: growing it could move the records and
  // invalidate the addresses already passed to the calls.
  for (Pending &p : pending)
    start_call (
        proxy, p.key, "slow", nullptr,
        [] (GObject *source, GAsyncResult *res, gpointer data) {
          auto *p = static_cast<Pending *> (data);
          finish_into (ADDON_MANAGER (source), p->key, res, *p->out);
          ++*p->finished;
        },
        &p);
  // Bounded well past the longest default used here.
  ASSERT_TRUE (run_until ([&] { return finished == pending.size (); }, nullptr, 30));
}

// The service answers each call a second after it arrives: far past the
// shorter default below, well within the longer one.
constexpr guint slow_answer_ms = 1000;

using TimeOutParam = std::tuple<Mode, Transport>;

class DefaultTimeOut : public WithService<TimeOutParam>
{
protected:
  void SetUp () override
  {
    // The base class creates service_, so it has to run before the answer mode can be set.
    WithService<TimeOutParam>::SetUp ();
    service_->answer_late (slow_answer_ms);
  }
};

// The reply comes after about 1000 ms and the limit is 8000 ms, so each call has to succeed. As
// the calls overlap, the delays do too, and the test takes about one second rather than one per
// method.
TEST_P (DefaultTimeOut, ALongerDefaultWaitsForTheSlowReply)
{
  const auto [mode, transport] = GetParam ();
  g_dbus_proxy_set_default_timeout (G_DBUS_PROXY (proxy_.get ()), 8000);
  std::array<Outcome, methods.size ()> out;
  call_every_method_at_once (proxy_.get (), mode, out);
  for (std::size_t i = 0; i < methods.size (); i++)
    {
      EXPECT_EQ (out[i].ok, TRUE) << methods[i].name << ": " << (out[i].error ? out[i].error->message : "");
      EXPECT_FALSE (out[i].untouched ()) << methods[i].name;
    }
}

// With a limit of 200 ms and a reply after 1000 ms, the client gives up first. Each call must
// report that as its own error and leave the out-variables alone, even though the service does
// intend to answer.
TEST_P (DefaultTimeOut, AShorterDefaultGivesTimedOutInsteadOfTheReply)
{
  const auto [mode, transport] = GetParam ();
  g_dbus_proxy_set_default_timeout (G_DBUS_PROXY (proxy_.get ()), 200);
  std::array<Outcome, methods.size ()> out;
  call_every_method_at_once (proxy_.get (), mode, out);
  for (std::size_t i = 0; i < methods.size (); i++)
    {
      EXPECT_EQ (out[i].ok, FALSE) << methods[i].name;
      EXPECT_TRUE (out[i].untouched ()) << methods[i].name;
      ASSERT_TRUE (out[i].error) << methods[i].name;
      EXPECT_TRUE (g_error_matches (out[i].error.get (), G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
          << methods[i].name << ": " << g_quark_to_string (out[i].error->domain) << " " << out[i].error->code
          << ": " << out[i].error->message;
    }
}

// The time-out is GIO's business on either transport; peer to peer is
// enough to show whose default it is.
INSTANTIATE_TEST_SUITE_P (Modes, DefaultTimeOut,
                          ::testing::Combine (::testing::Values (Mode::sync, Mode::async),
                                              ::testing::Values (Transport::p2p)),
                          [] (const ::testing::TestParamInfo<TimeOutParam> &info) {
                            return std::string (mode_name (std::get<0> (info.param)));
                          });

// ---------------------------------------------------------------------------
// An object that is not a proxy: GObject's cast warns, GIO refuses it, and
// the call reports nothing of its own.

enum class Form
{
  start,
  finish,
  sync,
};

const char *
form_name (Form form)
{
  return form == Form::start ? "start" : form == Form::finish ? "finish" : "sync";
}

// The two differ in what they get wrong: the skeleton does implement the AddonManager interface
// but is no GDBusProxy, while the plain object is neither.
enum class WrongObject
{
  skeleton,    // an AddonManager, but the service side's
  plain_object // no AddonManager at all
};

void
PrintTo (Form form, std::ostream *os)
{
  *os << form_name (form);
}

void
PrintTo (WrongObject which, std::ostream *os)
{
  *os << (which == WrongObject::skeleton ? "skeleton" : "object");
}

// Holds copies, because the fields GLib hands to a log writer are valid just during that call.
struct LoggedMessage
{
  GLogLevelFlags level;
  std::string domain;
  std::string message;
};

// GLib marks a NUL-terminated field with a negative length; any other length is a count of bytes,
// and such a value need not end in NUL.
std::string
field_text (const GLogField &field)
{
  const auto *text = static_cast<const char *> (field.value);
  return field.length < 0 ? std::string (text) : std::string (text, gsize (field.length));
}

// The mask removes the flag bits for fatal and recursive messages, so the level can later be
// compared with ==. Reporting the message as handled keeps it out of GLib's own output, and the
// child prints it itself.
GLogWriterOutput
record_message (GLogLevelFlags level, const GLogField *fields, gsize n_fields, gpointer data)
{
  LoggedMessage logged{ GLogLevelFlags (level & G_LOG_LEVEL_MASK), "", "" };
  for (gsize i = 0; i < n_fields; i++)
    if (g_strcmp0 (fields[i].key, "GLIB_DOMAIN") == 0)
      logged.domain = field_text (fields[i]);
    else if (g_strcmp0 (fields[i].key, "MESSAGE") == 0)
      logged.message = field_text (fields[i]);
  static_cast<std::vector<LoggedMessage> *> (data)->push_back (logged);
  return G_LOG_WRITER_HANDLED;
}

// The death-test child: makes the call on the wrong object with every
// message recorded and none fatal, prints the messages, and exits with the
// number of things that were wrong.
[[noreturn]] void
call_on_wrong_object (Method key, Form form, WrongObject which)
{
  // Criticals may have been made fatal, for instance through G_DEBUG. Here the child has to
  // survive the expected one to count it and look at what follows.
  g_log_set_always_fatal (G_LOG_LEVEL_ERROR);
  // Static, because the log writer keeps this pointer for the rest of the process. GLib lets a
  // writer be set only once per process, which suits a child that does a single call and exits.
  static std::vector<LoggedMessage> log;
  g_log_set_writer_func (record_message, &log, nullptr);

  ObjectPtr<GObject> object (which == WrongObject::skeleton
                                 ? G_OBJECT (addon_manager_skeleton_new ())
                                 : G_OBJECT (g_object_new (G_TYPE_OBJECT, nullptr)));
  // Messages from creating the object are left out; counting starts with the call itself.
  const std::size_t made = log.size ();
  // A plain reinterpret_cast, because the checked macro would add an invalid-cast warning of its
  // own and spoil the count.
  auto *wrong = reinterpret_cast<AddonManager *> (object.get ());
  Outcome out;
  bool called_back = false;
  switch (form)
    {
    case Form::start:
      start_call (
          wrong, key, "x", nullptr,
          [] (GObject *, GAsyncResult *, gpointer flag) { *static_cast<bool *> (flag) = true; },
          &called_back);
      // A callback would arrive through the main context, so that is given a chance to deliver
      // one. The loop does not block, stops when nothing is ready, and ends after 100 rounds at
      // the latest.
      for (int i = 0; i < 100 && g_main_context_iteration (nullptr, FALSE); i++)
        ;
      break;
    case Form::finish:
      {
        // The finish function needs some result to be given, and no call was started that could
        // supply one. A completed task serves, so what is left to object to is the proxy.
        ObjectPtr<GTask> task (g_task_new (nullptr, nullptr, nullptr, nullptr));
        g_task_return_boolean (task.get (), TRUE);
        finish_into (wrong, key, G_ASYNC_RESULT (task.get ()), out);
        break;
      }
    case Form::sync:
      call (wrong, key, Mode::sync, "x", nullptr, out);
      break;
    }

  // The count becomes the exit status, so 0 tells the parent that nothing was wrong.
  int faults = 0;
  auto fault = [&] (const char *what) {
    g_printerr ("FAULT: %s\n", what);
    faults++;
  };
  std::size_t cast_warnings = 0;
  std::size_t gio_criticals = 0;
  for (std::size_t i = made; i < log.size (); i++)
    {
      const LoggedMessage &m = log[i];
      g_printerr ("%s %s: %s\n",
                  m.level == G_LOG_LEVEL_CRITICAL  ? "CRITICAL"
                  : m.level == G_LOG_LEVEL_WARNING ? "WARNING"
                                                   : "OTHER",
                  m.domain.c_str (), m.message.c_str ());
      // Both patterns are anchored and tied to a log domain. A text such as invalid cast from
      // 'GObject' to 'GDBusProxy' counts; a message with other wording, or from another domain, is
      // a fault.
      if (m.level == G_LOG_LEVEL_WARNING && m.domain == "GLib-GObject"
          && g_regex_match_simple ("^invalid cast from '[A-Za-z]+' to 'GDBusProxy'$", m.message.c_str (),
                                   GRegexCompileFlags (0), GRegexMatchFlags (0)))
        cast_warnings++;
      else if (m.level == G_LOG_LEVEL_CRITICAL && m.domain == "GLib-GIO"
               && g_regex_match_simple (
                   "^g_dbus_proxy_[a-z_]+: assertion 'G_IS_DBUS_PROXY \\(proxy\\)' failed$",
                   m.message.c_str (), GRegexCompileFlags (0), GRegexMatchFlags (0)))
        gio_criticals++;
      else
        fault ("a message from neither the cast nor GIO's check");
      // Check macros print the enclosing function's name, and GCC spells out a template instance
      // with its arguments in brackets. Such a name would mean nothing to a user of the library.
      if (m.message.find ("[with ") != std::string::npos || m.message.find ("anonymous") != std::string::npos)
        fault ("a message names an internal template");
    }
  // Exactly one of each: none would mean that the check was bypassed, and two that the library
  // casts or checks a second time.
  if (cast_warnings != 1)
    fault ("not exactly one invalid-cast warning");
  if (gio_criticals != 1)
    fault ("not exactly one critical from GIO's own check");
  if (form == Form::start && called_back)
    fault ("the callback ran");
  // The start form returns nothing, so ok stays at -1 there and is not looked at.
  if (form != Form::start && out.ok != FALSE)
    fault ("the call did not return FALSE");
  // FALSE comes without an error set, as is usual for GLib's precondition checks, so a caller must
  // not read the error after such a misuse.
  if (!out.untouched () || out.error)
    fault ("the call wrote an out-location or the error");
  // _exit skips the flushing of stdio, and the parent matches the text on stderr, so it is flushed
  // by hand. In return, no exit handlers or static destructors run that could log more or change
  // the status.
  fflush (stderr);
  _exit (faults);
}

using WrongObjectParam = std::tuple<MethodRow, Form, WrongObject>;

class NotAProxy : public ::testing::TestWithParam<WrongObjectParam>
{
};

TEST_P (NotAProxy, GetsTheCastWarningAndGiosCriticalAndNothingElse)
{
  const auto [m, form, which] = GetParam ();
  // Runs in a child process, as the log writer and the fatal mask are global and would affect the
  // other tests. The parent needs both exit status 0 and the warning on stderr.
  EXPECT_EXIT (call_on_wrong_object (m.key, form, which), ::testing::ExitedWithCode (0),
               "invalid cast from '[A-Za-z]+' to 'GDBusProxy'");
}

INSTANTIATE_TEST_SUITE_P (
    Methods, NotAProxy,
    ::testing::Combine (::testing::ValuesIn (methods),
                        ::testing::Values (Form::start, Form::finish, Form::sync),
                        ::testing::Values (WrongObject::skeleton, WrongObject::plain_object)),
    [] (const ::testing::TestParamInfo<WrongObjectParam> &info) {
      return std::string (std::get<0> (info.param).name) + "_" + form_name (std::get<1> (info.param)) + "_"
             + (std::get<2> (info.param) == WrongObject::skeleton ? "skeleton" : "object");
    });

// ---------------------------------------------------------------------------
// Many calls at once on one proxy.

class Concurrency : public WithService<std::tuple<Transport>>
{
};

TEST_P (Concurrency, TwoCallsInFlightEachGetTheirOwnReplyWhenAnsweredInReverse)
{
  service_->reply_value (5);
  // Neither call is answered until both have arrived, so they are certain to be in flight
  // together.
  service_->answer (Service::Answer::hold, 2);
  struct Slot
  {
    const char *argument;
    Outcome out;
    int finished_as = -1;
    int *finished;
  };
  int finished = 0;
  // The slots stay where they are for the whole test, so their addresses can go to the callbacks.
  // Both point to one counter, from which each takes its place in the order of completion.
  Slot slots[2] = { { "first", {}, -1, &finished }, { "second", {}, -1, &finished } };
  for (Slot &slot : slots)
    addon_manager_call_install (
        proxy_.get (), slot.argument, nullptr,
        [] (GObject *source, GAsyncResult *res, gpointer data) {
          auto *s = static_cast<Slot *> (data);
          finish_into (ADDON_MANAGER (source), Method::install, res, s->out);
          s->finished_as = (*s->finished)++;
        },
        &slot);
  ASSERT_TRUE (run_until ([&] { return finished == 2; }));
  // Messages on one connection keep their order: the calls arrive as first, second, the service
  // answers in reverse, and so the second call's callback takes number 0 and the first call's
  // takes 1.
  EXPECT_EQ (slots[1].finished_as, 0) << "the service answered the second call first";
  EXPECT_EQ (slots[0].finished_as, 1);
  for (Slot &slot : slots)
    {
      EXPECT_EQ (slot.out.ok, TRUE) << (slot.out.error ? slot.out.error->message : "");
      EXPECT_EQ (slot.out.value, 5);
      ASSERT_NE (slot.out.text, sentinel_text);
      EXPECT_STREQ (slot.out.text, slot.argument);
    }
}

TEST_P (Concurrency, EightThreadsCallingSyncEachGetTheirOwnReplies)
{
  service_->reply_value (-3);
  constexpr int thread_count = 8;
  constexpr int calls_per_thread = 100;
  // The threads just count, and the assertions follow after the joins. The counters are atomic
  // because all the threads add to them.
  std::atomic<int> good{ 0 };
  std::atomic<int> bad{ 0 };
  std::vector<std::thread> threads;
  for (int t = 0; t < thread_count; t++)
    threads.emplace_back ([&, t] {
      for (int i = 0; i < calls_per_thread; i++)
        {
          // Adding the thread's number shifts the starting point, so the threads are on different
          // methods at the same time while each still goes through them all.
          const StringMethodInfo &calls = string_methods[(t + i) % string_methods.size ()];
          std::string argument = "thread " + std::to_string (t) + " call " + std::to_string (i);
          gint value = sentinel_value;
          gchar *text = nullptr;
          ErrorPtr error;
          gboolean ok =
              calls.sync (proxy_.get (), argument.c_str (), &value, &text, nullptr, out_ptr (error));
          // Takes ownership before the result is judged, so the text is freed on the good and the
          // bad path alike. That is also why text starts as NULL here and not as the sentinel,
          // which could not be freed.
          CharsPtr owned (text);
          if (ok && value == -3 && text && argument == text)
            good++;
          else
            bad++;
        }
    });
  for (std::thread &thread : threads)
    thread.join ();
  EXPECT_EQ (bad.load (), 0);
  EXPECT_EQ (good.load (), thread_count * calls_per_thread);
  // 8 threads with 100 calls each make 800 entries; fewer would mean a lost call and more a
  // repeated one.
  EXPECT_EQ (service_->take_received ().size (), std::size_t (thread_count * calls_per_thread));
}

INSTANTIATE_TEST_SUITE_P (Transports, Concurrency, ::testing::Values (Transport::bus, Transport::p2p),
                          [] (const ::testing::TestParamInfo<std::tuple<Transport>> &info) {
                            return std::string (transport_name (std::get<0> (info.param)));
                          });

// A thousand outstanding calls, peer to peer (a message bus is entitled to
// refuse that many pending replies from one connection). The service holds
// them all and answers newest first.
TEST (ThousandCallsInFlight, AllCompleteEachWithItsOwnReply)
{
  constexpr std::size_t count = 1000;
  Service service (Transport::p2p);
  ASSERT_TRUE (service.ready ());
  ObjectPtr<AddonManager> proxy = service.make_proxy ();
  ASSERT_TRUE (proxy);
  // Pairing is what is tested, not time-outs: on a slow machine (a
  // sanitizer build on two busy cores) the oldest calls may wait longer
  // than the default 25 s for their turn.
  g_dbus_proxy_set_default_timeout (G_DBUS_PROXY (proxy.get ()), G_MAXINT);
  const FormatsReply formats{ 77, { { { "m" }, {}, { "s" } } }, "arch" };
  service.reply_value (1);
  service.formats_reply (formats);
  // The first reply is sent when the thousandth call has arrived, so all of them are outstanding
  // at the same moment.
  service.answer (Service::Answer::hold, count);

  struct Slot
  {
    Method key;
    std::string argument;
    bool right = false;
    std::size_t *finished;
  };
  std::size_t finished = 0;
  std::vector<Slot> slots;
  // Reserved up front, so filling the vector does not move the slots. The calls start in a loop of
  // their own afterwards, and from then on the addresses have to hold.
  slots.reserve (count);
  for (std::size_t i = 0; i < count; i++)
    slots.push_back (
        Slot{ methods[i % methods.size ()].key, "call " + std::to_string (i), false, &finished });
  for (Slot &slot : slots)
    start_call (
        proxy.get (), slot.key, slot.argument.c_str (), nullptr,
        [] (GObject *source, GAsyncResult *res, gpointer data) {
          auto *s = static_cast<Slot *> (data);
          Outcome out;
          finish_into (ADDON_MANAGER (source), s->key, res, out);
          // The order of the tests protects the reads: text is looked at only after ok is known to
          // be TRUE. The argument holds the call's number, so for string methods a swapped reply
          // is noticed.
          if (s->key == Method::formats)
            s->right = out.ok == TRUE && out.value == 77 && g_strcmp0 (out.text, "arch") == 0;
          else
            s->right =
                out.ok == TRUE && out.value == 1 && out.text != sentinel_text && s->argument == out.text;
          ++*s->finished;
        },
        &slot);
  ASSERT_TRUE (run_until ([&] { return finished == count; }, nullptr, 120));
  std::size_t right = 0;
  for (const Slot &slot : slots)
    right += slot.right;
  EXPECT_EQ (right, count);
}

// ---------------------------------------------------------------------------
// A service nobody here wrote: tests/python-service.py, with GIO's Python
// bindings, on the session bus (the private bus of this program).

class PythonService
{
public:
  // Starts the script and waits until it owns its name. Each failure on the way is reported and
  // leaves ready() false, so the constructor does not throw and the tests check ready() instead.
  PythonService (const char *bus_name, const char *mode) : bus_name_ (bus_name)
  {
    const char *data_dir = g_getenv ("ADDON_MANAGER_DATA_DIR");
    if (!data_dir)
      {
        ADD_FAILURE () << "ADDON_MANAGER_DATA_DIR is not set";
        return;
      }
    CharsPtr script (g_build_filename (data_dir, "..", "tests", "python-service.py", nullptr));
    ErrorPtr error;
    bus_.reset (g_bus_get_sync (G_BUS_TYPE_SESSION, nullptr, out_ptr (error)));
    if (!bus_)
      {
        ADD_FAILURE () << error->message;
        return;
      }
    // Watching starts before the process does, so the name cannot appear unnoticed. The callbacks
    // run from the main context, which means owned_ changes only while that is being iterated, as
    // in run_until.
    watch_ = g_bus_watch_name_on_connection (
        bus_.get (), bus_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [] (GDBusConnection *, const gchar *, const gchar *, gpointer self) {
          static_cast<PythonService *> (self)->owned_ = true;
        },
        [] (GDBusConnection *, const gchar *, gpointer self) {
          static_cast<PythonService *> (self)->owned_ = false;
        },
        this, nullptr);
    const gchar *argv[] = { "/usr/bin/python3", script.get (), bus_name, mode, nullptr };
    // Without the do-not-reap flag GLib would deal with the child's exit itself, and the child
    // watch below could not be used.
    if (!g_spawn_async (nullptr, const_cast<gchar **> (argv), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                        nullptr, &pid_, out_ptr (error)))
      {
        ADD_FAILURE () << "cannot start the python service: " << error->message;
        return;
      }
    running_ = true;
    child_watch_ = g_child_watch_add (
        pid_,
        [] (GPid pid, gint, gpointer self) {
          g_spawn_close_pid (pid);
          auto *service = static_cast<PythonService *> (self);
          service->running_ = false;
          // The watch source is removed by GLib after this callback, so its id is cleared along
          // with running_.
          service->child_watch_ = 0;
        },
        this);
    // Also ends when the child exits, so a script that fails at once does not cost the full wait.
    run_until ([this] { return owned_ || !running_; }, nullptr, 30);
    EXPECT_TRUE (owned_) << "the python service (" << mode << ") did not take " << bus_name;
  }

  PythonService (const PythonService &) = delete;
  PythonService &operator= (const PythonService &) = delete;

  ~PythonService ()
  {
    if (running_)
      {
        kill (pid_, SIGTERM);
        // Wait for its name too, so the next service can take it at once.
        if (!run_until ([this] { return !running_ && !owned_; }, nullptr, 30) && running_)
          {
            // The watch goes before the waitpid, because just one of the two may collect the
            // child's status. This path is for a process that ignored SIGTERM; if just the name
            // lingers, nothing is killed.
            g_source_remove (child_watch_);
            kill (pid_, SIGKILL);
            waitpid (pid_, nullptr, 0);
            g_spawn_close_pid (pid_);
          }
      }
    // The watch's callbacks hold a pointer to this object, so it must not outlive it, whether or
    // not the process was ever started.
    if (watch_)
      g_bus_unwatch_name (watch_);
  }

  bool ready () const { return owned_ && running_; }
  const char *bus_name () const { return bus_name_; }

private:
  // Not copied, so the string has to outlive the service. The callers pass constants.
  const char *bus_name_;
  ObjectPtr<GDBusConnection> bus_;
  guint watch_ = 0;
  GPid pid_ = 0;
  guint child_watch_ = 0;
  bool running_ = false;
  bool owned_ = false;
};

// Named arrays and not literals, because a template argument of pointer type must refer to an
// object with static storage, which a string literal cannot supply.
inline constexpr char echo_mode[] = "echo";
inline constexpr char wrong_type_mode[] = "wrong-type";
inline constexpr char error_mode[] = "error";

// One python service per suite, in the mode the suite is about; a proxy
// for it by well-known name on the session bus, made with the bus type.
template <const char *ServiceMode, typename Param>
class WithPythonService : public ::testing::TestWithParam<Param>
{
public:
  static void SetUpTestSuite ()
  {
    // The comparison is by address, which works because ServiceMode is one of the three arrays
    // itself. Each mode has its own name on the bus, so services of different suites do not
    // compete for one.
    const char *name = ServiceMode == echo_mode         ? bus_name
                       : ServiceMode == wrong_type_mode ? "com.trel.AddonManager.WrongType"
                                                        : "com.trel.AddonManager.Failing";
    service_ = new PythonService (name, ServiceMode);
  }

  static void TearDownTestSuite ()
  {
    delete service_;
    service_ = nullptr;
  }

protected:
  void SetUp () override
  {
    // Checked before each test, so if the service did not start, every test of the suite fails
    // here with a clear cause and not inside a call.
    ASSERT_TRUE (service_ && service_->ready ());
    ErrorPtr error;
    proxy_.reset (
        addon_manager_proxy_new_for_bus_sync (G_BUS_TYPE_SESSION, G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START,
                                              service_->bus_name (), object_path, nullptr, out_ptr (error)));
    ASSERT_TRUE (proxy_) << (error ? error->message : "");
  }

  void TearDown () override { proxy_.reset (); }

  // A static member of a template exists once per instantiation. The string and the formats suite
  // share the echo mode but differ in Param, so each has its own pointer and its own process.
  static inline PythonService *service_ = nullptr;
  ObjectPtr<AddonManager> proxy_;
};

using ForeignStringParam = std::tuple<StringMethodInfo, Mode>;

class ForeignServiceStringCall : public WithPythonService<echo_mode, ForeignStringParam>
{
};

TEST_P (ForeignServiceStringCall, RepliesDerivedFromTheArgumentArriveExactly)
{
  const auto [calls, mode] = GetParam ();
  const std::string method = calls.name;
  const std::string text = "\u00fcn\u00efc\u00f8d\u00e9 \u2713 \u65e5\u672c\u8a9e \U0001F600";
  const std::string big (1024 * 1024, 'b');
  struct Case
  {
    std::string argument;
    gint value;
    std::string text;
  };
  // "<int>;<text>" answers (int, text); anything else answers (its length
  // in code points, "<method>:<argument>").
  const Case cases[] = {
    { "0;", 0, "" },
    { "-1;x", -1, "x" },
    { "2147483647;" + text, G_MAXINT, text },
    { "-2147483648;" + big, G_MININT, big },
    { "", 0, method + ":" },
    { "\u65e5\u672c\u8a9e", 3, method + ":\u65e5\u672c\u8a9e" },
    { "\U0001F600x", 2, method + ":\U0001F600x" },
  };
  for (const Case &c : cases)
    {
      SCOPED_TRACE (::testing::Message () << "argument of " << c.argument.size () << " bytes");
      Outcome out;
      call (proxy_.get (), method_of (calls), mode, c.argument.c_str (), nullptr, out);
      EXPECT_EQ (out.ok, TRUE) << (out.error ? out.error->message : "");
      EXPECT_EQ (out.value, c.value);
      ASSERT_NE (out.text, sentinel_text);
      ASSERT_NE (out.text, nullptr);
      EXPECT_TRUE (out.text == c.text) << "stdout differs";
    }
}

INSTANTIATE_TEST_SUITE_P (Methods, ForeignServiceStringCall,
                          ::testing::Combine (::testing::ValuesIn (string_methods),
                                              ::testing::Values (Mode::sync, Mode::async)),
                          [] (const ::testing::TestParamInfo<ForeignStringParam> &info) {
                            return std::string (std::get<0> (info.param).name) + "_"
                                   + mode_name (std::get<1> (info.param));
                          });

class ForeignServiceFormatsCall : public WithPythonService<echo_mode, std::tuple<Mode>>
{
};

TEST_P (ForeignServiceFormatsCall, ListsArriveAsNewArrays)
{
  const Mode mode = std::get<0> (GetParam ());
  // What the script is expected to send for formats in echo mode. The empty list in the middle
  // would expose a client that turns an empty array into NULL or shifts the lists by one.
  const FormatsReply want{ 7, { { { "1", "2.0", "\u00fcn\u00ef" }, {}, { "ed25519" } } }, "x86_64" };
  Outcome first;
  Outcome second;
  call (proxy_.get (), Method::formats, mode, nullptr, nullptr, first);
  call (proxy_.get (), Method::formats, mode, nullptr, nullptr, second);
  expect_formats (first, want);
  expect_formats (second, want);
  if (first.ok == TRUE && second.ok == TRUE)
    expect_distinct_copies (first, second);
}

INSTANTIATE_TEST_SUITE_P (Modes, ForeignServiceFormatsCall, ::testing::Values (Mode::sync, Mode::async),
                          [] (const ::testing::TestParamInfo<std::tuple<Mode>> &info) {
                            return std::string (mode_name (std::get<0> (info.param)));
                          });

using ForeignMethodParam = std::tuple<MethodRow, Mode>;

std::string
foreign_method_name (const ::testing::TestParamInfo<ForeignMethodParam> &info)
{
  return std::string (std::get<0> (info.param).name) + "_" + mode_name (std::get<1> (info.param));
}

class ForeignServiceWrongType : public WithPythonService<wrong_type_mode, ForeignMethodParam>
{
};

// The reply arrives but its type does not match, which has to be found before any of it is
// unpacked. Were the check later, some out-variables could already have been written.
TEST_P (ForeignServiceWrongType, ReplyOfTheWrongTypeGivesFalseWithInvalidArgument)
{
  const auto [m, mode] = GetParam ();
  Outcome out;
  call (proxy_.get (), m.key, mode, "typed", nullptr, out);
  EXPECT_EQ (out.ok, FALSE);
  EXPECT_TRUE (out.untouched ());
  ASSERT_TRUE (out.error);
  EXPECT_TRUE (g_error_matches (out.error.get (), G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT))
      << g_quark_to_string (out.error->domain) << " " << out.error->code << ": " << out.error->message;
}

INSTANTIATE_TEST_SUITE_P (Methods, ForeignServiceWrongType,
                          ::testing::Combine (::testing::ValuesIn (methods),
                                              ::testing::Values (Mode::sync, Mode::async)),
                          foreign_method_name);

class ForeignServiceError : public WithPythonService<error_mode, ForeignMethodParam>
{
};

TEST_P (ForeignServiceError, ErrorReplyGivesFalseWithRemoteNameAndMessage)
{
  const auto [m, mode] = GetParam ();
  Outcome out;
  call (proxy_.get (), m.key, mode, "doomed", nullptr, out);
  EXPECT_EQ (out.ok, FALSE);
  EXPECT_TRUE (out.untouched ());
  ASSERT_TRUE (out.error);
  // Again the name is read first and stripped second, since both work on the prefix in the
  // message. Here name and text come from code outside this library, which shows that the error is
  // passed on as it is.
  CharsPtr remote (g_dbus_error_get_remote_error (out.error.get ()));
  EXPECT_STREQ (remote.get (), "com.trel.AddonManager.Error.Python");
  ASSERT_TRUE (g_dbus_error_strip_remote_error (out.error.get ()));
  EXPECT_EQ (out.error->message, std::string ("python says no to ") + m.name);
}

INSTANTIATE_TEST_SUITE_P (Methods, ForeignServiceError,
                          ::testing::Combine (::testing::ValuesIn (methods),
                                              ::testing::Values (Mode::sync, Mode::async)),
                          foreign_method_name);

} // namespace
} // namespace test
} // namespace addon_manager

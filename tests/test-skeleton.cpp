// The service side of com.trel.AddonManager: an AddonManagerSkeleton
// exported on a real connection, as peers see it and as the service's own
// handlers see it.
//
// A skeleton under test lives in a ServiceThread, so that its calls are
// dispatched there while the test's thread blocks in a sync call or in a
// spawned foreign peer (gdbus, dbus-send, Python's dbus). Every behaviour
// that depends on the wire is shown over the private bus (the service
// addressed by its unique name, or by a name it owns) and over a
// peer-to-peer socketpair with no bus and no names at all.
#include "common.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using namespace addon_manager;
using namespace addon_manager::test;

// This is an upper bound, not a delay: a sync call returns as soon as its reply or error arrives,
// so raising it costs passing tests nothing. The test that wants a timeout passes its own 300 ms
// instead.
constexpr gint call_timeout_ms = 10000;

// The enum value doubles as an index into string_methods and as the offset in reply_value. The
// enumerators of the string methods must therefore keep the order of that table, or a handler
// would complete a call with another method's function.
std::size_t
index_of (Method m)
{
  return static_cast<std::size_t> (m);
}

// Copies a NULL-terminated string list so that two lists can be compared by content. A NULL list
// and a list with no strings both give an empty vector, so a comparison cannot tell those two
// apart.
std::vector<std::string>
strv_to_vector (const gchar *const *strv)
{
  std::vector<std::string> out;
  for (; strv && *strv; strv++)
    out.emplace_back (*strv);
  return out;
}

// Gives an empty string when GIO finds no D-Bus error name for the error, so callers can compare
// the result directly without a NULL check. The name GIO returns is a new string, which CharsPtr
// frees.
std::string
remote_error_name (const GError *error)
{
  CharsPtr name (g_dbus_error_get_remote_error (error));
  return name ? name.get () : "";
}

// The message of a D-Bus error as its sender wrote it, without GIO's
// "GDBus.Error:<name>: " prefix.
std::string
stripped_message (const GError *error)
{
  // Stripping rewrites the message in place. Working on a copy leaves the caller's error with its
  // prefix, so a later failure message or remote_error_name still sees it whole.
  ErrorPtr copy (g_error_copy (error));
  g_dbus_error_strip_remote_error (copy.get ());
  return copy->message;
}

// The text the dispatcher sends when nobody takes a call. For "install" it gives "Method install
// is not implemented on interface com.trel.AddonManager". The tests compare it exactly, so a
// change of wording in the library has to be made here too.
std::string
unknown_method_message (const char *method)
{
  return std::string ("Method ") + method + " is not implemented on interface com.trel.AddonManager";
}

// The argument every dispatch case sends: not plain ASCII, with spaces, and
// different per method so that a crossed wire shows.
std::string
argument_for (Method m)
{
  return std::string ("Grüße ✓ ") + row (m).name;
}

// Makes the text a single word of a command line, whatever quotes, spaces or line breaks it holds.
// The Python scripts need this: they run over many lines and are full of single quotes.
std::string
quote (const std::string &text)
{
  CharsPtr quoted (g_shell_quote (text.c_str ()));
  return quoted.get ();
}

// ---------------------------------------------------------------------------
// What the service's handlers saw.

// How a recording handler deals with the call it is given.
enum class Answer
{
  decline, // returns FALSE and leaves the invocation alone
  now,     // completes inside the handler
  later,   // completes from an idle callback after the emission
  error,   // answers with g_dbus_method_invocation_return_error
  keep,    // returns TRUE and keeps the invocation unanswered
};

// Strings are copied out while the emission runs, because the signal's parameter values do not
// outlive it. The two pointers serve as identities: by the time a test reads them the invocation
// may be answered and gone, so compare them but do not follow them.
struct Emission
{
  std::string tag;    // which handler ran
  std::string signal; // the signal being emitted
  // Filled in by recording_marshal, which sees the raw parameter vector. A class slot is called as
  // a plain C function and sees no vector, so its record leaves this at 0.
  guint n_params = 0; // instance included
  gpointer instance = nullptr;
  gpointer invocation = nullptr;
  std::string invocation_method; // the D-Bus method the invocation is for
  // The slot of StopTaker leaves this empty as well, which is why the test checks the slot's
  // record field by field and does not pass it to expect_emission.
  std::string invocation_interface;
  // Tells a missing argument from an empty one: in both cases the argument field below is an empty
  // string.
  bool has_string = false; // the parameter after the invocation holds a string
  std::string argument;
};

// Written from the service thread, read from the test's: every access
// holds the lock.
class Recorder
{
public:
  void add (Emission emission)
  {
    std::lock_guard guard (lock_);
    emissions_.push_back (std::move (emission));
  }

  // Returns a copy made under the lock, so the test can walk through it while the service thread
  // goes on adding.
  std::vector<Emission> emissions ()
  {
    std::lock_guard guard (lock_);
    return emissions_;
  }

  // Stores the bare pointer and takes no reference. A handler that returns TRUE has taken over the
  // duty to answer, and here that duty passes to whoever calls take_kept.
  void keep (GDBusMethodInvocation *invocation)
  {
    std::lock_guard guard (lock_);
    kept_.push_back (invocation);
  }

  // Empties the list in the same locked step that reads it. A second call gets nothing, so no
  // invocation can be answered twice.
  std::vector<GDBusMethodInvocation *> take_kept ()
  {
    std::lock_guard guard (lock_);
    return std::exchange (kept_, {});
  }

private:
  std::mutex lock_;
  std::vector<Emission> emissions_;
  std::vector<GDBusMethodInvocation *> kept_;
};

// ---------------------------------------------------------------------------
// What a handler that takes a call sends: made from the method and the
// argument that reached the handler, so the reply shows both which
// completion ran and what the dispatcher passed.

gint
reply_value (Method m)
{
  // Gives each method its own number, away from 0 and from the 7 that the StopTaker slot answers
  // with. install has index 0 and so replies 100, the number the dbus-send test looks for.
  return 100 + static_cast<gint> (index_of (m));
}

// Echoes the argument behind the method's name: install called with "ok" answers "install:ok". A
// call completed by the wrong method, or with another argument, therefore shows in the text.
std::string
reply_stdout (Method m, const std::string &argument)
{
  return std::string (row (m).name) + ":" + argument;
}

// The three lists have different contents and different lengths, two, one and none. If the
// completion or the reply mixed up their order, the comparison would show it, and the empty list
// is covered on the way.
constexpr const gchar *reply_manifests[] = { "1", "2", nullptr };
constexpr const gchar *reply_packages[] = { "3.0", nullptr };
constexpr const gchar *reply_signing[] = { nullptr };
constexpr const char reply_architecture[] = "formats-arch";

// formats is handled first because string_methods has no row for it, so indexing that table with
// it would be out of range. Its reply is fixed and ignores the argument, as the method takes none.
void
complete_with_reply (AddonManager *object, GDBusMethodInvocation *invocation, Method m,
                     const std::string &argument)
{
  if (m == Method::formats)
    addon_manager_complete_formats (object, invocation, reply_value (m), reply_manifests, reply_packages,
                                    reply_signing, reply_architecture);
  else
    string_methods[index_of (m)].complete (object, invocation, reply_value (m),
                                           reply_stdout (m, argument).c_str ());
}

// The ASSERT macros here leave this function only, not the calling test, which goes on after a
// failure. The type string is checked before unpacking because g_variant_get treats a format that
// does not match the value as a programming error.
void
expect_reply_of (Method m, const std::string &argument, GVariant *reply)
{
  ASSERT_NE (reply, nullptr);
  if (m == Method::formats)
    {
      ASSERT_STREQ (g_variant_get_type_string (reply), "(iasasass)");
      gint value = 0;
      gchar **manifests = nullptr, **packages = nullptr, **signing = nullptr;
      gchar *architecture = nullptr;
      // This format hands out new copies of the lists and of the string. The owning pointers are
      // set up directly afterwards, before any check, so the copies are freed whatever the checks
      // find.
      g_variant_get (reply, "(i^as^as^ass)", &value, &manifests, &packages, &signing, &architecture);
      StrvPtr m1 (manifests), m2 (packages), m3 (signing);
      CharsPtr arch (architecture);
      EXPECT_EQ (value, reply_value (m));
      EXPECT_EQ (strv_to_vector (manifests), strv_to_vector (reply_manifests));
      EXPECT_EQ (strv_to_vector (packages), strv_to_vector (reply_packages));
      EXPECT_EQ (strv_to_vector (signing), strv_to_vector (reply_signing));
      EXPECT_STREQ (architecture, reply_architecture);
    }
  else
    {
      ASSERT_STREQ (g_variant_get_type_string (reply), "(is)");
      gint value = 0;
      const gchar *text = nullptr;
      // The & makes GLib lend a pointer into the reply instead of copying. The text is valid as
      // long as the caller holds the reply and must not be freed.
      g_variant_get (reply, "(i&s)", &value, &text);
      EXPECT_EQ (value, reply_value (m));
      EXPECT_EQ (text, reply_stdout (m, argument));
    }
}

// ---------------------------------------------------------------------------
// A recording handler: a closure with a marshaller of its own, so that one
// handler serves all eight signals and sees the raw parameter vector the
// dispatcher emitted (how many values, of which types).

struct RecordingClosure
{
  // Must stay the first member: GLib allocates the whole struct as a GClosure and the marshaller
  // casts back from it. GLib also frees it as plain memory without running C++ destructors, so the
  // other members must be types that need none.
  GClosure closure;
  Recorder *recorder;
  Method method;
  Answer answer;
  const char *tag;
};

// Carries what the idle callback needs after the handler has returned. Neither pointer holds a
// reference of its own, so the skeleton has to live until the callback has run.
struct LaterReply
{
  AddonManager *object;
  GDBusMethodInvocation *invocation;
  Method method;
  std::string argument; // a copy: the signal's string dies with the emission
};

// Called from C code inside GLib, through which no exception may pass, hence noexcept. It records
// what was emitted, then treats the call as the closure's Answer says, and reports through the
// return value whether the call was taken. FALSE lets the emission go on to the next handler and
// TRUE ends it, as the tests with several handlers show.
void
recording_marshal (GClosure *closure, GValue *return_value, guint n_param_values, const GValue *param_values,
                   gpointer invocation_hint, gpointer) noexcept
{
  auto *self = reinterpret_cast<RecordingClosure *> (closure);
  auto *hint = static_cast<GSignalInvocationHint *> (invocation_hint);

  Emission emission;
  emission.tag = self->tag;
  // The name comes from the emission itself, not from the method the closure was connected for. If
  // a call to one method emitted another method's signal, the record would show it.
  emission.signal = hint ? g_signal_name (hint->signal_id) : "";
  emission.n_params = n_param_values;
  if (n_param_values > 0)
    emission.instance = g_value_peek_pointer (&param_values[0]);
  GDBusMethodInvocation *invocation = nullptr;
  // Both the count and the type are checked before a value is read. A dispatcher that passed too
  // few values or other types then yields a record that fails the test's comparison, and does not
  // make this handler read a value that is not there.
  if (n_param_values > 1 && G_VALUE_HOLDS (&param_values[1], G_TYPE_DBUS_METHOD_INVOCATION))
    {
      invocation = G_DBUS_METHOD_INVOCATION (g_value_get_object (&param_values[1]));
      emission.invocation = invocation;
      emission.invocation_method = g_dbus_method_invocation_get_method_name (invocation);
      emission.invocation_interface = g_dbus_method_invocation_get_interface_name (invocation);
    }
  if (n_param_values > 2 && G_VALUE_HOLDS_STRING (&param_values[2]))
    {
      emission.has_string = true;
      const gchar *text = g_value_get_string (&param_values[2]);
      emission.argument = text ? text : "";
    }
  // Taken out now because the record is moved into the recorder below, and the answers still need
  // the argument and the instance.
  const std::string argument = emission.argument;
  auto *object = static_cast<AddonManager *> (emission.instance);
  // Recorded before any answer goes out. A caller that holds a reply can therefore rely on finding
  // the emission that produced it in the recorder.
  self->recorder->add (std::move (emission));

  gboolean taken = self->answer != Answer::decline;
  if (invocation)
    switch (self->answer)
      {
      case Answer::decline:
        break;
      case Answer::now:
        complete_with_reply (object, invocation, self->method, argument);
        break;
      case Answer::later:
        {
          // Attaching gives the context a reference of its own, so the idle source survives when
          // this owner drops its reference at the end of the block.
          Owned<GSource, g_source_unref> idle (g_idle_source_new ());
          g_source_set_callback (
              idle.get (),
              [] (gpointer data) -> gboolean {
                auto *later = static_cast<LaterReply *> (data);
                complete_with_reply (later->object, later->invocation, later->method, later->argument);
                // Removing the source makes the reply happen once. If it ran again it would
                // complete an invocation that is already answered. Removal also triggers the
                // destroy notify below, which frees the LaterReply.
                return G_SOURCE_REMOVE;
              },
              new LaterReply{ object, invocation, self->method, argument },
              [] (gpointer data) { delete static_cast<LaterReply *> (data); });
          // The source must go to the context of the thread that is running this handler, so the
          // late answer also comes from the service thread. g_idle_add would pick the global
          // default context instead. The call returns a reference, even for the global default, so
          // it has to be released.
          Owned<GMainContext, g_main_context_unref> context (g_main_context_ref_thread_default ());
          g_source_attach (idle.get (), context.get ());
          break;
        }
      case Answer::error:
        // The message names the method and the argument that arrived, so the peer's error shows
        // both. For formats the argument is empty and the text ends in a blank, "formats refused
        // for ", and the test expects exactly that.
        g_dbus_method_invocation_return_error (invocation, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED,
                                               "%s refused for %s", row (self->method).name,
                                               argument.c_str ());
        break;
      case Answer::keep:
        // Nothing is sent here. The pointer waits in the recorder until the destructor of Service
        // answers it.
        self->recorder->keep (invocation);
        break;
      }
  if (return_value)
    g_value_set_boolean (return_value, taken);
}

// The closure keeps plain pointers to the recorder and the tag, so both must outlive the
// connection. With after set, the handler runs behind the class slot and not before it. The
// returned id is needed only by tests that disconnect the handler again.
gulong
connect_recording (AddonManager *skeleton, Method m, Answer answer, Recorder &recorder, const char *tag,
                   bool after = false)
{
  // The new closure is floating and connecting it takes it over, so there is nothing to release
  // here. Its fields must be filled before the connect at the end, from which point the signal can
  // invoke it.
  GClosure *closure = g_closure_new_simple (sizeof (RecordingClosure), nullptr);
  auto *self = reinterpret_cast<RecordingClosure *> (closure);
  self->recorder = &recorder;
  self->method = m;
  self->answer = answer;
  self->tag = tag;
  g_closure_set_marshal (closure, recording_marshal);
  return g_signal_connect_closure (skeleton, row (m).signal_name, closure, after);
}

// ---------------------------------------------------------------------------
// A class derived from AddonManagerSkeleton that takes "stop" in its slot.

struct StopTaker
{
  // GObject treats a pointer to the derived instance as a pointer to its parent, so the parent
  // struct has to come first.
  AddonManagerSkeleton parent_instance;
};

struct StopTakerClass
{
  // The same layout rule holds for the class struct: GObject copies the parent's class into the
  // start of this one before the class is initialised.
  AddonManagerSkeletonClass parent_class;
};

// Names the recorder that the test hangs on the skeleton with g_object_set_data. A plain function
// in a class slot gets no user data, so this is how it finds the recorder. The object does not own
// it.
constexpr const char recorder_key[] = "test-recorder";

// Runs as the class's own handler for "handle-stop". Its answer, 7 and "slot:" plus the argument,
// differs from anything the recording handlers send, whose numbers start at 100, so the peer's
// reply alone shows who took the call.
gboolean
stop_taker_handle_stop (AddonManager *object, GDBusMethodInvocation *invocation, const gchar *name)
{
  // Other tests create this type without attaching a recorder, in which case the lookup gives NULL
  // and the call is answered without being recorded.
  auto *recorder = static_cast<Recorder *> (g_object_get_data (G_OBJECT (object), recorder_key));
  Emission emission;
  emission.tag = "slot";
  emission.signal = "handle-stop";
  emission.instance = object;
  emission.invocation = invocation;
  emission.invocation_method = g_dbus_method_invocation_get_method_name (invocation);
  emission.has_string = name != nullptr;
  emission.argument = name ? name : "";
  if (recorder)
    recorder->add (emission);
  addon_manager_complete_stop (object, invocation, 7, (std::string ("slot:") + emission.argument).c_str ());
  return TRUE;
}

// Works on the derived type's own copy of the interface struct, which GObject fills from the
// parent's first. Setting one entry leaves the parent's table as it was, and the entries not set
// here keep what the parent had.
void
stop_taker_iface_init (AddonManagerIface *iface)
{
  iface->handle_stop = stop_taker_handle_stop;
}

// The macro generates stop_taker_get_type and refers to stop_taker_init and stop_taker_class_init,
// so both must exist even though they have nothing to do.
G_DEFINE_TYPE_WITH_CODE (StopTaker, stop_taker, ADDON_TYPE_MANAGER_SKELETON,
                         G_IMPLEMENT_INTERFACE (ADDON_TYPE_MANAGER, stop_taker_iface_init))

void
stop_taker_class_init (StopTakerClass *)
{
}

void
stop_taker_init (StopTaker *)
{
}

// ---------------------------------------------------------------------------
// What goes over the service's connection: the calls that arrive and the
// replies that leave, keyed by serial, so a test can count the answers one
// call got. The filter runs in GIO's worker thread and may outlive
// g_dbus_connection_remove_filter, so its state is shared with it.

class WireLog
{
public:
  // One answer as it left the service. The error name is an empty string for an ordinary return.
  struct Reply
  {
    GDBusMessageType type;
    std::string error_name;
  };

  // The log starts here, so messages that passed earlier are not in it. Tests create it after
  // exporting and before the call they want to count.
  explicit WireLog (GDBusConnection *connection)
      : connection_ (connection), state_ (std::make_shared<State> ())
  {
    // The filter gets a shared_ptr of its own, on the heap, and the destroy notify deletes it once
    // GIO has finished with the filter. A filter call still running while this object is destroyed
    // thus keeps a valid State.
    id_ = g_dbus_connection_add_filter (
        connection, filter, new std::shared_ptr<State> (state_),
        [] (gpointer data) { delete static_cast<std::shared_ptr<State> *> (data); });
  }

  WireLog (const WireLog &) = delete;
  WireLog &operator= (const WireLog &) = delete;

  // The connection is held as a plain pointer, so the log must go before the connection does.
  // Tests declare it after their Service, and reverse destruction order then takes care of it.
  ~WireLog () { g_dbus_connection_remove_filter (connection_, id_); }

  // The replies sent to every call of @member that came in.
  std::vector<Reply> replies_to (const char *member)
  {
    // Calls are joined to answers by serial: if "install" came in with serial 5, every reply that
    // refers to 5 is collected. A call answered twice gives two entries and an unanswered one
    // gives none. Serials are counted per sender, so this relies on the calls coming from one
    // client.
    std::lock_guard guard (state_->lock);
    std::vector<Reply> out;
    for (const auto &[name, serial] : state_->calls)
      if (name == member)
        for (const auto &[reply_serial, reply] : state_->replies)
          if (reply_serial == serial)
            out.push_back (reply);
    return out;
  }

  std::size_t calls_of (const char *member)
  {
    std::lock_guard guard (state_->lock);
    std::size_t n = 0;
    for (const auto &call : state_->calls)
      n += call.first == member;
    return n;
  }

  // Counts outgoing messages of any type, signals and calls included, so a test can show that
  // nothing at all was sent.
  std::size_t outgoing ()
  {
    std::lock_guard guard (state_->lock);
    return state_->outgoing;
  }

private:
  struct State
  {
    std::mutex lock;
    std::vector<std::pair<std::string, guint32>> calls;
    std::vector<std::pair<guint32, Reply>> replies;
    std::size_t outgoing = 0;
  };

  static GDBusMessage *filter (GDBusConnection *, GDBusMessage *message, gboolean incoming, gpointer data)
  {
    // The data is the heap-allocated shared_ptr, hence the double dereference. The lock is held
    // for the rest of the function because the test's thread may be reading the same vectors.
    auto &state = **static_cast<std::shared_ptr<State> *> (data);
    std::lock_guard guard (state.lock);
    const GDBusMessageType type = g_dbus_message_get_message_type (message);
    if (incoming)
      {
        // A method call may leave out its interface, so this can be NULL. Calls on other
        // interfaces, such as Introspectable or Properties, are left out of the log.
        const gchar *iface = g_dbus_message_get_interface (message);
        if (type == G_DBUS_MESSAGE_TYPE_METHOD_CALL && iface && g_str_equal (iface, interface_name))
          state.calls.emplace_back (g_dbus_message_get_member (message), g_dbus_message_get_serial (message));
      }
    else
      {
        // Counted before the type is looked at, so that outgoing sees every message and not just
        // the answers.
        state.outgoing++;
        if (type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN || type == G_DBUS_MESSAGE_TYPE_ERROR)
          {
            const gchar *error_name = g_dbus_message_get_error_name (message);
            state.replies.emplace_back (g_dbus_message_get_reply_serial (message),
                                        Reply{ type, error_name ? error_name : "" });
          }
      }
    // The filter is handed the message and must hand it back for it to travel on. Returning NULL
    // would drop it.
    return message;
  }

  GDBusConnection *connection_;
  std::shared_ptr<State> state_;
  guint id_ = 0;
};

// ---------------------------------------------------------------------------
// A skeleton of @type, created in a service thread and exported there on
// the service end of a link.

class Service
{
public:
  // Builds the link and the skeleton but does not export it yet. Tests first connect their
  // handlers and then call export_skeleton, so no call can arrive before the handlers are in
  // place.
  explicit Service (Transport transport, GType type = G_TYPE_INVALID) : link_ (make_link (transport))
  {
    skeleton_.emplace (thread_, ExportedSkeleton::ConnectHandlers{}, type);
  }

  Service (const Service &) = delete;
  Service &operator= (const Service &) = delete;

  // The order matters. Kept calls are answered while the thread still runs and the connection is
  // still open, then the skeleton goes, then both ends are closed. The remaining members follow in
  // reverse order of declaration, and the recorder goes last because handlers in the thread hold a
  // plain pointer to it.
  ~Service ()
  {
    // Calls kept unanswered on purpose are answered now, late, so that
    // nothing of them outlives the test.
    thread_.invoke ([&] {
      // Answering uses up the invocation, which releases what the keeping handler had taken over.
      // It must happen once for each, which take_kept ensures by emptying the list.
      for (auto *invocation : recorder.take_kept ())
        g_dbus_method_invocation_return_error (invocation, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "late");
    });
    skeleton_.reset ();
    // Either end is null when the link could not be made, and the destructor still runs after a
    // test has given up for that reason.
    for (auto *connection : { link_.client.get (), link_.service.get () })
      if (connection)
        g_dbus_connection_close_sync (connection, nullptr, nullptr);
  }

  AddonManager *skeleton () const { return skeleton_->get (); }
  GDBusInterfaceSkeleton *skeleton_interface () const { return G_DBUS_INTERFACE_SKELETON (skeleton ()); }
  ServiceThread &thread () { return thread_; }
  Link &link () { return link_; }

  // Returns whether the export worked, so that a test can stop with ASSERT_TRUE, which this
  // function could not do on the test's behalf.
  bool export_skeleton ()
  {
    skeleton_->export_on (link_.service.get ());
    return expect_exported (*skeleton_);
  }

  // Connects a recording handler of @answer to all eight signals.
  void connect_all (Answer answer, const char *tag, bool after = false)
  {
    // Each call adds one more handler to each signal, behind those already there. Connecting twice
    // gives two handlers per signal, which run in the order of connection.
    for (const auto &m : methods)
      connect_recording (skeleton (), m.key, answer, recorder, tag, after);
  }

  // Lets whatever the service thread is doing (a dispatch that has sent
  // its reply and not yet returned) run out.
  void settle ()
  {
    // The empty function has to wait its turn in the service thread, and invoke returns only after
    // it has run. Whatever was being dispatched before is finished by then.
    thread_.invoke ([] {});
  }

  guint skeleton_ref_count ()
  {
    guint count = 0;
    // Read in the service thread because that is where calls are dispatched: between two of them,
    // no dispatch is halfway through with a temporary reference that would be counted too.
    thread_.invoke ([&] { count = g_atomic_int_get (&G_OBJECT (skeleton ())->ref_count); });
    return count;
  }

  // A call from the client end, waited for in the test's thread. @body is
  // floating and consumed; NULL sends an empty body.
  VariantPtr call (const char *method, GVariant *body, ErrorPtr &error, const char *iface = interface_name,
                   gint timeout_ms = call_timeout_ms)
  {
    // No reply type is given, so GIO accepts any and the tests check the type themselves.
    // Otherwise a reply of the wrong shape would turn into a local error here and hide what the
    // service really sent.
    return VariantPtr (g_dbus_connection_call_sync (link_.client.get (), link_.dest (), object_path, iface,
                                                    method, body, nullptr, G_DBUS_CALL_FLAGS_NONE, timeout_ms,
                                                    nullptr, out_ptr (error)));
  }

  // A well-formed call of @m carrying @argument when the method takes one.
  VariantPtr call (Method m, const std::string &argument, ErrorPtr &error, gint timeout_ms = call_timeout_ms)
  {
    GVariant *body = row (m).in_arg ? g_variant_new ("(s)", argument.c_str ()) : nullptr;
    return call (row (m).name, body, error, interface_name, timeout_ms);
  }

  // Declared before the thread so that it is destroyed after it, since handlers running there
  // write to it. Tests read it directly.
  Recorder recorder;

private:
  ServiceThread thread_;
  Link link_;
  // Dropped before the connections close.
  std::optional<ExportedSkeleton> skeleton_;
};

// ---------------------------------------------------------------------------
// Introspection: what any peer is served.

// The interface as gdbus prints it, written out by hand apart from the
// library's method table.
constexpr const char gdbus_interface_block[] = R"(  interface com.trel.AddonManager {
    methods:
      @org.freedesktop.DBus.GLib.CSymbol("addonmanager_install")
      @org.freedesktop.DBus.GLib.Async("")
      install(in  s name,
              out i value,
              out s stdout);
      @org.freedesktop.DBus.GLib.CSymbol("addonmanager_preinstall")
      @org.freedesktop.DBus.GLib.Async("")
      preinstall(in  s name,
                 out i value,
                 out s stdout);
      @org.freedesktop.DBus.GLib.CSymbol("addonmanager_uninstall")
      @org.freedesktop.DBus.GLib.Async("")
      uninstall(in  s name,
                out i value,
                out s stdout);
      @org.freedesktop.DBus.GLib.CSymbol("addonmanager_start")
      @org.freedesktop.DBus.GLib.Async("")
      start(in  s name,
            out i value,
            out s stdout);
      @org.freedesktop.DBus.GLib.CSymbol("addonmanager_stop")
      @org.freedesktop.DBus.GLib.Async("")
      stop(in  s name,
           out i value,
           out s stdout);
      @org.freedesktop.DBus.GLib.CSymbol("addonmanager_list")
      @org.freedesktop.DBus.GLib.Async("")
      list(in  s command,
           out i value,
           out s stdout);
      @org.freedesktop.DBus.GLib.CSymbol("addonmanager_info")
      @org.freedesktop.DBus.GLib.Async("")
      info(in  s command,
           out i value,
           out s stdout);
      @org.freedesktop.DBus.GLib.CSymbol("addonmanager_formats")
      @org.freedesktop.DBus.GLib.Async("")
      formats(out i value,
              out as manifest_versions,
              out as package_format_versions,
              out as signing_method_versions,
              out s architecture);
    signals:
    properties:
  };
)";

// Python's dbus reads the introspection XML; the script prints every child
// of the interface in document order: its arguments, then its annotations.
constexpr const char python_introspect[] = R"(
import sys
import dbus
import xml.etree.ElementTree as ET

bus = dbus.SessionBus()
obj = bus.get_object(sys.argv[1], '/com/trel/AddonManager', introspect=False)
data = dbus.Interface(obj, 'org.freedesktop.DBus.Introspectable').Introspect(timeout=10)
root = ET.fromstring(str(data))
found = [i for i in root.findall('interface') if i.get('name') == 'com.trel.AddonManager']
print('interfaces', len(found))
for iface in found:
    for child in iface:
        if child.tag != 'method':
            print(child.tag, child.get('name'))
            continue
        print('method', child.get('name'))
        for arg in child.findall('arg'):
            print(' arg', arg.get('direction', 'in'), arg.get('type'), arg.get('name'))
        for note in child.findall('annotation'):
            print(' annotation', note.get('name'), repr(note.get('value')))
        for other in child:
            if other.tag not in ('arg', 'annotation'):
                print(' unexpected', other.tag)
)";

// The exact output of the script above. The leading blanks come from its print calls, and the
// quotes around annotation values from repr, which is why the empty Async value shows as ''. The
// first line also checks that the interface is listed just once.
constexpr const char python_introspect_expected[] = R"(interfaces 1
method install
 arg in s name
 arg out i value
 arg out s stdout
 annotation org.freedesktop.DBus.GLib.CSymbol 'addonmanager_install'
 annotation org.freedesktop.DBus.GLib.Async ''
method preinstall
 arg in s name
 arg out i value
 arg out s stdout
 annotation org.freedesktop.DBus.GLib.CSymbol 'addonmanager_preinstall'
 annotation org.freedesktop.DBus.GLib.Async ''
method uninstall
 arg in s name
 arg out i value
 arg out s stdout
 annotation org.freedesktop.DBus.GLib.CSymbol 'addonmanager_uninstall'
 annotation org.freedesktop.DBus.GLib.Async ''
method start
 arg in s name
 arg out i value
 arg out s stdout
 annotation org.freedesktop.DBus.GLib.CSymbol 'addonmanager_start'
 annotation org.freedesktop.DBus.GLib.Async ''
method stop
 arg in s name
 arg out i value
 arg out s stdout
 annotation org.freedesktop.DBus.GLib.CSymbol 'addonmanager_stop'
 annotation org.freedesktop.DBus.GLib.Async ''
method list
 arg in s command
 arg out i value
 arg out s stdout
 annotation org.freedesktop.DBus.GLib.CSymbol 'addonmanager_list'
 annotation org.freedesktop.DBus.GLib.Async ''
method info
 arg in s command
 arg out i value
 arg out s stdout
 annotation org.freedesktop.DBus.GLib.CSymbol 'addonmanager_info'
 annotation org.freedesktop.DBus.GLib.Async ''
method formats
 arg out i value
 arg out as manifest_versions
 arg out as package_format_versions
 arg out as signing_method_versions
 arg out s architecture
 annotation org.freedesktop.DBus.GLib.CSymbol 'addonmanager_formats'
 annotation org.freedesktop.DBus.GLib.Async ''
)";

// The script is quoted into one word but the arguments are appended as they are and get split at
// blanks. Pass only plain words: "install zero utf8" reaches the script as sys.argv[1] to
// sys.argv[3].
int
run_python (const char *script, const std::string &arguments, std::string *out, std::string *err)
{
  return run_command ("/usr/bin/python3 -c " + quote (script) + " " + arguments, out, err);
}

TEST (SkeletonIntrospection, GdbusSeesTheEightMethodsInOrderWithArgumentsAndAnnotationsAndNothingElse)
{
  Service service (Transport::bus);
  ASSERT_TRUE (service.export_skeleton ());

  std::string out, err;
  ASSERT_EQ (run_command ("gdbus introspect --session --dest " + service.link ().destination
                              + " --object-path " + object_path,
                          &out, &err),
             0)
      << err;
  // The object also carries the standard interfaces, so the block of this one is cut out of the
  // output before it is compared.
  const std::string start = "  interface com.trel.AddonManager {\n";
  const auto begin = out.find (start);
  ASSERT_NE (begin, std::string::npos) << out;
  // The closing brace of an interface is indented by two blanks and stands on a line of its own,
  // so the first such line after the start ends this block.
  const auto end = out.find ("\n  };\n", begin);
  ASSERT_NE (end, std::string::npos) << out;
  // The pattern found is six characters long: a line break, two blanks, a brace, a semicolon and a
  // line break. Adding 6 keeps the closing line in the text, as the expected block has it too.
  EXPECT_EQ (out.substr (begin, end + 6 - begin), gdbus_interface_block);
  // Exported once: the interface appears exactly once on the object.
  EXPECT_EQ (out.find (start, begin + 1), std::string::npos) << out;
}

TEST (SkeletonIntrospection, PythonDbusSeesTheEightMethodsInOrderWithArgumentsAndAnnotationsAndNothingElse)
{
  Service service (Transport::bus);
  ASSERT_TRUE (service.export_skeleton ());

  std::string out, err;
  ASSERT_EQ (run_python (python_introspect, service.link ().destination, &out, &err), 0) << err;
  EXPECT_EQ (out, python_introspect_expected);
}

// GIO answers Introspect itself from the description the skeleton gave it:
// also without a bus, and with the same records.
TEST (SkeletonIntrospection, PeerToPeerIntrospectionParsesBackToTheLibraryDescription)
{
  // The XML fetched over the socketpair is parsed back into GIO's own structures and compared with
  // the library's description record by record, so differences in layout or white space do not
  // matter.
  Service service (Transport::p2p);
  ASSERT_TRUE (service.export_skeleton ());

  ErrorPtr error;
  VariantPtr reply = service.call ("Introspect", nullptr, error, "org.freedesktop.DBus.Introspectable");
  ASSERT_TRUE (reply) << error->message;
  const gchar *xml = nullptr;
  g_variant_get (reply.get (), "(&s)", &xml);
  Owned<GDBusNodeInfo, g_dbus_node_info_unref> node (g_dbus_node_info_new_for_xml (xml, out_ptr (error)));
  ASSERT_TRUE (node) << error->message;
  // Points into the node and is not a reference of its own, so the node must stay alive for the
  // rest of the test.
  GDBusInterfaceInfo *seen = g_dbus_node_info_lookup_interface (node.get (), interface_name);
  ASSERT_NE (seen, nullptr) << xml;
  const GDBusInterfaceInfo *ours = addon_manager_interface_info ();

  // An absent list and a list with no entries both mean that there is none, so either form is
  // accepted.
  EXPECT_TRUE (seen->signals == nullptr || seen->signals[0] == nullptr);
  EXPECT_TRUE (seen->properties == nullptr || seen->properties[0] == nullptr);
  std::size_t i = 0;
  for (; seen->methods && seen->methods[i]; i++)
    {
      // Checked before the index is used on the other two tables. An extra method in the XML would
      // otherwise read beyond their ends.
      ASSERT_LT (i, methods.size ());
      const GDBusMethodInfo *a = seen->methods[i];
      const GDBusMethodInfo *b = ours->methods[i];
      EXPECT_STREQ (a->name, methods[i].name);
      EXPECT_STREQ (a->name, b->name);
      // Input and output arguments go through the same comparison. The structures use
      // NULL-terminated arrays, and a method without arguments may have no array at all, hence the
      // null checks below.
      for (auto [x, y] : { std::pair (a->in_args, b->in_args), std::pair (a->out_args, b->out_args) })
        {
          std::size_t k = 0;
          for (; x && x[k]; k++)
            {
              // Stops when the XML has more arguments than our description. The check after the
              // loop covers the opposite case, where ours has some left over.
              ASSERT_TRUE (y && y[k]) << a->name;
              EXPECT_STREQ (x[k]->name, y[k]->name) << a->name;
              EXPECT_STREQ (x[k]->signature, y[k]->signature) << a->name;
            }
          EXPECT_TRUE (!y || !y[k]) << a->name;
        }
      EXPECT_STREQ (g_dbus_annotation_info_lookup (a->annotations, "org.freedesktop.DBus.GLib.CSymbol"),
                    methods[i].c_symbol);
      EXPECT_STREQ (g_dbus_annotation_info_lookup (a->annotations, "org.freedesktop.DBus.GLib.Async"), "");
    }
  // The loop ends at the first missing method, so this is what notices a description that is
  // served too short.
  EXPECT_EQ (i, methods.size ());
}

// ---------------------------------------------------------------------------
// Dispatch: one table over the eight methods, on both transports.

using DispatchCase = std::tuple<Transport, MethodRow>;

// gtest needs a unique name for each case, made of letters, digits and underscores. The underscore
// joins the transport's name to the method's, as in "..._install".
std::string
dispatch_case_name (const ::testing::TestParamInfo<DispatchCase> &info)
{
  return std::string (transport_name (std::get<0> (info.param))) + "_" + std::get<1> (info.param).name;
}

class Dispatch : public ::testing::TestWithParam<DispatchCase>
{
protected:
  Transport transport () const { return std::get<0> (GetParam ()); }
  const MethodRow &method () const { return std::get<1> (GetParam ()); }
  std::string argument () const { return argument_for (method ().key); }

  // The one emission a call should have made, with everything the
  // dispatcher passed for it.
  void expect_emission (const Emission &e, const Service &service, const char *tag)
  {
    // Compares one record with what the current parameters call for. The tag says which handler
    // ran, so a test with several handlers can also check their order.
    EXPECT_EQ (e.tag, tag);
    EXPECT_EQ (e.signal, method ().signal_name);
    EXPECT_EQ (e.instance, service.skeleton ());
    EXPECT_NE (e.invocation, nullptr);
    EXPECT_EQ (e.invocation_method, method ().name);
    EXPECT_EQ (e.invocation_interface, interface_name);
    if (method ().in_arg)
      {
        // The instance, the invocation and the string make three values. formats has only the
        // first two, so its branch expects 2 and no string.
        EXPECT_EQ (e.n_params, 3u);
        EXPECT_TRUE (e.has_string);
        EXPECT_EQ (e.argument, argument ());
      }
    else
      {
        EXPECT_EQ (e.n_params, 2u) << "formats takes no argument";
        EXPECT_FALSE (e.has_string);
      }
  }
};

// Handlers sit on all the signals and not just on the expected one. A call that emitted a second
// signal, or the wrong one, would show up in the recorder as well.
TEST_P (Dispatch, CallEmitsOnlyItsOwnSignalWithSkeletonInvocationAndArgument)
{
  Service service (transport ());
  service.connect_all (Answer::now, "handler");
  ASSERT_TRUE (service.export_skeleton ());

  ErrorPtr error;
  VariantPtr reply = service.call (method ().key, argument (), error);
  ASSERT_TRUE (reply) << error->message;
  expect_reply_of (method ().key, argument (), reply.get ());

  // The reply leaves from inside the handler, so the caller may have it while the emission is
  // still going on. Without this wait, a further handler that ran by mistake could be missed.
  service.settle ();
  const auto emissions = service.recorder.emissions ();
  ASSERT_EQ (emissions.size (), 1u);
  expect_emission (emissions[0], service, "handler");
}

// The handler returns TRUE without having answered, so the dispatcher must leave the call open.
// The reply then comes from the idle callback, after the emission has ended.
TEST_P (Dispatch, HandlerThatKeepsTheInvocationAnswersLaterFromAnIdleCallback)
{
  Service service (transport ());
  connect_recording (service.skeleton (), method ().key, Answer::later, service.recorder, "later");
  ASSERT_TRUE (service.export_skeleton ());
  WireLog wire (service.link ().service.get ());

  ErrorPtr error;
  VariantPtr reply = service.call (method ().key, argument (), error);
  ASSERT_TRUE (reply) << error->message;
  expect_reply_of (method ().key, argument (), reply.get ());

  service.settle ();
  // GIO's worker thread writes the replies and runs the filter on them. Flushing makes sure that
  // whatever is still queued has passed the filter before the log is read.
  g_dbus_connection_flush_sync (service.link ().service.get (), nullptr, nullptr);
  const auto replies = wire.replies_to (method ().name);
  ASSERT_EQ (replies.size (), 1u);
  EXPECT_EQ (replies[0].type, G_DBUS_MESSAGE_TYPE_METHOD_RETURN);
  const auto emissions = service.recorder.emissions ();
  ASSERT_EQ (emissions.size (), 1u);
  expect_emission (emissions[0], service, "later");
}

TEST_P (Dispatch, DecliningHandlerThenTakingHandlerGiveExactlyOneReplyAndNoError)
{
  Service service (transport ());
  connect_recording (service.skeleton (), method ().key, Answer::decline, service.recorder, "declines");
  connect_recording (service.skeleton (), method ().key, Answer::now, service.recorder, "takes");
  // Connected to be skipped: the handler before it returns TRUE, which ends the emission. If it
  // did run, the recorder would hold three entries and not two.
  connect_recording (service.skeleton (), method ().key, Answer::now, service.recorder, "never reached");
  ASSERT_TRUE (service.export_skeleton ());
  WireLog wire (service.link ().service.get ());

  ErrorPtr error;
  VariantPtr reply = service.call (method ().key, argument (), error);
  ASSERT_TRUE (reply) << error->message;
  expect_reply_of (method ().key, argument (), reply.get ());

  service.settle ();
  g_dbus_connection_flush_sync (service.link ().service.get (), nullptr, nullptr);
  EXPECT_EQ (wire.calls_of (method ().name), 1u);
  // The client cannot see a surplus answer, since its call ends with the first one. An error sent
  // by mistake after the first handler declined would show only here, as a second entry.
  const auto replies = wire.replies_to (method ().name);
  ASSERT_EQ (replies.size (), 1u);
  EXPECT_EQ (replies[0].type, G_DBUS_MESSAGE_TYPE_METHOD_RETURN) << replies[0].error_name;

  const auto emissions = service.recorder.emissions ();
  ASSERT_EQ (emissions.size (), 2u);
  expect_emission (emissions[0], service, "declines");
  expect_emission (emissions[1], service, "takes");
}

TEST_P (Dispatch, ErrorReturnedByHandlerReachesPeerAsThatError)
{
  Service service (transport ());
  connect_recording (service.skeleton (), method ().key, Answer::error, service.recorder, "refuses");
  ASSERT_TRUE (service.export_skeleton ());

  ErrorPtr error;
  VariantPtr reply = service.call (method ().key, argument (), error);
  ASSERT_FALSE (reply);
  ASSERT_TRUE (error);
  EXPECT_TRUE (g_error_matches (error.get (), G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED)) << error->message;
  // Checks the name that travelled over the wire as well as the domain and code that GIO mapped it
  // to, because a peer not built on GIO sees only the name.
  EXPECT_EQ (remote_error_name (error.get ()), "org.freedesktop.DBus.Error.AccessDenied");
  EXPECT_EQ (stripped_message (error.get ()),
             std::string (method ().name) + " refused for " + (method ().in_arg ? argument () : ""));
}

TEST_P (Dispatch, CallWithNoHandlerGetsUnknownMethod)
{
  Service service (transport ());
  // Nothing is connected and the plain skeleton class leaves its slots empty, so no one can take
  // the signal. The answer has to come from the dispatcher itself.
  ASSERT_TRUE (service.export_skeleton ());
  WireLog wire (service.link ().service.get ());

  ErrorPtr error;
  VariantPtr reply = service.call (method ().key, argument (), error);
  ASSERT_FALSE (reply);
  ASSERT_TRUE (error);
  EXPECT_TRUE (g_error_matches (error.get (), G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD)) << error->message;
  EXPECT_EQ (remote_error_name (error.get ()), "org.freedesktop.DBus.Error.UnknownMethod");
  EXPECT_EQ (stripped_message (error.get ()), unknown_method_message (method ().name));

  service.settle ();
  g_dbus_connection_flush_sync (service.link ().service.get (), nullptr, nullptr);
  const auto replies = wire.replies_to (method ().name);
  ASSERT_EQ (replies.size (), 1u);
  EXPECT_EQ (replies[0].type, G_DBUS_MESSAGE_TYPE_ERROR);
  EXPECT_EQ (replies[0].error_name, "org.freedesktop.DBus.Error.UnknownMethod");
}

TEST_P (Dispatch, CallThatEveryHandlerDeclinesGetsUnknownMethod)
{
  Service service (transport ());
  service.connect_all (Answer::decline, "first");
  service.connect_all (Answer::decline, "second");
  ASSERT_TRUE (service.export_skeleton ());

  ErrorPtr error;
  VariantPtr reply = service.call (method ().key, argument (), error);
  ASSERT_FALSE (reply);
  ASSERT_TRUE (error);
  EXPECT_TRUE (g_error_matches (error.get (), G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD)) << error->message;
  EXPECT_EQ (stripped_message (error.get ()), unknown_method_message (method ().name));

  service.settle ();
  const auto emissions = service.recorder.emissions ();
  // Both handlers must have been asked before the dispatcher gives up. Two entries show that the
  // first FALSE did not already end the emission.
  ASSERT_EQ (emissions.size (), 2u);
  expect_emission (emissions[0], service, "first");
  expect_emission (emissions[1], service, "second");
}

TEST_P (Dispatch, DerivedClassSlotTakesStopOnlyAfterConnectedHandlersDecline)
{
  Service service (transport (), stop_taker_get_type ());
  // Must be set before the export, so that the slot finds the recorder from the first call on.
  g_object_set_data (G_OBJECT (service.skeleton ()), recorder_key, &service.recorder);
  service.connect_all (Answer::decline, "connected");
  service.connect_all (Answer::decline, "after", true);
  ASSERT_TRUE (service.export_skeleton ());

  ErrorPtr error;
  VariantPtr reply = service.call (method ().key, argument (), error);
  service.settle ();
  const auto emissions = service.recorder.emissions ();

  // Both branches count two entries, but not the same two. For stop they are "connected" and the
  // slot, which ends the emission before "after" has its turn. For the other methods there is no
  // slot, so "after" runs second, declines too, and the call ends in UnknownMethod.
  if (method ().key == Method::stop)
    {
      ASSERT_TRUE (reply) << error->message;
      ASSERT_STREQ (g_variant_get_type_string (reply.get ()), "(is)");
      gint value = 0;
      const gchar *text = nullptr;
      g_variant_get (reply.get (), "(i&s)", &value, &text);
      EXPECT_EQ (value, 7);
      EXPECT_EQ (text, "slot:" + argument ());
      // Connected handlers first, then the slot, which ends the emission.
      ASSERT_EQ (emissions.size (), 2u);
      expect_emission (emissions[0], service, "connected");
      EXPECT_EQ (emissions[1].tag, "slot");
      EXPECT_EQ (emissions[1].instance, service.skeleton ());
      EXPECT_EQ (emissions[1].invocation_method, "stop");
      EXPECT_EQ (emissions[1].argument, argument ());
    }
  else
    {
      ASSERT_FALSE (reply);
      EXPECT_TRUE (g_error_matches (error.get (), G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD))
          << error->message;
      EXPECT_EQ (stripped_message (error.get ()), unknown_method_message (method ().name));
      // The slot of "stop" has no part in other methods' signals.
      ASSERT_EQ (emissions.size (), 2u);
      expect_emission (emissions[0], service, "connected");
      expect_emission (emissions[1], service, "after");
    }
}

// A handler that takes the call and never answers leaves the caller
// waiting: the dispatcher adds nothing of its own.
TEST_P (Dispatch, TakenCallThatIsNeverAnsweredGetsNoReplyUntilTheCallerTimesOut)
{
  Service service (transport ());
  connect_recording (service.skeleton (), method ().key, Answer::keep, service.recorder, "keeps");
  ASSERT_TRUE (service.export_skeleton ());
  WireLog wire (service.link ().service.get ());

  ErrorPtr error;
  // The short limit keeps the test quick, since the full wait is certain here. The timeout error
  // is made on the client's side and is not an answer from the service.
  VariantPtr reply = service.call (method ().key, argument (), error, 300);
  ASSERT_FALSE (reply);
  EXPECT_TRUE (g_error_matches (error.get (), G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) << error->message;

  service.settle ();
  g_dbus_connection_flush_sync (service.link ().service.get (), nullptr, nullptr);
  EXPECT_EQ (wire.calls_of (method ().name), 1u);
  // The call is known to have arrived, so an empty list means that it was left unanswered and not
  // that it was lost on the way.
  EXPECT_TRUE (wire.replies_to (method ().name).empty ());
  EXPECT_EQ (service.recorder.emissions ().size (), 1u);
}

// Every transport is combined with every method, so each test of the fixture runs 2 x 8 = 16
// times.
INSTANTIATE_TEST_SUITE_P (EightMethods, Dispatch,
                          ::testing::Combine (::testing::Values (Transport::bus, Transport::p2p),
                                              ::testing::ValuesIn (methods)),
                          dispatch_case_name);

// ---------------------------------------------------------------------------
// Bad input from the wire: GIO checks every call against the description
// before the dispatcher sees it.

struct BadCall
{
  // Becomes part of the gtest case name, so it may hold only letters, digits and underscores and
  // must be unique in the table.
  const char *label;
  const char *method;
  const char *body; // GVariant text, or NULL for an empty body
};

// Each body is a tuple in GVariant text form. The comma in "(5,)" is what makes it a tuple with
// one member. The table covers a wrong type, a surplus argument, a missing one, and an argument
// for a method that takes none.
constexpr BadCall bad_calls[] = {
  { "install_with_int", "install", "(5,)" },
  { "install_with_two_strings", "install", "('a', 'b')" },
  { "install_with_string_and_int", "install", "('a', 5)" },
  { "install_with_no_argument", "install", nullptr },
  { "list_with_string_array", "list", "(['a'],)" },
  { "formats_with_string", "formats", "('x',)" },
};

// Lets gtest print the label in place of the raw bytes of the struct. gtest finds it by
// argument-dependent lookup, so it has to stay in the same namespace as BadCall.
void
PrintTo (const BadCall &bad, std::ostream *os)
{
  *os << bad.label;
}

using BadCallCase = std::tuple<Transport, BadCall>;

class BadInput : public ::testing::TestWithParam<BadCallCase>
{
};

TEST_P (BadInput, CallWithWrongSignatureGetsInvalidArgsAndReachesNoHandler)
{
  const auto &[transport, bad] = GetParam ();
  Service service (transport);
  // These handlers would answer with success if they were reached, so the expected error can only
  // come from the check in front of them.
  service.connect_all (Answer::now, "handler");
  ASSERT_TRUE (service.export_skeleton ());

  ErrorPtr error;
  // The text is used as a format string, so a body in the table must not contain a percent sign.
  // The value is floating and the call consumes it.
  GVariant *body = bad.body ? g_variant_new_parsed (bad.body) : nullptr;
  VariantPtr reply = service.call (bad.method, body, error);
  ASSERT_FALSE (reply);
  ASSERT_TRUE (error);
  EXPECT_TRUE (g_error_matches (error.get (), G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS)) << error->message;
  EXPECT_EQ (remote_error_name (error.get ()), "org.freedesktop.DBus.Error.InvalidArgs");
  service.settle ();
  EXPECT_TRUE (service.recorder.emissions ().empty ());

  // The service goes on answering.
  for (Method m : { Method::install, Method::formats })
    {
      reply = service.call (m, argument_for (m), error);
      ASSERT_TRUE (reply) << error->message;
      expect_reply_of (m, argument_for (m), reply.get ());
    }
  // Exactly the two well-formed calls are in the recorder, so the refused one did not reach a
  // handler late either.
  EXPECT_EQ (service.recorder.emissions ().size (), 2u);
}

INSTANTIATE_TEST_SUITE_P (WrongBodies, BadInput,
                          ::testing::Combine (::testing::Values (Transport::bus, Transport::p2p),
                                              ::testing::ValuesIn (bad_calls)),
                          [] (const ::testing::TestParamInfo<BadCallCase> &info) {
                            return std::string (transport_name (std::get<0> (info.param))) + "_"
                                   + std::get<1> (info.param).label;
                          });

// ---------------------------------------------------------------------------
// Foreign peers on the bus.

TEST (ForeignPeer, DbusSendCallOfInstallWithNoHandlerGetsUnknownMethod)
{
  Service service (Transport::bus);
  ASSERT_TRUE (service.export_skeleton ());

  std::string out, err;
  const std::string target = " --dest=" + service.link ().destination + " " + object_path + " ";
  EXPECT_NE (
      run_command ("dbus-send --session --print-reply" + target + "com.trel.AddonManager.install string:foo",
                   &out, &err),
      0);
  // dbus-send exits with a failure status and prints the error's name and message to stderr. The
  // comparison is exact because the dispatcher's own text is part of what peers see.
  EXPECT_EQ (err,
             "Error org.freedesktop.DBus.Error.UnknownMethod: " + unknown_method_message ("install") + "\n");

  EXPECT_NE (run_command ("gdbus call --session --dest " + service.link ().destination + " --object-path "
                              + object_path + " --method com.trel.AddonManager.install foo",
                          &out, &err),
             0);
  // gdbus reports the same error in its own form, with the GDBus.Error prefix in front of the
  // name. The two tools share the name and the message but not the layout.
  EXPECT_EQ (err, "Error: GDBus.Error:org.freedesktop.DBus.Error.UnknownMethod: "
                      + unknown_method_message ("install") + "\n");
}

TEST (ForeignPeer, DbusSendCallWithWrongSignatureGetsInvalidArgsAndServiceGoesOn)
{
  Service service (Transport::bus);
  service.connect_all (Answer::now, "handler");
  ASSERT_TRUE (service.export_skeleton ());

  std::string out, err;
  const std::string target = " --dest=" + service.link ().destination + " " + object_path + " ";
  EXPECT_NE (
      run_command ("dbus-send --session --print-reply" + target + "com.trel.AddonManager.install int32:5",
                   &out, &err),
      0);
  // Searching backwards from position 0 can only match at the very start, so this tests for a
  // prefix. The rest of the line is GIO's own wording and is left open.
  EXPECT_EQ (err.rfind ("Error org.freedesktop.DBus.Error.InvalidArgs: ", 0), 0u) << err;
  EXPECT_NE (
      run_command ("dbus-send --session --print-reply" + target + "com.trel.AddonManager.formats string:x",
                   &out, &err),
      0);
  EXPECT_EQ (err.rfind ("Error org.freedesktop.DBus.Error.InvalidArgs: ", 0), 0u) << err;
  service.settle ();
  EXPECT_TRUE (service.recorder.emissions ().empty ());

  ASSERT_EQ (
      run_command ("dbus-send --session --print-reply" + target + "com.trel.AddonManager.install string:ok",
                   &out, &err),
      0)
      << err;
  // 100 is reply_value for install, 100 + 0, and the text is the method's name, a colon and the
  // argument "ok". The three leading blanks are how dbus-send indents the values of a reply.
  EXPECT_NE (out.find ("   int32 100\n   string \"install:ok\"\n"), std::string::npos) << out;
}

// ---------------------------------------------------------------------------
// Replies as Python's dbus receives them, from a service that owns the
// interface's well-known name.

bool
own_name (GDBusConnection *connection, const char *name)
{
  // The name belongs to the connection and goes when Service closes it, so nothing has to release
  // it. With queueing turned off, a name that is already taken gives a different result code at
  // once, and the function returns false.
  ErrorPtr error;
  VariantPtr reply (g_dbus_connection_call_sync (
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new ("(su)", name, 4u /* do not queue */), G_VARIANT_TYPE ("(u)"), G_DBUS_CALL_FLAGS_NONE,
      call_timeout_ms, nullptr, out_ptr (error)));
  EXPECT_TRUE (reply) << error->message;
  // Stays 0 if the call itself failed. RequestName does not use 0 as a result, so the function
  // then returns false as well.
  guint32 result = 0;
  if (reply)
    g_variant_get (reply.get (), "(u)", &result);
  return result == 1; // primary owner
}

struct ReplyCase
{
  // Sent by the script and matched by the handler to choose the case. It also goes onto a command
  // line unquoted, so it must be one plain word.
  const char *argument;
  gint value;
  const char *stdout_text;
  const char *python_sees; // what the script prints for it
};

constexpr ReplyCase reply_cases[] = {
  { "zero", 0, "", R"(["Int32", 0, "String", ""])" },
  { "negative", -1, "minus one", R"(["Int32", -1, "String", "minus one"])" },
  { "smallest", G_MININT32, "x", R"(["Int32", -2147483648, "String", "x"])" },
  { "utf8", 7, "Grüße, 世界 ✓", R"(["Int32", 7, "String", "Gr\u00fc\u00dfe, \u4e16\u754c \u2713"])" },
};

// One handler serves all the string methods: the user data is the row of the method it is
// connected for, and that row supplies the completion to call. An argument that matches no case is
// answered with an error, so the script fails at once and does not wait for its timeout.
gboolean
answer_reply_case (AddonManager *object, GDBusMethodInvocation *invocation, const gchar *argument,
                   gpointer data)
{
  const auto *calls = static_cast<const StringMethodInfo *> (data);
  for (const auto &c : reply_cases)
    if (g_str_equal (argument, c.argument))
      {
        calls->complete (object, invocation, c.value, c.stdout_text);
        return TRUE;
      }
  g_dbus_method_invocation_return_error (invocation, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "no case %s",
                                         argument);
  return TRUE;
}

constexpr const char python_string_calls[] = R"(
import json
import sys
import dbus

bus = dbus.SessionBus()
obj = bus.get_object('com.trel.AddonManager', '/com/trel/AddonManager', introspect=False)
method = dbus.Interface(obj, 'com.trel.AddonManager').get_dbus_method(sys.argv[1])
for argument in sys.argv[2:]:
    value, text = method(argument, timeout=10)
    print(json.dumps([type(value).__name__, int(value), type(text).__name__, str(text)]))
)";

class PythonReplies : public ::testing::TestWithParam<StringMethodInfo>
{
};

TEST_P (PythonReplies, CompletionReachesPythonPeerWithValueAndTextUnchanged)
{
  const StringMethodInfo &calls = GetParam ();
  Service service (Transport::bus);
  g_signal_connect (service.skeleton (), calls.signal_name, G_CALLBACK (answer_reply_case),
                    const_cast<StringMethodInfo *> (&calls));
  ASSERT_TRUE (service.export_skeleton ());
  // The script addresses the service by its well-known name and not by the unique one, so the name
  // must be owned before the script starts.
  ASSERT_TRUE (own_name (service.link ().service.get (), bus_name));

  // One run of the script makes all the calls. For install the arguments become "install zero
  // negative smallest utf8", and the script prints one line per case in that order.
  std::string arguments = calls.name;
  std::string expected;
  for (const auto &c : reply_cases)
    {
      arguments += std::string (" ") + c.argument;
      expected += std::string (c.python_sees) + "\n";
    }
  std::string out, err;
  ASSERT_EQ (run_python (python_string_calls, arguments, &out, &err), 0) << err;
  EXPECT_EQ (out, expected);
}

INSTANTIATE_TEST_SUITE_P (SevenStringMethods, PythonReplies, ::testing::ValuesIn (string_methods),
                          string_case_name);

constexpr const char python_formats[] = R"(
import json
import sys
import dbus

bus = dbus.SessionBus()
obj = bus.get_object('com.trel.AddonManager', '/com/trel/AddonManager', introspect=False)
formats = dbus.Interface(obj, 'com.trel.AddonManager').get_dbus_method('formats')
for _ in range(int(sys.argv[1])):
    value, manifests, packages, signing, architecture = formats(timeout=10)
    print(json.dumps([type(value).__name__, int(value)]
                     + [[type(a).__name__, a.signature, [str(s) for s in a]] for a in (manifests, packages, signing)]
                     + [type(architecture).__name__, str(architecture)]))
)";

struct FormatsCase
{
  gint value;
  // Room for two strings and the NULL that ends the list. Shorter lists are filled up with NULL,
  // and a case with three strings would need a larger array.
  const gchar *manifests[3];
  const gchar *packages[3];
  const gchar *signing[3];
  const char *architecture;
  const char *python_sees;
};

const FormatsCase formats_cases[] = {
  { 0,
    { nullptr },
    { nullptr },
    { nullptr },
    "",
    R"(["Int32", 0, ["Array", "s", []], ["Array", "s", []], ["Array", "s", []], "String", ""])" },
  { -1,
    { "1", "2", nullptr },
    { "3.0", nullptr },
    { "gpg", "Grüße ✓", nullptr },
    "x86_64",
    R"(["Int32", -1, ["Array", "s", ["1", "2"]], ["Array", "s", ["3.0"]], )"
    R"(["Array", "s", ["gpg", "Gr\u00fc\u00dfe \u2713"]], "String", "x86_64"])" },
};

TEST (PythonReplies, FormatsCompletionReachesPythonPeerWithEmptyAndFilledLists)
{
  Service service (Transport::bus);
  // Each call is answered with the next case.
  // Touched only in the service thread, while the test's thread waits.
  std::size_t next_case = 0;
  g_signal_connect (
      service.skeleton (), "handle-formats",
      G_CALLBACK (+[] (AddonManager *object, GDBusMethodInvocation *invocation, gpointer data) -> gboolean {
        auto &next = *static_cast<std::size_t *> (data);
        // The remainder keeps the index within the table even if more calls arrive than there are
        // cases.
        const FormatsCase &c = formats_cases[next++ % G_N_ELEMENTS (formats_cases)];
        addon_manager_complete_formats (object, invocation, c.value, c.manifests, c.packages, c.signing,
                                        c.architecture);
        return TRUE;
      }),
      &next_case);
  ASSERT_TRUE (service.export_skeleton ());
  ASSERT_TRUE (own_name (service.link ().service.get (), bus_name));

  std::string expected;
  for (const auto &c : formats_cases)
    expected += std::string (c.python_sees) + "\n";
  std::string out, err;
  // The script is told to make as many calls as there are cases, so each case is served once and
  // in table order.
  ASSERT_EQ (run_python (python_formats, std::to_string (G_N_ELEMENTS (formats_cases)), &out, &err), 0)
      << err;
  EXPECT_EQ (out, expected);
}

// ---------------------------------------------------------------------------
// Properties: the interface has none, and GIO refuses every name before
// the skeleton's property handlers could see it.

class PropertiesFromPeer : public ::testing::TestWithParam<Transport>
{
};

// The service runs inside the test program, and its property handlers stop the process with an
// assertion for a name that is not listed. If Get or Set got through to them, the whole run would
// end here and not just this test.
TEST_P (PropertiesFromPeer, GetSetAndGetAllAreAnsweredWithoutReachingThePropertyHandlers)
{
  Service service (GetParam ());
  service.connect_all (Answer::now, "handler");
  ASSERT_TRUE (service.export_skeleton ());
  constexpr const char properties[] = "org.freedesktop.DBus.Properties";

  ErrorPtr error;
  VariantPtr reply = service.call ("Get", g_variant_new ("(ss)", interface_name, "Nope"), error, properties);
  ASSERT_FALSE (reply);
  EXPECT_EQ (remote_error_name (error.get ()), "org.freedesktop.DBus.Error.InvalidArgs") << error->message;

  error.reset ();
  // The body has the signature that Set calls for, so the refusal is about the property's name and
  // not about the arguments.
  reply = service.call ("Set", g_variant_new ("(ssv)", interface_name, "Nope", g_variant_new_string ("x")),
                        error, properties);
  ASSERT_FALSE (reply);
  EXPECT_EQ (remote_error_name (error.get ()), "org.freedesktop.DBus.Error.InvalidArgs") << error->message;

  error.reset ();
  // GetAll names no single property, so there is nothing to refuse: it succeeds and returns an
  // empty dictionary.
  reply = service.call ("GetAll", g_variant_new ("(s)", interface_name), error, properties);
  ASSERT_TRUE (reply) << error->message;
  ASSERT_STREQ (g_variant_get_type_string (reply.get ()), "(a{sv})");
  VariantPtr dict (g_variant_get_child_value (reply.get (), 0));
  EXPECT_EQ (g_variant_n_children (dict.get ()), 0u);

  // Still alive and answering.
  reply = service.call (Method::install, "after", error);
  ASSERT_TRUE (reply) << error->message;
  expect_reply_of (Method::install, "after", reply.get ());
}

INSTANTIATE_TEST_SUITE_P (BothTransports, PropertiesFromPeer,
                          ::testing::Values (Transport::bus, Transport::p2p),
                          [] (const ::testing::TestParamInfo<Transport> &info) {
                            return std::string (transport_name (info.param));
                          });

TEST (ForeignPeer, GdbusPropertiesGetAllGetsAnEmptyDictionary)
{
  Service service (Transport::bus);
  ASSERT_TRUE (service.export_skeleton ());

  std::string out, err;
  ASSERT_EQ (run_command ("gdbus call --session --dest " + service.link ().destination + " --object-path "
                              + object_path + " --method org.freedesktop.DBus.Properties.GetAll "
                              + interface_name,
                          &out, &err),
             0)
      << err;
  // The dictionary is printed with its type in front because an empty one does not show what it
  // would hold. The comma is that of a tuple with one member.
  EXPECT_EQ (out, "(@a{sv} {},)\n");

  EXPECT_NE (run_command ("gdbus call --session --dest " + service.link ().destination + " --object-path "
                              + object_path + " --method org.freedesktop.DBus.Properties.Get "
                              + interface_name + " Nope",
                          &out, &err),
             0);
  EXPECT_NE (err.find ("org.freedesktop.DBus.Error.InvalidArgs"), std::string::npos) << err;
}

// ---------------------------------------------------------------------------
// Ownership and class hooks.

class Ownership : public ::testing::TestWithParam<Transport>
{
};

TEST_P (Ownership, SkeletonReferenceCountAfterManyCallsIsWhatItWas)
{
  Service service (GetParam ());
  ASSERT_TRUE (service.export_skeleton ());
  // Taken after the export, because an exported skeleton is referenced by more than its creator.
  // Only the change over the calls matters, not the number itself.
  const guint before = service.skeleton_ref_count ();

  ErrorPtr error;
  // Makes three rounds over all the methods, 24 calls in all. A reference lost or leaked by each
  // call adds up to a clear difference.
  auto call_all = [&] (bool answered) {
    for (int round = 0; round < 3; round++)
      for (const auto &m : methods)
        {
          error.reset ();
          VariantPtr reply = service.call (m.key, argument_for (m.key), error);
          EXPECT_EQ (bool (reply), answered) << m.name;
        }
  };
  // Unanswered (UnknownMethod), refused by GIO (InvalidArgs), then taken
  // at once, later, and with an error.
  call_all (false);
  VariantPtr bad = service.call ("install", g_variant_new ("(i)", 1), error);
  EXPECT_FALSE (bad);
  std::vector<gulong> ids;
  for (Answer answer : { Answer::now, Answer::later })
    {
      for (const auto &m : methods)
        ids.push_back (connect_recording (service.skeleton (), m.key, answer, service.recorder, "counted"));
      call_all (true);
      // The handlers must go before the next kind is connected. They come first in the emission
      // and would take every call, so the next kind would never run.
      for (gulong id : ids)
        g_signal_handler_disconnect (service.skeleton (), id);
      ids.clear ();
    }
  service.connect_all (Answer::error, "refuses");
  call_all (false);

  service.settle ();
  EXPECT_EQ (service.skeleton_ref_count (), before);
  // Three kinds of handler (now, later, error), three rounds and eight methods make 72. The first
  // pass had no handlers and the refused call reached none, so neither adds to the count.
  EXPECT_EQ (service.recorder.emissions ().size (), 3 * 3 * methods.size ());
}

INSTANTIATE_TEST_SUITE_P (BothTransports, Ownership, ::testing::Values (Transport::bus, Transport::p2p),
                          [] (const ::testing::TestParamInfo<Transport> &info) {
                            return std::string (transport_name (info.param));
                          });

// GMainContext keeps its reference count to itself, so what the skeleton
// holds shows in when the context goes: a source attached to it is
// destroyed, and its notify runs, exactly when the last reference drops.
struct ContextProbe
{
  explicit ContextProbe (GMainContext *context)
  {
    // An hour is far longer than the test runs, so the source never fires and goes only when its
    // context does. Once attached, the context holds the sole remaining reference to it.
    Owned<GSource, g_source_unref> source (g_timeout_source_new_seconds (3600));
    g_source_set_callback (
        source.get (), [] (gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, &freed,
        [] (gpointer flag) { *static_cast<bool *> (flag) = true; });
    g_source_attach (source.get (), context);
  }

  // The source keeps the address of this field. The probe must therefore stay in place, not be
  // moved or copied, and outlive the context it watches.
  bool freed = false;
};

// Checks the probe itself before others rely on it: it must stay quiet while one of two references
// is dropped and report when the last one goes.
TEST (SkeletonContext, ProbeSeesAContextGoWithItsLastReference)
{
  GMainContext *context = g_main_context_new ();
  ContextProbe probe (context);
  g_main_context_ref (context);
  g_main_context_unref (context);
  EXPECT_FALSE (probe.freed);
  g_main_context_unref (context);
  EXPECT_TRUE (probe.freed);
}

TEST (SkeletonContext, SkeletonHoldsThePushedContextOfItsThreadUntilFinalised)
{
  GMainContext *context = g_main_context_new ();
  ContextProbe probe (context);

  AddonManager *first = nullptr;
  AddonManager *second = nullptr;
  // The skeletons are made in a thread of their own, so that pushing the context leaves the test
  // thread's default untouched. Pushing and popping must happen in the same thread.
  std::thread creator ([&] {
    g_main_context_push_thread_default (context);
    first = addon_manager_skeleton_new ();
    second = addon_manager_skeleton_new ();
    g_main_context_pop_thread_default (context);
  });
  creator.join ();

  // From here on only the skeletons can keep the context alive. Each is expected to hold a
  // reference of its own, so the context must survive the first release and go with the second.
  g_main_context_unref (context); // the test's own reference
  EXPECT_FALSE (probe.freed) << "the skeletons hold no reference to the context they were created under";
  g_object_unref (first);
  EXPECT_FALSE (probe.freed) << "one skeleton released the other's reference";
  g_object_unref (second);
  EXPECT_TRUE (probe.freed) << "a finalised skeleton kept a reference to its context";
}

// With no context pushed the skeleton takes the global default; taking and
// releasing it many times, in the main thread and in others, must leave it
// working (an unbalanced unref would end in GLib's critical, fatal here).
TEST (SkeletonContext, SkeletonCreatedWithoutPushedContextUsesTheGlobalDefault)
{
  for (int i = 0; i < 32; i++)
    {
      g_object_unref (addon_manager_skeleton_new ());
      std::thread ([] { g_object_unref (addon_manager_skeleton_new ()); }).join ();
    }
  // A skeleton made under a pushed context and one made without it hold
  // different contexts: the pushed one goes with its skeleton.
  GMainContext *context = g_main_context_new ();
  ContextProbe probe (context);
  AddonManager *pushed = nullptr;
  AddonManager *plain = nullptr;
  std::thread ([&] {
    // Created before the push, so it must take the global default although the same thread pushes
    // a context a moment later.
    plain = addon_manager_skeleton_new ();
    g_main_context_push_thread_default (context);
    pushed = addon_manager_skeleton_new ();
    g_main_context_pop_thread_default (context);
  }).join ();
  g_main_context_unref (context);
  // The plain skeleton is still alive at this point. If it had taken the pushed context too, the
  // probe would not report yet.
  g_object_unref (pushed);
  EXPECT_TRUE (probe.freed);
  g_object_unref (plain);

  bool ran = false;
  Owned<GSource, g_source_unref> idle (g_idle_source_new ());
  g_source_set_callback (
      idle.get (),
      [] (gpointer flag) -> gboolean {
        *static_cast<bool *> (flag) = true;
        return G_SOURCE_REMOVE;
      },
      &ran, nullptr);
  // Shows that the global default context still runs its sources after all the taking and
  // releasing above.
  g_source_attach (idle.get (), g_main_context_default ());
  run_until ([&] { return ran; }, g_main_context_default ());
  EXPECT_TRUE (ran);
}

TEST (SkeletonObject, NewSkeletonHasOneReferenceAndIsASkeletonAndAnAddonManagerNotExported)
{
  AddonManager *object = addon_manager_skeleton_new ();
  ASSERT_NE (object, nullptr);
  EXPECT_EQ (G_OBJECT (object)->ref_count, 1u);
  // The caller gets a full reference that it must release, not a floating one that some later
  // owner would take over.
  EXPECT_FALSE (g_object_is_floating (object));
  EXPECT_TRUE (ADDON_IS_MANAGER_SKELETON (object));
  EXPECT_TRUE (ADDON_IS_MANAGER (object));
  EXPECT_TRUE (G_IS_DBUS_INTERFACE_SKELETON (object));
  EXPECT_EQ (G_OBJECT_TYPE (object), addon_manager_skeleton_get_type ());
  EXPECT_STREQ (G_OBJECT_TYPE_NAME (object), "AddonManagerSkeleton");

  auto *skeleton = G_DBUS_INTERFACE_SKELETON (object);
  EXPECT_EQ (g_dbus_interface_skeleton_get_connection (skeleton), nullptr);
  // NULL is the empty list here, so there is nothing to free.
  EXPECT_EQ (g_dbus_interface_skeleton_get_connections (skeleton), nullptr);
  EXPECT_EQ (g_dbus_interface_skeleton_get_object_path (skeleton), nullptr);
  g_object_unref (object);
}

TEST (SkeletonObject, GetInfoIsTheLibraryDescriptionItself)
{
  ObjectPtr<AddonManager> a (addon_manager_skeleton_new ());
  ObjectPtr<AddonManager> b (addon_manager_skeleton_new ());
  GDBusInterfaceInfo *info = addon_manager_interface_info ();
  EXPECT_EQ (g_dbus_interface_skeleton_get_info (G_DBUS_INTERFACE_SKELETON (a.get ())), info);
  EXPECT_EQ (g_dbus_interface_skeleton_get_info (G_DBUS_INTERFACE_SKELETON (b.get ())), info);
  EXPECT_EQ (g_dbus_interface_get_info (G_DBUS_INTERFACE (a.get ())), info);
  EXPECT_STREQ (info->name, interface_name);
  // GIO takes a count of -1 to mark a description that is not allocated, so taking and releasing
  // references leaves it alone.
  EXPECT_EQ (info->ref_count, -1) << "the description is static";
}

TEST (SkeletonObject, GetVtableIsOneTableForEverySkeletonWithThreeHandlersAndNoReservedEntries)
{
  ObjectPtr<AddonManager> a (addon_manager_skeleton_new ());
  ObjectPtr<AddonManager> b (addon_manager_skeleton_new ());
  ObjectPtr<GObject> derived (G_OBJECT (g_object_new (stop_taker_get_type (), nullptr)));
  GDBusInterfaceVTable *table = g_dbus_interface_skeleton_get_vtable (G_DBUS_INTERFACE_SKELETON (a.get ()));
  ASSERT_NE (table, nullptr);
  EXPECT_EQ (g_dbus_interface_skeleton_get_vtable (G_DBUS_INTERFACE_SKELETON (b.get ())), table);
  EXPECT_EQ (g_dbus_interface_skeleton_get_vtable (G_DBUS_INTERFACE_SKELETON (derived.get ())), table);
  EXPECT_NE (table->method_call, nullptr);
  EXPECT_NE (table->get_property, nullptr);
  EXPECT_NE (table->set_property, nullptr);
  // Zero-filled and as long as the table's reserved part, so one memory comparison covers every
  // entry.
  const gpointer reserved[G_N_ELEMENTS (table->padding)] = {};
  EXPECT_EQ (std::memcmp (table->padding, reserved, sizeof reserved), 0);
}

TEST (SkeletonObject, GetPropertiesIsANewEmptyDictionaryOnEveryCall)
{
  ObjectPtr<AddonManager> object (addon_manager_skeleton_new ());
  auto *skeleton = G_DBUS_INTERFACE_SKELETON (object.get ());

  // The hook itself hands out floating values...
  auto hook = G_DBUS_INTERFACE_SKELETON_GET_CLASS (skeleton)->get_properties;
  ASSERT_NE (hook, nullptr);
  // Calls the class hook directly, past GIO's public function, because that function takes over
  // the floating reference and would hide it.
  GVariant *first_raw = hook (skeleton);
  GVariant *second_raw = hook (skeleton);
  EXPECT_TRUE (g_variant_is_floating (first_raw));
  EXPECT_TRUE (g_variant_is_floating (second_raw));
  VariantPtr first (g_variant_ref_sink (first_raw));
  VariantPtr second (g_variant_ref_sink (second_raw));
  // Both values are still held at this point, so different addresses prove two separate objects
  // and not one block of memory used again.
  EXPECT_NE (first.get (), second.get ());
  for (GVariant *v : { first.get (), second.get () })
    {
      EXPECT_STREQ (g_variant_get_type_string (v), "a{sv}");
      EXPECT_EQ (g_variant_n_children (v), 0u);
    }

  // ...and GIO's public call owns what it returns.
  for (int i = 0; i < 3; i++)
    {
      VariantPtr v (g_dbus_interface_skeleton_get_properties (skeleton));
      ASSERT_TRUE (v);
      EXPECT_FALSE (g_variant_is_floating (v.get ()));
      EXPECT_STREQ (g_variant_get_type_string (v.get ()), "a{sv}");
      EXPECT_EQ (g_variant_n_children (v.get ()), 0u);
    }
}

TEST (SkeletonObject, FlushOfAnExportedSkeletonSendsNothing)
{
  Service service (Transport::p2p);
  ASSERT_TRUE (service.export_skeleton ());
  // Set up after the export, so that only messages sent from here on are counted.
  WireLog wire (service.link ().service.get ());
  service.thread ().invoke ([&] {
    for (int i = 0; i < 3; i++)
      g_dbus_interface_skeleton_flush (service.skeleton_interface ());
  });
  // Anything the flushes had queued would have to pass the filter before this returns, so a count
  // of 0 afterwards means that nothing was sent.
  g_dbus_connection_flush_sync (service.link ().service.get (), nullptr, nullptr);
  EXPECT_EQ (wire.outgoing (), 0u);
}

TEST (SkeletonObject, SkeletonClassLeavesEveryHandlerSlotEmpty)
{
  ObjectPtr<AddonManager> object (addon_manager_skeleton_new ());
  const auto *iface = ADDON_MANAGER_GET_IFACE (object.get ());
  ASSERT_NE (iface, nullptr);
  for (const auto &m : methods)
    {
      void (*slot) () = nullptr;
      // The slot field of a row is a byte offset into the interface struct. The slots have
      // different function types, so the pointer is copied out bytewise into one general type and
      // only compared with NULL.
      std::memcpy (&slot, reinterpret_cast<const char *> (iface) + m.slot, sizeof slot);
      EXPECT_EQ (slot, nullptr) << m.name;
    }
  // The derived class fills its own copy only.
  ObjectPtr<GObject> derived (G_OBJECT (g_object_new (stop_taker_get_type (), nullptr)));
  const auto *derived_iface = ADDON_MANAGER_GET_IFACE (derived.get ());
  // The derived type must have a table of its own. If it shared the skeleton's, filling in "stop"
  // would change every plain skeleton as well.
  EXPECT_NE (derived_iface, iface);
  EXPECT_EQ (derived_iface->handle_stop, stop_taker_handle_stop);
  EXPECT_EQ (iface->handle_stop, nullptr);
}

// ---------------------------------------------------------------------------
// Programming errors: the property handlers are reached only for names the
// description lists, and it lists none. Called directly, they stop the
// process with GLib's own assertion message.

constexpr const char get_property_assertion[] =
    "\\*\\*\nERROR:[^\n]*addonmanager-generated[^\n]*_addon_manager_skeleton_handle_get_property[^\n]*"
    ": assertion failed: \\(info != NULL\\)";
// Matches GLib's two-line assertion report. The [^\n]* parts skip the path, the line number and
// whatever surrounds the function name, without running on into another line.
constexpr const char set_property_assertion[] =
    "\\*\\*\nERROR:[^\n]*addonmanager-generated[^\n]*_addon_manager_skeleton_handle_set_property[^\n]*"
    ": assertion failed: \\(info != NULL\\)";

// The re-executed child of a death test starts no process of its own (a
// bus, say): one that outlived the child would keep gtest's parent
// waiting on the status pipe for ever.
TEST (PropertyHandlersDeathTest, ChildStartsNoProcess)
{
  // waitpid fails with ECHILD only if the process has no children at all. A running child gives 0
  // and an ended one its process id, and both count as a failure. _exit leaves at once, without
  // running exit handlers.
  EXPECT_EXIT (
      {
        int status = 0;
        const pid_t pid = waitpid (-1, &status, WNOHANG);
        if (pid != -1 || errno != ECHILD)
          {
            fprintf (stderr, "the death-test child has children of its own\n");
            _exit (1);
          }
        _exit (0);
      },
      ::testing::ExitedWithCode (0), "");
}

TEST (PropertyHandlersDeathTest, GetPropertyOfAnUnlistedNameStopsWithGLibAssertion)
{
  ObjectPtr<AddonManager> object (addon_manager_skeleton_new ());
  GDBusInterfaceVTable *table =
      g_dbus_interface_skeleton_get_vtable (G_DBUS_INTERFACE_SKELETON (object.get ()));
  ASSERT_NE (table, nullptr);
  ASSERT_NE (table->get_property, nullptr);
  // The statement runs in a child process, so the abort does not end the test program. The null
  // connection and the made-up sender do not matter, since the assertion on the property's name
  // stops the handler.
  EXPECT_EXIT (
      {
        GError *error = nullptr;
        table->get_property (nullptr, ":1.1", object_path, interface_name, "Nope", &error, object.get ());
      },
      ::testing::KilledBySignal (SIGABRT), get_property_assertion);
}

TEST (PropertyHandlersDeathTest, SetPropertyOfAnUnlistedNameStopsWithGLibAssertion)
{
  ObjectPtr<AddonManager> object (addon_manager_skeleton_new ());
  GDBusInterfaceVTable *table =
      g_dbus_interface_skeleton_get_vtable (G_DBUS_INTERFACE_SKELETON (object.get ()));
  ASSERT_NE (table, nullptr);
  ASSERT_NE (table->set_property, nullptr);
  // As for get_property, but with a real value to set, so that the unlisted name is what the
  // handler stops at. The child must end by SIGABRT and print the assertion, so another kind of
  // crash does not pass.
  EXPECT_EXIT (
      {
        GError *error = nullptr;
        VariantPtr value (g_variant_ref_sink (g_variant_new_string ("x")));
        table->set_property (nullptr, ":1.1", object_path, interface_name, "Nope", value.get (), &error,
                             object.get ());
      },
      ::testing::KilledBySignal (SIGABRT), set_property_assertion);
}

} // namespace

// The AddonManager interface type: its registration, its eight "handle-"
// signals, the accumulator that lets the first taker end an emission, and
// the class slots that each signal reaches.
//
// Emissions here need no bus: the invocation is NULL, which an object value
// may hold, and no handler completes it.
#include "common.hpp"
#include "addonmanager-records.hpp"

#include <unistd.h>
#include <algorithm>
#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <ostream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

using namespace addon_manager;

// The signals written out by hand, in their order of creation, with the slot
// each one invokes. Held against the method table below.
struct ExpectedSignal
{
  // The method's name as it stands in the method table, without the "handle-" prefix of the
  // signal.
  const char *method;
  const char *name;
  // Byte offset from the start of AddonManagerIface, so the GTypeInterface header counts towards
  // it. MethodRow::slot is compared with it directly.
  std::size_t slot;
  // Parameters without the emitting object, as GSignalQuery counts them: the invocation is one and
  // the string, if there is one, the second. This gives "handle-formats" 1 and the others 2.
  guint n_params;
};

// The row order matters twice. The ordering test expects rising signal ids from row to row, and
// index_of() picks a row by the method's key. A row moved here without the same move in the method
// table makes the tests compare unrelated signals.
constexpr ExpectedSignal expected_signals[] = {
  { "install", "handle-install", offsetof (AddonManagerIface, handle_install), 2 },
  { "preinstall", "handle-preinstall", offsetof (AddonManagerIface, handle_preinstall), 2 },
  { "uninstall", "handle-uninstall", offsetof (AddonManagerIface, handle_uninstall), 2 },
  { "start", "handle-start", offsetof (AddonManagerIface, handle_start), 2 },
  { "stop", "handle-stop", offsetof (AddonManagerIface, handle_stop), 2 },
  { "list", "handle-list", offsetof (AddonManagerIface, handle_list), 2 },
  { "info", "handle-info", offsetof (AddonManagerIface, handle_info), 2 },
  { "formats", "handle-formats", offsetof (AddonManagerIface, handle_formats), 1 },
};

// Gives the position shared by methods, expected_signals and slot_class(). It holds only while the
// keys count up from 0 in the order of the method table, because the key is used as an index
// without a range check.
std::size_t
index_of (const MethodRow &m)
{
  return static_cast<std::size_t> (m.key);
}

// The interface's default initialiser creates the signals; nothing else in
// this file may be the first to set the interface up.
class InterfaceReady
{
public:
  // Taking the reference runs the default initialiser if it has not run yet. Before that, looking
  // up a "handle-" signal by name finds nothing and gives id 0.
  InterfaceReady () : iface_ (g_type_default_interface_ref (ADDON_TYPE_MANAGER)) {}
  // A copy would hold the same pointer without a reference of its own, and the two destructors
  // would then release one reference twice.
  InterfaceReady (const InterfaceReady &) = delete;
  InterfaceReady &operator= (const InterfaceReady &) = delete;
  ~InterfaceReady () { g_type_default_interface_unref (iface_); }

  // The vtable of the interface itself, not that of a class. It stays valid as long as this object
  // holds its reference.
  AddonManagerIface *get () const { return static_cast<AddonManagerIface *> (iface_); }

private:
  gpointer iface_;
};

// ---------------------------------------------------------------------------
// Recording handlers

using Log = std::vector<std::string>;

// Key under which a test attaches its Log to the emitting object. Class slots get no user data, so
// record_slot() has to find the log through the object.
constexpr const char log_key[] = "test-log";

// A handler connected with g_signal_connect: records its tag and the
// argument, and returns the answer it was given.
struct Handler
{
  // Not owned. Several handlers of one test point to the same log, so the order of its entries is
  // the order in which they ran.
  Log *log;
  std::string tag;
  gboolean result = FALSE;
  // This and invocation_seen hold what the latest call passed; each further call overwrites them.
  AddonManager *object_seen = nullptr;
  GDBusMethodInvocation *invocation_seen = nullptr;
};

// A NULL argument leaves the brackets empty. The tag "first" with "some-addon" gives
// "first(some-addon)", and with NULL it gives "first()", the same as for an empty string.
std::string
entry (const std::string &tag, const char *arg)
{
  return tag + "(" + (arg != nullptr ? arg : "") + ")";
}

// The parameter list has to match what the signal passes: object, invocation, string, then the
// user data. GObject calls it through an untyped GCallback, so the compiler does not notice a
// mismatch.
gboolean
on_string_signal (AddonManager *object, GDBusMethodInvocation *invocation, const gchar *arg, gpointer data)
{
  auto *h = static_cast<Handler *> (data);
  h->object_seen = object;
  h->invocation_seen = invocation;
  h->log->push_back (entry (h->tag, arg));
  return h->result;
}

// For the signal without a string, the user data follows the invocation directly. on_string_signal
// would take that pointer for its argument here and read its Handler from a parameter that was
// never passed.
gboolean
on_formats_signal (AddonManager *object, GDBusMethodInvocation *invocation, gpointer data)
{
  auto *h = static_cast<Handler *> (data);
  h->object_seen = object;
  h->invocation_seen = invocation;
  h->log->push_back (entry (h->tag, nullptr));
  return h->result;
}

// Picks the callback whose shape fits the signal. The connection keeps the bare pointer h and has
// no destroy notify, so the Handler must stay alive and at the same address for as long as the
// signal can be emitted. G_CONNECT_AFTER in flags places the handler behind the class slot.
gulong
connect (gpointer object, const MethodRow &m, Handler *h, GConnectFlags flags = GConnectFlags (0))
{
  GCallback callback = m.in_arg != nullptr ? G_CALLBACK (on_string_signal) : G_CALLBACK (on_formats_signal);
  return g_signal_connect_data (object, m.signal_name, callback, h, nullptr, flags);
}

constexpr const char some_addon[] = "some-addon";

// What a log entry for a method's argument reads.
std::string
entry_for (const std::string &tag, const MethodRow &m)
{
  // For the tag "first", a method with a string gives "first(some-addon)" and one without gives
  // "first()".
  return entry (tag, m.in_arg != nullptr ? some_addon : nullptr);
}

enum class Emission
{
  by_name, // g_signal_emit_by_name, arguments collected from varargs
  vector,  // g_signal_emitv, as the dispatcher emits
};

std::string
emission_name (Emission how)
{
  return how == Emission::by_name ? "g_signal_emit_by_name" : "g_signal_emitv";
}

// Emits the signal once in the chosen way and returns its result. Tests run both ways because the
// arguments take different paths: one is collected from varargs by the signal's parameter types,
// the other is handed over as ready GValues.
gboolean
emit (gpointer object, const MethodRow &m, Emission how)
{
  GDBusMethodInvocation *no_invocation = nullptr;
  if (how == Emission::by_name)
    {
      gboolean handled = 2; // neither TRUE nor FALSE: the emission must write it
      if (m.in_arg != nullptr)
        g_signal_emit_by_name (object, m.signal_name, no_invocation, some_addon, &handled);
      else
        g_signal_emit_by_name (object, m.signal_name, no_invocation, &handled);
      // If the emission wrote nothing, the 2 is returned and fails both kinds of check the tests
      // make: it is not equal to TRUE, and EXPECT_FALSE rejects it.
      return handled;
    }

  // args[0] is the emitting object, and the signal's own parameters follow. For a signal without a
  // string, args[2] keeps its zero type; the cleanup loop skips it because g_value_unset() must
  // not be given a value that was never initialised.
  GValue args[3] = { G_VALUE_INIT, G_VALUE_INIT, G_VALUE_INIT };
  // A GValue can have this interface type because the interface requires GObject, which supplies
  // the way to store the value. Setting the object takes a reference, released by the unset at the
  // end.
  g_value_init (&args[0], ADDON_TYPE_MANAGER);
  g_value_set_object (&args[0], object);
  g_value_init (&args[1], G_TYPE_DBUS_METHOD_INVOCATION);
  g_value_set_object (&args[1], no_invocation);
  if (m.in_arg != nullptr)
    {
      g_value_init (&args[2], G_TYPE_STRING);
      // The value borrows the characters instead of copying them, which works because some_addon
      // lasts as long as the program.
      g_value_set_static_string (&args[2], some_addon);
    }
  Value handled (G_TYPE_BOOLEAN);
  // g_signal_emitv() collects no result by itself: it stores it in the return value it is given,
  // which must already have the signal's return type. The 0 is the detail, meaning none.
  g_signal_emitv (args, g_signal_lookup (m.signal_name, ADDON_TYPE_MANAGER), 0, handled.get ());
  for (GValue &arg : args)
    if (G_IS_VALUE (&arg))
      g_value_unset (&arg);
  return g_value_get_boolean (handled.get ());
}

// ---------------------------------------------------------------------------
// Classes derived from AddonManagerSkeleton that fill exactly one slot each,
// one class per slot of the method table.

struct SlotFill
{
  // Counted from the start of AddonManagerIface, as in the method table; fill_one_slot() writes
  // the handler at this offset.
  std::size_t offset;
  GCallback handler;
};

// The slot records the signal that reached it. It reads the string only
// when the signal has one, so that a signal reaching a slot of the wrong
// shape shows up as a failure, not as a crash.
void
record_slot (AddonManager *object, GDBusMethodInvocation *invocation, const gchar *arg, bool has_arg)
{
  // Without an attached log the call leaves no trace, so a test must set log_key before it emits.
  auto *log = static_cast<Log *> (g_object_get_data (G_OBJECT (object), log_key));
  if (log == nullptr)
    return;
  // The hint describes the innermost emission now running on this object. The tag therefore names
  // the signal that really arrived, not the one the slot was meant for, and a misrouted signal
  // shows in the log.
  GSignalInvocationHint *hint = g_signal_get_invocation_hint (object);
  GSignalQuery query;
  g_signal_query (hint->signal_id, &query);
  std::string tag = std::string ("slot ") + query.signal_name;
  // The emissions in these tests pass NULL, so this suffix appears only if something else arrives
  // in the parameter, and the log comparison then fails.
  if (invocation != nullptr)
    tag += " with an invocation";
  // has_arg speaks for the slot's shape, n_params for the signal's. If "handle-formats" reached
  // string_slot, n_params would be 1, arg would not be read, and the entry would be "slot
  // handle-formats()".
  log->push_back (entry (tag, has_arg && query.n_params == 2 ? arg : nullptr));
}

// A slot has the signal's parameters but no user data. Returning TRUE makes it the taker, so
// handlers connected with G_CONNECT_AFTER do not run once it has been reached.
gboolean
string_slot (AddonManager *object, GDBusMethodInvocation *invocation, const gchar *arg)
{
  record_slot (object, invocation, arg, true);
  return TRUE;
}

gboolean
formats_slot (AddonManager *object, GDBusMethodInvocation *invocation)
{
  record_slot (object, invocation, nullptr, false);
  return TRUE;
}

// Interface initialiser, run when the derived class is first set up rather than when it is
// registered. The vtable starts as a copy of the parent's, and as the skeleton's slots are empty,
// the one written here is the only one filled.
void
fill_one_slot (gpointer g_iface, gpointer data)
{
  const auto *fill = static_cast<const SlotFill *> (data);
  *static_cast<GCallback *> (G_STRUCT_MEMBER_P (g_iface, fill->offset)) = fill->handler;
}

// The class whose one filled slot belongs to methods[i].
GType
slot_class (std::size_t i)
{
  // A type name can be registered only once in a process, so the lambda runs on the first call and
  // later calls read the stored ids.
  static const std::array<GType, methods.size ()> types = [] {
    // Static because fill_one_slot() reads its entry later, when the class is first used. A plain
    // local array would be gone by then.
    static std::array<SlotFill, methods.size ()> fills;
    static std::array<GInterfaceInfo, methods.size ()> infos;
    std::array<GType, methods.size ()> registered{};
    for (std::size_t k = 0; k < methods.size (); k++)
      {
        fills[k] = { methods[k].slot,
                     methods[k].in_arg != nullptr ? G_CALLBACK (string_slot) : G_CALLBACK (formats_slot) };
        infos[k] = { fill_one_slot, nullptr, &fills[k] };
        // For the method "install" this gives "SkeletonFillingSlotOf_install", so the eight types
        // get distinct names.
        const std::string name = std::string ("SkeletonFillingSlotOf_") + methods[k].name;
        // The class and instance sizes are those of the parent, as the derived types add no
        // fields.
        registered[k] = g_type_register_static_simple (
            ADDON_TYPE_MANAGER_SKELETON, name.c_str (), sizeof (AddonManagerSkeletonClass), nullptr,
            sizeof (AddonManagerSkeleton), nullptr, GTypeFlags (0));
        // The parent already implements the interface; adding it again gives the derived class its
        // own initialiser. This has to happen before the class is first set up.
        g_type_add_interface_static (registered[k], ADDON_TYPE_MANAGER, &infos[k]);
      }
    return registered;
  }();
  return types[i];
}

// The slots that a class's AddonManagerIface holds, by slot offset.
std::vector<std::size_t>
filled_slots (const AddonManagerIface *iface)
{
  // The walk starts behind the header and moves one function pointer at a time, so it relies on
  // the struct holding nothing else. Offsets come out in rising order. The const_cast only
  // satisfies the macro; nothing is written.
  std::vector<std::size_t> filled;
  for (std::size_t offset = sizeof (GTypeInterface); offset < sizeof (AddonManagerIface);
       offset += sizeof (GCallback))
    if (*static_cast<const GCallback *> (G_STRUCT_MEMBER_P (const_cast<AddonManagerIface *> (iface), offset))
        != nullptr)
      filled.push_back (offset);
  return filled;
}

// ---------------------------------------------------------------------------
// The interface type

TEST (InterfaceType, IsAnInterfaceNamedAddonManagerThatRequiresOnlyGObject)
{
  const GType type = addon_manager_get_type ();
  ASSERT_NE (type, G_TYPE_INVALID);
  EXPECT_EQ (addon_manager_get_type (), type);
  EXPECT_EQ (ADDON_TYPE_MANAGER, type);
  EXPECT_STREQ (g_type_name (type), "AddonManager");
  EXPECT_EQ (g_type_from_name ("AddonManager"), type);
  EXPECT_TRUE (G_TYPE_IS_INTERFACE (type));
  EXPECT_EQ (g_type_parent (type), G_TYPE_INTERFACE);

  // The array belongs to the caller and is freed below. A count of exactly 1 excludes any
  // prerequisite besides GObject.
  guint n = 0;
  GType *prerequisites = g_type_interface_prerequisites (type, &n);
  ASSERT_EQ (n, 1u);
  EXPECT_EQ (prerequisites[0], G_TYPE_OBJECT);
  g_free (prerequisites);
}

TEST (InterfaceType, OwnsExactlyTheEightHandlerSignalsCreatedInTableOrder)
{
  // g_signal_list_ids() can list the signals only after the default initialiser has created them.
  InterfaceReady ready;
  guint n = 0;
  guint *ids = g_signal_list_ids (ADDON_TYPE_MANAGER, &n);
  std::vector<std::string> names;
  for (guint i = 0; i < n; i++)
    names.emplace_back (g_signal_name (ids[i]));
  g_free (ids);
  // Both lists are sorted so that the comparison depends only on which names exist. A missing,
  // extra or repeated name makes the vectors differ; the order of creation is checked separately
  // below.
  std::sort (names.begin (), names.end ());

  std::vector<std::string> expected;
  for (const ExpectedSignal &s : expected_signals)
    expected.emplace_back (s.name);
  std::sort (expected.begin (), expected.end ());
  EXPECT_EQ (names, expected);

  // Signal ids are handed out in order of creation.
  for (std::size_t i = 1; i < std::size (expected_signals); i++)
    EXPECT_LT (g_signal_lookup (expected_signals[i - 1].name, ADDON_TYPE_MANAGER),
               g_signal_lookup (expected_signals[i].name, ADDON_TYPE_MANAGER))
        << expected_signals[i - 1].name << " before " << expected_signals[i].name;
}

TEST (InterfaceType, SlotsStandInAlphabeticalOrderOfTheMethods)
{
  // The struct order differs from the order of creation: handle_install belongs to the first
  // signal but is the third slot. With 8-byte pointers and a 16-byte header, handle_install lies
  // at 32, handle_uninstall at 72, and the whole struct takes 80 bytes.
  constexpr std::size_t header = sizeof (GTypeInterface);
  constexpr std::size_t width = sizeof (void (*) ());
  EXPECT_EQ (sizeof (AddonManagerIface), header + 8 * width);
  EXPECT_EQ (offsetof (AddonManagerIface, parent_iface), 0u);
  EXPECT_EQ (offsetof (AddonManagerIface, handle_formats), header + 0 * width);
  EXPECT_EQ (offsetof (AddonManagerIface, handle_info), header + 1 * width);
  EXPECT_EQ (offsetof (AddonManagerIface, handle_install), header + 2 * width);
  EXPECT_EQ (offsetof (AddonManagerIface, handle_list), header + 3 * width);
  EXPECT_EQ (offsetof (AddonManagerIface, handle_preinstall), header + 4 * width);
  EXPECT_EQ (offsetof (AddonManagerIface, handle_start), header + 5 * width);
  EXPECT_EQ (offsetof (AddonManagerIface, handle_stop), header + 6 * width);
  EXPECT_EQ (offsetof (AddonManagerIface, handle_uninstall), header + 7 * width);

  // The method table names, for each method, the slot of its own name.
  ASSERT_EQ (methods.size (), std::size (expected_signals));
  // Compares row by row, so a table with the right entries in another order fails too.
  for (std::size_t i = 0; i < methods.size (); i++)
    {
      EXPECT_STREQ (methods[i].name, expected_signals[i].method);
      EXPECT_STREQ (methods[i].signal_name, expected_signals[i].name);
      EXPECT_EQ (methods[i].slot, expected_signals[i].slot) << methods[i].name;
    }
}

TEST (InterfaceType, LibraryClassesFillNoSlotAndAddNoSignal)
{
  InterfaceReady ready;
  EXPECT_TRUE (filled_slots (ready.get ()).empty ()) << "the default initialiser filled a slot";

  for (GType type : { ADDON_TYPE_MANAGER_SKELETON, ADDON_TYPE_MANAGER_PROXY })
    {
      // The reference makes sure the class has been initialised. Only then does it have a vtable
      // to peek at, and only then would signals created by its class initialiser exist.
      gpointer klass = g_type_class_ref (type);
      const auto *iface =
          static_cast<const AddonManagerIface *> (g_type_interface_peek (klass, ADDON_TYPE_MANAGER));
      ASSERT_NE (iface, nullptr) << g_type_name (type);
      EXPECT_TRUE (filled_slots (iface).empty ()) << g_type_name (type) << " filled a slot";
      guint n = 0;
      // The list covers signals created for this very type, not those it gets from a parent or an
      // interface, so 0 is right even though the class can emit the eight handler signals.
      g_free (g_signal_list_ids (type, &n));
      EXPECT_EQ (n, 0u) << g_type_name (type) << " created signals of its own";
      g_type_class_unref (klass);
    }
}

// ---------------------------------------------------------------------------
// Each handler signal

class HandlerSignal : public ::testing::TestWithParam<MethodRow>
{
protected:
  void SetUp () override { skeleton_.reset (addon_manager_skeleton_new ()); }

  const MethodRow &m () const { return GetParam (); }
  AddonManager *skeleton () const { return skeleton_.get (); }

  // Declared before skeleton_, so it is constructed first and released last: the interface stays
  // set up for the skeleton's whole life.
  InterfaceReady ready_;
  ObjectPtr<AddonManager> skeleton_;
};

TEST_P (HandlerSignal, IsRunLastWithABooleanResultAndTheMethodsParameters)
{
  const ExpectedSignal &expected = expected_signals[index_of (m ())];
  const guint id = g_signal_lookup (expected.name, ADDON_TYPE_MANAGER);
  ASSERT_NE (id, 0u) << expected.name;
  EXPECT_EQ (g_signal_lookup (m ().signal_name, ADDON_TYPE_MANAGER), id);
  // A lookup on a class also searches its interfaces. Getting the same id shows that neither class
  // has a signal of that name that hides the interface's.
  EXPECT_EQ (g_signal_lookup (expected.name, ADDON_TYPE_MANAGER_SKELETON), id);
  EXPECT_EQ (g_signal_lookup (expected.name, ADDON_TYPE_MANAGER_PROXY), id);

  GSignalQuery query;
  g_signal_query (id, &query);
  EXPECT_EQ (query.signal_id, id);
  EXPECT_STREQ (query.signal_name, expected.name);
  EXPECT_EQ (query.itype, ADDON_TYPE_MANAGER);
  // Compared as a whole, so an additional flag fails as well. Run-last is what puts the class slot
  // between the usual handlers and those connected after.
  EXPECT_EQ (query.signal_flags, G_SIGNAL_RUN_LAST);
  // Exact types: no static-scope flag on the result or the parameters.
  EXPECT_EQ (query.return_type, G_TYPE_BOOLEAN);
  ASSERT_EQ (query.n_params, expected.n_params);
  EXPECT_EQ (query.param_types[0], G_TYPE_DBUS_METHOD_INVOCATION);
  if (expected.n_params == 2)
    {
      EXPECT_EQ (query.param_types[1], G_TYPE_STRING);
    }
}

// The dispatcher finds the signal by the name in the method's record.
TEST_P (HandlerSignal, IsFoundUnderTheNameTheDescriptionGives)
{
  const GDBusMethodInfo *record =
      g_dbus_interface_info_lookup_method (addon_manager_interface_info (), m ().name);
  ASSERT_NE (record, nullptr);
  // The cast relies on the GDBusMethodInfo lying at the very start of ExtendedMethodInfo, so that
  // a pointer to one is a pointer to the other.
  const char *signal_name = reinterpret_cast<const ExtendedMethodInfo *> (record)->signal_name;
  ASSERT_NE (signal_name, nullptr);
  EXPECT_EQ (g_signal_lookup (signal_name, ADDON_TYPE_MANAGER),
             g_signal_lookup (expected_signals[index_of (m ())].name, ADDON_TYPE_MANAGER));
}

TEST_P (HandlerSignal, WithNoHandlerAndNoSlotTheResultIsFalse)
{
  for (Emission how : { Emission::by_name, Emission::vector })
    EXPECT_FALSE (emit (skeleton (), m (), how)) << emission_name (how);
}

TEST_P (HandlerSignal, FirstHandlerReturningTrueEndsTheEmission)
{
  for (Emission how : { Emission::by_name, Emission::vector })
    {
      SCOPED_TRACE (emission_name (how));
      ObjectPtr<AddonManager> object (addon_manager_skeleton_new ());
      Log log;
      Handler first{ &log, "first", TRUE };
      // It would return TRUE as well, so the result alone could not show which handler took the
      // call. The log does: for "handle-install" it must hold just "first(some-addon)".
      Handler second{ &log, "second", TRUE };
      connect (object.get (), m (), &first);
      connect (object.get (), m (), &second);

      EXPECT_EQ (emit (object.get (), m (), how), TRUE);
      EXPECT_EQ (log, Log{ entry_for ("first", m ()) });
      EXPECT_EQ (first.object_seen, object.get ());
      EXPECT_EQ (first.invocation_seen, nullptr);
    }
}

TEST_P (HandlerSignal, HandlersReturningFalsePassTheEmissionOn)
{
  for (Emission how : { Emission::by_name, Emission::vector })
    {
      SCOPED_TRACE (emission_name (how));
      {
        ObjectPtr<AddonManager> object (addon_manager_skeleton_new ());
        Log log;
        // With no taker both handlers must run, in the order they were connected, and the result
        // stays FALSE.
        Handler first{ &log, "first", FALSE };
        Handler second{ &log, "second", FALSE };
        connect (object.get (), m (), &first);
        connect (object.get (), m (), &second);
        EXPECT_EQ (emit (object.get (), m (), how), FALSE);
        EXPECT_EQ (log, (Log{ entry_for ("first", m ()), entry_for ("second", m ()) }));
      }
      {
        ObjectPtr<AddonManager> object (addon_manager_skeleton_new ());
        Log log;
        Handler first{ &log, "first", FALSE };
        Handler second{ &log, "second", TRUE };
        // Connected after and ready to return TRUE. Its absence from the log shows that the second
        // handler's TRUE also ends the stage behind the class slot.
        Handler third{ &log, "third", TRUE };
        connect (object.get (), m (), &first);
        connect (object.get (), m (), &second);
        connect (object.get (), m (), &third, G_CONNECT_AFTER);
        EXPECT_EQ (emit (object.get (), m (), how), TRUE);
        EXPECT_EQ (log, (Log{ entry_for ("first", m ()), entry_for ("second", m ()) }));
      }
    }
}

TEST_P (HandlerSignal, EmittingItReachesNoOtherSignalsHandler)
{
  Log log;
  std::vector<Handler> handlers;
  handlers.reserve (methods.size ());
  for (const MethodRow &other : methods)
    handlers.push_back (Handler{ &log, other.name, FALSE });
  // Connecting waits until the vector is complete, because each connection keeps the address of
  // its Handler and a growing vector could move them.
  for (std::size_t k = 0; k < methods.size (); k++)
    connect (skeleton (), methods[k], &handlers[k]);

  EXPECT_FALSE (emit (skeleton (), m (), Emission::vector));
  // Each handler's tag is its method's name, so the one expected entry also tells whose handler
  // ran. All return FALSE, so none could have kept another from running.
  EXPECT_EQ (log, Log{ entry_for (m ().name, m ()) });
}

// Each of the eight classes fills one slot; the signal reaches the slot of
// its own method and no other, after the handlers connected the usual way
// and before those connected after.
TEST_P (HandlerSignal, ReachesOnlyItsOwnSlotAfterHandlersThatReturnedFalse)
{
  // Eight classes times two ways make 16 emissions for each signal. In 2 of them the filled slot
  // is the signal's own; in the other 14 the signal must pass it by.
  for (std::size_t k = 0; k < methods.size (); k++)
    for (Emission how : { Emission::by_name, Emission::vector })
      {
        SCOPED_TRACE (std::string ("class filling the slot of ") + methods[k].name + ", "
                      + emission_name (how));
        ObjectPtr<GObject> object (static_cast<GObject *> (g_object_new (slot_class (k), nullptr)));
        ASSERT_TRUE (ADDON_IS_MANAGER (object.get ()));
        Log log;
        g_object_set_data (object.get (), log_key, &log);
        // Returns FALSE so that the emission goes on to the slot; a TRUE here would end it before
        // the slot's turn.
        Handler before{ &log, "before", FALSE };
        Handler after{ &log, "after", FALSE };
        connect (object.get (), m (), &before);
        connect (object.get (), m (), &after, G_CONNECT_AFTER);

        const gboolean handled = emit (object.get (), m (), how);
        // The slot returns TRUE, so "after" is missing from the log. For "handle-stop" the entries
        // are "before(some-addon)" and "slot handle-stop(some-addon)".
        if (k == index_of (m ()))
          {
            EXPECT_EQ (handled, TRUE);
            EXPECT_EQ (log, (Log{ entry_for ("before", m ()),
                                  entry_for (std::string ("slot ") + m ().signal_name, m ()) }));
          }
        else
          {
            // The signal's own slot is empty, so both handlers run and nobody takes the call. An
            // entry from a slot here would mean that the signal reached another method's slot.
            EXPECT_EQ (handled, FALSE);
            EXPECT_EQ (log, (Log{ entry_for ("before", m ()), entry_for ("after", m ()) }));
          }
      }
}

TEST_P (HandlerSignal, SlotDoesNotRunWhenAHandlerReturnedTrue)
{
  for (Emission how : { Emission::by_name, Emission::vector })
    {
      SCOPED_TRACE (emission_name (how));
      ObjectPtr<GObject> object (
          static_cast<GObject *> (g_object_new (slot_class (index_of (m ())), nullptr)));
      Log log;
      // Attached although the slot should not run: without it, a slot that did run would leave no
      // entry and the test could not notice.
      g_object_set_data (object.get (), log_key, &log);
      Handler taker{ &log, "taker", TRUE };
      connect (object.get (), m (), &taker);

      EXPECT_EQ (emit (object.get (), m (), how), TRUE);
      EXPECT_EQ (log, Log{ entry_for ("taker", m ()) });
    }
}

TEST_P (HandlerSignal, DerivedClassFillsOnlyItsOneSlot)
{
  // The first reference to the class runs fill_one_slot(); before that there is no vtable to
  // inspect.
  gpointer klass = g_type_class_ref (slot_class (index_of (m ())));
  const auto *iface =
      static_cast<const AddonManagerIface *> (g_type_interface_peek (klass, ADDON_TYPE_MANAGER));
  ASSERT_NE (iface, nullptr);
  EXPECT_EQ (filled_slots (iface), std::vector<std::size_t>{ expected_signals[index_of (m ())].slot });
  g_type_class_unref (klass);
}

INSTANTIATE_TEST_SUITE_P (Methods, HandlerSignal, ::testing::ValuesIn (methods), test::method_case_name);

// ---------------------------------------------------------------------------
// First calls of the type functions from many threads at once. Each case
// runs in a child process of its own, so that the call really is the first
// in the process.

struct TypeCase
{
  // Used as the test case's name suffix, which may hold only letters, digits and underscores.
  const char *label;
  GType (*get_type) ();
  const char *name;
  // A function instead of a ready GType, because fetching GIO's types while this table is built
  // would register them outside the child process.
  GType (*parent) ();
};

// G_TYPE_INTERFACE is a constant; the function only gives it the shape that TypeCase::parent
// expects.
GType
interface_fundamental ()
{
  return G_TYPE_INTERFACE;
}

const TypeCase type_cases[] = {
  { "Interface", addon_manager_get_type, "AddonManager", interface_fundamental },
  { "Skeleton", addon_manager_skeleton_get_type, "AddonManagerSkeleton", g_dbus_interface_skeleton_get_type },
  { "Proxy", addon_manager_proxy_get_type, "AddonManagerProxy", g_dbus_proxy_get_type },
};

// Divisible by the three entries of type_cases, so the mixed test gives each type function 8
// threads.
constexpr std::size_t n_threads = 24;

// Failures in the child are reported by exit status: the parent expects 0, so 1 fails the test.
// The expected-output pattern is empty and matches any text, so the message serves only the
// reader.
[[noreturn]] void
fail_child (const std::string &what)
{
  fprintf (stderr, "%s\n", what.c_str ());
  fflush (stderr);
  exit (1);
}

// Looks the names up without calling the type functions, which would register the types. A forked
// child inherits what its parent registered, and the threads would then merely read existing ids.
void
check_nothing_registered ()
{
  for (const TypeCase &c : type_cases)
    if (g_type_from_name (c.name) != 0)
      fail_child (std::string (c.name) + " was registered before the threads started");
}

// Checks what the first call registered; stops the child on a mismatch.
void
check_registered (const TypeCase &c, GType type)
{
  // Checked first, since the later checks need a real type to ask about.
  if (type == 0)
    fail_child (std::string (c.name) + ": type 0");
  if (g_strcmp0 (g_type_name (type), c.name) != 0)
    fail_child (std::string (c.name) + ": named " + (g_type_name (type) ? g_type_name (type) : "(null)"));
  if (g_type_from_name (c.name) != type)
    fail_child (std::string (c.name) + ": the name leads to another type");
  if (g_type_parent (type) != c.parent ())
    fail_child (std::string (c.name) + ": wrong parent " + g_type_name (g_type_parent (type)));
  if (c.get_type () != type)
    fail_child (std::string (c.name) + ": a later call gives another id");

  // The parameter itself decides the branch: the interface is checked for its prerequisite, the
  // two classes for conforming to it and having a vtable.
  const GType iface = addon_manager_get_type ();
  if (type == iface)
    {
      guint n = 0;
      GType *prerequisites = g_type_interface_prerequisites (type, &n);
      const bool only_object = n == 1 && prerequisites[0] == G_TYPE_OBJECT;
      g_free (prerequisites);
      if (!G_TYPE_IS_INTERFACE (type) || !only_object)
        fail_child ("AddonManager is not an interface that requires only GObject");
    }
  else
    {
      if (!g_type_is_a (type, iface))
        fail_child (std::string (c.name) + " does not conform to AddonManager");
      // Peeking needs an initialised class, so it is referenced for the moment of the check. Only
      // the yes or no is kept, not a pointer into the class.
      gpointer klass = g_type_class_ref (type);
      const bool implements = g_type_interface_peek (klass, iface) != nullptr;
      g_type_class_unref (klass);
      if (!implements)
        fail_child (std::string (c.name) + " has no AddonManager vtable");
    }

  // The interface was set up once: its signals exist once.
  gpointer vtable = g_type_default_interface_ref (iface);
  // The default reference taken just above makes sure the signals have been created before they
  // are counted, and it is released after the count.
  guint n_signals = 0;
  g_free (g_signal_list_ids (iface, &n_signals));
  g_type_default_interface_unref (vtable);
  if (n_signals != 8)
    fail_child ("AddonManager has " + std::to_string (n_signals) + " signals");
}

// Starts n_threads threads on a barrier; thread i calls get_type (i) and
// keeps what it returned.
std::vector<GType>
first_calls_from_threads (const std::function<GType (std::size_t)> &get_type)
{
  // Nobody passes until all n_threads have arrived. Without it, the first thread could finish the
  // registration before the last one is even started, and the calls would not compete.
  std::barrier start (static_cast<std::ptrdiff_t> (n_threads));
  // Sized in advance so that each thread writes only its own element and needs no lock.
  std::vector<GType> ids (n_threads, 0);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < n_threads; i++)
    threads.emplace_back ([&, i] {
      start.arrive_and_wait ();
      ids[i] = get_type (i);
    });
  // Joining makes every write to ids visible here and keeps the captured locals alive until the
  // last thread is done with them.
  for (auto &t : threads)
    t.join ();
  return ids;
}

// GoogleTest finds this overload by the argument's type and prints the type name in its messages
// instead of the struct's bytes.
void
PrintTo (const TypeCase &c, std::ostream *os)
{
  *os << c.name;
}

class FirstTypeCall : public ::testing::TestWithParam<TypeCase>
{
};

TEST_P (FirstTypeCall, FromManyThreadsAtOnceRegistersOnce)
{
  const TypeCase &c = GetParam ();
  // The block runs in the child, and the parent sees only its exit status. That is why mismatches
  // go through fail_child() rather than through EXPECT macros.
  EXPECT_EXIT (
      {
        check_nothing_registered ();
        c.parent (); // GIO's parent type is not what this case is about
        const std::vector<GType> ids = first_calls_from_threads ([&] (std::size_t) { return c.get_type (); });
        for (std::size_t i = 1; i < ids.size (); i++)
          if (ids[i] != ids[0])
            fail_child ("threads got different ids");
        check_registered (c, ids[0]);
        _exit (0); // no exit handlers: the child shares nothing to tear down
      },
      ::testing::ExitedWithCode (0), "");
}

INSTANTIATE_TEST_SUITE_P (Types, FirstTypeCall, ::testing::ValuesIn (type_cases),
                          [] (const ::testing::TestParamInfo<TypeCase> &info) {
                            return std::string (info.param.label);
                          });

// The two classes register the interface on their own first calls, so
// first calls of all three at once race for it too.
TEST (FirstTypeCalls, OfAllThreeTypesAtOnceRegisterEachOnce)
{
  // Thread i calls entry i % 3: threads 0, 3, 6 and so on ask for the interface, 1, 4, 7 for the
  // skeleton, 2, 5, 8 for the proxy. ids[0] to ids[2] are thus one answer for each type, against
  // which the others are compared and which check_registered() then examines.
  EXPECT_EXIT (
      {
        check_nothing_registered ();
        for (const TypeCase &c : type_cases)
          c.parent ();
        const std::vector<GType> ids = first_calls_from_threads (
            [] (std::size_t i) { return type_cases[i % std::size (type_cases)].get_type (); });
        for (std::size_t i = 0; i < ids.size (); i++)
          if (ids[i] != ids[i % std::size (type_cases)])
            fail_child ("threads got different ids for one type");
        for (std::size_t k = 0; k < std::size (type_cases); k++)
          check_registered (type_cases[k], ids[k]);
        // A skeleton made now is an AddonManager.
        ObjectPtr<AddonManager> skeleton (addon_manager_skeleton_new ());
        if (!ADDON_IS_MANAGER (skeleton.get ()) || !ADDON_IS_MANAGER_SKELETON (skeleton.get ()))
          fail_child ("the new skeleton is no AddonManager");
        _exit (0); // no exit handlers: the child shares nothing to tear down
      },
      ::testing::ExitedWithCode (0), "");
}

} // namespace

// The static D-Bus description of com.trel.AddonManager, read the way GIO
// and the library's generic code read it: through GIO's lookups and through
// the extended records that follow GIO's public ones.
//
// Every value is held against two references made apart from the library's
// method table: the table written out below, and the interface XML that the
// project ships. A typo in the method table fails here, not on the wire.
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
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

using namespace addon_manager;

// ---------------------------------------------------------------------------
// The records' layout is the library's own (addonmanager-records.hpp); the
// values they must hold are written out below.

const ExtendedArgInfo *
extended (const GDBusArgInfo *info)
{
  // The cast is valid only for records from the library's own description, where the public GIO
  // record is the leading part of a longer one. A record that GIO parsed from XML ends after its
  // public fields, so reading an extended field there would run past its memory.
  return reinterpret_cast<const ExtendedArgInfo *> (info);
}

const ExtendedMethodInfo *
extended (const GDBusMethodInfo *info)
{
  return reinterpret_cast<const ExtendedMethodInfo *> (info);
}

const ExtendedInterfaceInfo *
extended (const GDBusInterfaceInfo *info)
{
  return reinterpret_cast<const ExtendedInterfaceInfo *> (info);
}

// ---------------------------------------------------------------------------
// The interface as written out by hand, apart from the method table.

constexpr const char c_symbol_key[] = "org.freedesktop.DBus.GLib.CSymbol";
constexpr const char async_key[] = "org.freedesktop.DBus.GLib.Async";

// The fields are std::string on purpose: EXPECT_EQ between a record's C string and one of these
// compares the text, while between two C strings it would compare addresses.
struct ExpectedArg
{
  std::string name;
  std::string signature;
};

struct ExpectedMethod
{
  std::string name;
  std::vector<ExpectedArg> in_args;
  std::vector<ExpectedArg> out_args;
  // This names a GObject signal, not a D-Bus one. The tests expect it in the extended method
  // record and expect GIO's signal lookup not to find it.
  std::string signal_name;
  std::string c_symbol;
};

// Row order is part of the contract: the tests index these rows by position in the description and
// by a method's key. The rows live in function-local statics, so references and c_str() pointers
// taken from them stay valid until the program exits.
const std::vector<ExpectedMethod> &
expected_methods ()
{
  // Each row that names this list copies it, so the rows are independent of each other. It stands
  // before the rows because their initializer reads it.
  static const std::vector<ExpectedArg> value_stdout = { { "value", "i" }, { "stdout", "s" } };
  // A new method needs its row here at the same position as in the library's table. A row put
  // elsewhere shifts all those after it, and their tests then compare unrelated methods.
  static const std::vector<ExpectedMethod> rows = {
    { "install", { { "name", "s" } }, value_stdout, "handle-install", "addonmanager_install" },
    { "preinstall", { { "name", "s" } }, value_stdout, "handle-preinstall", "addonmanager_preinstall" },
    { "uninstall", { { "name", "s" } }, value_stdout, "handle-uninstall", "addonmanager_uninstall" },
    { "start", { { "name", "s" } }, value_stdout, "handle-start", "addonmanager_start" },
    { "stop", { { "name", "s" } }, value_stdout, "handle-stop", "addonmanager_stop" },
    { "list", { { "command", "s" } }, value_stdout, "handle-list", "addonmanager_list" },
    { "info", { { "command", "s" } }, value_stdout, "handle-info", "addonmanager_info" },
    { "formats",
      {},
      { { "value", "i" },
        { "manifest_versions", "as" },
        { "package_format_versions", "as" },
        { "signing_method_versions", "as" },
        { "architecture", "s" } },
      "handle-formats",
      "addonmanager_formats" },
  };
  return rows;
}

// ---------------------------------------------------------------------------
// Helpers

template <typename T>
std::size_t
count (T *const *records)
{
  // The array pointer is tested before it is indexed, so a NULL array counts as 0, just like an
  // array holding only the terminator. The in_args of install hold one record and then NULL, which
  // gives 1; the in_args of formats are NULL, which gives 0.
  std::size_t n = 0;
  while (records != nullptr && records[n] != nullptr)
    n++;
  return n;
}

std::size_t
index_of (const MethodRow &m)
{
  // This takes the key's numeric value as the row's position. It is right only while the keys are
  // numbered from 0 in table order; IsFoundByNameAtItsPlaceInTheList fails when the two drift
  // apart.
  return static_cast<std::size_t> (m.key);
}

GDBusInterfaceInfo *
description ()
{
  return addon_manager_interface_info ();
}

const GDBusMethodInfo *
method_record (const MethodRow &m)
{
  // The search goes by name through GIO instead of by index, so a test can compare the result with
  // the record at the expected place. An unknown name gives NULL, which is why callers assert on
  // the result before reading it.
  return g_dbus_interface_info_lookup_method (description (), m.name);
}

void
free_string (GString *s)
{
  // Owned takes a function of one argument, and g_string_free needs two. TRUE frees the character
  // data along with the GString, so a pointer to its str must not be used afterwards.
  g_string_free (s, TRUE);
}

std::string
or_null (const char *s)
{
  // Quoting keeps a missing string apart from one that spells NULL: a null pointer becomes NULL,
  // while the text name becomes "name" with its quotes. It also avoids building a std::string from
  // a null pointer, which is undefined.
  return s != nullptr ? std::string ("\"") + s + "\"" : std::string ("NULL");
}

// Holds two interface records equal in everything a peer can see: names,
// arguments, signatures, annotations and their order. NULL arrays and empty
// arrays count alike here, since XML cannot tell them apart.
void
expect_same_interface (const GDBusInterfaceInfo *expected, const GDBusInterfaceInfo *actual)
{
  // A failed ASSERT returns from this function only. The calling test goes on, so a caller must
  // not rely on the two records being equal afterwards.
  ASSERT_NE (expected, nullptr);
  ASSERT_NE (actual, nullptr);
  EXPECT_STREQ (expected->name, actual->name);
  // Counts are enough for these three lists because the compiled interface has none of them: zero
  // on both sides leaves nothing to compare. If the interface gains a property or a signal, its
  // contents need a comparison of their own here.
  EXPECT_EQ (count (expected->signals), count (actual->signals));
  EXPECT_EQ (count (expected->properties), count (actual->properties));
  EXPECT_EQ (count (expected->annotations), count (actual->annotations));

  // The ASSERT inside leaves just the lambda, so the remaining arguments and methods are still
  // compared and reported. It has to come before the loop, which indexes both arrays up to the
  // length of the first.
  auto same_annotations = [] (GDBusAnnotationInfo *const *want, GDBusAnnotationInfo *const *got,
                              const std::string &where) {
    ASSERT_EQ (count (want), count (got)) << where;
    for (std::size_t i = 0; i < count (want); i++)
      {
        EXPECT_STREQ (want[i]->key, got[i]->key) << where << ", annotation " << i;
        EXPECT_STREQ (want[i]->value, got[i]->value) << where << ", annotation " << i;
        EXPECT_EQ (count (want[i]->annotations), count (got[i]->annotations))
            << where << ", annotation " << i;
      }
  };
  // The label grows on the way down, so a mismatch in the first argument of install reads "method
  // install in argument 0". Annotations on the argument are compared under that same label.
  auto same_args = [&] (GDBusArgInfo *const *want, GDBusArgInfo *const *got, const std::string &where) {
    ASSERT_EQ (count (want), count (got)) << where;
    for (std::size_t i = 0; i < count (want); i++)
      {
        const std::string arg = where + " argument " + std::to_string (i);
        EXPECT_STREQ (want[i]->name, got[i]->name) << arg;
        EXPECT_STREQ (want[i]->signature, got[i]->signature) << arg;
        same_annotations (want[i]->annotations, got[i]->annotations, arg);
      }
  };

  // The loop below reads both method arrays with one index, so unequal lengths must stop here.
  ASSERT_EQ (count (expected->methods), count (actual->methods));
  for (std::size_t i = 0; i < count (expected->methods); i++)
    {
      const GDBusMethodInfo *want = expected->methods[i];
      const GDBusMethodInfo *got = actual->methods[i];
      const std::string where = std::string ("method ") + want->name;
      // This message gives the position rather than the name, since the name is the very thing
      // that may differ.
      EXPECT_STREQ (want->name, got->name) << "method " << i;
      same_args (want->in_args, got->in_args, where + " in");
      same_args (want->out_args, got->out_args, where + " out");
      same_annotations (want->annotations, got->annotations, where);
    }
}

// The shipped interface XML, parsed. Another part of the build writes the
// file; a missing or unparsable file fails the test that asks for it.
Owned<GDBusNodeInfo, g_dbus_node_info_unref>
shipped_node ()
{
  const char *dir = g_getenv ("ADDON_MANAGER_DATA_DIR");
  if (dir == nullptr)
    {
      // ADD_FAILURE records the failure and lets the function return a value. FAIL and the ASSERT
      // macros contain a bare return and would not compile in a function that returns a pointer.
      ADD_FAILURE () << "ADDON_MANAGER_DATA_DIR is not set";
      return nullptr;
    }
  CharsPtr path (g_build_filename (dir, "com.trel.AddonManager.xml", nullptr));
  gchar *raw = nullptr;
  ErrorPtr error;
  if (!g_file_get_contents (path.get (), &raw, nullptr, out_ptr (error)))
    {
      ADD_FAILURE () << path.get () << ": " << error->message;
      return nullptr;
    }
  // The buffer gets its owner as soon as the read has succeeded, so it is freed on every path
  // below. After a failed read raw is still NULL and there is nothing to free.
  CharsPtr contents (raw);
  Owned<GDBusNodeInfo, g_dbus_node_info_unref> node (
      g_dbus_node_info_new_for_xml (contents.get (), out_ptr (error)));
  // A parse failure is recorded here, but the null node is still returned. Callers therefore need
  // their own ASSERT_TRUE before they look inside it.
  EXPECT_TRUE (node) << path.get () << ": " << (error ? error->message : "");
  return node;
}

// ---------------------------------------------------------------------------
// The interface record

TEST (InterfaceDescription, IsComTrelAddonManagerWithMethodsOnly)
{
  const GDBusInterfaceInfo *info = description ();
  ASSERT_NE (info, nullptr);
  EXPECT_STREQ (info->name, "com.trel.AddonManager");
  EXPECT_STREQ (extended (info)->hyphen_name, "addon-manager");
  // GIO treats a reference count of -1 as the mark of a static record: ref and unref leave it
  // alone and never free it.
  EXPECT_EQ (info->ref_count, -1);
  // No D-Bus signals, properties or annotations of its own: NULL, not an
  // empty array.
  EXPECT_EQ (info->signals, nullptr);
  EXPECT_EQ (info->properties, nullptr);
  EXPECT_EQ (info->annotations, nullptr);
}

TEST (InterfaceDescription, ListsTheEightMethodsInTheirOrder)
{
  const GDBusInterfaceInfo *info = description ();
  const auto &expected = expected_methods ();
  ASSERT_EQ (count (info->methods), expected.size ());
  for (std::size_t i = 0; i < expected.size (); i++)
    {
      // The right side is a std::string here, so this compares text. In the next check both sides
      // are C strings, and EXPECT_EQ would compare their addresses, hence EXPECT_STREQ.
      EXPECT_EQ (info->methods[i]->name, expected[i].name) << "method " << i;
      EXPECT_STREQ (info->methods[i]->name, methods[i].name) << "method " << i;
    }
}

// The method table against the table written out here: the description,
// the signals and the calls are all made from it.
TEST (InterfaceDescription, MethodTableAgreesWithTheWrittenOutTable)
{
  const auto &expected = expected_methods ();
  ASSERT_EQ (methods.size (), expected.size ());
  for (std::size_t i = 0; i < expected.size (); i++)
    {
      const MethodRow &m = methods[i];
      const ExpectedMethod &want = expected[i];
      EXPECT_EQ (m.name, want.name) << "row " << i;
      EXPECT_EQ (m.signal_name, want.signal_name) << "row " << i;
      EXPECT_EQ (m.c_symbol, want.c_symbol) << "row " << i;
      // The library's row has a single nullable in-argument while the written-out row has a list,
      // so an empty list is turned into a null pointer. For formats both sides then print as NULL,
      // for install both as "name" in quotes.
      const char *want_in_arg = want.in_args.empty () ? nullptr : want.in_args[0].name.c_str ();
      EXPECT_EQ (or_null (m.in_arg), or_null (want_in_arg)) << "row " << i;
      // A library row stores no out-arguments itself; they follow from its reply kind. For formats
      // that must give five, for the other rows value and stdout.
      const auto outs = reply_args (m.reply);
      ASSERT_EQ (outs.size (), want.out_args.size ()) << "row " << i;
      for (std::size_t j = 0; j < outs.size (); j++)
        {
          EXPECT_EQ (outs[j].name, want.out_args[j].name) << "row " << i << " out " << j;
          EXPECT_EQ (outs[j].signature, want.out_args[j].signature) << "row " << i << " out " << j;
        }
    }
}

TEST (InterfaceDescription, LookupsFindNoSignalPropertyOrUnknownMethod)
{
  GDBusInterfaceInfo *info = description ();
  // These names do exist nearby, as arguments, GObject signals or the interface itself, or differ
  // from a method only in case. None of them may turn up as a D-Bus signal or property.
  std::vector<std::string> names = {
    "", "value", "stdout", "name", "Install", "handle-install", "PropertiesChanged", "com.trel.AddonManager"
  };
  for (const MethodRow &m : methods)
    {
      names.emplace_back (m.name);
      names.emplace_back (m.signal_name);
    }
  for (const std::string &name : names)
    {
      EXPECT_EQ (g_dbus_interface_info_lookup_signal (info, name.c_str ()), nullptr) << name;
      EXPECT_EQ (g_dbus_interface_info_lookup_property (info, name.c_str ()), nullptr) << name;
    }
  // The near misses show that a lookup needs the exact name: a capital letter, a trailing space or
  // the missing last letter of formats must each give NULL.
  for (const char *name : { "", "Install", "install ", "handle-install", "addonmanager_install", "format" })
    EXPECT_EQ (g_dbus_interface_info_lookup_method (info, name), nullptr) << name;
}

// Each method has records of its own: a record shared between methods would
// make a change to one (or a lookup cache keyed on it) touch another.
TEST (InterfaceDescription, NoRecordIsSharedBetweenMethods)
{
  // Addresses of methods, arguments, annotations and the arrays that hold them go into one list as
  // untyped pointers, so sharing is found across kinds as well as within one.
  std::vector<const void *> seen;
  for (std::size_t i = 0; i < count (description ()->methods); i++)
    {
      const GDBusMethodInfo *method = description ()->methods[i];
      seen.push_back (method);
      seen.push_back (method->annotations);
      for (std::size_t j = 0; j < count (method->annotations); j++)
        seen.push_back (method->annotations[j]);
      for (GDBusArgInfo *const *args : { method->in_args, method->out_args })
        {
          // A method without in-arguments has a NULL array. It is left out because a second such
          // method would add another NULL, and the two would look like one shared record.
          if (args != nullptr)
            seen.push_back (args);
          for (std::size_t j = 0; j < count (args); j++)
            seen.push_back (args[j]);
        }
    }
  std::vector<const void *> sorted = seen;
  // Sorting brings equal addresses next to each other, so one pass over neighbours finds any
  // duplicate.
  std::sort (sorted.begin (), sorted.end ());
  EXPECT_EQ (std::adjacent_find (sorted.begin (), sorted.end ()), sorted.end ())
      << "a description record is used twice";
}

TEST (InterfaceDescription, IsTheSamePointerOnEveryCallAndInEveryThread)
{
  GDBusInterfaceInfo *first = addon_manager_interface_info ();
  ASSERT_NE (first, nullptr);
  EXPECT_EQ (addon_manager_interface_info (), first);

  constexpr std::size_t n_threads = 16;
  // The barrier holds each thread until all 16 have arrived, so that their calls overlap instead
  // of running one by one as the threads are created.
  std::barrier start (n_threads);
  // The vector has its full size before the threads start and each thread writes only its own
  // element, so no lock is needed. The results are read after the joins.
  std::vector<GDBusInterfaceInfo *> seen (n_threads, nullptr);
  std::vector<std::thread> threads;
  // The index is captured by value because the loop changes it while earlier threads may still be
  // running. The rest is captured by reference and outlives the threads, which are joined below.
  for (std::size_t i = 0; i < n_threads; i++)
    threads.emplace_back ([&, i] {
      start.arrive_and_wait ();
      seen[i] = addon_manager_interface_info ();
    });
  for (auto &t : threads)
    t.join ();
  for (std::size_t i = 0; i < n_threads; i++)
    EXPECT_EQ (seen[i], first) << "thread " << i;
}

// The description needs no type of the library: asked for before any is
// registered, it registers none, and it is the record the types use later.
// A child process makes sure that this really is before.
TEST (InterfaceDescription, IsThereBeforeAnyTypeAndRegistersNone)
{
  // A GType cannot be unregistered, so the order of events can be checked only in a process that
  // has registered none of these yet. The child reports through its exit status, because a gtest
  // assertion failing inside it would not reach the parent.
  EXPECT_EXIT (
      {
        auto fail = [] (const char *what) {
          // Exiting here ends the child at the first failed check, so later steps may rely on the
          // earlier ones. The parent sees status 1 instead of 0, and the text on stderr says which
          // step failed.
          fprintf (stderr, "%s\n", what);
          exit (1);
        };
        for (const char *name : { "AddonManager", "AddonManagerSkeleton", "AddonManagerProxy" })
          if (g_type_from_name (name) != 0)
            fail ("a type of the library was registered before the test began");
        GDBusInterfaceInfo *before = addon_manager_interface_info ();
        if (before == nullptr || g_strcmp0 (before->name, "com.trel.AddonManager") != 0)
          fail ("no description before the types");
        for (const char *name : { "AddonManager", "AddonManagerSkeleton", "AddonManagerProxy" })
          if (g_type_from_name (name) != 0)
            fail ("addon_manager_interface_info registered a type");
        ObjectPtr<AddonManager> skeleton (addon_manager_skeleton_new ());
        if (g_dbus_interface_skeleton_get_info (G_DBUS_INTERFACE_SKELETON (skeleton.get ())) != before)
          fail ("the skeleton serves another record");
        if (addon_manager_interface_info () != before)
          fail ("the description moved once the types were registered");
        _exit (0); // no exit handlers: the child shares nothing to tear down
      },
      ::testing::ExitedWithCode (0), "");
}

TEST (InterfaceDescription, TakingAndDroppingReferencesLeavesItIntact)
{
  GDBusInterfaceInfo *info = description ();
  // On a static record these calls return the same pointer and count nothing. Refs and unrefs are
  // still paired, as they would have to be for a counted record.
  for (int i = 0; i < 3; i++)
    EXPECT_EQ (g_dbus_interface_info_ref (info), info);
  for (int i = 0; i < 3; i++)
    g_dbus_interface_info_unref (info);
  // The lookup hands out a borrowed pointer, so install, and the argument and annotation reached
  // through it, need no unref beyond the ones that pair with the explicit refs below.
  GDBusMethodInfo *install = g_dbus_interface_info_lookup_method (info, "install");
  ASSERT_NE (install, nullptr);
  EXPECT_EQ (g_dbus_method_info_ref (install), install);
  g_dbus_method_info_unref (install);
  GDBusArgInfo *arg = install->in_args[0];
  EXPECT_EQ (g_dbus_arg_info_ref (arg), arg);
  g_dbus_arg_info_unref (arg);
  GDBusAnnotationInfo *annotation = install->annotations[0];
  EXPECT_EQ (g_dbus_annotation_info_ref (annotation), annotation);
  g_dbus_annotation_info_unref (annotation);

  // GIO's lookup cache, which proxies and skeletons build, takes and drops
  // references of its own.
  g_dbus_interface_info_cache_build (info);
  // With the cache built, this lookup goes through it instead of walking the array. It must still
  // give the description's own record: formats is the last of eight methods, so index 7.
  EXPECT_EQ (g_dbus_interface_info_lookup_method (info, "formats"), info->methods[7]);
  // GIO keeps a use count for the cache of each interface, so this release pairs with the build
  // above and leaves a cache that a proxy or skeleton still uses in place.
  g_dbus_interface_info_cache_release (info);

  // The counts must not have moved at all, and the contents are read again below to show that no
  // unref freed or altered a record.
  EXPECT_EQ (info->ref_count, -1);
  EXPECT_EQ (install->ref_count, -1);
  EXPECT_EQ (arg->ref_count, -1);
  EXPECT_EQ (annotation->ref_count, -1);
  EXPECT_EQ (addon_manager_interface_info (), info);
  EXPECT_STREQ (info->name, "com.trel.AddonManager");
  EXPECT_EQ (count (info->methods), 8u);
  EXPECT_STREQ (install->name, "install");
  EXPECT_STREQ (arg->name, "name");
  EXPECT_STREQ (annotation->key, c_symbol_key);
  EXPECT_STREQ (annotation->value, "addonmanager_install");
}

// ---------------------------------------------------------------------------
// Each method record

class MethodRecord : public ::testing::TestWithParam<MethodRow>
{
protected:
  const MethodRow &m () const { return GetParam (); }
  // The row is chosen by key and the index is not checked against the table's size. A method added
  // to the library's table alone would read past the end here, so both tables must grow together.
  const ExpectedMethod &expected () const { return expected_methods ()[index_of (m ())]; }
  // This may be NULL when the description lacks the method, so each test asserts on it first.
  const GDBusMethodInfo *record () const { return method_record (m ()); }
};

TEST_P (MethodRecord, IsFoundByNameAtItsPlaceInTheList)
{
  const GDBusMethodInfo *found = record ();
  ASSERT_NE (found, nullptr);
  // This bound must hold before the next line uses the index on the NULL-terminated array.
  ASSERT_LT (index_of (m ()), count (description ()->methods));
  EXPECT_EQ (found, description ()->methods[index_of (m ())]);
  EXPECT_STREQ (found->name, m ().name);
  EXPECT_EQ (found->name, expected ().name);
}

TEST_P (MethodRecord, HasTheArgumentsOfTheTableInOrder)
{
  const GDBusMethodInfo *found = record ();
  ASSERT_NE (found, nullptr);

  // The method table can express at most one in-argument, and that one has signature s, so the
  // record must hold exactly one or have no array at all.
  if (m ().in_arg == nullptr)
    {
      EXPECT_EQ (found->in_args, nullptr) << "no in-argument array at all, not an empty one";
    }
  else
    {
      ASSERT_EQ (count (found->in_args), 1u);
      EXPECT_STREQ (found->in_args[0]->name, m ().in_arg);
      EXPECT_STREQ (found->in_args[0]->signature, "s");
    }
  // The same record is now held against the written-out table. If only one of the two comparisons
  // fails, that tells which table has the typo.
  ASSERT_EQ (count (found->in_args), expected ().in_args.size ());
  for (std::size_t i = 0; i < expected ().in_args.size (); i++)
    {
      EXPECT_EQ (found->in_args[i]->name, expected ().in_args[i].name);
      EXPECT_EQ (found->in_args[i]->signature, expected ().in_args[i].signature);
    }

  const auto outs = reply_args (m ().reply);
  // Both lengths are settled before the loop, because one index runs over the record, the reply
  // arguments and the written-out row together.
  ASSERT_EQ (count (found->out_args), outs.size ());
  ASSERT_EQ (count (found->out_args), expected ().out_args.size ());
  for (std::size_t i = 0; i < outs.size (); i++)
    {
      EXPECT_STREQ (found->out_args[i]->name, outs[i].name) << "out " << i;
      EXPECT_STREQ (found->out_args[i]->signature, outs[i].signature) << "out " << i;
      EXPECT_EQ (found->out_args[i]->name, expected ().out_args[i].name) << "out " << i;
      EXPECT_EQ (found->out_args[i]->signature, expected ().out_args[i].signature) << "out " << i;
    }
}

TEST_P (MethodRecord, CarriesCSymbolThenAsyncAnnotations)
{
  const GDBusMethodInfo *found = record ();
  ASSERT_NE (found, nullptr);
  // The order is checked as well as the content: the comparison with the shipped XML goes by
  // position, so swapping the two annotations would break it.
  ASSERT_EQ (count (found->annotations), 2u);

  EXPECT_STREQ (found->annotations[0]->key, c_symbol_key);
  EXPECT_STREQ (found->annotations[0]->value, m ().c_symbol);
  EXPECT_EQ (found->annotations[0]->value, expected ().c_symbol);
  EXPECT_STREQ (found->annotations[1]->key, async_key);
  EXPECT_STREQ (found->annotations[1]->value, "");

  // GIO's own lookup finds the same values.
  EXPECT_STREQ (g_dbus_annotation_info_lookup (found->annotations, c_symbol_key),
                expected ().c_symbol.c_str ());
  EXPECT_STREQ (g_dbus_annotation_info_lookup (found->annotations, async_key), "");
  // A key that no method carries must give NULL, which shows that the lookup matches on the key
  // and does not just return some value.
  EXPECT_EQ (g_dbus_annotation_info_lookup (found->annotations, "org.freedesktop.DBus.Deprecated"), nullptr);

  for (std::size_t i = 0; i < 2; i++)
    EXPECT_EQ (found->annotations[i]->annotations, nullptr) << "annotation " << i;
  for (GDBusArgInfo *const *args : { found->in_args, found->out_args })
    for (std::size_t i = 0; i < count (args); i++)
      EXPECT_EQ (args[i]->annotations, nullptr) << args[i]->name;
}

TEST_P (MethodRecord, EveryRecordIsStatic)
{
  const GDBusMethodInfo *found = record ();
  ASSERT_NE (found, nullptr);
  // GIO looks at each record's own count, so a static method does not cover the arguments and
  // annotations below it. One left at another value would be counted by ref and unref.
  EXPECT_EQ (found->ref_count, -1);
  for (GDBusArgInfo *const *args : { found->in_args, found->out_args })
    for (std::size_t i = 0; i < count (args); i++)
      EXPECT_EQ (args[i]->ref_count, -1) << args[i]->name;
  for (std::size_t i = 0; i < count (found->annotations); i++)
    EXPECT_EQ (found->annotations[i]->ref_count, -1) << found->annotations[i]->key;
}

TEST_P (MethodRecord, ExtendedFieldsNameTheSignalAndPassPlainValues)
{
  const GDBusMethodInfo *found = record ();
  ASSERT_NE (found, nullptr);
  // Reading the extended fields is allowed because the record comes from the compiled description,
  // not from parsed XML.
  EXPECT_STREQ (extended (found)->signal_name, m ().signal_name);
  EXPECT_EQ (or_null (extended (found)->signal_name), or_null (expected ().signal_name.c_str ()));
  EXPECT_FALSE (extended (found)->pass_fdlist);
  for (GDBusArgInfo *const *args : { found->in_args, found->out_args })
    for (std::size_t i = 0; i < count (args); i++)
      EXPECT_FALSE (extended (args[i])->use_gvariant) << args[i]->name;
}

// Each of the five TEST_P bodies above runs once per row of the method table, 40 cases for eight
// rows. A new row is picked up without a change here.
INSTANTIATE_TEST_SUITE_P (Methods, MethodRecord, ::testing::ValuesIn (methods), test::method_case_name);

TEST (InterfaceDescription, FormatsHasNoInArgumentsAndFiveOutArguments)
{
  const GDBusMethodInfo *formats = g_dbus_interface_info_lookup_method (description (), "formats");
  ASSERT_NE (formats, nullptr);
  EXPECT_EQ (formats->in_args, nullptr);
  ASSERT_EQ (count (formats->out_args), 5u);
  // The names and signatures are spelled out once more because formats is the one method with a
  // different shape. Position i in one array belongs to position i in the other.
  const char *const names[] = { "value", "manifest_versions", "package_format_versions",
                                "signing_method_versions", "architecture" };
  const char *const signatures[] = { "i", "as", "as", "as", "s" };
  for (std::size_t i = 0; i < 5; i++)
    {
      EXPECT_STREQ (formats->out_args[i]->name, names[i]);
      EXPECT_STREQ (formats->out_args[i]->signature, signatures[i]);
    }
}

// ---------------------------------------------------------------------------
// What we ship is what we serve

TEST (ShippedXml, DescribesExactlyTheCompiledInterface)
{
  auto node = shipped_node ();
  // The reason for a null node has already been reported by shipped_node; this only stops the test
  // before the node is dereferenced.
  ASSERT_TRUE (node);
  ASSERT_EQ (count (node->interfaces), 1u) << "the file describes one interface";
  // The interface record is borrowed from the node, so node has to stay alive for as long as
  // shipped is used.
  const GDBusInterfaceInfo *shipped =
      g_dbus_node_info_lookup_interface (node.get (), "com.trel.AddonManager");
  ASSERT_NE (shipped, nullptr);
  expect_same_interface (shipped, description ());
}

TEST (ShippedXml, AgreesWithTheWrittenOutTable)
{
  auto node = shipped_node ();
  ASSERT_TRUE (node);
  const GDBusInterfaceInfo *shipped =
      g_dbus_node_info_lookup_interface (node.get (), "com.trel.AddonManager");
  ASSERT_NE (shipped, nullptr);
  const auto &expected = expected_methods ();
  ASSERT_EQ (count (shipped->methods), expected.size ());
  for (std::size_t i = 0; i < expected.size (); i++)
    {
      const GDBusMethodInfo *method = shipped->methods[i];
      EXPECT_EQ (method->name, expected[i].name);
      ASSERT_EQ (count (method->in_args), expected[i].in_args.size ()) << expected[i].name;
      for (std::size_t j = 0; j < expected[i].in_args.size (); j++)
        EXPECT_EQ (method->in_args[j]->name, expected[i].in_args[j].name) << expected[i].name;
      ASSERT_EQ (count (method->out_args), expected[i].out_args.size ()) << expected[i].name;
      for (std::size_t j = 0; j < expected[i].out_args.size (); j++)
        {
          EXPECT_EQ (method->out_args[j]->name, expected[i].out_args[j].name) << expected[i].name;
          EXPECT_EQ (method->out_args[j]->signature, expected[i].out_args[j].signature) << expected[i].name;
        }
      // The lookup goes by key, so this test accepts the annotations in either order. Their order
      // is held by DescribesExactlyTheCompiledInterface.
      EXPECT_STREQ (g_dbus_annotation_info_lookup (method->annotations, c_symbol_key),
                    expected[i].c_symbol.c_str ())
          << expected[i].name;
      EXPECT_STREQ (g_dbus_annotation_info_lookup (method->annotations, async_key), "") << expected[i].name;
    }
}

// GIO's XML writer is what introspection serves: what it makes of the
// compiled description reads back as the shipped file.
TEST (ShippedXml, EqualsTheXmlGeneratedFromTheCompiledDescription)
{
  auto node = shipped_node ();
  ASSERT_TRUE (node);
  const GDBusInterfaceInfo *shipped =
      g_dbus_node_info_lookup_interface (node.get (), "com.trel.AddonManager");
  ASSERT_NE (shipped, nullptr);

  // GIO's generator writes just the interface element, while its parser expects a node element as
  // the root. The wrapper supplies that root, and the indent of 2 affects only whitespace.
  Owned<GString, free_string> xml (g_string_new ("<node>\n"));
  g_dbus_interface_info_generate_xml (description (), 2, xml.get ());
  g_string_append (xml.get (), "</node>\n");

  ErrorPtr error;
  Owned<GDBusNodeInfo, g_dbus_node_info_unref> generated (
      g_dbus_node_info_new_for_xml (xml->str, out_ptr (error)));
  // The generated text is part of the message, since without it a parse error would point into XML
  // that exists nowhere on disk.
  ASSERT_TRUE (generated) << (error ? error->message : "") << "\n" << xml->str;
  ASSERT_EQ (count (generated->interfaces), 1u);
  // The first comparison ties the shipped file to what introspection would show; the second closes
  // the round trip and shows that writing and parsing lost nothing of the compiled records.
  expect_same_interface (shipped, generated->interfaces[0]);
  expect_same_interface (generated->interfaces[0], description ());
}

// ---------------------------------------------------------------------------
// addon_manager_override_properties

TEST (OverrideProperties, ReturnsTheIdBeforeTheFirstAndAddsNoProperty)
{
  // Taking a class reference registers the skeleton type and initializes its class if that has not
  // happened yet, so the property count below is that of a finished class. The matching unref
  // comes after the last use of klass.
  auto *klass = static_cast<GObjectClass *> (g_type_class_ref (ADDON_TYPE_MANAGER_SKELETON));
  guint before = 0;
  // The list is fetched only for its length. The array belongs to the caller and is freed, while
  // the property specs it points to stay with the class.
  g_free (g_object_class_list_properties (klass, &before));

  // With no property to install, the last id in use is the one before the given first id: 1 gives
  // 0 and 10 gives 9. The subtraction is unsigned, so 0 wraps round to G_MAXUINT.
  EXPECT_EQ (addon_manager_override_properties (klass, 1), 0u);
  EXPECT_EQ (addon_manager_override_properties (klass, 10), 9u);
  EXPECT_EQ (addon_manager_override_properties (klass, 0), G_MAXUINT);

  guint after = 0;
  g_free (g_object_class_list_properties (klass, &after));
  EXPECT_EQ (after, before);
  g_type_class_unref (klass);

  // Nor does the interface itself have a property to override.
  gpointer iface = g_type_default_interface_ref (ADDON_TYPE_MANAGER);
  // Interface properties are listed through the default interface structure, not through an object
  // class, so this count is separate from the skeleton's.
  guint on_interface = 0;
  g_free (g_object_interface_list_properties (iface, &on_interface));
  EXPECT_EQ (on_interface, 0u);
  g_type_default_interface_unref (iface);
}

} // namespace

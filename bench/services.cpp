// The three services the benchmarks compare, and their common answers.
#include "services.hpp"

#include "addonmanager/owners.hpp"

#include <malloc.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace bench {

// These are the values of the --mode= option, and parse_mode() compares against them. The
// registered mode is spelled "register", which as a C++ keyword could not name the enumerator.
const char *
mode_name (Mode mode)
{
  switch (mode)
    {
    case Mode::skeleton:
      return "skeleton";
    case Mode::thin:
      return "thin";
    case Mode::registered:
      return "register";
    }
  return "?";
}

// Tries the modes by their mode_name() spelling, so a new Mode must be added to this list as well
// to be recognised.
std::optional<Mode>
parse_mode (std::string_view name)
{
  for (Mode mode : { Mode::skeleton, Mode::thin, Mode::registered })
    if (name == mode_name (mode))
      return mode;
  return std::nullopt;
}

// Thin with suffix "p42" gives com.trel.AddonManager.Bench.Thin.p42; an empty suffix adds no dot,
// since a bus name may not end in one.
std::string
bus_name (Mode mode, std::string_view suffix)
{
  std::string name = "com.trel.AddonManager.Bench.";
  name += mode == Mode::skeleton ? "Skeleton" : mode == Mode::thin ? "Thin" : "Register";
  if (!suffix.empty ())
    {
      name += '.';
      name += suffix;
    }
  return name;
}

// Blocks that malloc maps separately with mmap are counted in another field, hblkhd, and not here.
std::size_t
heap_in_use ()
{
  return mallinfo2 ().uordblks;
}

// The first two fields of statm are the total and resident sizes in pages, hence the
// multiplication: 2500 pages of 4096 bytes are 10240000 bytes. Returns 0 when the file cannot be
// opened or parsed.
std::size_t
resident_bytes ()
{
  std::size_t pages_total = 0;
  std::size_t pages_resident = 0;
  FILE *statm = std::fopen ("/proc/self/statm", "r");
  if (statm == nullptr)
    return 0;
  if (std::fscanf (statm, "%zu %zu", &pages_total, &pages_resident) != 2)
    pages_resident = 0;
  std::fclose (statm);
  return pages_resident * static_cast<std::size_t> (sysconf (_SC_PAGESIZE));
}

// ---------------------------------------------------------------------------
// Answers

namespace answers {

namespace {

// Sized replies are made once and kept: the services answer, they do not
// build text per call.
std::string
text_of_size (std::size_t size)
{
  // Every 64th byte is a newline and counts towards the size: 130 bytes have newlines at indexes
  // 63 and 127, then two more characters.
  std::string text (size, 'x');
  for (std::size_t i = 63; i < size; i += 64)
    text[i] = '\n';
  return text;
}

// One text made for an install argument "#N", found again by its size.
struct Sized
{
  std::size_t size;
  std::string text;
};

std::vector<Sized> &
sized_replies ()
{
  static std::vector<Sized> replies;
  return replies;
}

constexpr char fixed_reply[] = "installed: ok 16"; // 16 bytes

// Each string method's reply, fixed_reply until "reply=METHOD:N".
std::array<std::string, addon_manager::string_methods.size ()> &
method_replies ()
{
  // Indexed by the StringMethod value, so those values must run from 0 without gaps up to the size
  // of the table.
  static std::array<std::string, addon_manager::string_methods.size ()> replies = [] {
    std::array<std::string, addon_manager::string_methods.size ()> all;
    all.fill (fixed_reply);
    return all;
  }();
  return replies;
}

// format_entries owns the strings and format_pointers borrows them, ending in a null pointer.
// Before any "formats=" command the lone null already makes a valid empty list.
std::vector<std::string> format_entries;
std::vector<const gchar *> format_pointers = { nullptr };

// Keeps the latest control answer alive, since reply() hands out a bare pointer; the next control
// command overwrites it.
std::string control_reply;

} // namespace

// install with "#64" yields 64 bytes, made on first use and kept until the process ends. An empty
// argument has its terminator at index 0 and so gets the method's configured reply.
const char *
stdout_for (addon_manager::StringMethod method, const char *argument)
{
  if (method != addon_manager::StringMethod::install || argument[0] != '#')
    return method_replies ()[std::size_t (method)].c_str ();
  const std::size_t size = std::strtoul (argument + 1, nullptr, 10);
  for (const Sized &reply : sized_replies ())
    if (reply.size == size)
      return reply.text.c_str ();
  // Growing the vector can move short texts, which live inside their std::string, so a pointer
  // returned earlier holds only until the next call.
  sized_replies ().push_back ({ size, text_of_size (size) });
  return sized_replies ().back ().text.c_str ();
}

const gchar *const *
format_list ()
{
  return format_pointers.data ();
}

std::optional<std::string>
control (const char *command, bool *quit)
{
  *quit = false;
  const std::string_view text = command;
  if (text == "stats")
    return std::to_string (heap_in_use ()) + " " + std::to_string (resident_bytes ());
  if (text == "quit")
    {
      *quit = true;
      return "bye";
    }
  // "formats=2" makes the entries "1.0" and "1.1" and answers "2". Text that is not a number
  // parses as 0 and empties the lists.
  if (text.starts_with ("formats="))
    {
      const std::size_t count = std::strtoul (command + 8, nullptr, 10);
      format_entries.clear ();
      format_pointers.clear ();
      for (std::size_t i = 0; i < count; i++)
        format_entries.push_back ("1." + std::to_string (i));
      // The pointers are taken in a second pass, once every entry is in place: a growing vector
      // moves its strings and would leave earlier pointers dangling.
      for (const std::string &entry : format_entries)
        format_pointers.push_back (entry.c_str ());
      format_pointers.push_back (nullptr);
      return std::to_string (count);
    }
  if (text.starts_with ("reply="))
    {
      // For "reply=install:32" the setting is "install:32" and the colon is at 7, so the number is
      // read from offset 6 + 7 + 1 = 14 of the command.
      const std::string_view setting = text.substr (6);
      const std::size_t colon = setting.find (':');
      // The colon is tested first, so a setting without one matches no row and gets the "no such
      // method" answer.
      for (const auto &row : addon_manager::string_methods)
        if (colon != std::string_view::npos && setting.substr (0, colon) == row.name)
          {
            const std::size_t size = std::strtoul (command + 6 + colon + 1, nullptr, 10);
            method_replies ()[std::size_t (row.key)] = text_of_size (size);
            return std::to_string (size);
          }
      return "no such method: " + std::string (setting);
    }
  return std::nullopt;
}

// An info argument that is no control command falls through to stdout_for(), like the argument of
// any other method.
const char *
reply (addon_manager::StringMethod method, const char *argument, bool *quit)
{
  *quit = false;
  if (method == addon_manager::StringMethod::info)
    if (std::optional<std::string> answer = control (argument, quit))
      {
        control_reply = std::move (*answer);
        return control_reply.c_str ();
      }
  return stdout_for (method, argument);
}

} // namespace answers

namespace {

// Null until set_quit_handler() is called; until then "quit" is answered and has no further
// effect.
QuitFn quit_handler = nullptr;

// Callers run this after they have completed the invocation, so that the answer to "quit" is
// handed to GIO before the service is told to stop.
void
after_control (bool quit)
{
  if (quit && quit_handler != nullptr)
    quit_handler ();
}

} // namespace

void
set_quit_handler (QuitFn fn)
{
  quit_handler = fn;
}

// ---------------------------------------------------------------------------
// The library's skeleton: one handler per method that the benchmarks call,
// each completing at once.

namespace {

// One handler for every string method: the row of the table it answers
// comes as its data.
gboolean
on_handle_string (AddonManager *object, GDBusMethodInvocation *invocation, const gchar *argument,
                  gpointer data)
{
  const auto *row = static_cast<const addon_manager::StringMethodInfo *> (data);
  bool quit = false;
  row->complete (object, invocation, 0, answers::reply (row->key, argument, &quit));
  after_control (quit);
  // TRUE tells the skeleton that the invocation has been dealt with; otherwise GIO would go on to
  // answer it with an error.
  return TRUE;
}

gboolean
on_handle_formats (AddonManager *object, GDBusMethodInvocation *invocation, gpointer)
{
  const gchar *const *list = answers::format_list ();
  formats_method.complete (object, invocation, 0, list, list, list, answers::architecture);
  return TRUE;
}

} // namespace

AddonManager *
new_library_skeleton ()
{
  AddonManager *skeleton = addon_manager_skeleton_new ();
  // row must be a reference: its address becomes the handler's data and has to point into the
  // table, which outlives the skeleton, and not at a loop variable. The const_cast only fits the
  // gpointer parameter, and the handler casts back to const.
  for (const auto &row : addon_manager::string_methods)
    g_signal_connect (skeleton, row.signal_name, G_CALLBACK (on_handle_string),
                      const_cast<addon_manager::StringMethodInfo *> (&row));
  g_signal_connect (skeleton, formats_method.signal_name, G_CALLBACK (on_handle_formats), nullptr);
  return skeleton;
}

// ---------------------------------------------------------------------------
// The direct vtable: what a hand-written service does with GIO alone.

namespace {

// Finds the method by comparing names along the table, then tries formats. Each path returns a
// value or an error exactly once, which uses up the invocation.
void
direct_method_call (GDBusConnection *, const gchar *, const gchar *, const gchar *interface,
                    const gchar *method_name, GVariant *parameters, GDBusMethodInvocation *invocation,
                    gpointer)
{
  for (const auto &row : addon_manager::string_methods)
    if (std::strcmp (method_name, row.name) == 0)
      {
        // Holds the child value until the answer is built, because the argument string is borrowed
        // from it.
        addon_manager::VariantPtr argument (g_variant_get_child_value (parameters, 0));
        bool quit = false;
        // g_variant_new() copies the text, so it does not matter that reply()'s pointer is valid
        // only until the next call.
        g_dbus_method_invocation_return_value (
            invocation,
            g_variant_new ("(is)", 0,
                           answers::reply (row.key, g_variant_get_string (argument.get (), nullptr), &quit)));
        after_control (quit);
        return;
      }
  if (std::strcmp (method_name, formats_method.name) == 0)
    {
      // Each "^as" copies a null-terminated string array, so the same list can fill all three
      // places.
      const gchar *const *list = answers::format_list ();
      g_dbus_method_invocation_return_value (
          invocation, g_variant_new ("(i^as^as^ass)", 0, list, list, list, answers::architecture));
      return;
    }
  g_dbus_method_invocation_return_error (invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                         "Method %s is not implemented on interface %s", method_name,
                                         interface);
}

// Handles methods only; the two null entries are the property getter and setter.
constexpr GDBusInterfaceVTable direct = { direct_method_call, nullptr, nullptr, {} };

// ---------------------------------------------------------------------------
// ThinSkeleton: a GDBusInterfaceSkeleton with nothing of its own. Its class
// hooks hand GIO the library's description and the direct vtable.

struct ThinSkeleton
{
  // Must be the first member, so that a pointer to this struct is also a valid
  // GDBusInterfaceSkeleton pointer; the class struct below follows the same rule.
  GDBusInterfaceSkeleton parent_instance;
};

struct ThinSkeletonClass
{
  GDBusInterfaceSkeletonClass parent_class;
};

GDBusInterfaceInfo *
thin_get_info (GDBusInterfaceSkeleton *)
{
  return addon_manager_interface_info ();
}

// The hook's return type is not const, hence the cast; the table itself is constant and lives as
// long as the program.
GDBusInterfaceVTable *
thin_get_vtable (GDBusInterfaceSkeleton *)
{
  return const_cast<GDBusInterfaceVTable *> (&direct);
}

// An empty a{sv} dictionary, not null, since GIO expects a value of that type from this hook.
GVariant *
thin_get_properties (GDBusInterfaceSkeleton *)
{
  return g_variant_new_array (G_VARIANT_TYPE ("{sv}"), nullptr, 0);
}

// There are no property changes to send, but GIO calls this hook without testing it for null, so
// it has to exist.
void
thin_flush (GDBusInterfaceSkeleton *)
{
}

void
thin_class_init (gpointer klass, gpointer)
{
  auto *skeleton_class = G_DBUS_INTERFACE_SKELETON_CLASS (klass);
  skeleton_class->get_info = thin_get_info;
  skeleton_class->get_vtable = thin_get_vtable;
  skeleton_class->get_properties = thin_get_properties;
  skeleton_class->flush = thin_flush;
}

} // namespace

const GDBusInterfaceVTable *
direct_vtable ()
{
  return &direct;
}

// The type name may be registered only once per process. g_once_init_enter() lets one thread
// register it while others wait, and a non-zero type_id marks it as done.
GType
thin_skeleton_get_type ()
{
  static gsize type_id = 0;
  if (g_once_init_enter (&type_id))
    {
      GType type = g_type_register_static_simple (
          G_TYPE_DBUS_INTERFACE_SKELETON, g_intern_static_string ("BenchThinSkeleton"),
          sizeof (ThinSkeletonClass), thin_class_init, sizeof (ThinSkeleton), nullptr, GTypeFlags (0));
      g_once_init_leave (&type_id, type);
    }
  return type_id;
}

// The caller owns the returned reference.
GDBusInterfaceSkeleton *
new_thin_skeleton ()
{
  return G_DBUS_INTERFACE_SKELETON (g_object_new (thin_skeleton_get_type (), nullptr));
}

} // namespace bench

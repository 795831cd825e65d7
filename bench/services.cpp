// The three services the benchmarks compare, and their common answers.
#include "services.hpp"

#include "addonmanager/owners.hpp"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace bench {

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

std::optional<Mode>
parse_mode (std::string_view name)
{
  // Compares against mode_name(), so the two directions cannot disagree; a new Mode has to be
  // added to this list as well, or it will not parse.
  for (Mode mode : { Mode::skeleton, Mode::thin, Mode::registered })
    if (name == mode_name (mode))
      return mode;
  return std::nullopt;
}

std::string
bus_name (Mode mode, std::string_view suffix)
{
  std::string name = "com.trel.AddonManager.Bench.";
  name += mode == Mode::skeleton ? "Skeleton" : mode == Mode::thin ? "Thin" : "Register";
  // An empty suffix adds no dot, since a bus name may not end in one.
  if (!suffix.empty ())
    {
      name += '.';
      name += suffix;
    }
  return name;
}

std::size_t
heap_in_use ()
{
  // uordblks leaves out blocks that malloc maps on their own, so very large allocations may not
  // show.
  return mallinfo2 ().uordblks;
}

// The second field of statm is the resident set in pages: 500 pages of 4096 bytes give 2048000.
// Returns 0 when the file cannot be opened or read.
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

// format_pointers points into these strings, so the two must be rebuilt together. It starts as a
// lone null, an empty list, until a "formats=" command comes.
std::vector<std::string> format_entries;
std::vector<const gchar *> format_pointers = { nullptr };

} // namespace

// Use the result before the next call: a new size can make the vector grow, which moves the text
// of short replies stored inside their string objects. A "#" without digits counts as size 0 and
// gives an empty text.
const char *
stdout_for (const char *argument)
{
  if (argument[0] != '#')
    return fixed_reply;
  const std::size_t size = std::strtoul (argument + 1, nullptr, 10);
  for (const Sized &reply : sized_replies ())
    if (reply.size == size)
      return reply.text.c_str ();
  // Puts a newline at the end of each full 64 bytes: size 130 has them at 63 and 127, then two
  // more x.
  std::string text (size, 'x');
  for (std::size_t i = 63; i < size; i += 64)
    text[i] = '\n';
  sized_replies ().push_back ({ size, std::move (text) });
  return sized_replies ().back ().text.c_str ();
}

const gchar *const *
format_list ()
{
  return format_pointers.data ();
}

std::string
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
  if (text.starts_with ("formats="))
    {
      // Skips the 8 characters of "formats=". With "formats=3" the list becomes 1.0, 1.1, 1.2 and
      // a null, and the reply is "3".
      const std::size_t count = std::strtoul (command + 8, nullptr, 10);
      format_entries.clear ();
      format_pointers.clear ();
      for (std::size_t i = 0; i < count; i++)
        format_entries.push_back ("1." + std::to_string (i));
      // The pointers are taken in a second pass because push_back() above may reallocate and move
      // the strings, which would leave earlier pointers dangling.
      for (const std::string &entry : format_entries)
        format_pointers.push_back (entry.c_str ());
      format_pointers.push_back (nullptr);
      return std::to_string (count);
    }
  return "unknown control command";
}

} // namespace answers

namespace {

QuitFn quit_handler = nullptr;

// Called once the reply has been handed over, so that "quit" is answered before the handler begins
// the shutdown. Without a handler, "quit" is answered and nothing more happens.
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

gboolean
on_handle_install (AddonManager *object, GDBusMethodInvocation *invocation, const gchar *name, gpointer)
{
  install_method.complete (object, invocation, 0, answers::stdout_for (name));
  // TRUE tells the skeleton that the invocation has been dealt with.
  return TRUE;
}

gboolean
on_handle_info (AddonManager *object, GDBusMethodInvocation *invocation, const gchar *command, gpointer)
{
  bool quit = false;
  const std::string reply = answers::control (command, &quit);
  info_method.complete (object, invocation, 0, reply.c_str ());
  after_control (quit);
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
  g_signal_connect (skeleton, install_method.signal_name, G_CALLBACK (on_handle_install), nullptr);
  g_signal_connect (skeleton, info_method.signal_name, G_CALLBACK (on_handle_info), nullptr);
  g_signal_connect (skeleton, formats_method.signal_name, G_CALLBACK (on_handle_formats), nullptr);
  return skeleton;
}

// ---------------------------------------------------------------------------
// The direct vtable: what a hand-written service does with GIO alone.

namespace {

// Finishes the invocation exactly once on every path, as GIO requires. GIO has checked the
// arguments against the interface description before it calls this, so child 0 of install and info
// is a string.
void
direct_method_call (GDBusConnection *, const gchar *, const gchar *, const gchar *interface,
                    const gchar *method_name, GVariant *parameters, GDBusMethodInvocation *invocation,
                    gpointer)
{
  if (std::strcmp (method_name, install_method.name) == 0)
    {
      addon_manager::VariantPtr name (g_variant_get_child_value (parameters, 0));
      g_dbus_method_invocation_return_value (
          invocation,
          g_variant_new ("(is)", 0, answers::stdout_for (g_variant_get_string (name.get (), nullptr))));
      return;
    }
  if (std::strcmp (method_name, info_method.name) == 0)
    {
      addon_manager::VariantPtr command (g_variant_get_child_value (parameters, 0));
      bool quit = false;
      const std::string reply = answers::control (g_variant_get_string (command.get (), nullptr), &quit);
      g_dbus_method_invocation_return_value (invocation, g_variant_new ("(is)", 0, reply.c_str ()));
      after_control (quit);
      return;
    }
  if (std::strcmp (method_name, formats_method.name) == 0)
    {
      const gchar *const *list = answers::format_list ();
      // "^as" copies a null-terminated array of strings into the reply, so a later "formats="
      // cannot disturb it; a lone null gives an empty array.
      g_dbus_method_invocation_return_value (
          invocation, g_variant_new ("(i^as^as^ass)", 0, list, list, list, answers::architecture));
      return;
    }
  g_dbus_method_invocation_return_error (invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                         "Method %s is not implemented on interface %s", method_name,
                                         interface);
}

constexpr GDBusInterfaceVTable direct = { direct_method_call, nullptr, nullptr, {} };

// ---------------------------------------------------------------------------
// ThinSkeleton: a GDBusInterfaceSkeleton with nothing of its own. Its class
// hooks hand GIO the library's description and the direct vtable.

struct ThinSkeleton
{
  // Must come first: GObject treats a pointer to the instance as a pointer to its parent.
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

GDBusInterfaceVTable *
thin_get_vtable (GDBusInterfaceSkeleton *)
{
  // The hook's return type lacks const, but direct is constexpr, so nothing may write through this
  // pointer.
  return const_cast<GDBusInterfaceVTable *> (&direct);
}

GVariant *
thin_get_properties (GDBusInterfaceSkeleton *)
{
  // An empty array has no child to take its type from, so the element type is given.
  return g_variant_new_array (G_VARIANT_TYPE ("{sv}"), nullptr, 0);
}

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

// GObject accepts a type name once per process. g_once_init_enter() lets one thread register it
// and holds others until g_once_init_leave() stores the non-zero id; later calls return that id.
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

// The caller owns the new reference.
GDBusInterfaceSkeleton *
new_thin_skeleton ()
{
  return G_DBUS_INTERFACE_SKELETON (g_object_new (thin_skeleton_get_type (), nullptr));
}

} // namespace bench

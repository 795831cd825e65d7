// The three services that the benchmarks call, and what they answer.
//
// Each answers com.trel.AddonManager the same way, so that only the layer
// between GIO and the answer differs:
//   skeleton:  the library's AddonManagerSkeleton, with handlers on the
//              "handle-" signals that complete at once;
//   thin:      the thinnest GDBusInterfaceSkeleton subclass there is, whose
//              vtable answers directly (GIO's floor for any skeleton);
//   register:  g_dbus_connection_register_object with the same vtable, no
//              skeleton at all: the minimal service that addon-managerd is
//              measured against (bench/store.py), answering every method
//              of the interface's table with fixed replies and storing
//              nothing.
#pragma once

#include "addonmanager.h"
#include "addonmanager.hpp"
#include "support/support.hpp"

#include <gio/gio.h>

#include <optional>
#include <string>
#include <string_view>

namespace bench {

using addon_manager::support::interface_name;
using addon_manager::support::object_path;

// The methods the benchmarks call, as the C++ API's table has them.
inline constexpr const addon_manager::StringMethodInfo &install_method =
    addon_manager::string_method (addon_manager::StringMethod::install);
inline constexpr const addon_manager::StringMethodInfo &info_method =
    addon_manager::string_method (addon_manager::StringMethod::info);
using addon_manager::formats_method;

enum class Mode
{
  skeleton,
  thin,
  registered,
};

const char *mode_name (Mode mode);
std::optional<Mode> parse_mode (std::string_view name);

// The well-known name a service of @mode owns on the bus; @suffix keeps
// the names of concurrent benchmark runs on one bus apart.
std::string bus_name (Mode mode, std::string_view suffix);

// What every service answers: every method of the interface's table, at
// once, with fixed replies whose sizes the caller may set, so that a
// service measured against one of these gets replies of its own size.
//
// The string methods: value 0 and a stdout of the method's reply size
// (16 bytes unless set). install's argument "#N" asks for N bytes instead.
//
// info is also the control channel, answered the same by every mode:
//   "stats"           -> "HEAP RSS": mallinfo2().uordblks and resident bytes
//   "formats=N"       -> later formats replies carry N entries per list
//   "reply=METHOD:N"  -> later replies of METHOD carry N bytes of stdout
//   "quit"            -> answers, then the service leaves its main loop
// Any other info argument gets info's fixed reply.
//
// formats: value 0, three lists of the configured length, "x86_64".
namespace answers {

const char *stdout_for (addon_manager::StringMethod method, const char *argument);
const gchar *const *format_list ();
inline constexpr char architecture[] = "x86_64";

// Runs a control command; returns the reply's stdout, or nullopt when
// @command is none. Sets *quit for "quit".
std::optional<std::string> control (const char *command, bool *quit);

// The stdout of @method's reply to @argument, info's control commands
// included: what both the skeleton's handlers and the direct vtable
// answer. Valid until the next call.
const char *reply (addon_manager::StringMethod method, const char *argument, bool *quit);

} // namespace answers

// Called when a service has been told to quit.
using QuitFn = void (*) ();
void set_quit_handler (QuitFn fn);

// The library's skeleton with its handlers connected.
AddonManager *new_library_skeleton ();

// The thin GDBusInterfaceSkeleton subclass, ready to export.
GDBusInterfaceSkeleton *new_thin_skeleton ();
GType thin_skeleton_get_type ();

// The vtable shared by the thin skeleton and register_object.
const GDBusInterfaceVTable *direct_vtable ();

// Heap in use (all arenas) and resident set, in bytes.
std::size_t heap_in_use ();
std::size_t resident_bytes ();

} // namespace bench

// What the service tells its operator, through GLib's structured logging.
//
// Each line is one structured record of the domain "addon-managerd": the
// text in MESSAGE, its PRIORITY, where it was written (CODE_FILE, CODE_LINE,
// CODE_FUNC) and fields of the service's own, named ADDON_MANAGER_*, that a
// journal keeps for searching (journalctl ADDON_MANAGER_METHOD=install).
//
// The service logs one line when it starts serving (what and where), one
// when it stops (why), one per refused caller or peer (sender, uid, method,
// why), one per call refused because the service stops, one per failed
// read or write of the registry or its process id file, one when the
// registry file is found removed or replaced, one per failure to serve (a
// listening socket that cannot be made or accept, a peer it cannot export
// to), one per stale socket it removes, and with --verbose one per change
// answered (method, add-on, result).
// Nothing else: no file content, and text from callers only as names.hpp
// escapes it.
#pragma once

#include <initializer_list>
#include <source_location>
#include <string>
#include <string_view>

namespace managerd::log {

inline constexpr const char domain[] = "addon-managerd";

// The journal's priorities (syslog's), of the lines the service writes.
enum class Priority
{
  error = 3,   // a failed write (of a change, which was refused for it, or of the process id)
  warning = 4, // a failed read, or the service stops on a failure
  notice = 5,  // a refused caller
  info = 6,    // start, stop, and the --verbose lines
};

struct Field
{
  const char *key; // ADDON_MANAGER_...
  std::string value;
};

// Makes the process write the lines of its domain: to the journal when its
// standard error is a journal stream, else as "addon-managerd: MESSAGE" on
// standard error, whatever their priority. Other domains keep GLib's default
// writer, on standard error too (standard output carries the line that says
// the service is ready). Call it once, before anything is logged. With
// @verbose, changes() is true.
void setup (bool verbose);

// Whether --verbose asked for a line per change.
bool changes ();

// Writes @message (one line, already fit to show) with @fields.
void line (Priority priority, std::string_view message, std::initializer_list<Field> fields = {},
           std::source_location where = std::source_location::current ());

} // namespace managerd::log

// addonctl's command line: the commands, the options, the usage text.
#pragma once

#include "addonmanager.hpp"
#include "addonmanager/owners.hpp"

#include <optional>
#include <string>

namespace addonctl {

// 64 is EX_USAGE of sysexits.h.
constexpr int exit_usage = 64;

enum class Arity
{
  none,     // the command takes no argument
  required, // exactly one argument
  optional, // one argument, or the row's default
};

// A row of the command table: one per string method of the C++ API's
// table, in its order, then formats.
struct Command
{
  const char *name;
  std::optional<addon_manager::StringMethod> method; // empty for formats
  Arity arity;
  const char *placeholder;      // how the usage text shows the argument
  const char *default_argument; // sent when an optional argument is absent
  const char *summary;
};

// The row named @name, or nullptr.
const Command *find_command (const char *name);

// Appends "install NAME", "list [COMMAND]" or "formats".
void append_synopsis (std::string &text, const Command &c);

// A usage error: the reason, then the short usage text, all on stderr.
// Returns exit_usage.
G_GNUC_PRINTF (1, 2) int usage_error (const char *format, ...);

// @raw from the command line, in the locale's character set, converted to
// UTF-8. @what is "--dest", "the NAME argument" and such. Returns nullptr
// after writing the usage error, whose exit status is left in @status.
addon_manager::CharsPtr to_utf8 (const char *what, const char *raw, int &status);

enum class Transport
{
  session,
  system,
  address,     // peer to peer
  bus_address, // a message bus at a given address
};

struct Options
{
  int transports_given = 0;
  Transport transport = Transport::session;
  addon_manager::CharsPtr address;
  bool conflict = false;             // a second, different transport was given
  int timeout_msec = -1;             // -1: the defaults, default_connect_timeout_msec and GIO's for the call
  std::optional<guint32> server_uid; // one more user whose peer-to-peer server is trusted
  gboolean json = FALSE;
  gboolean version = FALSE;
  addon_manager::CharsPtr dest;
  addon_manager::CharsPtr object_path;
  addon_manager::StrvPtr rest;
};

// Parses the command line into @options. Returns -1 to go on, or the exit
// status to leave with.
int parse_options (Options &options, int &argc, char **&argv);

} // namespace addonctl

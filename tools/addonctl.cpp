// addonctl: calls the com.trel.AddonManager service from the command line.
//
//   addonctl [--session | --system | --bus-address=ADDRESS | --address=ADDRESS [--server-uid=UID]]
//            [--dest=NAME] [--object-path=PATH] [--timeout=SECONDS] [--json] COMMAND [--] [ARGUMENT]
//
// Exit status: 0 when the call succeeded with value 0; 1 when it succeeded
// with another value; 2 when the D-Bus call (or connecting) failed; 64 on a
// usage error.
//
// The program makes one blocking call and exits, so it uses the C++ API's
// sync calls: no main loop is ever run here (a thread of its own keeps the
// time-out of connecting, see "Connecting"). Start-up is kept to what a
// call needs, since a process that starts, calls once and exits is what a
// shell script pays for each time: one connection, one proxy that loads no
// properties, follows no signals and adds no match rule to the bus, one
// method call. The JSON output is written here rather than with a JSON
// library, and the C++ runtime is linked in statically (see meson.build):
// loading either shared library costs more than the whole call.

#include "addonmanager.hpp"
#include "addonmanager/owners.hpp"
#include "test-knobs.hpp"

#include <locale.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#ifndef ADDON_MANAGER_VERSION
#error "ADDON_MANAGER_VERSION must be defined by the build"
#endif

namespace {

using addon_manager::CharsPtr;
using addon_manager::Client;
using addon_manager::ErrorPtr;
using addon_manager::ObjectPtr;
using addon_manager::out_ptr;
using addon_manager::Owned;
using addon_manager::StringMethod;
using addon_manager::StrvPtr;

void
free_gstring (GString *string)
{
  g_string_free (string, TRUE);
}

using StringPtr = Owned<GString, free_gstring>;

// 64 is EX_USAGE of sysexits.h.
constexpr int exit_success = 0;
constexpr int exit_nonzero_value = 1;
constexpr int exit_dbus_failure = 2;
constexpr int exit_usage = 64;

constexpr char default_bus_name[] = "com.trel.AddonManager";
constexpr char default_object_path[] = "/com/trel/AddonManager";

// ---------------------------------------------------------------------------
// The command table: one row per string method of the C++ API's table, in
// its order, then formats.

enum class Arity
{
  none,     // the command takes no argument
  required, // exactly one argument
  optional, // one argument, or the row's default
};

struct Command
{
  const char *name;
  std::optional<StringMethod> method; // empty for formats
  Arity arity;
  const char *placeholder;      // how the usage text shows the argument
  const char *default_argument; // sent when an optional argument is absent
  const char *summary;
};

constexpr Command
string_command (StringMethod method, Arity arity, const char *placeholder, const char *default_argument,
                const char *summary)
{
  return {
    addon_manager::string_method (method).name, method, arity, placeholder, default_argument, summary
  };
}

constexpr std::array<Command, addon_manager::string_methods.size () + 1> commands = { {
    string_command (StringMethod::install, Arity::required, "NAME", nullptr, "install an add-on"),
    string_command (StringMethod::preinstall, Arity::required, "NAME", nullptr, "preinstall an add-on"),
    string_command (StringMethod::uninstall, Arity::required, "NAME", nullptr, "uninstall an add-on"),
    string_command (StringMethod::start, Arity::required, "NAME", nullptr, "start an add-on"),
    string_command (StringMethod::stop, Arity::required, "NAME", nullptr, "stop an add-on"),
    string_command (StringMethod::list, Arity::optional, "COMMAND", "all",
                    "list add-ons (COMMAND defaults to \"all\")"),
    string_command (StringMethod::info, Arity::required, "NAME", nullptr, "tell about an add-on"),
    { "formats", std::nullopt, Arity::none, nullptr, nullptr,
      "show the supported formats and the architecture" },
} };

constexpr bool
rows_are_consistent ()
{
  for (std::size_t i = 0; i < commands.size (); i++)
    {
      const Command &c = commands[i];
      // Every string method once, in the table's order, and formats last.
      if (i < addon_manager::string_methods.size ()
              ? !c.method || *c.method != addon_manager::string_methods[i].key
              : c.method.has_value ())
        return false;
      if ((c.arity == Arity::none) != (c.placeholder == nullptr))
        return false;
      if ((c.arity == Arity::optional) != (c.default_argument != nullptr))
        return false;
    }
  return true;
}
static_assert (rows_are_consistent ());

const Command *
find_command (const char *name)
{
  for (const auto &c : commands)
    if (strcmp (name, c.name) == 0)
      return &c;
  return nullptr;
}

// ---------------------------------------------------------------------------
// Usage

constexpr char synopsis[] =
    "Usage: addonctl [--session | --system | --bus-address=ADDRESS | --address=ADDRESS [--server-uid=UID]]\n"
    "                [--dest=NAME] [--object-path=PATH] [--timeout=SECONDS] [--json] COMMAND [--] "
    "[ARGUMENT]\n";

// Appends "install NAME", "list [COMMAND]" or "formats".
void
append_synopsis (GString *text, const Command &c)
{
  g_string_append (text, c.name);
  if (c.arity == Arity::required)
    g_string_append_printf (text, " %s", c.placeholder);
  else if (c.arity == Arity::optional)
    g_string_append_printf (text, " [%s]", c.placeholder);
}

// The text that --help shows after the options.
StringPtr
commands_help ()
{
  StringPtr text (g_string_new ("Commands:\n"));
  for (const auto &c : commands)
    {
      const gsize start = text->len;
      g_string_append (text.get (), "  ");
      append_synopsis (text.get (), c);
      do
        g_string_append_c (text.get (), ' ');
      while (text->len - start < 24);
      g_string_append_printf (text.get (), "%s\n", c.summary);
    }
  g_string_append (text.get (),
                   "\n"
                   "An argument that begins with \"-\" goes after \"--\", which ends the options:\n"
                   "  addonctl install -- -foo\n"
                   "\n"
                   "Exit status: 0 when the call succeeded with value 0, 1 when it succeeded\n"
                   "with another value, 2 when the D-Bus call failed, 64 on a usage error.");
  return text;
}

// A usage error: the reason, then the short usage text, all on stderr.
G_GNUC_PRINTF (1, 2) int usage_error (const char *format, ...)
{
  StringPtr text (g_string_new ("addonctl: "));
  va_list args;
  va_start (args, format);
  g_string_append_vprintf (text.get (), format, args);
  va_end (args);
  g_string_append_printf (text.get (), "\n%sCommands:", synopsis);
  const char *separator = " ";
  for (const auto &c : commands)
    {
      g_string_append (text.get (), separator);
      append_synopsis (text.get (), c);
      separator = ", ";
    }
  g_string_append (text.get (), "\nTry 'addonctl --help' for more information.\n");
  fputs (text->str, stderr);
  return exit_usage;
}

// ---------------------------------------------------------------------------
// Text from the command line

// The command line comes in the locale's character set, D-Bus strings are
// UTF-8. GOption would convert its strings itself, but its message on a
// failure says only that a byte sequence was invalid, not where; so every
// string is taken as it came (GOption's filename kinds) and converted here,
// where the message can name it. @what is "--dest", "the NAME argument" and such.
// Returns nullptr after writing the usage error.
CharsPtr
to_utf8 (const char *what, const char *raw, int &status)
{
  ErrorPtr error;
  CharsPtr text (g_locale_to_utf8 (raw, -1, nullptr, nullptr, out_ptr (error)));
  if (!text)
    {
      const char *charset = nullptr;
      g_get_charset (&charset);
      // Escaped, so that the line shows the bytes that are at fault.
      const CharsPtr shown (g_strescape (raw, nullptr));
      status = usage_error ("%s \"%s\" cannot be converted from the locale's character set %s to UTF-8: %s",
                            what, shown.get (), charset, error->message);
    }
  return text;
}
// ---------------------------------------------------------------------------
// Options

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
  CharsPtr address;
  bool conflict = false;             // a second, different transport was given
  int timeout_msec = -1;             // -1: the defaults, default_connect_timeout_msec and GIO's for the call
  std::optional<guint32> server_uid; // one more user whose peer-to-peer server is trusted
  gboolean json = FALSE;
  gboolean version = FALSE;
  CharsPtr dest;
  CharsPtr object_path;
  StrvPtr rest;
};

// --session, --system, --bus-address and --address share this callback, so that giving two
// different ones can be told apart from repeating the same one.
gboolean
on_transport (const gchar *option_name, const gchar *value, gpointer data, GError **)
{
  auto &options = *static_cast<Options *> (data);
  const Transport transport = strcmp (option_name, "--system") == 0        ? Transport::system
                              : strcmp (option_name, "--address") == 0     ? Transport::address
                              : strcmp (option_name, "--bus-address") == 0 ? Transport::bus_address
                                                                           : Transport::session;
  if (options.transports_given > 0
      && (transport != options.transport || g_strcmp0 (value, options.address.get ()) != 0))
    options.conflict = true;
  options.transports_given++;
  options.transport = transport;
  options.address.reset (g_strdup (value));
  return TRUE;
}

gboolean
on_timeout (const gchar *option_name, const gchar *value, gpointer data, GError **error)
{
  auto &options = *static_cast<Options *> (data);
  gchar *end = nullptr;
  const double seconds = g_ascii_strtod (value, &end);
  if (end == value || *end != '\0' || !std::isfinite (seconds) || seconds <= 0)
    {
      g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                   "%s needs a positive number of seconds, not \"%s\"", option_name, value);
      return FALSE;
    }
  // G_MAXINT milliseconds means "no time-out" to GIO, which is what a time-out
  // of more than 24 days amounts to anyway.
  const double msec = std::ceil (seconds * 1000.0);
  options.timeout_msec = msec >= G_MAXINT ? G_MAXINT : static_cast<int> (msec);
  return TRUE;
}

gboolean
on_server_uid (const gchar *option_name, const gchar *value, gpointer data, GError **error)
{
  auto &options = *static_cast<Options *> (data);
  // (uid_t) -1 is no user: setuid() and chown() take it as "leave it".
  guint64 uid = 0;
  if (!g_ascii_string_to_unsigned (value, 10, 0, G_MAXUINT32 - 1, &uid, nullptr))
    {
      g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                   "%s needs a numeric user id below 4294967295, not \"%s\"", option_name, value);
      return FALSE;
    }
  options.server_uid = static_cast<guint32> (uid);
  return TRUE;
}

// Parses the command line into @options. Returns -1 to go on, or the exit
// status to leave with.
int
parse_options (Options &options, int &argc, char **&argv)
{
  // GLib stores what it parses through these pointers, so they cannot be
  // the owners themselves.
  gchar *dest = nullptr;
  gchar *object_path = nullptr;
  gchar **rest = nullptr;

  const GOptionEntry entries[] = {
    // Strings are taken as they came, and converted later: see to_utf8().
    { "session", 0, G_OPTION_FLAG_NO_ARG, G_OPTION_ARG_CALLBACK, reinterpret_cast<gpointer> (on_transport),
      "Use the session bus (the default)", nullptr },
    { "system", 0, G_OPTION_FLAG_NO_ARG, G_OPTION_ARG_CALLBACK, reinterpret_cast<gpointer> (on_transport),
      "Use the system bus", nullptr },
    { "address", 0, G_OPTION_FLAG_FILENAME, G_OPTION_ARG_CALLBACK, reinterpret_cast<gpointer> (on_transport),
      "Connect peer-to-peer to the server at ADDRESS, with no message bus", "ADDRESS" },
    { "bus-address", 0, G_OPTION_FLAG_FILENAME, G_OPTION_ARG_CALLBACK,
      reinterpret_cast<gpointer> (on_transport), "Use the message bus at ADDRESS", "ADDRESS" },
    { "dest", 0, 0, G_OPTION_ARG_FILENAME, &dest, "Bus name of the service (default: com.trel.AddonManager)",
      "NAME" },
    { "object-path", 0, 0, G_OPTION_ARG_FILENAME, &object_path,
      "Object path of the service (default: /com/trel/AddonManager)", "PATH" },
    { "timeout", 0, G_OPTION_FLAG_FILENAME, G_OPTION_ARG_CALLBACK, reinterpret_cast<gpointer> (on_timeout),
      "Wait at most SECONDS to connect, and as long for the reply (default: 25 each)", "SECONDS" },
    { "server-uid", 0, G_OPTION_FLAG_FILENAME, G_OPTION_ARG_CALLBACK,
      reinterpret_cast<gpointer> (on_server_uid), "With --address, also trust a server run by the user UID",
      "UID" },
    { "json", 0, 0, G_OPTION_ARG_NONE, &options.json, "Print the reply as one JSON object", nullptr },
    { "version", 0, 0, G_OPTION_ARG_NONE, &options.version, "Print the version and exit", nullptr },
    { G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_FILENAME_ARRAY, &rest, nullptr, nullptr },
    { nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr },
  };

  // The callbacks find @options as the group's user data.
  GOptionGroup *group =
      g_option_group_new ("addonctl", "addonctl options", "Show addonctl options", &options, nullptr);
  g_option_group_add_entries (group, entries);
  const Owned<GOptionContext, g_option_context_free> context (
      g_option_context_new ("COMMAND [--] [ARGUMENT]"));
  g_option_context_set_main_group (context.get (), group); // takes the group
  g_option_context_set_summary (context.get (), "Calls the com.trel.AddonManager service.");
  const StringPtr description = commands_help ();
  g_option_context_set_description (context.get (), description->str);

  ErrorPtr error;
  const gboolean parsed = g_option_context_parse (context.get (), &argc, &argv, out_ptr (error));

  options.dest.reset (dest);
  options.object_path.reset (object_path);
  options.rest.reset (rest);

  if (!parsed)
    return usage_error ("%s", error->message);
  if (options.conflict)
    return usage_error ("only one of --session, --system, --bus-address and --address may be given");
  if (options.server_uid && options.transport != Transport::address)
    return usage_error ("--server-uid has no meaning on a message bus, which vouches for its names itself");
  return -1;
}

// ---------------------------------------------------------------------------
// Text from the service
//
// What the service sends is shown to a person only through a terminal, and
// a terminal acts on some characters rather than showing them: escape
// sequences retitle or clear it, a backspace or a carriage return writes
// over what came before, bidirectional overrides show text in another order
// than the bytes have it. A service has no business sending those to
// someone's terminal, and must not be able to fake addonctl's own lines.

// The characters a terminal may act on: the C0 controls and DEL, the C1
// controls, the bidirectional embeddings, overrides and isolates, and the
// line and paragraph separators.
bool
is_terminal_control (gunichar c)
{
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069)
         || c == 0x2028 || c == 0x2029;
}

enum class Layout
{
  lines,    // a reply's text: tabs and newlines stay as they are
  one_line, // a message on stderr: newlines and carriage returns become spaces
};

// Appends @length bytes of @text to @out with every terminal control
// escaped: "\e", "\b" and the like, "\x9b" for a C1 control, "\u202e".
// A backslash in the text is left alone: this is for the eye, not for a
// program to read back. Bytes that are not UTF-8 (not from D-Bus, whose
// strings are valid) are shown as "\xHH".
void
append_escaped (GString *out, const char *text, gsize length, Layout layout)
{
  const char *end = text + length;
  for (const char *p = text; p < end;)
    {
      const gunichar c = g_utf8_get_char_validated (p, end - p);
      if (c > 0x10ffff) // (gunichar) -1 or -2: not UTF-8
        {
          g_string_append_printf (out, "\\x%02x", static_cast<unsigned char> (*p));
          p++;
          continue;
        }
      const char *next = g_utf8_next_char (p);
      if (!is_terminal_control (c) || (c == '\t') || (c == '\n' && layout == Layout::lines))
        g_string_append_len (out, p, next - p);
      else if ((c == '\n' || c == '\r') && layout == Layout::one_line)
        g_string_append_c (out, ' ');
      else
        switch (c)
          {
          case '\a':
            g_string_append (out, "\\a");
            break;
          case '\b':
            g_string_append (out, "\\b");
            break;
          case '\x1b':
            g_string_append (out, "\\e");
            break;
          case '\f':
            g_string_append (out, "\\f");
            break;
          case '\r':
            g_string_append (out, "\\r");
            break;
          case '\v':
            g_string_append (out, "\\v");
            break;
          default:
            g_string_append_printf (out, c < 0x100 ? "\\x%02x" : "\\u%04x", c);
          }
      p = next;
    }
}

// Writes a reply's text to stdout: as it came when stdout is a file or a
// pipe, where a program reads it, and with the terminal controls escaped
// when it is a terminal.
void
write_stdout (const char *text, gsize length, bool terminal)
{
  if (!terminal)
    {
      fwrite (text, 1, length, stdout);
      return;
    }
  const StringPtr shown (g_string_sized_new (length));
  append_escaped (shown.get (), text, length, Layout::lines);
  fwrite (shown->str, 1, shown->len, stdout);
}

// ---------------------------------------------------------------------------
// Failures

enum class Stage
{
  finding,    // finding the address of the message bus
  connecting, // connecting to the bus or the peer, and authenticating
  calling,    // creating the proxy and calling the method
};

// Names the D-Bus error behind a local failure: the standard D-Bus error
// that tells the same story, as the reference D-Bus library names its own
// local failures. The message stays GIO's.
//
//   the reply did not come in time            org.freedesktop.DBus.Error.Timeout
//   closed connection, broken pipe            org.freedesktop.DBus.Error.Disconnected
//   permission denied, an untrusted server    org.freedesktop.DBus.Error.AccessDenied
//   a peer-to-peer address we cannot check    org.freedesktop.DBus.Error.NotSupported
//   malformed address (finding, connecting)   org.freedesktop.DBus.Error.BadAddress
//   a reply of the wrong type (calling)       org.freedesktop.DBus.Error.InvalidSignature
//   nothing listens there, no such host       org.freedesktop.DBus.Error.NoServer
//   no address for the bus                    org.freedesktop.DBus.Error.NoServer
//   any other failure while connecting        org.freedesktop.DBus.Error.AuthFailed
//   any other failure                         org.freedesktop.DBus.Error.Failed
//
// Once the socket is connected, GIO reports every failure of the
// authentication handshake (a server that refuses us and closes the
// connection included) as a plain G_IO_ERROR_FAILED; hence AuthFailed.
const char *
local_error_name (GQuark domain, int code, Stage stage)
{
  if (domain == G_IO_ERROR)
    switch (code)
      {
      case G_IO_ERROR_TIMED_OUT:
        return "org.freedesktop.DBus.Error.Timeout";
      case G_IO_ERROR_CLOSED:
      case G_IO_ERROR_BROKEN_PIPE: // also G_IO_ERROR_CONNECTION_CLOSED
        return "org.freedesktop.DBus.Error.Disconnected";
      case G_IO_ERROR_PERMISSION_DENIED: // also a server run by a user we do not trust
        return "org.freedesktop.DBus.Error.AccessDenied";
      case G_IO_ERROR_NOT_SUPPORTED: // a peer-to-peer address whose server cannot be checked
        if (stage == Stage::connecting)
          return "org.freedesktop.DBus.Error.NotSupported";
        break;
      case G_IO_ERROR_INVALID_ARGUMENT:
        // GIO says this of a malformed address, and of a reply whose type
        // is not the one the method declares.
        return stage == Stage::calling ? "org.freedesktop.DBus.Error.InvalidSignature"
                                       : "org.freedesktop.DBus.Error.BadAddress";
      case G_IO_ERROR_NOT_FOUND:
      case G_IO_ERROR_CONNECTION_REFUSED:
      case G_IO_ERROR_HOST_NOT_FOUND:
      case G_IO_ERROR_HOST_UNREACHABLE:
      case G_IO_ERROR_NETWORK_UNREACHABLE:
        if (stage != Stage::calling)
          return "org.freedesktop.DBus.Error.NoServer";
        break;
      default:
        break;
      }
  if (domain == G_RESOLVER_ERROR && stage != Stage::calling)
    return "org.freedesktop.DBus.Error.NoServer"; // a host name that does not resolve
  switch (stage)
    {
    case Stage::finding:
      return "org.freedesktop.DBus.Error.NoServer";
    case Stage::connecting:
      return "org.freedesktop.DBus.Error.AuthFailed";
    case Stage::calling:
      break;
    }
  return "org.freedesktop.DBus.Error.Failed";
}

// What went wrong, from a GError of GIO's or from the C++ API's Error.
struct Failure
{
  GQuark domain;
  int code;
  const char *remote_name; // the D-Bus error name a peer sent, or nullptr
  const char *message;     // without GIO's "GDBus.Error:NAME: " prefix
};

// Names the D-Bus error behind @failure. A remote error carries its own
// name; a local error of GIO's D-Bus domain has one registered.
CharsPtr
dbus_error_name (const Failure &failure, Stage stage)
{
  if (failure.remote_name != nullptr)
    return CharsPtr (g_strdup (failure.remote_name));
  if (failure.domain == G_DBUS_ERROR)
    {
      const ErrorPtr error (g_error_new_literal (failure.domain, failure.code, failure.message));
      return CharsPtr (g_dbus_error_encode_gerror (error.get ()));
    }
  return CharsPtr (g_strdup (local_error_name (failure.domain, failure.code, stage)));
}

// Appends @text to @json as a JSON string. D-Bus strings are valid UTF-8,
// so JSON needs escapes only for the quote, the backslash and the C0
// controls; the other terminal controls are escaped too, as "\uXXXX", so
// that the JSON is safe to show as it is. Bytes that are not UTF-8 become
// U+FFFD.
void
append_json_string (GString *json, const char *text)
{
  g_string_append_c (json, '"');
  for (const char *p = text; *p != '\0'; p++)
    {
      const auto c = static_cast<unsigned char> (*p);
      if (c >= 0x7f)
        {
          const gunichar u = g_utf8_get_char_validated (p, -1);
          if (u > 0x10ffff) // (gunichar) -1 or -2: not UTF-8
            {
              g_string_append (json, "\\ufffd");
              continue;
            }
          const char *next = g_utf8_next_char (p);
          if (is_terminal_control (u))
            g_string_append_printf (json, "\\u%04x", u);
          else
            g_string_append_len (json, p, next - p);
          p = next - 1; // the loop steps over the last byte
          continue;
        }
      switch (c)
        {
        case '"':
          g_string_append (json, "\\\"");
          break;
        case '\\':
          g_string_append (json, "\\\\");
          break;
        case '\n':
          g_string_append (json, "\\n");
          break;
        case '\r':
          g_string_append (json, "\\r");
          break;
        case '\t':
          g_string_append (json, "\\t");
          break;
        case '\b':
          g_string_append (json, "\\b");
          break;
        case '\f':
          g_string_append (json, "\\f");
          break;
        default:
          if (c < 0x20)
            g_string_append_printf (json, "\\u%04x", c);
          else
            g_string_append_c (json, static_cast<char> (c));
        }
    }
  g_string_append_c (json, '"');
}

// Writes one JSON object and its newline to stdout.
void
print_json (GString *json)
{
  g_string_append_c (json, '\n');
  fwrite (json->str, 1, json->len, stdout);
  fflush (stdout);
}

// Writes the one line of a D-Bus failure on stderr and, with --json, the
// object {"error": {"name": ..., "message": ...}} on stdout, and gives the
// exit status. The JSON message is the message as it came; the line on
// stderr puts it on one line.
int
report_failure (const char *command, const Failure &failure, Stage stage, bool json)
{
  const CharsPtr name = dbus_error_name (failure, stage);
  if (json)
    {
      const StringPtr text (g_string_new ("{\"error\":{\"name\":"));
      append_json_string (text.get (), name.get ());
      g_string_append (text.get (), ",\"message\":");
      append_json_string (text.get (), failure.message);
      g_string_append (text.get (), "}}");
      print_json (text.get ());
    }
  // One line, whatever the service put in its message, and nothing a
  // terminal would act on, wherever stderr goes: it is there to be read.
  const StringPtr line (g_string_new (nullptr));
  g_string_append_printf (line.get (), "addonctl: %s: ", command);
  append_escaped (line.get (), name.get (), strlen (name.get ()), Layout::one_line);
  g_string_append (line.get (), ": ");
  append_escaped (line.get (), failure.message, strlen (failure.message), Layout::one_line);
  g_string_append_c (line.get (), '\n');
  fputs (line->str, stderr);
  return exit_dbus_failure;
}

// The same for a GError of GIO's own (finding the bus, connecting).
int
report_failure (const char *command, GError *error, Stage stage, bool json)
{
  const CharsPtr remote (g_dbus_error_get_remote_error (error));
  g_dbus_error_strip_remote_error (error);
  return report_failure (command, { error->domain, error->code, remote.get (), error->message }, stage, json);
}

// The same for an error of a call made through the C++ API.
int
report_failure (const char *command, const addon_manager::Error &error, bool json)
{
  const Failure failure{ error.domain (), error.code (),
                         error.is_remote () ? error.dbus_name ().c_str () : nullptr,
                         error.message ().c_str () };
  return report_failure (command, failure, Stage::calling, json);
}

int
status_of_value (const char *command, gint value)
{
  if (value == 0)
    return exit_success;
  fprintf (stderr, "addonctl: %s: returned %d\n", command, value);
  return exit_nonzero_value;
}

// ---------------------------------------------------------------------------
// Connecting
//
// GIO's own way to connect, g_dbus_connection_new_for_address_sync(), waits
// for ever for a server that accepts the connection and then says nothing,
// and takes any server it reaches at a peer-to-peer address. So connecting
// is cancelled by a Watchdog when its time is up; and on a peer-to-peer
// address addonctl connects the socket itself and asks the kernel who is at
// the other end before it sends a byte. On a message bus the bus vouches
// for the names on it, and GIO connects as it always does.

// How long connecting may take without --timeout: as long as GIO lets a
// call wait for its reply by default.
constexpr int default_connect_timeout_msec = 25000;

// Cancels a cancellable when a deadline passes, from a thread of its own,
// unless it is stopped first; GIO's sync calls stop at a cancellation
// wherever they wait on a socket. One thread costs less at start than the
// asynchronous forms of the calls, which run the same sync code in a
// thread of GLib's pool (started by a thread of its own) and need a main
// context besides.
//
// Stopping does not wait for the thread to end: waking it and waiting for
// it to be scheduled and exit costs a one-shot client more than the rest
// of the watch does on a busy machine. The thread holds its own reference
// on what it watches and drops it when it wakes, so nothing it touches goes
// away under it; at exit it may still be asleep, which costs nothing.
class Watchdog
{
public:
  Watchdog (GCancellable *cancellable, int timeout_msec) : watch_ (std::make_shared<Watch> (cancellable))
  {
    watch_->end_time = g_get_monotonic_time () + static_cast<gint64> (timeout_msec) * G_TIME_SPAN_MILLISECOND;
    g_thread_unref (g_thread_new ("addonctl-timeout", run, new std::shared_ptr<Watch> (watch_)));
  }

  Watchdog (const Watchdog &) = delete;
  Watchdog &operator= (const Watchdog &) = delete;

  ~Watchdog () { stop (); }

  // Stops watching; returns whether the deadline passed first.
  bool stop ()
  {
    g_mutex_lock (&watch_->mutex);
    watch_->stopped = true;
    g_cond_signal (&watch_->cond);
    const bool passed = watch_->passed;
    g_mutex_unlock (&watch_->mutex);
    return passed;
  }

private:
  struct Watch
  {
    explicit Watch (GCancellable *c) : cancellable (static_cast<GCancellable *> (g_object_ref (c)))
    {
      g_mutex_init (&mutex);
      g_cond_init (&cond);
    }
    Watch (const Watch &) = delete;
    Watch &operator= (const Watch &) = delete;
    ~Watch ()
    {
      g_cond_clear (&cond);
      g_mutex_clear (&mutex);
    }

    ObjectPtr<GCancellable> cancellable;
    gint64 end_time = 0;
    GMutex mutex;
    GCond cond;
    bool stopped = false;
    bool passed = false;
  };

  static gpointer run (gpointer data)
  {
    const std::unique_ptr<std::shared_ptr<Watch>> owned (static_cast<std::shared_ptr<Watch> *> (data));
    Watch &watch = **owned;
    g_mutex_lock (&watch.mutex);
    while (!watch.stopped)
      if (!g_cond_wait_until (&watch.cond, &watch.mutex, watch.end_time))
        {
          watch.passed = true;
          g_cancellable_cancel (watch.cancellable.get ());
          break;
        }
    g_mutex_unlock (&watch.mutex);
    return nullptr;
  }

  std::shared_ptr<Watch> watch_;
};

// A unix socket that a peer-to-peer address names, and that entry of the
// address as it was written, for messages.
struct UnixEntry
{
  std::string text;
  CharsPtr path;
  bool abstract = false;
};

// Parses a D-Bus address ("kind:key=value,key=value", entries separated
// by ";", values %-escaped) into the unix sockets it names, in its order.
// Only a unix socket tells who runs the server at its other end (the
// kernel keeps the peer's credentials); a TCP port does not, so an address
// of any other kind is refused here rather than trusted blindly.
bool
parse_peer_address (const char *address, std::vector<UnixEntry> &entries, GError **error)
{
  const StrvPtr parts (g_strsplit (address, ";", -1));
  for (gchar **part = parts.get (); *part != nullptr; part++)
    {
      if (**part == '\0')
        continue; // as after a final ";"
      const char *colon = strchr (*part, ':');
      if (colon == nullptr || colon == *part)
        {
          g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                       "\"%s\" is no D-Bus address: it has no kind before a \":\"", *part);
          return false;
        }
      const std::string kind (*part, colon - *part);
      if (kind != "unix")
        {
          g_set_error (error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED,
                       "the server at %s cannot be checked: only on a unix socket can addonctl tell "
                       "which user runs the server, and a %s: address is not one",
                       *part, kind.c_str ());
          return false;
        }
      UnixEntry entry;
      entry.text = *part;
      const StrvPtr pairs (g_strsplit (colon + 1, ",", -1));
      for (gchar **pair = pairs.get (); *pair != nullptr; pair++)
        {
          const char *equals = strchr (*pair, '=');
          const std::string key = equals != nullptr ? std::string (*pair, equals - *pair) : *pair;
          CharsPtr value (equals != nullptr ? g_uri_unescape_string (equals + 1, nullptr) : nullptr);
          if (!value || value.get ()[0] == '\0')
            {
              g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                           "\"%s\" is no D-Bus address: \"%s\" is not of the form key=value with a "
                           "non-empty, well escaped value",
                           *part, *pair);
              return false;
            }
          if ((key == "path" || key == "abstract") && !entry.path)
            {
              entry.path = std::move (value);
              entry.abstract = key == "abstract";
            }
          else if (key == "guid")
            ; // GIO checks no server's GUID as a client either
          else
            {
              const bool listening = key == "dir" || key == "tmpdir" || key == "runtime";
              g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                           listening ? "\"%s\" says where a server may listen, not where to connect: "
                                       "the server prints the address it took"
                                     : "\"%s\" is no D-Bus address to connect to: it needs one path= or "
                                       "abstract= and nothing else",
                           *part);
              return false;
            }
        }
      if (!entry.path)
        {
          g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                       "\"%s\" is no D-Bus address to connect to: it needs a path= or abstract=", *part);
          return false;
        }
      entries.push_back (std::move (entry));
    }
  if (entries.empty ())
    {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "\"%s\" is no D-Bus address", address);
      return false;
    }
  return true;
}

// Whether the server at the other end of @connection runs as a user we
// trust: our own, root, or @server_uid.
bool
check_server (GSocketConnection *connection, const UnixEntry &entry, std::optional<guint32> server_uid,
              GError **error)
{
  ErrorPtr local;
  const ObjectPtr<GCredentials> credentials (
      g_socket_get_credentials (g_socket_connection_get_socket (connection), out_ptr (local)));
  const uid_t uid = credentials ? g_credentials_get_unix_user (credentials.get (), out_ptr (local))
                                : static_cast<uid_t> (-1);
  if (uid == static_cast<uid_t> (-1))
    {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED,
                   "cannot tell which user runs the server at %s: %s", entry.text.c_str (), local->message);
      return false;
    }
  const uid_t own = geteuid ();
  if (uid == own || uid == 0 || (server_uid && uid == *server_uid))
    return true;
  if (server_uid)
    g_set_error (error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED,
                 "the server at %s runs as uid %u, which is neither the uid %u that --server-uid names, "
                 "nor ours (%u), nor root",
                 entry.text.c_str (), static_cast<unsigned> (uid), static_cast<unsigned> (*server_uid),
                 static_cast<unsigned> (own));
  else
    g_set_error (error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED,
                 "the server at %s runs as uid %u, which is neither ours (%u) nor root; "
                 "--server-uid=%u would trust it",
                 entry.text.c_str (), static_cast<unsigned> (uid), static_cast<unsigned> (own),
                 static_cast<unsigned> (uid));
  return false;
}

// A server whose listen backlog is full refuses a connection at once
// (EAGAIN, "Resource temporarily unavailable") rather than queueing it:
// busy, not gone. Connecting is tried again after a pause, from this long
// and doubled up to the last, until the time is up.
constexpr int first_retry_msec = 5;
constexpr int last_retry_msec = 20;

bool
backlog_full (const GError *error)
{
  return g_error_matches (error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
}

// Waits @msec or until @cancellable is cancelled; whether it was not.
bool
pause_unless_cancelled (GCancellable *cancellable, int msec)
{
  GPollFD poll_fd{};
  if (!g_cancellable_make_pollfd (cancellable, &poll_fd))
    {
      g_usleep (gulong (msec) * 1000);
      return !g_cancellable_is_cancelled (cancellable);
    }
  g_poll (&poll_fd, 1, msec);
  g_cancellable_release_fd (cancellable);
  return !g_cancellable_is_cancelled (cancellable);
}

// A server we trust that fails the handshake has refused our user: GIO
// says only what it saw last (often "Unexpected lack of content trying to
// read a line", the server having closed the connection). Says so, with
// where the server tells why.
void
explain_refused_authentication (GSocketConnection *connection, const UnixEntry &entry, GError *error)
{
  if (!g_error_matches (error, G_IO_ERROR, G_IO_ERROR_FAILED))
    return;
  ErrorPtr local;
  const ObjectPtr<GCredentials> credentials (
      g_socket_get_credentials (g_socket_connection_get_socket (connection), out_ptr (local)));
  const uid_t uid =
      credentials ? g_credentials_get_unix_user (credentials.get (), nullptr) : static_cast<uid_t> (-1);
  const unsigned own = geteuid ();
  CharsPtr message (g_strdup_printf (
      "the server at %s (uid %d) did not accept this user (uid %u) while authenticating: %s. "
      "addon-managerd serves peers of its own user only, and logs each one it refuses "
      "(\"refused a peer of uid %u\"): see journalctl -t addon-managerd, or its standard error",
      entry.text.c_str (), uid == static_cast<uid_t> (-1) ? -1 : int (uid), own, error->message, own));
  g_free (error->message);
  error->message = message.release ();
}

// Connects peer-to-peer to the first of @entries that takes the
// connection, checks who runs the server there, then authenticates.
GDBusConnection *
connect_to_peer (const std::vector<UnixEntry> &entries, std::optional<guint32> server_uid,
                 GCancellable *cancellable, GError **error)
{
  const ObjectPtr<GSocketClient> client (g_socket_client_new ());
  ErrorPtr failure;
  for (const auto &entry : entries)
    {
      const ObjectPtr<GSocketAddress> address (g_unix_socket_address_new_with_type (
          entry.path.get (), -1,
          entry.abstract ? G_UNIX_SOCKET_ADDRESS_ABSTRACT : G_UNIX_SOCKET_ADDRESS_PATH));
      ObjectPtr<GSocketConnection> socket;
      for (int pause = first_retry_msec;; pause = std::min (pause * 2, last_retry_msec))
        {
          failure.reset ();
          socket.reset (g_socket_client_connect (client.get (), G_SOCKET_CONNECTABLE (address.get ()),
                                                 cancellable, out_ptr (failure)));
          if (socket || !backlog_full (failure.get ()) || !pause_unless_cancelled (cancellable, pause))
            break;
        }
      if (!socket)
        {
          if (g_error_matches (failure.get (), G_IO_ERROR, G_IO_ERROR_CANCELLED))
            break;
          continue; // GIO too tries the next entry
        }
      if (!check_server (socket.get (), entry, server_uid, error))
        return nullptr;
      GDBusConnection *connection = g_dbus_connection_new_sync (G_IO_STREAM (socket.get ()), nullptr,
                                                                G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT,
                                                                nullptr, cancellable, error);
      if (connection == nullptr && error != nullptr)
        explain_refused_authentication (socket.get (), entry, *error);
      return connection;
    }
  g_propagate_error (error, failure.release ());
  return nullptr;
}

// Connects to the message bus at @address, or peer-to-peer, within
// @timeout_msec. A connection that is not made in time fails with
// G_IO_ERROR_TIMED_OUT.
GDBusConnection *
connect_within (const char *address, bool peer_to_peer, std::optional<guint32> server_uid, int timeout_msec,
                GError **error)
{
  std::vector<UnixEntry> entries;
  if (peer_to_peer && !parse_peer_address (address, entries, error))
    return nullptr;

  const ObjectPtr<GCancellable> cancellable (g_cancellable_new ());
  Watchdog watchdog (cancellable.get (), timeout_msec);

  ErrorPtr local;
  GDBusConnection *connection = nullptr;
  if (peer_to_peer)
    connection = connect_to_peer (entries, server_uid, cancellable.get (), out_ptr (local));
  else
    for (int pause = first_retry_msec;; pause = std::min (pause * 2, last_retry_msec))
      {
        local.reset ();
        connection = g_dbus_connection_new_for_address_sync (
            address,
            static_cast<GDBusConnectionFlags> (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                                               | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, cancellable.get (), out_ptr (local));
        if (connection || !backlog_full (local.get ()) || !pause_unless_cancelled (cancellable.get (), pause))
          break;
      }
  const bool timed_out = watchdog.stop ();

  if (connection == nullptr)
    {
      if (timed_out && g_error_matches (local.get (), G_IO_ERROR, G_IO_ERROR_CANCELLED))
        g_set_error (error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT,
                     "timed out while connecting to %s: no answer within %g s", address,
                     timeout_msec / 1000.0);
      else if (timed_out && backlog_full (local.get ()))
        g_set_error (error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT,
                     "timed out while connecting to %s: the server's listen backlog stayed full for %g s",
                     address, timeout_msec / 1000.0);
      else
        g_propagate_error (error, local.release ());
    }
  return connection;
}

// ---------------------------------------------------------------------------
// The calls

struct Call
{
  const Command &command;
  const Client &client;
  const char *argument; // nullptr for a command without one
  bool json;
  bool terminal;                      // stdout is a terminal
  const char *peer_address = nullptr; // with --address
  int connect_timeout_msec = 0;
};

// ---------------------------------------------------------------------------
// A message bus where a peer-to-peer server was expected, and the other way
// round. Each looks like an unknown method: a message bus's own object
// answers a call that names no bus name, and a server of ours answers the
// Hello that a bus connection begins with.

bool
is_unknown_dispatch (const char *dbus_name)
{
  return g_strcmp0 (dbus_name, "org.freedesktop.DBus.Error.UnknownMethod") == 0
         || g_strcmp0 (dbus_name, "org.freedesktop.DBus.Error.UnknownObject") == 0
         || g_strcmp0 (dbus_name, "org.freedesktop.DBus.Error.UnknownInterface") == 0;
}

// Whether a message bus is at @address: only a bus answers GIO's Hello
// with a name. Asked only once a call has failed.
bool
is_message_bus (const char *address, int timeout_msec)
{
  ErrorPtr error;
  const ObjectPtr<GDBusConnection> bus (
      connect_within (address, false, std::nullopt, timeout_msec, out_ptr (error)));
  return bool (bus);
}

// The failure of a call, with what to do instead when --address reached a
// message bus.
int
report_call_failure (const Call &call, const addon_manager::Error &error)
{
  if (call.peer_address == nullptr || !error.is_remote ()
      || !is_unknown_dispatch (error.dbus_name ().c_str ())
      || !is_message_bus (call.peer_address, call.connect_timeout_msec))
    return report_failure (call.command.name, error, call.json);
  // The bus ends its message with a newline.
  const CharsPtr answer (g_strchomp (g_strdup (error.message ().c_str ())));
  const CharsPtr message (
      g_strdup_printf ("%s is the address of a message bus, not of a peer-to-peer server; "
                       "to call the service on that bus, use --bus-address=%s "
                       "(the bus answered: %s)",
                       call.peer_address, call.peer_address, answer.get ()));
  const Failure failure{ error.domain (), error.code (), error.dbus_name ().c_str (), message.get () };
  return report_failure (call.command.name, failure, Stage::calling, call.json);
}

// The failure to connect, with what to do instead when a bus address led
// to a server that is no message bus.
int
report_connect_failure (const char *command, GError *error, const char *address, bool peer_to_peer, bool json)
{
  const CharsPtr remote (g_dbus_error_get_remote_error (error));
  if (peer_to_peer || address == nullptr || !is_unknown_dispatch (remote.get ()))
    return report_failure (command, error, Stage::connecting, json);
  g_dbus_error_strip_remote_error (error);
  const CharsPtr message (
      g_strdup_printf ("the server at %s is no message bus: it does not answer Hello (%s); "
                       "to call a peer-to-peer server there, use --address=%s",
                       address, error->message, address));
  return report_failure (command, { error->domain, error->code, remote.get (), message.get () },
                         Stage::connecting, json);
}

void
append_json_strings (GString *json, const char *member, const std::vector<std::string> &strings)
{
  g_string_append_printf (json, ",\"%s\":[", member);
  for (std::size_t i = 0; i < strings.size (); i++)
    {
      if (i > 0)
        g_string_append_c (json, ',');
      append_json_string (json, strings[i].c_str ());
    }
  g_string_append_c (json, ']');
}

// "1, 2, 3", or "(none)" for an empty list.
std::string
join (const std::vector<std::string> &strings)
{
  if (strings.empty ())
    return "(none)";
  std::string text;
  for (const auto &s : strings)
    {
      if (!text.empty ())
        text += ", ";
      text += s;
    }
  return text;
}

int
run_string_call (const Call &call)
{
  const auto reply = call.client.call (*call.command.method, call.argument);
  if (!reply)
    return report_call_failure (call, reply.error ());

  const std::string &output = reply->stdout_text;
  if (call.json)
    {
      const StringPtr text (g_string_new (nullptr));
      g_string_append_printf (text.get (), "{\"value\":%d,\"stdout\":", reply->value);
      append_json_string (text.get (), output.c_str ());
      g_string_append_c (text.get (), '}');
      print_json (text.get ());
    }
  else if (!output.empty ())
    {
      write_stdout (output.data (), output.size (), call.terminal);
      if (output.back () != '\n')
        fputc ('\n', stdout);
    }
  fflush (stdout);
  return status_of_value (call.command.name, reply->value);
}

int
run_formats (const Call &call)
{
  const auto reply = call.client.formats ();
  if (!reply)
    return report_call_failure (call, reply.error ());

  if (call.json)
    {
      const StringPtr text (g_string_new (nullptr));
      g_string_append_printf (text.get (), "{\"value\":%d", reply->value);
      append_json_strings (text.get (), "manifest_versions", reply->manifest_versions);
      append_json_strings (text.get (), "package_format_versions", reply->package_format_versions);
      append_json_strings (text.get (), "signing_method_versions", reply->signing_method_versions);
      g_string_append (text.get (), ",\"architecture\":");
      append_json_string (text.get (), reply->architecture.c_str ());
      g_string_append_c (text.get (), '}');
      print_json (text.get ());
    }
  else
    {
      const char *arch = !reply->architecture.empty () ? reply->architecture.c_str () : "(none)";
      const CharsPtr text (g_strdup_printf ("manifest versions: %s\n"
                                            "package format versions: %s\n"
                                            "signing method versions: %s\n"
                                            "architecture: %s\n",
                                            join (reply->manifest_versions).c_str (),
                                            join (reply->package_format_versions).c_str (),
                                            join (reply->signing_method_versions).c_str (), arch));
      write_stdout (text.get (), strlen (text.get ()), call.terminal);
    }
  fflush (stdout);
  return status_of_value (call.command.name, reply->value);
}

// ---------------------------------------------------------------------------
// The program

int
run (int argc, char **argv)
{
  Options options;
  if (const int status = parse_options (options, argc, argv); status >= 0)
    return status;

  if (options.version)
    {
      fputs ("addonctl " ADDON_MANAGER_VERSION "\n", stdout);
      return exit_success;
    }

  const gchar *const *rest = options.rest ? options.rest.get () : nullptr;
  const guint n_rest = rest != nullptr ? g_strv_length (const_cast<gchar **> (rest)) : 0;
  if (n_rest == 0)
    return usage_error ("no command given");

  // Command names are ASCII: a name in any other bytes is unknown anyway.
  const Command *command = find_command (rest[0]);
  if (command == nullptr)
    {
      const CharsPtr shown (g_strescape (rest[0], nullptr));
      return usage_error ("unknown command: %s", shown.get ());
    }

  const StringPtr shown (g_string_new (nullptr));
  append_synopsis (shown.get (), *command);
  if (command->arity == Arity::required && n_rest < 2)
    return usage_error ("missing argument: use %s", shown->str);
  int status = -1;
  if (command->arity == Arity::none && n_rest > 1)
    {
      const CharsPtr extra (g_strescape (rest[1], nullptr));
      return usage_error ("extra argument \"%s\": %s takes no argument", extra.get (), shown->str);
    }
  if (n_rest > 2)
    {
      const CharsPtr extra (g_strescape (rest[2], nullptr));
      return usage_error ("extra argument \"%s\": use %s", extra.get (), shown->str);
    }
  // D-Bus strings are UTF-8; the command line is in the locale's character set.
  CharsPtr argument;
  if (n_rest > 1)
    {
      const CharsPtr what (g_strdup_printf ("the %s argument", command->placeholder));
      argument = to_utf8 (what.get (), rest[1], status);
      if (!argument)
        return status;
    }
  else if (command->default_argument != nullptr)
    argument.reset (g_strdup (command->default_argument));

  CharsPtr dest, object_path, address;
  if (options.dest && !(dest = to_utf8 ("--dest", options.dest.get (), status)))
    return status;
  if (options.object_path && !(object_path = to_utf8 ("--object-path", options.object_path.get (), status)))
    return status;
  if (options.address
      && !(address = to_utf8 (options.transport == Transport::address ? "--address" : "--bus-address",
                              options.address.get (), status)))
    return status;

  const bool peer_to_peer = options.transport == Transport::address;
  if (peer_to_peer && dest)
    return usage_error ("--dest has no meaning with --address: a peer has no bus name");
  const char *bus_name = peer_to_peer ? nullptr : dest ? dest.get () : default_bus_name;
  if (bus_name != nullptr && !g_dbus_is_name (bus_name))
    return usage_error ("--dest needs a valid bus name");
  const char *path = object_path ? object_path.get () : default_object_path;
  if (!g_variant_is_object_path (path))
    return usage_error ("--object-path needs a valid object path");

  const bool json = options.json != FALSE;
  // The bus is reached the way g_bus_get_sync() reaches it, in two steps so
  // that a failure says whether the address was missing or unreachable.
  ErrorPtr error;
  if (options.transport == Transport::session || options.transport == Transport::system)
    {
      address.reset (g_dbus_address_get_for_bus_sync (
          options.transport == Transport::system ? G_BUS_TYPE_SYSTEM : G_BUS_TYPE_SESSION, nullptr,
          out_ptr (error)));
      if (!address)
        return report_failure (command->name, error.get (), Stage::finding, json);
    }
  const int connect_timeout_msec = options.timeout_msec > 0
                                       ? options.timeout_msec
                                       : test_knobs::timeout_ms ("connect", default_connect_timeout_msec);
  const ObjectPtr<GDBusConnection> connection (connect_within (
      address.get (), peer_to_peer, options.server_uid, connect_timeout_msec, out_ptr (error)));
  if (!connection)
    return report_connect_failure (command->name, error.get (), address.get (), peer_to_peer, json);

  // The interface has no properties and no signals: nothing to load, and no
  // reason to have the bus match NameOwnerChanged for us, which costs the
  // bus an AddMatch at start and a RemoveMatch at exit. Not asking the bus
  // to start the service while the proxy is made saves a round trip; the
  // call itself, sent to the bus name, still starts it if it is activatable.
  const auto flags =
      static_cast<GDBusProxyFlags> (addon_manager::default_proxy_flags | G_DBUS_PROXY_FLAGS_NO_MATCH_RULE
                                    | G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START_AT_CONSTRUCTION);
  const auto client = Client::create (connection.get (), bus_name, path, nullptr, flags);
  if (!client)
    return report_failure (command->name, client.error (), json);
  if (options.timeout_msec > 0)
    g_dbus_proxy_set_default_timeout (G_DBUS_PROXY (client->get ()), options.timeout_msec);

  const Call call{ *command,
                   *client,
                   argument.get (),
                   json,
                   isatty (STDOUT_FILENO) != 0,
                   peer_to_peer ? address.get () : nullptr,
                   connect_timeout_msec };
  return command->method ? run_string_call (call) : run_formats (call);
}

} // namespace

int
main (int argc, char **argv)
{
  // The character set of the command line and GLib's translated messages
  // are all that addonctl takes from the locale: it formats no numbers,
  // dates or money. Each further category is one more file read at start.
  setlocale (LC_CTYPE, "");
  setlocale (LC_MESSAGES, "");
  return run (argc, argv);
}

// addonctl: calls the com.trel.AddonManager service from the command line.
//
//   addonctl [--session | --system | --address=ADDRESS] [--dest=NAME]
//            [--object-path=PATH] [--timeout=SECONDS] [--json] COMMAND [ARGUMENT]
//
// Exit status: 0 when the call succeeded with value 0; 1 when it succeeded
// with another value; 2 when the D-Bus call (or connecting) failed; 64 on a
// usage error.
//
// The program makes one blocking call and exits, so it uses the library's
// sync functions: no main loop is ever run here. Start-up is kept to what a
// call needs: one connection, one proxy that loads no properties and
// subscribes to no signals, one method call. Text is built with GLib's
// strings rather than std::string, so that the program does not load the
// C++ runtime library at all.

#include "addonmanager.h"
#include "addonmanager/owners.hpp"

#include <json-glib/json-glib.h>

#include <locale.h>

#include <array>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

#ifndef ADDON_MANAGER_VERSION
#error "ADDON_MANAGER_VERSION must be defined by the build"
#endif

namespace {

using addon_manager::CharsPtr;
using addon_manager::ErrorPtr;
using addon_manager::ObjectPtr;
using addon_manager::Owned;
using addon_manager::StrvPtr;
using addon_manager::out_ptr;

using JsonNodePtr = Owned<JsonNode, json_node_unref>;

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
// The command table

enum class Arity
{
  none,     // the command takes no argument
  required, // exactly one argument
  optional, // one argument, or the row's default
};

// The shape shared by the sync calls of the seven methods that take one
// string and answer (is).
using StringCallFn = gboolean (*) (AddonManager *, const gchar *, gint *, gchar **,
                                   GCancellable *, GError **);

struct Command;

struct Call
{
  const Command &command;
  AddonManager *proxy;
  const char *argument; // nullptr for a command without one
  bool json;
};

using RunFn = int (*) (const Call &);

int run_string_call (const Call &call);
int run_formats (const Call &call);

struct Command
{
  const char *name;
  Arity arity;
  const char *placeholder;      // how the usage text shows the argument
  const char *default_argument; // sent when an optional argument is absent
  StringCallFn string_call;     // the library call of a string command
  RunFn run;
  const char *summary;
};

constexpr std::array<Command, 8> commands = { {
  { "install", Arity::required, "NAME", nullptr, addon_manager_call_install_sync,
    run_string_call, "install an add-on" },
  { "preinstall", Arity::required, "NAME", nullptr, addon_manager_call_preinstall_sync,
    run_string_call, "preinstall an add-on" },
  { "uninstall", Arity::required, "NAME", nullptr, addon_manager_call_uninstall_sync,
    run_string_call, "uninstall an add-on" },
  { "start", Arity::required, "NAME", nullptr, addon_manager_call_start_sync,
    run_string_call, "start an add-on" },
  { "stop", Arity::required, "NAME", nullptr, addon_manager_call_stop_sync,
    run_string_call, "stop an add-on" },
  { "list", Arity::optional, "COMMAND", "all", addon_manager_call_list_sync,
    run_string_call, "list add-ons (COMMAND defaults to \"all\")" },
  { "info", Arity::required, "COMMAND", nullptr, addon_manager_call_info_sync,
    run_string_call, "tell about an add-on or a command" },
  { "formats", Arity::none, nullptr, nullptr, nullptr,
    run_formats, "show the supported formats and the architecture" },
} };

constexpr bool
rows_are_consistent ()
{
  for (const auto &c : commands)
    {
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
  "Usage: addonctl [--session | --system | --address=ADDRESS] [--dest=NAME]\n"
  "                [--object-path=PATH] [--timeout=SECONDS] [--json] COMMAND [ARGUMENT]\n";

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
                   "Exit status: 0 when the call succeeded with value 0, 1 when it succeeded\n"
                   "with another value, 2 when the D-Bus call failed, 64 on a usage error.");
  return text;
}

// A usage error: the reason, then the short usage text, all on stderr.
G_GNUC_PRINTF (1, 2) int
usage_error (const char *format, ...)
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
// Options

enum class Transport
{
  session,
  system,
  address,
};

struct Options
{
  int transports_given = 0;
  Transport transport = Transport::session;
  CharsPtr address;
  bool conflict = false; // a second, different transport was given
  int timeout_msec = -1; // -1: GIO's default
  gboolean json = FALSE;
  gboolean version = FALSE;
  CharsPtr dest;
  CharsPtr object_path;
  StrvPtr rest;
};

// --session, --system and --address share this callback, so that giving two
// different ones can be told apart from repeating the same one.
gboolean
on_transport (const gchar *option_name, const gchar *value, gpointer data, GError **)
{
  auto &options = *static_cast<Options *> (data);
  const Transport transport = strcmp (option_name, "--system") == 0    ? Transport::system
                              : strcmp (option_name, "--address") == 0 ? Transport::address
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
    { "session", 0, G_OPTION_FLAG_NO_ARG, G_OPTION_ARG_CALLBACK,
      reinterpret_cast<gpointer> (on_transport), "Use the session bus (the default)", nullptr },
    { "system", 0, G_OPTION_FLAG_NO_ARG, G_OPTION_ARG_CALLBACK,
      reinterpret_cast<gpointer> (on_transport), "Use the system bus", nullptr },
    { "address", 0, 0, G_OPTION_ARG_CALLBACK, reinterpret_cast<gpointer> (on_transport),
      "Connect peer-to-peer to the server at ADDRESS, with no message bus", "ADDRESS" },
    { "dest", 0, 0, G_OPTION_ARG_STRING, &dest,
      "Bus name of the service (default: com.trel.AddonManager)", "NAME" },
    { "object-path", 0, 0, G_OPTION_ARG_STRING, &object_path,
      "Object path of the service (default: /com/trel/AddonManager)", "PATH" },
    { "timeout", 0, 0, G_OPTION_ARG_CALLBACK, reinterpret_cast<gpointer> (on_timeout),
      "Wait at most SECONDS for the reply (default: GIO's)", "SECONDS" },
    { "json", 0, 0, G_OPTION_ARG_NONE, &options.json, "Print the reply as one JSON object", nullptr },
    { "version", 0, 0, G_OPTION_ARG_NONE, &options.version, "Print the version and exit", nullptr },
    { G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_STRING_ARRAY, &rest, nullptr, nullptr },
    { nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr },
  };

  // The callbacks find @options as the group's user data.
  GOptionGroup *group = g_option_group_new ("addonctl", "addonctl options", "Show addonctl options",
                                            &options, nullptr);
  g_option_group_add_entries (group, entries);
  const Owned<GOptionContext, g_option_context_free> context (g_option_context_new ("COMMAND [ARGUMENT]"));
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
    return usage_error ("only one of --session, --system and --address may be given");
  return -1;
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
//   permission denied                         org.freedesktop.DBus.Error.AccessDenied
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
local_error_name (const GError *error, Stage stage)
{
  if (error->domain == G_IO_ERROR)
    switch (error->code)
      {
      case G_IO_ERROR_TIMED_OUT:
        return "org.freedesktop.DBus.Error.Timeout";
      case G_IO_ERROR_CLOSED:
      case G_IO_ERROR_BROKEN_PIPE: // also G_IO_ERROR_CONNECTION_CLOSED
        return "org.freedesktop.DBus.Error.Disconnected";
      case G_IO_ERROR_PERMISSION_DENIED:
        return "org.freedesktop.DBus.Error.AccessDenied";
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
  if (error->domain == G_RESOLVER_ERROR && stage != Stage::calling)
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

// Names the D-Bus error behind @error. A remote error carries its own name;
// a local error of GIO's D-Bus domain has one registered.
CharsPtr
dbus_error_name (const GError *error, Stage stage)
{
  if (CharsPtr remote { g_dbus_error_get_remote_error (error) })
    return remote;
  if (error->domain == G_DBUS_ERROR)
    return CharsPtr (g_dbus_error_encode_gerror (error));
  return CharsPtr (g_strdup (local_error_name (error, stage)));
}

// Writes the one line of a D-Bus failure and gives its exit status.
int
report_failure (const char *command, GError *error, Stage stage)
{
  const CharsPtr name = dbus_error_name (error, stage);
  g_dbus_error_strip_remote_error (error);
  // One line, whatever the service put in its message.
  g_strdelimit (error->message, "\r\n", ' ');
  fprintf (stderr, "addonctl: %s: %s: %s\n", command, name.get (), error->message);
  return exit_dbus_failure;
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
// Output

void
print_json (JsonBuilder *builder)
{
  JsonNodePtr root (json_builder_get_root (builder));
  ObjectPtr<JsonGenerator> generator (json_generator_new ());
  json_generator_set_root (generator.get (), root.get ());
  CharsPtr text (json_generator_to_data (generator.get (), nullptr));
  fputs (text.get (), stdout);
  fputc ('\n', stdout);
}

void
add_string_array (JsonBuilder *builder, const char *member, const gchar *const *strings)
{
  json_builder_set_member_name (builder, member);
  json_builder_begin_array (builder);
  for (auto s = strings; *s != nullptr; s++)
    json_builder_add_string_value (builder, *s);
  json_builder_end_array (builder);
}

// "1, 2, 3", or "(none)" for an empty list.
CharsPtr
join (gchar **strings)
{
  return CharsPtr (strings[0] != nullptr ? g_strjoinv (", ", strings) : g_strdup ("(none)"));
}

// ---------------------------------------------------------------------------
// The calls

int
run_string_call (const Call &call)
{
  gint value = 0;
  CharsPtr output;
  ErrorPtr error;
  if (!call.command.string_call (call.proxy, call.argument, &value, out_ptr (output), nullptr,
                                 out_ptr (error)))
    return report_failure (call.command.name, error.get (), Stage::calling);

  if (call.json)
    {
      ObjectPtr<JsonBuilder> builder (json_builder_new ());
      json_builder_begin_object (builder.get ());
      json_builder_set_member_name (builder.get (), "value");
      json_builder_add_int_value (builder.get (), value);
      json_builder_set_member_name (builder.get (), "stdout");
      json_builder_add_string_value (builder.get (), output.get ());
      json_builder_end_object (builder.get ());
      print_json (builder.get ());
    }
  else if (const std::size_t length = strlen (output.get ()); length > 0)
    {
      fwrite (output.get (), 1, length, stdout);
      if (output.get ()[length - 1] != '\n')
        fputc ('\n', stdout);
    }
  fflush (stdout);
  return status_of_value (call.command.name, value);
}

int
run_formats (const Call &call)
{
  gint value = 0;
  StrvPtr manifest_versions;
  StrvPtr package_format_versions;
  StrvPtr signing_method_versions;
  CharsPtr architecture;
  ErrorPtr error;
  if (!addon_manager_call_formats_sync (call.proxy, &value, out_ptr (manifest_versions),
                                        out_ptr (package_format_versions),
                                        out_ptr (signing_method_versions), out_ptr (architecture),
                                        nullptr, out_ptr (error)))
    return report_failure (call.command.name, error.get (), Stage::calling);

  if (call.json)
    {
      ObjectPtr<JsonBuilder> builder (json_builder_new ());
      json_builder_begin_object (builder.get ());
      json_builder_set_member_name (builder.get (), "value");
      json_builder_add_int_value (builder.get (), value);
      add_string_array (builder.get (), "manifest_versions", manifest_versions.get ());
      add_string_array (builder.get (), "package_format_versions", package_format_versions.get ());
      add_string_array (builder.get (), "signing_method_versions", signing_method_versions.get ());
      json_builder_set_member_name (builder.get (), "architecture");
      json_builder_add_string_value (builder.get (), architecture.get ());
      json_builder_end_object (builder.get ());
      print_json (builder.get ());
    }
  else
    {
      const char *arch = *architecture.get () != '\0' ? architecture.get () : "(none)";
      printf ("manifest versions: %s\n"
              "package format versions: %s\n"
              "signing method versions: %s\n"
              "architecture: %s\n",
              join (manifest_versions.get ()).get (), join (package_format_versions.get ()).get (),
              join (signing_method_versions.get ()).get (), arch);
    }
  fflush (stdout);
  return status_of_value (call.command.name, value);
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

  const Command *command = find_command (rest[0]);
  if (command == nullptr)
    return usage_error ("unknown command: %s", rest[0]);

  const char *argument = n_rest > 1 ? rest[1] : command->default_argument;
  const StringPtr shown (g_string_new (nullptr));
  append_synopsis (shown.get (), *command);
  if (command->arity == Arity::required && n_rest < 2)
    return usage_error ("missing argument: use %s", shown->str);
  if (command->arity == Arity::none && n_rest > 1)
    return usage_error ("extra argument \"%s\": %s takes no argument", rest[1], shown->str);
  if (n_rest > 2)
    return usage_error ("extra argument \"%s\": use %s", rest[2], shown->str);
  // D-Bus strings are UTF-8; anything else cannot be sent.
  if (argument != nullptr && !g_utf8_validate (argument, -1, nullptr))
    return usage_error ("the argument is not valid UTF-8");

  const bool peer_to_peer = options.transport == Transport::address;
  if (peer_to_peer && options.dest)
    return usage_error ("--dest has no meaning with --address: a peer has no bus name");
  const char *bus_name = peer_to_peer ? nullptr
                         : options.dest ? options.dest.get ()
                                        : default_bus_name;
  if (bus_name != nullptr && !g_dbus_is_name (bus_name))
    return usage_error ("--dest needs a valid bus name");
  const char *object_path = options.object_path ? options.object_path.get () : default_object_path;
  if (!g_variant_is_object_path (object_path))
    return usage_error ("--object-path needs a valid object path");

  // The bus is reached the way g_bus_get_sync() reaches it, in two steps so
  // that a failure says whether the address was missing or unreachable.
  ErrorPtr error;
  CharsPtr address;
  auto connection_flags = G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT;
  if (peer_to_peer)
    address = std::move (options.address);
  else
    {
      address.reset (g_dbus_address_get_for_bus_sync (options.transport == Transport::system
                                                        ? G_BUS_TYPE_SYSTEM
                                                        : G_BUS_TYPE_SESSION,
                                                      nullptr, out_ptr (error)));
      if (!address)
        return report_failure (command->name, error.get (), Stage::finding);
      connection_flags = static_cast<GDBusConnectionFlags> (
        connection_flags | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    }
  ObjectPtr<GDBusConnection> connection (g_dbus_connection_new_for_address_sync (
    address.get (), connection_flags, nullptr, nullptr, out_ptr (error)));
  if (!connection)
    return report_failure (command->name, error.get (), Stage::connecting);

  // The interface has no properties and no signals, so there is nothing to
  // load or subscribe to. Not asking the bus to start the service while the
  // proxy is made saves a round trip; the call itself, sent to the bus name,
  // still starts it if it is activatable.
  const auto flags = static_cast<GDBusProxyFlags> (G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES
                                                   | G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS
                                                   | G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START_AT_CONSTRUCTION);
  ObjectPtr<AddonManager> proxy (addon_manager_proxy_new_sync (connection.get (), flags, bus_name,
                                                               object_path, nullptr,
                                                               out_ptr (error)));
  if (!proxy)
    return report_failure (command->name, error.get (), Stage::calling);
  if (options.timeout_msec > 0)
    g_dbus_proxy_set_default_timeout (G_DBUS_PROXY (proxy.get ()), options.timeout_msec);

  return command->run ({ *command, proxy.get (), argument, options.json != FALSE });
}

} // namespace

int
main (int argc, char **argv)
{
  setlocale (LC_ALL, "");
  return run (argc, argv);
}

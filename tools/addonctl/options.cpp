// addonctl's command line: the command table, GOption's entries and the
// usage text.
#include "options.hpp"

#include <array>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace addonctl {

namespace {

using addon_manager::CharsPtr;
using addon_manager::ErrorPtr;
using addon_manager::out_ptr;
using addon_manager::Owned;
using addon_manager::StringMethod;

// ---------------------------------------------------------------------------
// The command table: one row per string method of the C++ API's table, in
// its order, then formats.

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

constexpr char synopsis[] =
    "Usage: addonctl [--session | --system | --bus-address=ADDRESS | --address=ADDRESS [--server-uid=UID]]\n"
    "                [--dest=NAME] [--object-path=PATH] [--timeout=SECONDS] [--json] COMMAND [--] "
    "[ARGUMENT]\n";

// The text that --help shows after the options.
std::string
commands_help ()
{
  std::string text ("Commands:\n");
  for (const auto &c : commands)
    {
      const std::size_t start = text.size ();
      text += "  ";
      append_synopsis (text, c);
      do
        text += ' ';
      while (text.size () - start < 24);
      text += c.summary;
      text += '\n';
    }
  text += "\n"
          "An argument that begins with \"-\" goes after \"--\", which ends the options:\n"
          "  addonctl install -- -foo\n"
          "\n"
          "Exit status: 0 when the call succeeded with value 0, 1 when it succeeded\n"
          "with another value, 2 when the D-Bus call failed, 64 on a usage error.";
  return text;
}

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

} // namespace

const Command *
find_command (const char *name)
{
  for (const auto &c : commands)
    if (strcmp (name, c.name) == 0)
      return &c;
  return nullptr;
}

void
append_synopsis (std::string &text, const Command &c)
{
  text += c.name;
  if (c.arity == Arity::required)
    (text += ' ') += c.placeholder;
  else if (c.arity == Arity::optional)
    ((text += " [") += c.placeholder) += ']';
}

int
usage_error (const char *format, ...)
{
  va_list args;
  va_start (args, format);
  const CharsPtr reason (g_strdup_vprintf (format, args));
  va_end (args);
  std::string text ("addonctl: ");
  ((text += reason.get ()) += '\n') += synopsis;
  text += "Commands:";
  const char *separator = " ";
  for (const auto &c : commands)
    {
      text += separator;
      append_synopsis (text, c);
      separator = ", ";
    }
  text += "\nTry 'addonctl --help' for more information.\n";
  fputs (text.c_str (), stderr);
  return exit_usage;
}

// ---------------------------------------------------------------------------
// Text from the command line

// The command line comes in the locale's character set, D-Bus strings are
// UTF-8. GOption would convert its strings itself, but its message on a
// failure says only that a byte sequence was invalid, not where; so every
// string is taken as it came (GOption's filename kinds) and converted here,
// where the message can name it. The command line is the user's own text,
// not a service's: it is shown as g_strescape() writes it, every byte
// beyond ASCII escaped, since those are the bytes the locale may not have.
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
  const std::string description = commands_help ();
  g_option_context_set_description (context.get (), description.c_str ());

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

} // namespace addonctl

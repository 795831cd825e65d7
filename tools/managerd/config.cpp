/*
 * Turns the command line into an Options and builds the Formats that the daemon works with.
 * parse_command_line() lets GOption fill plain local variables, gives the strings owners, looks
 * for one problem among the values and only then copies them into the result. It opens no file:
 * the path of --config is passed on as text, and load_formats() reads such a file over the Formats
 * it is handed, for which default_formats() gives a starting set. No state is kept between calls,
 * and failures come back as an Error with one message.
 */
#include "config.hpp"

#include <sys/utsname.h>

#include <utility>

namespace managerd {

namespace {

// Tells a setting that is simply not there from one that cannot be read: load_formats() keeps the
// value it has for the first and fails on the second. A missing group counts as absent too, so a
// key file without [formats] changes nothing.
bool
absent_key (const GError *error)
{
  return g_error_matches (error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_GROUP_NOT_FOUND)
         || g_error_matches (error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_KEY_NOT_FOUND);
}

} // namespace

// A D-Bus address may list several alternatives separated by ";", each with its own "key=value"
// pairs separated by ",", so every unix: entry is looked at and one match is enough. For
// "unix:path=/a;unix:abstract=b" the first entry passes and the second makes the result true.
bool
without_file_permissions (const std::string &address)
{
  StrvPtr addresses (g_strsplit (address.c_str (), ";", -1));
  for (gchar **one = addresses.get (); *one != nullptr; one++)
    {
      if (!g_str_has_prefix (*one, "unix:"))
        continue;
      // The 5 is the length of "unix:", so the first pair starts right at its key and the prefix
      // tests below can match it.
      StrvPtr pairs (g_strsplit (*one + 5, ",", -1));
      for (gchar **pair = pairs.get (); *pair != nullptr; pair++)
        if (g_str_has_prefix (*pair, "abstract=") || g_str_has_prefix (*pair, "tmpdir="))
          return true;
    }
  return false;
}

Expected<Options>
parse_command_line (int &argc, char **&argv)
{
  // GOption writes a whole gboolean, which is an int, through each pointer, so these cannot be C++
  // bools. They stay FALSE when the option is not given.
  gboolean session = FALSE;
  gboolean system = FALSE;
  gboolean replace = FALSE;
  gboolean version = FALSE;
  gboolean export_registry = FALSE;
  gboolean verbose = FALSE;
  gchar *import_raw = nullptr;
  gchar *listen_raw = nullptr, *state_dir_raw = nullptr, *config_raw = nullptr, *object_path_raw = nullptr,
        *admin_group_raw = nullptr;

  // The table holds the addresses of the locals above, so they must outlive the parse; the entry
  // of nulls ends it.
  const GOptionEntry entries[] = {
    { "session", 0, 0, G_OPTION_ARG_NONE, &session, "Serve the session bus (the default)", nullptr },
    { "system", 0, 0, G_OPTION_ARG_NONE, &system, "Serve the system bus", nullptr },
    { "replace", 0, 0, G_OPTION_ARG_NONE, &replace, "Take the bus name over from a running instance",
      nullptr },
    { "listen", 0, 0, G_OPTION_ARG_STRING, &listen_raw,
      "Serve peer-to-peer connections of the own user at a unix: address", "ADDRESS" },
    { "state-dir", 0, 0, G_OPTION_ARG_FILENAME, &state_dir_raw,
      "Keep the registry in DIR (default $XDG_STATE_HOME/addon-managerd)", "DIR" },
    { "config", 0, 0, G_OPTION_ARG_FILENAME, &config_raw, "Read the formats from FILE", "FILE" },
    { "object-path", 0, 0, G_OPTION_ARG_STRING, &object_path_raw,
      "Export the service at PATH (default /com/trel/AddonManager)", "PATH" },
    { "admin-group", 0, 0, G_OPTION_ARG_STRING, &admin_group_raw,
      "On the system bus, let members of GROUP change add-ons too, and ask polkit about no one", "GROUP" },
    { "verbose", 0, 0, G_OPTION_ARG_NONE, &verbose, "Log a line for each change answered", nullptr },
    { "export", 0, 0, G_OPTION_ARG_NONE, &export_registry,
      "Print the registry of the state folder as a key file and exit", nullptr },
    { "import", 0, 0, G_OPTION_ARG_FILENAME, &import_raw,
      "Load the key file FILE into the empty registry of the state folder and exit", "FILE" },
    { "version", 0, 0, G_OPTION_ARG_NONE, &version, "Show the version and exit", nullptr },
    { nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr },
  };

  Owned<GOptionContext, g_option_context_free> context (
      g_option_context_new ("- serve com.trel.AddonManager"));
  g_option_context_add_main_entries (context.get (), entries, nullptr);
  g_option_context_set_description (
      context.get (), "Keeps a registry of add-ons and their states and serves it over D-Bus as\n"
                      "the interface com.trel.AddonManager, on the session bus by default.\n"
                      "With --listen, or on a socket systemd passes it (LISTEN_FDS), it serves\n"
                      "peer-to-peer connections from its own user instead.\n"
#ifdef ADDON_MANAGERD_POLKIT
                      "\nOn the system bus root may change add-ons, and polkit decides about other\n"
                      "callers: the action com.trel.AddonManager.METHOD of each method that changes\n"
                      "add-ons. Where polkit is not running, only root may. With --admin-group the\n"
                      "members of the group may instead, and polkit is not asked.\n"
#else
                      "\nOn the system bus only root may change add-ons, and with --admin-group the\n"
                      "members of the group too (this build has no polkit).\n"
#endif
  );
  ErrorPtr error;
  const bool parsed = g_option_context_parse (context.get (), &argc, &argv, out_ptr (error));
  // The parser allocates the strings, and they get owners before the first return below, so every
  // way out frees them. An option that was not given leaves a null owner, which the tests below
  // read as "not given".
  CharsPtr listen (listen_raw), state_dir (state_dir_raw), config (config_raw), object_path (object_path_raw),
      admin_group (admin_group_raw), import_file (import_raw);

  Options options;
  std::string problem;
  // The first problem found is the one reported. GOption takes the options it knows out of argv,
  // so an argc above 1 means a stray argument. That test comes before --version, which in turn
  // skips the tests for options that exclude each other.
  if (!parsed)
    problem = error->message;
  else if (argc > 1)
    problem = std::string ("unexpected argument: ") + argv[1];
  else if (version)
    {
      options.version = true;
      return options;
    }
  else if ((export_registry || import_file) && (listen || session || system || replace))
    problem = "--export and --import exclude --listen, --session, --system and --replace";
  else if (export_registry && import_file)
    problem = "--export and --import exclude each other";
  else if (session && system)
    problem = "--session and --system exclude each other";
  else if (listen && (session || system || replace))
    problem = "--listen excludes --session, --system and --replace";
  else if (listen && !g_str_has_prefix (listen.get (), "unix:"))
    problem = "--listen takes a unix: address";
  else if (listen && without_file_permissions (listen.get ()))
    problem = std::string ("--listen=") + listen.get ()
              + ": an abstract socket has no file permissions, so any user could connect to it or take "
                "its name first; use unix:path= with a file in a folder of your own, such as "
                "unix:path=$XDG_RUNTIME_DIR/addons";
  else if (object_path && !g_variant_is_object_path (object_path.get ()))
    problem = std::string ("not an object path: ") + object_path.get ();
  if (!problem.empty ())
    return failure (std::move (problem));

  // With neither --session nor --system both stay false, so the default bus is not filled in here.
  options.session = session;
  options.system = system;
  options.replace = replace;
  options.verbose = verbose;
  options.export_registry = export_registry;
  if (import_file)
    options.import_file = import_file.get ();
  if (listen)
    options.listen = listen.get ();
  if (object_path)
    options.object_path = object_path.get ();
  if (config)
    options.config = config.get ();
  if (admin_group)
    options.admin_group = admin_group.get ();
  // The state folder is the one path that always gets a value: without --state-dir it is a folder
  // below the user's XDG state directory.
  options.state_dir =
      state_dir ? std::string (state_dir.get ()) : std::string (g_get_user_state_dir ()) + "/addon-managerd";
  return options;
}

addon_manager::Formats
default_formats ()
{
  addon_manager::Formats formats;
  formats.manifest_versions = { "1", "2" };
  formats.package_format_versions = { "1" };
  formats.signing_method_versions = { "1" };
  struct utsname machine
  {
  };
  formats.architecture = uname (&machine) == 0 ? machine.machine : "unknown";
  return formats;
}

// @formats is a copy that the file's keys overwrite one by one, so a failure halfway leaves the
// caller's own value as it was.
Expected<addon_manager::Formats>
load_formats (const char *path, addon_manager::Formats formats)
{
  Owned<GKeyFile, g_key_file_unref> file (g_key_file_new ());
  ErrorPtr error;
  // Passes the text and not the GError, so the owner still frees the error and the caller gets a
  // G_IO_ERROR_FAILED whatever GLib's code was.
  if (!g_key_file_load_from_file (file.get (), path, G_KEY_FILE_NONE, out_ptr (error)))
    return failure (error->message);

  // The pointers lead into the local copy, so one loop serves all three lists.
  const std::pair<const char *, std::vector<std::string> *> lists[] = {
    { "manifest_versions", &formats.manifest_versions },
    { "package_format_versions", &formats.package_format_versions },
    { "signing_method_versions", &formats.signing_method_versions },
  };
  for (const auto &[key, slot] : lists)
    {
      StrvPtr value (g_key_file_get_string_list (file.get (), "formats", key, nullptr, out_ptr (error)));
      if (!value && absent_key (error.get ()))
        continue;
      if (!value)
        return failure (error->message);
      // The list is gathered apart and replaces the old one whole, rather than adding to it: over
      // the defaults "1" and "2", a line manifest_versions=2;3 leaves "2" and "3".
      std::vector<std::string> items;
      for (gchar **item = value.get (); *item != nullptr; item++)
        {
          if (!g_utf8_validate (*item, -1, nullptr))
            return failure (std::string ("key ") + key + " is not valid UTF-8");
          items.emplace_back (*item);
        }
      *slot = std::move (items);
    }

  CharsPtr architecture (g_key_file_get_string (file.get (), "formats", "architecture", out_ptr (error)));
  // As with the lists, an absent key keeps the architecture passed in, and another error ends the
  // load.
  if (architecture)
    formats.architecture = architecture.get ();
  else if (!absent_key (error.get ()))
    return failure (error->message);
  return formats;
}

} // namespace managerd

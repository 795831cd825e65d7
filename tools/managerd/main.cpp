// addon-managerd: the reference service of com.trel.AddonManager.
//
// It keeps a registry of add-ons and their states (store.hpp), answers the
// eight methods of the interface (states.hpp, changes.hpp) through the C++
// API's Service, and serves either a message bus (owning the name
// com.trel.AddonManager) or, with --listen, peer-to-peer connections from
// processes of its own user (serving.hpp), also on a socket that systemd
// passes it (activation.hpp). On the system bus root may change state, and
// polkit, or with --admin-group the group, decides about other callers
// (authorization.hpp). What it does is logged through GLib's structured
// logging (log.hpp). --export and --import are the operator's tools for
// the registry (tools.hpp).

#include "activation.hpp"
#include "config.hpp"
#include "log.hpp"
#include "serving.hpp"
#include "tools.hpp"

#include <grp.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <clocale>
#include <cstdio>
#include <string>

#ifndef ADDON_MANAGER_VERSION
#define ADDON_MANAGER_VERSION "unknown"
#endif

namespace {

int
fail (const std::string &message)
{
  g_printerr ("addon-managerd: %s\n", message.c_str ());
  return managerd::exit_failure;
}

} // namespace

int
main (int argc, char **argv)
{
  // Without it GLib takes every argument and message for ASCII: a path with
  // any other character cannot be converted, and messages lose them to '?'.
  std::setlocale (LC_ALL, "");
#ifdef __GLIBC__
  // A list of a large registry is a few megabytes of text, made, copied into
  // its message and freed again for every call. Given a mapping each, as
  // glibc does with blocks above its threshold, those pages are faulted in
  // and unmapped again for every list, which costs it more than the copies
  // themselves (about 1,800 page faults a list at 100,000 add-ons). Left to
  // glibc's own threshold, which rises to the size of the first block freed,
  // they come from the heap after the first list, and the heap keeps the
  // peak of each burst of lists for good. So blocks up to the largest list
  // always come from the heap, which free() trims only past as much again,
  // and the service gives back what a burst of large replies took once none
  // has been made for a fifth of a second (give_back_memory_when_idle() in
  // reads.cpp).
  mallopt (M_MMAP_THRESHOLD, 32 << 20);
  mallopt (M_TRIM_THRESHOLD, 32 << 20);
#endif

  auto parsed = managerd::parse_command_line (argc, argv);
  if (!parsed)
    {
      g_printerr ("addon-managerd: %s\nTry 'addon-managerd --help'.\n", parsed.error ().message ().c_str ());
      return managerd::exit_usage;
    }
  managerd::Options options = std::move (*parsed);
  if (options.version)
    {
      std::printf ("addon-managerd %s\n", ADDON_MANAGER_VERSION);
      return managerd::exit_ok;
    }

  managerd::log::setup (options.verbose);

  const auto passed = managerd::take_passed_socket ();
  if (!passed)
    return fail (passed.error ().message ());
  if (*passed)
    {
      if (options.session || options.system || options.replace || !options.listen.empty ()
          || options.export_registry || !options.import_file.empty ())
        {
          g_printerr ("addon-managerd: a socket passed in LISTEN_FDS is served peer to peer, which excludes "
                      "--listen, --session, --system, --replace, --export and --import\n");
          return managerd::exit_usage;
        }
      options.passed_fd = **passed;
    }

  if (!options.admin_group.empty ())
    {
      const struct group *entry = getgrnam (options.admin_group.c_str ());
      if (entry == nullptr)
        return fail ("unknown group: " + options.admin_group);
      options.admin_gid = entry->gr_gid;
    }

  addon_manager::Formats formats = managerd::default_formats ();
  if (!options.config.empty ())
    {
      auto loaded = managerd::load_formats (options.config.c_str (), std::move (formats));
      if (!loaded)
        return fail ("cannot read the configuration " + options.config + ": " + loaded.error ().message ());
      formats = std::move (*loaded);
    }

  if (options.export_registry || !options.import_file.empty ())
    return managerd::run_operator_tool (options);

  managerd::Daemon daemon (std::move (options), std::move (formats));
  return daemon.run ();
}

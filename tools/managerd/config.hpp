// The command line and the configuration file.
#pragma once

#include "base.hpp"

#include <sys/types.h>

#include <optional>
#include <string>

namespace managerd {

inline constexpr const char default_object_path[] = "/com/trel/AddonManager";

struct Options
{
  bool session = false; // --session given
  bool system = false;
  bool replace = false;
  bool version = false;
  bool export_registry = false; // --export: print the registry and exit
  std::string import_file;      // --import=FILE: load FILE into an empty store and exit
  std::string listen;           // empty: serve a bus, or the socket passed
  int passed_fd = -1;           // the listening socket systemd passed, if any
  std::string state_dir;
  std::string config; // empty: the built-in formats
  std::string object_path = default_object_path;
  std::string admin_group; // empty: polkit decides for callers other than root on the system bus
  std::optional<gid_t> admin_gid;
  bool verbose = false; // --verbose: log a line per change

  // Peer to peer: with --listen or on a socket systemd passed.
  bool peer_to_peer () const { return !listen.empty () || passed_fd >= 0; }
  // Whether callers are checked: on the system bus, not peer to peer.
  bool checks_callers () const { return system && !peer_to_peer (); }
};

// The options of the command line; its error is a usage error. The group
// of --admin-group is not looked up here.
Expected<Options> parse_command_line (int &argc, char **&argv);

// Whether a D-Bus address names an abstract socket (unix:abstract=, or
// unix:tmpdir=, which GIO makes into one): such a socket has no file
// permissions, so --listen refuses it.
bool without_file_permissions (const std::string &address);

// What formats answers when no configuration says otherwise.
addon_manager::Formats default_formats ();

// @formats with what the configuration file at @path says. Group
// [formats]: string lists manifest_versions, package_format_versions,
// signing_method_versions and the string architecture. Keys left out keep
// what @formats holds.
Expected<addon_manager::Formats> load_formats (const char *path, addon_manager::Formats formats);

} // namespace managerd

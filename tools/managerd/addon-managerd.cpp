// addon-managerd: the reference service of com.trel.AddonManager.
//
// It keeps a registry of add-ons and their states in a key file, answers the
// eight methods of the interface through the library's skeleton, and serves
// either a message bus (owning the name com.trel.AddonManager) or, with
// --listen, peer-to-peer connections from processes of its own user.
//
// The main loop never blocks on the disk. A change is judged and applied in
// memory at once, then written out by a worker thread; its caller gets the
// reply only once the new registry is on disk, so a crash loses nothing that
// was acknowledged. One write is in flight at a time; changes that arrive
// meanwhile go into the next write together. A write that fails refuses the
// changes it carried and puts the registry back as it is on disk.
//
// list and info answer from the registry as it is on disk, so they never show
// a change that has not been acknowledged. Changes are judged against the
// registry including the changes still being written, so a client may send
// "install foo" and "start foo" without waiting for the first reply.

#include "addonmanager.h"
#include "addonmanager/owners.hpp"

#include <gio/gio.h>
#include <glib-unix.h>
#include <glib/gstdio.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#ifndef ADDON_MANAGER_VERSION
#define ADDON_MANAGER_VERSION "unknown"
#endif

namespace {

using namespace addon_manager;

constexpr const char bus_name[] = "com.trel.AddonManager";
constexpr const char default_object_path[] = "/com/trel/AddonManager";
constexpr const char access_denied[] = "org.freedesktop.DBus.Error.AccessDenied";

// Exit statuses of the process.
constexpr int exit_ok = 0;
constexpr int exit_failure = 1; // start-up failure, bus name lost
constexpr int exit_usage = 64;  // bad command line

// ---------------------------------------------------------------------------
// Reply values
//
// Every call answers with one of these in "value", and a plain line of text in
// "stdout" (always ending in a newline). Only 0 means the request was carried
// out; every other value refuses it and changes nothing.
//
//   0  ok                    done; stdout says what was done ("installed: foo")
//   1  invalid name          the add-on name is not 1 to 64 characters of
//                            [A-Za-z0-9._+-] starting with neither '.' nor '-'
//                            ("invalid add-on name: \"a/b\"")
//   2  not installed         uninstall, start or stop of an add-on that is not
//                            there, or start of one only preinstalled
//                            ("not installed: foo")
//   3  already installed     install or preinstall of an add-on that is
//                            installed or running ("already installed: foo")
//   4  already running       start of a running add-on ("already running: foo")
//   5  not running           stop of an add-on that is installed or preinstalled
//                            but not running ("not running: foo")
//   6  running               uninstall of a running add-on
//                            ("running: foo, stop it first")
//   7  unknown list command  list with anything but all, installed or running
//                            ("unknown list command: x")
//   8  storage failure       the registry could not be written; the change is
//                            rolled back ("cannot save the registry: ...")
//   9  unknown add-on        info about an add-on not in the registry
//                            ("unknown add-on: foo")
//  10  already preinstalled  preinstall of a preinstalled add-on
//                            ("already preinstalled: foo")
//
// Callers without the right to change state on the system bus get the D-Bus
// error org.freedesktop.DBus.Error.AccessDenied instead of a reply.
enum class Outcome : gint
{
  ok = 0,
  invalid_name = 1,
  not_installed = 2,
  already_installed = 3,
  already_running = 4,
  not_running = 5,
  running = 6,
  unknown_list_command = 7,
  storage_failure = 8,
  unknown_addon = 9,
  already_preinstalled = 10,
};

// ---------------------------------------------------------------------------
// Add-ons, their states and the moves between them
//
//   (absent) --preinstall--> preinstalled
//   (absent), preinstalled --install--> installed
//   installed --start--> running --stop--> installed
//   preinstalled, installed --uninstall--> (absent)

enum class State
{
  preinstalled,
  installed,
  running,
};

constexpr std::array<std::pair<State, const char *>, 3> state_names = { {
  { State::preinstalled, "preinstalled" },
  { State::installed, "installed" },
  { State::running, "running" },
} };

const char *
state_name (State state)
{
  for (const auto &[s, name] : state_names)
    if (s == state)
      return name;
  return "?";
}

std::optional<State>
parse_state (std::string_view text)
{
  for (const auto &[s, name] : state_names)
    if (text == name)
      return s;
  return std::nullopt;
}

// Sorted by name, which gives list its order.
using Registry = std::map<std::string, State>;

std::optional<State>
lookup (const Registry &registry, const std::string &name)
{
  auto it = registry.find (name);
  if (it == registry.end ())
    return std::nullopt;
  return it->second;
}

void
put (Registry &registry, const std::string &name, std::optional<State> state)
{
  if (state)
    registry[name] = *state;
  else
    registry.erase (name);
}

bool
valid_name (std::string_view name)
{
  if (name.empty () || name.size () > 64 || name[0] == '.' || name[0] == '-')
    return false;
  for (char c : name)
    if (!g_ascii_isalnum (c) && c != '.' && c != '_' && c != '+' && c != '-')
      return false;
  return true;
}

// @text made fit to show on a terminal or in a reply: valid UTF-8, with
// control characters, invisible ones, line and paragraph separators, quotes
// and backslashes escaped, and cut once the result reaches @limit bytes
// (give or take one escape); @cut tells whether it was. The work is bounded
// by @limit, not by the length of @text, beyond one pass to make it valid.
std::string
printable (const char *text, std::size_t limit, bool &cut)
{
  CharsPtr valid (g_utf8_make_valid (text, -1));
  std::string out;
  const char *p = valid.get ();
  for (; *p != '\0' && out.size () < limit; p = g_utf8_next_char (p))
    {
      const gunichar c = g_utf8_get_char (p);
      const GUnicodeType type = g_unichar_type (c);
      if (c < 0x80)
        {
          const char one[2] = { *p, '\0' };
          CharsPtr escaped (g_strescape (one, nullptr)); // \n, \t, \", \\, \001, \177 ...
          out += escaped.get ();
        }
      else if (!g_unichar_isprint (c) || type == G_UNICODE_LINE_SEPARATOR
               || type == G_UNICODE_PARAGRAPH_SEPARATOR)
        {
          char escaped[16];
          std::snprintf (escaped, sizeof escaped, "\\u{%X}", unsigned (c));
          out += escaped;
        }
      else
        out.append (p, std::size_t (g_utf8_next_char (p) - p));
    }
  cut = *p != '\0';
  return out;
}

// Text taken from a caller, fit to be echoed in a message: printable, at
// most about 40 bytes, and quoted so that spaces and the empty string show.
std::string
echo (const char *input)
{
  bool cut = false;
  std::string out = "\"" + printable (input, 40, cut);
  out += cut ? "\"..." : "\"";
  return out;
}

// A problem found in a file, fit for a start-up message: GKeyFile quotes the
// offending line whole, and a damaged file may hold anything.
std::string
clip (const std::string &problem)
{
  bool cut = false;
  std::string out = printable (problem.c_str (), 300, cut);
  return cut ? out + "..." : out;
}

std::string
invalid_name_message (const char *name)
{
  return "invalid add-on name: " + echo (name) + "\n";
}

enum class Change
{
  install,
  preinstall,
  uninstall,
  start,
  stop,
};

using CompleteFn = void (*) (AddonManager *, GDBusMethodInvocation *, gint, const gchar *);

struct ChangeRow
{
  Change key;
  const char *method; // D-Bus method name
  const char *done;   // first word of the success line
  CompleteFn complete;
};

const std::array<ChangeRow, 5> changes = { {
  { Change::install, "install", "installed", addon_manager_complete_install },
  { Change::preinstall, "preinstall", "preinstalled", addon_manager_complete_preinstall },
  { Change::uninstall, "uninstall", "uninstalled", addon_manager_complete_uninstall },
  { Change::start, "start", "started", addon_manager_complete_start },
  { Change::stop, "stop", "stopped", addon_manager_complete_stop },
} };

const ChangeRow *
find_change (const char *method)
{
  for (const auto &row : changes)
    if (std::strcmp (row.method, method) == 0)
      return &row;
  return nullptr;
}

// What a change does to an add-on in a given state: either it moves it (to
// @next; nullopt is "absent") or it is refused with a value and a message.
struct Verdict
{
  Outcome outcome;
  std::string message;
  std::optional<State> next;
};

Verdict
judge (const ChangeRow &row, const std::string &name, std::optional<State> now)
{
  auto refuse = [&] (Outcome outcome, const char *why, const char *tail = "") {
    return Verdict{ outcome, std::string (why) + ": " + name + tail + "\n", now };
  };
  auto move = [&] (std::optional<State> next) {
    return Verdict{ Outcome::ok, std::string (row.done) + ": " + name + "\n", next };
  };

  switch (row.key)
    {
    case Change::install:
      if (now == State::installed || now == State::running)
        return refuse (Outcome::already_installed, "already installed");
      return move (State::installed);
    case Change::preinstall:
      if (now == State::preinstalled)
        return refuse (Outcome::already_preinstalled, "already preinstalled");
      if (now)
        return refuse (Outcome::already_installed, "already installed");
      return move (State::preinstalled);
    case Change::uninstall:
      if (!now)
        return refuse (Outcome::not_installed, "not installed");
      if (now == State::running)
        return refuse (Outcome::running, "running", ", stop it first");
      return move (std::nullopt);
    case Change::start:
      if (!now || now == State::preinstalled)
        return refuse (Outcome::not_installed, "not installed");
      if (now == State::running)
        return refuse (Outcome::already_running, "already running");
      return move (State::running);
    case Change::stop:
      if (!now)
        return refuse (Outcome::not_installed, "not installed");
      if (now != State::running)
        return refuse (Outcome::not_running, "not running");
      return move (State::installed);
    }
  return refuse (Outcome::invalid_name, "?");
}

// ---------------------------------------------------------------------------
// The state file
//
// The registry lives in two files of the state directory:
//
//   registry      the current state: what the last acknowledged change left
//   registry.bak  the state before the last write (there once there has
//                 been a write with a registry to keep)
//
// Neither is ever written in place. A write
//   1. puts the new state in a fresh file, registry.new-XXXXXX, and fsyncs
//      it;
//   2. hard-links the current registry as registry.bak-XXXXXX and renames
//      that link over registry.bak, so that the backup is the very file that
//      still is the registry;
//   3. renames registry.new-XXXXXX over registry;
//   4. fsyncs the directory, so that the renames are on disk before the
//      callers hear of the change.
// rename() replaces its target in one step, so at every moment registry is
// a complete file holding the old or the new state, and registry.bak (once
// there) a complete file holding the state before the old one, or the old
// one. A crash at any point leaves at most a stray registry.new-* or
// registry.bak-*, which the next start removes. A step that fails removes
// what the write has made so far and fails the write, so the registry is
// never replaced unless its backup was made first.
//
// At start-up a registry that cannot be read stops the service and is left
// as it is, and so is its backup: the message says how to go back to the
// backup. The service takes itself for the only writer of these files.

constexpr const char state_key[] = "state";
constexpr const char registry_name[] = "registry";
constexpr const char backup_suffix[] = ".bak";
constexpr const char new_infix[] = ".new-";
constexpr const char link_infix[] = ".bak-";

// Reads a registry file into @registry. @found is false when there is no
// such file, which is an empty registry and no problem. Anything else that
// is wrong with the file is a problem the caller reports; the file is never
// touched here.
bool
load_registry (const std::string &path, Registry &registry, bool &found, std::string &problem)
{
  found = true;
  CharsPtr contents;
  gsize length = 0;
  ErrorPtr error;
  if (!g_file_get_contents (path.c_str (), out_ptr (contents), &length, out_ptr (error)))
    {
      if (g_error_matches (error.get (), G_FILE_ERROR, G_FILE_ERROR_NOENT))
        {
          found = false;
          return true;
        }
      problem = clip (error->message);
      return false;
    }
  // GKeyFile would read a file with NUL bytes up to the first of them, and
  // take a file of binary junk for an empty registry.
  if (!g_utf8_validate (contents.get (), gssize (length), nullptr))
    {
      problem = "not a text file in UTF-8";
      return false;
    }
  Owned<GKeyFile, g_key_file_unref> file (g_key_file_new ());
  if (!g_key_file_load_from_data (file.get (), contents.get (), length, G_KEY_FILE_NONE, out_ptr (error)))
    {
      problem = clip (error->message);
      return false;
    }

  StrvPtr groups (g_key_file_get_groups (file.get (), nullptr));
  for (gchar **group = groups.get (); *group != nullptr; group++)
    {
      if (!valid_name (*group))
        {
          problem = "group [" + echo (*group) + "] is not a valid add-on name";
          return false;
        }
      CharsPtr text (g_key_file_get_string (file.get (), *group, state_key, out_ptr (error)));
      if (!text)
        {
          problem = std::string ("add-on ") + *group + ": " + clip (error->message);
          return false;
        }
      auto state = parse_state (text.get ());
      if (!state)
        {
          problem = std::string ("add-on ") + *group + ": unknown state " + echo (text.get ());
          return false;
        }
      registry[*group] = *state;
    }
  return true;
}

std::string
quoted (const std::string &path)
{
  CharsPtr text (g_shell_quote (path.c_str ()));
  return text.get ();
}

// Reads the registry of @dir at start-up, falling back on nothing: when the
// registry cannot be read, @message says what is wrong with it, what its
// backup holds and how to go on, and neither file is touched.
bool
open_registry (const std::string &dir, Registry &registry, std::string &message)
{
  const std::string path = dir + "/" + registry_name;
  const std::string backup = path + backup_suffix;
  bool found = false;
  std::string problem;
  Registry previous;
  bool backup_found = false;
  std::string backup_problem;

  if (load_registry (path, registry, found, problem))
    {
      if (found || !g_file_test (backup.c_str (), G_FILE_TEST_EXISTS))
        return true;
      // The writes never remove the registry; someone else did.
      message =
          "the registry " + path + " is missing, but its backup " + backup
          + " is there.\nNothing was changed. To go back to the state the backup holds, put it in place:\n"
          + "  mv " + quoted (backup) + " " + quoted (path) + "\nor, to start afresh, remove the backup.";
      return false;
    }

  message = "cannot load the registry " + path + ": " + problem + "\n";
  const bool backup_good = load_registry (backup, previous, backup_found, backup_problem) && backup_found;
  if (backup_good)
    message += "Nothing was changed. The backup " + backup + " is readable and holds the state before the "
               + "last change (" + std::to_string (previous.size ())
               + (previous.size () == 1 ? " add-on" : " add-ons") + "). To go back to it, keep the "
               + "damaged file aside and put the backup in its place:\n  mv " + quoted (path) + " "
               + quoted (path + ".damaged") + " && mv " + quoted (backup) + " " + quoted (path);
  else if (backup_found)
    message += "The backup " + backup + " cannot be loaded either: " + backup_problem
               + "\nNothing was changed: repair one of the two files, or move both away to start afresh.";
  else
    message += "There is no backup (" + backup + ").\n"
               + "Nothing was changed: repair the file, or move it away to start afresh.";
  return false;
}

// Removes what writes cut short by a crash left behind. Runs at start-up,
// once the registry has been read.
void
remove_strays (const std::string &dir)
{
  const std::string new_prefix = std::string (registry_name) + new_infix;
  const std::string link_prefix = std::string (registry_name) + link_infix;
  std::vector<std::string> strays;
  Owned<GDir, g_dir_close> listing (g_dir_open (dir.c_str (), 0, nullptr));
  if (!listing)
    return;
  while (const char *entry = g_dir_read_name (listing.get ()))
    if (g_str_has_prefix (entry, new_prefix.c_str ()) || g_str_has_prefix (entry, link_prefix.c_str ()))
      strays.push_back (dir + "/" + entry);
  for (const auto &stray : strays)
    g_unlink (stray.c_str ());
}

std::string
serialise (const Registry &registry)
{
  Owned<GKeyFile, g_key_file_unref> file (g_key_file_new ());
  g_key_file_set_comment (file.get (), nullptr, nullptr,
                          " The add-on registry of addon-managerd: one group per add-on.\n"
                          " It is replaced as a whole on every change, and the one before\n"
                          " is kept as registry.bak; do not edit them while the service runs.",
                          nullptr);
  for (const auto &[name, state] : registry)
    g_key_file_set_string (file.get (), name.c_str (), state_key, state_name (state));
  gsize length = 0;
  CharsPtr data (g_key_file_to_data (file.get (), &length, nullptr));
  return std::string (data.get (), length);
}

struct WriteJob
{
  std::string dir;
  std::string data;
};

bool
fail_with_errno (GError **error, int saved, const char *what, const std::string &file)
{
  g_set_error (error, G_FILE_ERROR, g_file_error_from_errno (saved), "cannot %s %s: %s", what, file.c_str (),
               g_strerror (saved));
  return false;
}

bool
write_all (int fd, const std::string &data)
{
  std::size_t done = 0;
  while (done < data.size ())
    {
      const ssize_t n = write (fd, data.data () + done, data.size () - done);
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0)
        return false;
      done += std::size_t (n);
    }
  return true;
}

// The four steps described at the top of this section.
bool
replace_registry (const WriteJob &job, GError **error)
{
  const std::string path = job.dir + "/" + registry_name;
  const std::string backup = path + backup_suffix;

  // Someone may have removed the directory under the running service; a
  // failure here shows in the next step.
  g_mkdir_with_parents (job.dir.c_str (), 0700);
  std::string fresh = path + new_infix + "XXXXXX";
  const int fd = g_mkstemp_full (fresh.data (), O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0)
    return fail_with_errno (error, errno, "create a file in", job.dir);
  auto give_up = [&] (int saved, const char *what, const std::string &file) {
    g_unlink (fresh.c_str ());
    return fail_with_errno (error, saved, what, file);
  };

  bool written = write_all (fd, job.data) && fsync (fd) == 0;
  int saved = errno;
  if (close (fd) != 0 && written)
    {
      written = false;
      saved = errno;
    }
  if (!written)
    return give_up (saved, "write", fresh);

  // The link takes the random part of the fresh file's name, which no other
  // write uses while that file exists.
  const std::string link_name = path + link_infix + fresh.substr (fresh.size () - 6);
  int linked = link (path.c_str (), link_name.c_str ());
  if (linked != 0 && errno == EEXIST)
    {
      g_unlink (link_name.c_str ());
      linked = link (path.c_str (), link_name.c_str ());
    }
  if (linked == 0)
    {
      if (g_rename (link_name.c_str (), backup.c_str ()) != 0)
        {
          saved = errno;
          g_unlink (link_name.c_str ());
          return give_up (saved, "keep the backup", backup);
        }
    }
  else if (errno != ENOENT) // no registry yet: nothing to keep
    return give_up (errno, "keep a backup of", path);

  if (g_rename (fresh.c_str (), path.c_str ()) != 0)
    return give_up (errno, "replace", path);

  // The new registry is in place and stays, whatever this says.
  const int dir_fd = open (job.dir.c_str (), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0 || fsync (dir_fd) != 0)
    g_printerr ("addon-managerd: cannot flush the state directory %s to disk: %s\n", job.dir.c_str (),
                g_strerror (errno));
  if (dir_fd >= 0)
    close (dir_fd);
  return true;
}

// Runs in a worker thread: it touches nothing but the job.
void
write_in_thread (GTask *task, gpointer, gpointer task_data, GCancellable *)
{
  GError *error = nullptr;
  if (replace_registry (*static_cast<const WriteJob *> (task_data), &error))
    g_task_return_boolean (task, TRUE);
  else
    g_task_return_error (task, error);
}

// ---------------------------------------------------------------------------
// Configuration: what formats answers

struct Formats
{
  StrvPtr manifest_versions;
  StrvPtr package_format_versions;
  StrvPtr signing_method_versions;
  std::string architecture;
};

StrvPtr
strv_of (std::initializer_list<const char *> items)
{
  GStrvBuilder *builder = g_strv_builder_new ();
  for (const char *item : items)
    g_strv_builder_add (builder, item);
  StrvPtr strv (g_strv_builder_end (builder));
  g_strv_builder_unref (builder);
  return strv;
}

Formats
default_formats ()
{
  Formats formats;
  formats.manifest_versions = strv_of ({ "1", "2" });
  formats.package_format_versions = strv_of ({ "1" });
  formats.signing_method_versions = strv_of ({ "1" });
  struct utsname machine {};
  formats.architecture = uname (&machine) == 0 ? machine.machine : "unknown";
  return formats;
}

bool
absent_key (const GError *error)
{
  return g_error_matches (error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_GROUP_NOT_FOUND)
         || g_error_matches (error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_KEY_NOT_FOUND);
}

// Group [formats]: string lists manifest_versions, package_format_versions,
// signing_method_versions and the string architecture. Keys left out keep
// their defaults.
bool
load_formats (const char *path, Formats &formats, std::string &problem)
{
  Owned<GKeyFile, g_key_file_unref> file (g_key_file_new ());
  ErrorPtr error;
  if (!g_key_file_load_from_file (file.get (), path, G_KEY_FILE_NONE, out_ptr (error)))
    {
      problem = error->message;
      return false;
    }

  const std::pair<const char *, StrvPtr *> lists[] = {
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
        {
          problem = error->message;
          return false;
        }
      for (gchar **item = value.get (); *item != nullptr; item++)
        if (!g_utf8_validate (*item, -1, nullptr))
          {
            problem = std::string ("key ") + key + " is not valid UTF-8";
            return false;
          }
      *slot = std::move (value);
    }

  CharsPtr architecture (g_key_file_get_string (file.get (), "formats", "architecture", out_ptr (error)));
  if (architecture)
    formats.architecture = architecture.get ();
  else if (!absent_key (error.get ()))
    {
      problem = error->message;
      return false;
    }
  return true;
}

// ---------------------------------------------------------------------------
// The service

struct Options
{
  bool system = false;
  bool replace = false;
  std::string listen;
  std::string state_dir;
  std::string object_path = default_object_path;
  std::optional<gid_t> admin_gid;
  std::string admin_group;
};

// A change call on its way: taken by a handler, not yet answered.
struct Request
{
  const ChangeRow *row;
  std::string name;
  ObjectPtr<AddonManager> skeleton;
  GDBusMethodInvocation *invocation; // the one reference that the reply consumes

  Request (const ChangeRow *r, std::string n, ObjectPtr<AddonManager> s, GDBusMethodInvocation *i)
      : row (r), name (std::move (n)), skeleton (std::move (s)), invocation (i)
  {
  }
  Request (Request &&other) noexcept
      : row (other.row), name (std::move (other.name)), skeleton (std::move (other.skeleton)),
        invocation (std::exchange (other.invocation, nullptr))
  {
  }
  Request &operator= (Request &&) = delete;
  Request (const Request &) = delete;

  // Every path answers before this; should one ever not, the caller still
  // gets an answer rather than a time-out.
  ~Request ()
  {
    if (invocation != nullptr)
      g_dbus_method_invocation_return_dbus_error (invocation, "org.freedesktop.DBus.Error.Failed",
                                                  "the service dropped the call");
  }

  void reply (Outcome outcome, const std::string &message)
  {
    row->complete (skeleton.get (), g_steal_pointer (&invocation), gint (outcome), message.c_str ());
  }
};

// A change judged, applied in memory and waiting for the disk.
struct Accepted
{
  Request request;
  std::string message;
};

// A peer-to-peer client with the skeleton exported on its connection.
struct Peer
{
  ObjectPtr<GDBusConnection> connection;
  ObjectPtr<AddonManager> skeleton;
  gulong closed_id = 0;
};

struct CallerCheck;

class Daemon
{
public:
  Daemon (Options options, Formats formats, Registry registry)
      : options_ (std::move (options)), formats_ (std::move (formats)), committed_ (registry),
        current_ (std::move (registry)), loop_ (g_main_loop_new (nullptr, FALSE))
  {
  }

  Daemon (const Daemon &) = delete;
  Daemon &operator= (const Daemon &) = delete;

  int run ();

private:
  // Serving
  bool serve_bus ();
  bool serve_peers ();
  ObjectPtr<AddonManager> make_skeleton ();
  void shutdown (int status);
  void finish_if_idle ();

  // Calls
  static gboolean on_handle_change (AddonManager *skeleton, GDBusMethodInvocation *invocation,
                                    const gchar *name, gpointer self) noexcept;
  static gboolean on_handle_list (AddonManager *skeleton, GDBusMethodInvocation *invocation,
                                  const gchar *command, gpointer self) noexcept;
  static gboolean on_handle_info (AddonManager *skeleton, GDBusMethodInvocation *invocation,
                                  const gchar *command, gpointer self) noexcept;
  static gboolean on_handle_formats (AddonManager *skeleton, GDBusMethodInvocation *invocation,
                                     gpointer self) noexcept;

  // The caller check on the system bus
  void check_caller (Request request);
  static void on_caller_uid (GObject *source, GAsyncResult *result, gpointer data) noexcept;
  static void on_group_checked (GObject *source, GAsyncResult *result, gpointer data) noexcept;
  void deny (Request &request);
  void caller_checked (CallerCheck *check, bool allowed);

  // Changes and the disk
  void submit (Request request);
  void admit (Request request);
  void start_write ();
  static void on_write_done (GObject *source, GAsyncResult *result, gpointer self) noexcept;

  // Bus and server callbacks
  static void on_bus_acquired (GDBusConnection *connection, const gchar *name, gpointer self) noexcept;
  static void on_name_acquired (GDBusConnection *connection, const gchar *name, gpointer self) noexcept;
  static void on_name_lost (GDBusConnection *connection, const gchar *name, gpointer self) noexcept;
  static gboolean on_new_connection (GDBusServer *server, GDBusConnection *connection,
                                     gpointer self) noexcept;
  static void on_peer_closed (GDBusConnection *connection, gboolean remote_peer_vanished,
                              GError *error, gpointer self) noexcept;
  static gboolean on_allow_mechanism (GDBusAuthObserver *observer, const gchar *mechanism,
                                      gpointer self) noexcept;
  static gboolean on_authorize_peer (GDBusAuthObserver *observer, GIOStream *stream,
                                     GCredentials *credentials, gpointer self) noexcept;
  static gboolean on_signal (gpointer self) noexcept;

  Options options_;
  Formats formats_;
  Registry committed_; // as it is on disk
  Registry current_;   // with the changes being written and waiting
  Owned<GMainLoop, g_main_loop_unref> loop_;

  std::vector<Accepted> waiting_;   // applied, for the next write
  std::vector<Accepted> in_flight_; // applied, in the write under way
  Registry writing_;                // what the write under way puts on disk
  bool write_busy_ = false;
  unsigned checks_pending_ = 0;

  bool quitting_ = false;
  int exit_status_ = exit_ok;

  guint owner_id_ = 0;
  bool name_owned_ = false;
  ObjectPtr<GDBusConnection> bus_;
  ObjectPtr<AddonManager> bus_skeleton_;

  ObjectPtr<GDBusServer> server_;
  std::list<Peer> peers_;
};

// Unexports a skeleton if it still is exported: shutting down and a peer's
// connection closing may both come to it.
void
withdraw (AddonManager *skeleton)
{
  auto *interface = G_DBUS_INTERFACE_SKELETON (skeleton);
  if (g_dbus_interface_skeleton_get_connection (interface) != nullptr)
    g_dbus_interface_skeleton_unexport (interface);
}

ObjectPtr<AddonManager>
Daemon::make_skeleton ()
{
  ObjectPtr<AddonManager> skeleton (addon_manager_skeleton_new ());
  for (const auto &row : changes)
    {
      const std::string signal = std::string ("handle-") + row.method;
      g_signal_connect (skeleton.get (), signal.c_str (), G_CALLBACK (on_handle_change), this);
    }
  g_signal_connect (skeleton.get (), "handle-list", G_CALLBACK (on_handle_list), this);
  g_signal_connect (skeleton.get (), "handle-info", G_CALLBACK (on_handle_info), this);
  g_signal_connect (skeleton.get (), "handle-formats", G_CALLBACK (on_handle_formats), this);
  return skeleton;
}

// ---------------------------------------------------------------------------
// Calls

gboolean
Daemon::on_handle_change (AddonManager *skeleton, GDBusMethodInvocation *invocation, const gchar *name,
                          gpointer self) noexcept
{
  auto *daemon = static_cast<Daemon *> (self);
  const ChangeRow *row = find_change (g_dbus_method_invocation_get_method_name (invocation));
  if (row == nullptr)
    return FALSE;

  Request request{ row, name, ObjectPtr<AddonManager> (ADDON_MANAGER (g_object_ref (skeleton))),
                   invocation };
  if (daemon->options_.system && daemon->options_.listen.empty ())
    daemon->check_caller (std::move (request));
  else
    daemon->submit (std::move (request));
  return TRUE;
}

gboolean
Daemon::on_handle_list (AddonManager *skeleton, GDBusMethodInvocation *invocation, const gchar *command,
                        gpointer self) noexcept
{
  auto *daemon = static_cast<Daemon *> (self);
  const std::string_view which = command;
  bool (*wanted) (State) = nullptr;
  if (which == "all")
    wanted = [] (State) { return true; };
  else if (which == "installed")
    wanted = [] (State s) { return s == State::installed || s == State::running; };
  else if (which == "running")
    wanted = [] (State s) { return s == State::running; };
  else
    {
      const std::string message = "unknown list command: " + echo (command) + "\n";
      addon_manager_complete_list (skeleton, invocation, gint (Outcome::unknown_list_command),
                                   message.c_str ());
      return TRUE;
    }

  std::string out;
  for (const auto &[name, state] : daemon->committed_)
    if (wanted (state))
      out += name + " " + state_name (state) + "\n";
  addon_manager_complete_list (skeleton, invocation, gint (Outcome::ok), out.c_str ());
  return TRUE;
}

gboolean
Daemon::on_handle_info (AddonManager *skeleton, GDBusMethodInvocation *invocation, const gchar *command,
                        gpointer self) noexcept
{
  auto *daemon = static_cast<Daemon *> (self);
  if (!valid_name (command))
    {
      addon_manager_complete_info (skeleton, invocation, gint (Outcome::invalid_name),
                                   invalid_name_message (command).c_str ());
      return TRUE;
    }
  const std::string name = command;
  const auto state = lookup (daemon->committed_, name);
  if (!state)
    {
      const std::string message = "unknown add-on: " + name + "\n";
      addon_manager_complete_info (skeleton, invocation, gint (Outcome::unknown_addon), message.c_str ());
      return TRUE;
    }
  const std::string out = "name: " + name + "\nstate: " + state_name (*state) + "\n";
  addon_manager_complete_info (skeleton, invocation, gint (Outcome::ok), out.c_str ());
  return TRUE;
}

gboolean
Daemon::on_handle_formats (AddonManager *skeleton, GDBusMethodInvocation *invocation, gpointer self) noexcept
{
  const auto &formats = static_cast<Daemon *> (self)->formats_;
  addon_manager_complete_formats (skeleton, invocation, gint (Outcome::ok),
                                  formats.manifest_versions.get (), formats.package_format_versions.get (),
                                  formats.signing_method_versions.get (), formats.architecture.c_str ());
  return TRUE;
}

// ---------------------------------------------------------------------------
// The caller check on the system bus: root may change state, and so may the
// members of --admin-group. The bus's policy should say the same; this check
// holds even where the policy is missing or too wide.

struct CallerCheck
{
  Daemon *daemon;
  Request request;
  guint32 uid = 0;
  gid_t gid = 0;
};

// Runs in a worker thread: user and group look-ups may go to the network.
bool
user_in_group (guint32 uid, gid_t gid)
{
  const long size = sysconf (_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer (size > 0 ? std::size_t (size) : 16384);
  struct passwd entry {};
  struct passwd *found = nullptr;
  while (getpwuid_r (uid, &entry, buffer.data (), buffer.size (), &found) == ERANGE)
    buffer.resize (buffer.size () * 2);
  if (found == nullptr)
    return false;
  if (entry.pw_gid == gid)
    return true;

  std::vector<gid_t> groups (64);
  int count = int (groups.size ());
  while (getgrouplist (entry.pw_name, entry.pw_gid, groups.data (), &count) == -1)
    {
      groups.resize (std::max (std::size_t (count), groups.size () * 2));
      count = int (groups.size ());
    }
  for (int i = 0; i < count; i++)
    if (groups[std::size_t (i)] == gid)
      return true;
  return false;
}

void
Daemon::check_caller (Request request)
{
  GDBusMethodInvocation *invocation = request.invocation;
  checks_pending_++;
  auto *check = new CallerCheck{ this, std::move (request) };
  g_dbus_connection_call (g_dbus_method_invocation_get_connection (invocation), "org.freedesktop.DBus",
                          "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixUser",
                          g_variant_new ("(s)", g_dbus_method_invocation_get_sender (invocation)),
                          G_VARIANT_TYPE ("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_caller_uid, check);
}

void
Daemon::deny (Request &request)
{
  std::string message = "only root ";
  if (options_.admin_gid)
    message += "or members of group " + echo (options_.admin_group.c_str ()) + " ";
  message += std::string ("may ") + request.row->method + " add-ons";
  g_dbus_method_invocation_return_dbus_error (g_steal_pointer (&request.invocation), access_denied,
                                              message.c_str ());
}

void
Daemon::caller_checked (CallerCheck *check, bool allowed)
{
  if (allowed)
    submit (std::move (check->request));
  else
    deny (check->request);
  delete check;
  checks_pending_--;
  finish_if_idle ();
}

void
Daemon::on_caller_uid (GObject *source, GAsyncResult *result, gpointer data) noexcept
{
  auto *check = static_cast<CallerCheck *> (data);
  Daemon *daemon = check->daemon;
  ErrorPtr error;
  VariantPtr reply (g_dbus_connection_call_finish (G_DBUS_CONNECTION (source), result, out_ptr (error)));
  if (!reply)
    {
      const std::string message = std::string ("cannot identify the caller: ") + error->message;
      g_dbus_method_invocation_return_dbus_error (g_steal_pointer (&check->request.invocation),
                                                  access_denied, message.c_str ());
      daemon->caller_checked (check, false);
      return;
    }

  g_variant_get (reply.get (), "(u)", &check->uid);
  if (check->uid == 0 || !daemon->options_.admin_gid)
    {
      daemon->caller_checked (check, check->uid == 0);
      return;
    }

  check->gid = *daemon->options_.admin_gid;
  GTask *task = g_task_new (nullptr, nullptr, on_group_checked, check);
  g_task_set_task_data (task, check, nullptr);
  g_task_run_in_thread (task, [] (GTask *t, gpointer, gpointer task_data, GCancellable *) {
    const auto *c = static_cast<const CallerCheck *> (task_data);
    g_task_return_boolean (t, user_in_group (c->uid, c->gid));
  });
  g_object_unref (task);
}

void
Daemon::on_group_checked (GObject *, GAsyncResult *result, gpointer data) noexcept
{
  auto *check = static_cast<CallerCheck *> (data);
  const bool member = g_task_propagate_boolean (G_TASK (result), nullptr);
  check->daemon->caller_checked (check, member);
}

// ---------------------------------------------------------------------------
// Changes and the disk

void
Daemon::submit (Request request)
{
  admit (std::move (request));
  start_write ();
}

// Judges a change against the registry with everything still unwritten.
// A refusal is answered at once; a move is applied and waits for the disk.
void
Daemon::admit (Request request)
{
  if (!valid_name (request.name))
    {
      request.reply (Outcome::invalid_name, invalid_name_message (request.name.c_str ()));
      return;
    }
  Verdict verdict = judge (*request.row, request.name, lookup (current_, request.name));
  if (verdict.outcome != Outcome::ok)
    {
      request.reply (verdict.outcome, verdict.message);
      return;
    }
  put (current_, request.name, verdict.next);
  waiting_.push_back (Accepted{ std::move (request), std::move (verdict.message) });
}

void
Daemon::start_write ()
{
  if (write_busy_ || waiting_.empty ())
    return;
  in_flight_ = std::move (waiting_);
  waiting_.clear ();
  writing_ = current_;
  write_busy_ = true;

  GTask *task = g_task_new (nullptr, nullptr, on_write_done, this);
  g_task_set_task_data (task, new WriteJob{ options_.state_dir, serialise (writing_) },
                        [] (gpointer job) { delete static_cast<WriteJob *> (job); });
  g_task_run_in_thread (task, write_in_thread);
  g_object_unref (task);
}

void
Daemon::on_write_done (GObject *, GAsyncResult *result, gpointer self) noexcept
{
  auto *daemon = static_cast<Daemon *> (self);
  ErrorPtr error;
  const bool saved = g_task_propagate_boolean (G_TASK (result), out_ptr (error));
  daemon->write_busy_ = false;
  std::vector<Accepted> done = std::move (daemon->in_flight_);
  daemon->in_flight_.clear ();

  if (saved)
    {
      daemon->committed_ = std::move (daemon->writing_);
      for (auto &change : done)
        change.request.reply (Outcome::ok, change.message);
    }
  else
    {
      CharsPtr reason (g_utf8_make_valid (error->message, -1));
      g_printerr ("addon-managerd: cannot save the registry: %s\n", reason.get ());
      const std::string message = std::string ("cannot save the registry: ") + reason.get () + "\n";
      for (auto &change : done)
        change.request.reply (Outcome::storage_failure, message);

      // Back to what is on disk; the changes that came in meanwhile are
      // judged again on that ground.
      daemon->current_ = daemon->committed_;
      std::vector<Accepted> again = std::move (daemon->waiting_);
      daemon->waiting_.clear ();
      for (auto &change : again)
        daemon->admit (std::move (change.request));
    }

  daemon->start_write ();
  daemon->finish_if_idle ();
}

// ---------------------------------------------------------------------------
// Serving a message bus

void
Daemon::on_bus_acquired (GDBusConnection *connection, const gchar *, gpointer self) noexcept
{
  auto *daemon = static_cast<Daemon *> (self);
  // A bus that goes away ends the service through on_name_lost, with a
  // message, rather than with GIO's SIGTERM.
  g_dbus_connection_set_exit_on_close (connection, FALSE);
  daemon->bus_.reset (G_DBUS_CONNECTION (g_object_ref (connection)));
  daemon->bus_skeleton_ = daemon->make_skeleton ();
  ErrorPtr error;
  if (!g_dbus_interface_skeleton_export (G_DBUS_INTERFACE_SKELETON (daemon->bus_skeleton_.get ()), connection,
                                         daemon->options_.object_path.c_str (), out_ptr (error)))
    {
      g_printerr ("addon-managerd: cannot export the service at %s: %s\n", daemon->options_.object_path.c_str (),
                  error->message);
      daemon->bus_skeleton_.reset ();
      daemon->shutdown (exit_failure);
    }
}

void
Daemon::on_name_acquired (GDBusConnection *, const gchar *name, gpointer self) noexcept
{
  static_cast<Daemon *> (self)->name_owned_ = true;
  std::printf ("name: %s\n", name);
  std::fflush (stdout);
}

void
Daemon::on_name_lost (GDBusConnection *connection, const gchar *name, gpointer self) noexcept
{
  auto *daemon = static_cast<Daemon *> (self);
  if (daemon->quitting_)
    return;
  if (connection == nullptr || g_dbus_connection_is_closed (connection))
    g_printerr ("addon-managerd: cannot connect to the %s bus, or lost it\n",
                daemon->options_.system ? "system" : "session");
  else if (daemon->name_owned_)
    g_printerr ("addon-managerd: lost the bus name %s to another owner\n", name);
  else
    g_printerr ("addon-managerd: cannot own the bus name %s: it has another owner (try --replace)\n", name);
  daemon->name_owned_ = false;
  daemon->shutdown (exit_failure);
}

bool
Daemon::serve_bus ()
{
  auto flags = GBusNameOwnerFlags (G_BUS_NAME_OWNER_FLAGS_ALLOW_REPLACEMENT
                                   | (options_.replace ? G_BUS_NAME_OWNER_FLAGS_REPLACE : 0));
  owner_id_ = g_bus_own_name (options_.system ? G_BUS_TYPE_SYSTEM : G_BUS_TYPE_SESSION, bus_name, flags,
                              on_bus_acquired, on_name_acquired, on_name_lost, this, nullptr);
  return true;
}

// ---------------------------------------------------------------------------
// Serving peer-to-peer connections

gboolean
Daemon::on_allow_mechanism (GDBusAuthObserver *, const gchar *mechanism, gpointer) noexcept
{
  return g_strcmp0 (mechanism, "EXTERNAL") == 0;
}

gboolean
Daemon::on_authorize_peer (GDBusAuthObserver *, GIOStream *, GCredentials *credentials, gpointer) noexcept
{
  if (credentials == nullptr)
    {
      g_printerr ("addon-managerd: refused a peer without credentials\n");
      return FALSE;
    }
  ErrorPtr error;
  const uid_t uid = g_credentials_get_unix_user (credentials, out_ptr (error));
  if (error)
    {
      g_printerr ("addon-managerd: refused a peer: %s\n", error->message);
      return FALSE;
    }
  if (uid != getuid ())
    {
      g_printerr ("addon-managerd: refused a peer of uid %u\n", unsigned (uid));
      return FALSE;
    }
  return TRUE;
}

gboolean
Daemon::on_new_connection (GDBusServer *, GDBusConnection *connection, gpointer self) noexcept
{
  auto *daemon = static_cast<Daemon *> (self);
  if (daemon->quitting_)
    return FALSE;
  Peer peer;
  peer.connection.reset (G_DBUS_CONNECTION (g_object_ref (connection)));
  peer.skeleton = daemon->make_skeleton ();
  ErrorPtr error;
  if (!g_dbus_interface_skeleton_export (G_DBUS_INTERFACE_SKELETON (peer.skeleton.get ()), connection,
                                         daemon->options_.object_path.c_str (), out_ptr (error)))
    {
      g_printerr ("addon-managerd: cannot export the service to a peer: %s\n", error->message);
      return FALSE;
    }
  peer.closed_id = g_signal_connect (connection, "closed", G_CALLBACK (on_peer_closed), daemon);
  daemon->peers_.push_back (std::move (peer));
  // A peer whose first message broke the connection may be gone already,
  // and its "closed" may have been emitted before the handler was there.
  if (g_dbus_connection_is_closed (connection))
    on_peer_closed (connection, TRUE, nullptr, daemon);
  return TRUE;
}

void
Daemon::on_peer_closed (GDBusConnection *connection, gboolean, GError *, gpointer self) noexcept
{
  auto *daemon = static_cast<Daemon *> (self);
  for (auto it = daemon->peers_.begin (); it != daemon->peers_.end (); ++it)
    if (it->connection.get () == connection)
      {
        withdraw (it->skeleton.get ());
        g_signal_handler_disconnect (connection, it->closed_id);
        daemon->peers_.erase (it);
        return;
      }
}

// The file of a unix:path= address, or nothing for the other kinds
// (abstract=, tmpdir=, dir=), which leave no file to fall over.
std::optional<std::string>
socket_path_of (const std::string &address)
{
  if (!g_str_has_prefix (address.c_str (), "unix:"))
    return std::nullopt;
  StrvPtr pairs (g_strsplit (address.c_str () + 5, ",", -1));
  for (gchar **pair = pairs.get (); *pair != nullptr; pair++)
    if (g_str_has_prefix (*pair, "path="))
      {
        CharsPtr value (g_uri_unescape_string (*pair + 5, nullptr));
        if (value)
          return std::string (value.get ());
      }
  return std::nullopt;
}

// A killed instance leaves its socket file behind, and binding to it then
// fails with "address in use" although nobody listens. So before listening
// on @path: nothing there, go on; a socket that refuses connections
// (ECONNREFUSED: nobody accepts on it) is dead and removed; a socket that
// takes a connection, or whose queue is full, has a listener, and anything
// that is not a socket is no leftover of ours: either stops the start-up and
// is left alone. Any other trouble is left to the bind to report. Two
// instances started on one path at the same moment are not guarded against.
bool
clear_socket_path (const std::string &path, std::string &problem)
{
  struct stat info {};
  if (lstat (path.c_str (), &info) != 0)
    return true;
  if (!S_ISSOCK (info.st_mode))
    {
      problem = path + " exists and is not a socket; it is left alone: remove it, or listen elsewhere";
      return false;
    }
  struct sockaddr_un address {};
  if (path.size () >= sizeof address.sun_path)
    return true;
  address.sun_family = AF_UNIX;
  std::memcpy (address.sun_path, path.c_str (), path.size () + 1);
  const int fd = socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0)
    return true;
  const int connected = connect (fd, reinterpret_cast<const struct sockaddr *> (&address), sizeof address);
  const int saved = errno;
  close (fd);
  if (connected == 0 || saved == EAGAIN)
    {
      problem = "another instance is listening on " + path;
      return false;
    }
  if (saved != ECONNREFUSED)
    return true;
  if (g_unlink (path.c_str ()) != 0 && errno != ENOENT)
    {
      problem = "cannot remove " + path + ", a socket nobody listens on: " + g_strerror (errno);
      return false;
    }
  g_printerr ("addon-managerd: removed %s, a socket left behind by an instance that ended\n", path.c_str ());
  return true;
}

bool
Daemon::serve_peers ()
{
  if (const auto path = socket_path_of (options_.listen))
    {
      std::string problem;
      if (!clear_socket_path (*path, problem))
        {
          g_printerr ("addon-managerd: cannot listen on %s: %s\n", options_.listen.c_str (),
                      problem.c_str ());
          return false;
        }
    }

  ObjectPtr<GDBusAuthObserver> observer (g_dbus_auth_observer_new ());
  g_signal_connect (observer.get (), "allow-mechanism", G_CALLBACK (on_allow_mechanism), this);
  g_signal_connect (observer.get (), "authorize-authenticated-peer", G_CALLBACK (on_authorize_peer), this);
  CharsPtr guid (g_dbus_generate_guid ());
  ErrorPtr error;
  server_.reset (g_dbus_server_new_sync (options_.listen.c_str (), G_DBUS_SERVER_FLAGS_NONE, guid.get (),
                                         observer.get (), nullptr, out_ptr (error)));
  if (!server_)
    {
      g_printerr ("addon-managerd: cannot listen on %s: %s\n", options_.listen.c_str (), error->message);
      return false;
    }
  g_signal_connect (server_.get (), "new-connection", G_CALLBACK (on_new_connection), this);
  g_dbus_server_start (server_.get ());
  std::printf ("address: %s\n", g_dbus_server_get_client_address (server_.get ()));
  std::fflush (stdout);
  return true;
}

// ---------------------------------------------------------------------------
// Running and stopping

gboolean
Daemon::on_signal (gpointer self) noexcept
{
  static_cast<Daemon *> (self)->shutdown (exit_ok);
  return G_SOURCE_CONTINUE;
}

// Takes the service off the bus (or stops listening) so that no new call
// comes in, then lets the changes already taken reach the disk and their
// callers before the loop ends.
void
Daemon::shutdown (int status)
{
  if (quitting_)
    return;
  quitting_ = true;
  exit_status_ = status;
  if (bus_skeleton_)
    withdraw (bus_skeleton_.get ());
  if (server_)
    g_dbus_server_stop (server_.get ());
  for (auto &peer : peers_)
    withdraw (peer.skeleton.get ());
  finish_if_idle ();
}

void
Daemon::finish_if_idle ()
{
  if (quitting_ && !write_busy_ && waiting_.empty () && checks_pending_ == 0)
    g_main_loop_quit (loop_.get ());
}

int
Daemon::run ()
{
  const guint sigint = g_unix_signal_add (SIGINT, on_signal, this);
  const guint sigterm = g_unix_signal_add (SIGTERM, on_signal, this);

  if (options_.listen.empty () ? serve_bus () : serve_peers ())
    g_main_loop_run (loop_.get ());
  else
    exit_status_ = exit_failure;

  g_source_remove (sigint);
  g_source_remove (sigterm);

  // The last replies are queued on the connections; send them before the
  // process goes.
  if (owner_id_ != 0)
    g_bus_unown_name (owner_id_);
  if (bus_)
    g_dbus_connection_flush_sync (bus_.get (), nullptr, nullptr);
  for (auto &peer : peers_)
    {
      g_signal_handler_disconnect (peer.connection.get (), peer.closed_id);
      g_dbus_connection_flush_sync (peer.connection.get (), nullptr, nullptr);
    }
  peers_.clear ();
  return exit_status_;
}

// ---------------------------------------------------------------------------
// Start-up

int
fail (const std::string &message)
{
  g_printerr ("addon-managerd: %s\n", message.c_str ());
  return exit_failure;
}

} // namespace

int
main (int argc, char **argv)
{
  gboolean session = FALSE;
  gboolean system = FALSE;
  gboolean replace = FALSE;
  gboolean version = FALSE;
  CharsPtr listen;
  CharsPtr state_dir;
  CharsPtr config;
  CharsPtr object_path;
  CharsPtr admin_group;
  gchar *listen_raw = nullptr, *state_dir_raw = nullptr, *config_raw = nullptr, *object_path_raw = nullptr,
        *admin_group_raw = nullptr;

  const GOptionEntry entries[] = {
    { "session", 0, 0, G_OPTION_ARG_NONE, &session, "Serve the session bus (the default)", nullptr },
    { "system", 0, 0, G_OPTION_ARG_NONE, &system, "Serve the system bus", nullptr },
    { "replace", 0, 0, G_OPTION_ARG_NONE, &replace, "Take the bus name over from a running instance", nullptr },
    { "listen", 0, 0, G_OPTION_ARG_STRING, &listen_raw,
      "Serve peer-to-peer connections of the own user at a unix: address", "ADDRESS" },
    { "state-dir", 0, 0, G_OPTION_ARG_FILENAME, &state_dir_raw,
      "Keep the registry in DIR (default $XDG_STATE_HOME/addon-managerd)", "DIR" },
    { "config", 0, 0, G_OPTION_ARG_FILENAME, &config_raw, "Read the formats from FILE", "FILE" },
    { "object-path", 0, 0, G_OPTION_ARG_STRING, &object_path_raw,
      "Export the service at PATH (default /com/trel/AddonManager)", "PATH" },
    { "admin-group", 0, 0, G_OPTION_ARG_STRING, &admin_group_raw,
      "On the system bus, let members of GROUP change add-ons too", "GROUP" },
    { "version", 0, 0, G_OPTION_ARG_NONE, &version, "Show the version and exit", nullptr },
    { nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr },
  };

  Owned<GOptionContext, g_option_context_free> context (g_option_context_new ("- serve com.trel.AddonManager"));
  g_option_context_add_main_entries (context.get (), entries, nullptr);
  g_option_context_set_description (
      context.get (),
      "Keeps a registry of add-ons and their states and serves it over D-Bus as\n"
      "the interface com.trel.AddonManager, on the session bus by default.\n"
      "With --listen it serves peer-to-peer connections from its own user instead.\n");
  ErrorPtr error;
  const bool parsed = g_option_context_parse (context.get (), &argc, &argv, out_ptr (error));
  listen.reset (listen_raw);
  state_dir.reset (state_dir_raw);
  config.reset (config_raw);
  object_path.reset (object_path_raw);
  admin_group.reset (admin_group_raw);
  auto usage = [] (const std::string &message) {
    g_printerr ("addon-managerd: %s\nTry 'addon-managerd --help'.\n", message.c_str ());
    return exit_usage;
  };
  if (!parsed)
    return usage (error->message);
  if (argc > 1)
    return usage (std::string ("unexpected argument: ") + argv[1]);
  if (version)
    {
      std::printf ("addon-managerd %s\n", ADDON_MANAGER_VERSION);
      return exit_ok;
    }
  if (session && system)
    return usage ("--session and --system exclude each other");
  if (listen && (session || system || replace))
    return usage ("--listen excludes --session, --system and --replace");
  if (listen && !g_str_has_prefix (listen.get (), "unix:"))
    return usage ("--listen takes a unix: address");
  if (object_path && !g_variant_is_object_path (object_path.get ()))
    return usage (std::string ("not an object path: ") + object_path.get ());

  Options options;
  options.system = system;
  options.replace = replace;
  if (listen)
    options.listen = listen.get ();
  if (object_path)
    options.object_path = object_path.get ();
  options.state_dir = state_dir ? std::string (state_dir.get ())
                                : std::string (g_get_user_state_dir ()) + "/addon-managerd";

  if (admin_group)
    {
      errno = 0;
      const struct group *entry = getgrnam (admin_group.get ());
      if (entry == nullptr)
        return fail (std::string ("unknown group: ") + admin_group.get ());
      options.admin_gid = entry->gr_gid;
      options.admin_group = admin_group.get ();
    }

  Formats formats = default_formats ();
  std::string problem;
  if (config && !load_formats (config.get (), formats, problem))
    return fail (std::string ("cannot read the configuration ") + config.get () + ": " + problem);

  if (g_mkdir_with_parents (options.state_dir.c_str (), 0700) != 0)
    return fail ("cannot create the state directory " + options.state_dir + ": " + g_strerror (errno));
  Registry registry;
  if (!open_registry (options.state_dir, registry, problem))
    return fail (problem);
  remove_strays (options.state_dir);

  Daemon daemon (std::move (options), std::move (formats), std::move (registry));
  return daemon.run ();
}

// The key-file store.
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

#include "store.hpp"

#include "names.hpp"

#include "addonmanager/owners.hpp"

#include <gio/gio.h>
#include <glib/gstdio.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace managerd {

using addon_manager::CharsPtr;
using addon_manager::ErrorPtr;
using addon_manager::out_ptr;
using addon_manager::Owned;
using addon_manager::StrvPtr;

namespace {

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

// The four steps described at the top of this file.
bool
replace_registry (const std::string &dir, const std::string &data, GError **error)
{
  const std::string path = dir + "/" + registry_name;
  const std::string backup = path + backup_suffix;

  // Someone may have removed the directory under the running service; a
  // failure here shows in the next step.
  g_mkdir_with_parents (dir.c_str (), 0700);
  std::string fresh = path + new_infix + "XXXXXX";
  const int fd = g_mkstemp_full (fresh.data (), O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0)
    return fail_with_errno (error, errno, "create a file in", dir);
  auto give_up = [&] (int saved, const char *what, const std::string &file) {
    g_unlink (fresh.c_str ());
    return fail_with_errno (error, saved, what, file);
  };

  bool written = write_all (fd, data) && fsync (fd) == 0;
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
  const int dir_fd = open (dir.c_str (), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0 || fsync (dir_fd) != 0)
    g_printerr ("addon-managerd: cannot flush the state directory %s to disk: %s\n", dir.c_str (),
                g_strerror (errno));
  if (dir_fd >= 0)
    close (dir_fd);
  return true;
}

class KeyFileStore final : public Store
{
public:
  explicit KeyFileStore (std::string dir) : dir_ (std::move (dir)) {}

  bool open (Registry &registry, std::string &message) override
  {
    if (g_mkdir_with_parents (dir_.c_str (), 0700) != 0)
      {
        message = "cannot create the state directory " + dir_ + ": " + g_strerror (errno);
        return false;
      }
    if (!open_registry (dir_, registry, message))
      return false;
    remove_strays (dir_);
    return true;
  }

  bool save (const Registry &registry, GError **error) override
  {
    return replace_registry (dir_, serialise (registry), error);
  }

private:
  const std::string dir_;
};

struct SaveJob
{
  Store *store;
  Registry snapshot;
  SaveDone done;
};

// Runs in a worker thread: it touches nothing but the job and the store.
void
save_job (GTask *task, gpointer, gpointer task_data, GCancellable *)
{
  auto *job = static_cast<SaveJob *> (task_data);
  GError *error = nullptr;
  if (job->store->save (job->snapshot, &error))
    g_task_return_boolean (task, TRUE);
  else
    g_task_return_error (task, error);
}

void
on_saved (GObject *, GAsyncResult *result, gpointer) noexcept
{
  auto *job = static_cast<SaveJob *> (g_task_get_task_data (G_TASK (result)));
  ErrorPtr error;
  g_task_propagate_boolean (G_TASK (result), out_ptr (error));
  job->done (error.get ());
}

} // namespace

std::unique_ptr<Store>
make_key_file_store (std::string dir)
{
  return std::make_unique<KeyFileStore> (std::move (dir));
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

void
save_in_thread (Store &store, Registry snapshot, SaveDone done)
{
  GTask *task = g_task_new (nullptr, nullptr, on_saved, nullptr);
  g_task_set_task_data (task, new SaveJob{ &store, std::move (snapshot), std::move (done) },
                        [] (gpointer job) { delete static_cast<SaveJob *> (job); });
  g_task_run_in_thread (task, save_job);
  g_object_unref (task);
}

} // namespace managerd

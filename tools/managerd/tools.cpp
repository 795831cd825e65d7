/*
 * Exports the registry to standard output as a key file, or fills an empty registry from one,
 * without the service running. run_operator_tool() takes the folder's lock, opens the Store under
 * it and hands the store to one of the two. Messages go to standard error, so that standard output
 * carries nothing but the key file.
 */
#include "tools.hpp"

#include "folder.hpp"
#include "keyfile.hpp"
#include "serving.hpp"
#include "store.hpp"

#include <glib/gstdio.h>

#include <cerrno>
#include <cstdio>

namespace managerd {

namespace {

int
fail (const std::string &message)
{
  g_printerr ("addon-managerd: %s\n", message.c_str ());
  return exit_failure;
}

bool
write_out (const std::string &text)
{
  return std::fwrite (text.data (), 1, text.size (), stdout) == text.size ();
}

int
export_registry (Store &store)
{
  // Once a write fails, the && skips the later ones, though list() still visits the remaining
  // rows.
  bool written = write_out (key_file_header ());
  const auto read = store.list (Selection::all, [&] (std::string_view name, State state) {
    written = written && write_out (key_file_entry (name, state));
  });
  if (!read)
    return fail ("cannot export the registry: " + read.error ().message ());
  // The text may still sit in stdio's buffer, so a full disk can show only at the flush.
  if (!written || std::fflush (stdout) != 0)
    return fail (std::string ("cannot export the registry: cannot write: ") + g_strerror (errno));
  return exit_ok;
}

int
import_registry (Store &store, const std::string &file)
{
  const auto loaded = load_key_file (file, false);
  // Two failures: an error from the load, or a success that holds no registry, which is reported
  // as a missing file.
  if (!loaded || !*loaded)
    return fail ("cannot import " + file + ": "
                 + (!loaded ? loaded.error ().message () : std::string ("No such file or directory")));
  const Registry &registry = **loaded;

  const auto empty = store.empty ();
  if (!empty)
    return fail ("cannot import " + file + ": " + empty.error ().message ());
  // Edits are applied over the rows already there, so importing into a filled registry would mix
  // the two.
  if (!*empty)
    return fail ("cannot import " + file + ": the registry " + store.path ()
                 + " is not empty; import only into a state folder without add-ons");

  std::vector<Edit> edits;
  edits.reserve (registry.size ());
  for (const auto &[name, state] : registry)
    edits.push_back (Edit{ name, state });
  // One transaction: a failed import leaves no rows behind.
  if (const auto committed = store.commit (edits); !committed)
    return fail ("cannot import " + file + ": " + committed.error ().message ());
  g_printerr ("addon-managerd: imported %zu %s from %s into %s\n", registry.size (),
              registry.size () == 1 ? "add-on" : "add-ons", file.c_str (), store.path ().c_str ());
  return exit_ok;
}

} // namespace

int
run_operator_tool (const Options &options)
{
  const char *what = options.export_registry ? "export" : "import";
  // An export reads; it makes no state folder where there is none.
  if (options.export_registry && !g_file_test (options.state_dir.c_str (), G_FILE_TEST_IS_DIR))
    return fail (std::string ("cannot export: there is no state folder ") + options.state_dir);

  // Declared before the store, so it is destroyed after the store has closed the database.
  FolderLock lock (options.state_dir);
  if (const auto taken = lock.try_take (); !taken)
    return fail (std::string ("cannot ") + what + ": " + taken.error ().message ()
                 + (FolderLock::busy (taken.error ()) ? "; stop it first" : ""));

  auto store = Store::open (lock);
  if (!store)
    return fail (store.error ().message ());
  return options.export_registry ? export_registry (**store) : import_registry (**store, options.import_file);
}

} // namespace managerd

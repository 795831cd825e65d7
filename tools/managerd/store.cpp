// The SQLite store.
//
// The state folder holds:
//
//   lock              the lock of the one instance that writes the folder
//                     (folder.hpp)
//   registry.db       the database: the table addons, a row per add-on
//   registry.db-wal   its write-ahead log, and registry.db-shm its index;
//                     SQLite makes and removes them
//   registry.imported the key file of 0.1, once it has been taken over
//
// The database runs with a write-ahead log and synchronous=FULL: a commit
// has reached the disk when it returns, and a crash at any moment leaves the
// state of the last commit; readers see the last commit before they began
// and never wait for the writer. Its application_id marks it as a registry
// of addon-managerd and its user_version is the version of its schema; a
// database of an older version is brought up to date at start-up, step by
// step (migrations below), in one transaction with the stamp.
//
// Before SQLite opens any of these files they are checked (check_own_file):
// a symbolic link, a FIFO, a directory or a file of another user stops the
// start, and so does one its owner may not read and write (a registry.db
// of mode 0400 would open and refuse every change). A registry.db that is
// missing or empty beside a write-ahead log that holds commits is damage,
// not a blank registry: SQLite would delete the log and, with it, every
// commit not yet checkpointed. SQLite opens the database with
// SQLITE_OPEN_NOFOLLOW as well. A database that SQLite finds damaged, of
// another program or of a newer version stops the start too, and is left
// as it is: the message says how to recover.
//
// What is checked when. Every start reads the header (SQLite refuses a file
// that is not a database, or one shorter than the page count its header
// gives), application_id, user_version, the schema, and the first and last
// row of the table and of its index, which loads the root and one path to
// each end of both trees: a cost that grows with the depth of the trees, not
// with their size. The whole file is read (PRAGMA quick_check, a scan of
// every page) only when the registry was not closed cleanly: a clean close
// (~Store) leaves registry.db-closed, which holds the device, inode, size,
// modification and change times of registry.db as the close left them; the
// start reads it, and scans unless it is there, matches registry.db exactly
// and no -wal, -shm or -journal is left. A crash leaves the log and its
// index behind and no marker; a file copied in, restored, or written by
// another program since has another inode or other times. The start removes
// the marker before its first write, without waiting for the removal to
// reach the disk: should it come back after a power cut, the log it leaves
// (or the later times of a database that was checkpointed) still calls for
// the scan. Damage that none of this sees (a page that rots on the disk
// between two runs) SQLite reports as SQLITE_CORRUPT on the pages a
// statement touches, and the writer runs with cell_size_check, so that it
// also checks every cell of each page it loads: a change that would build
// on a damaged page fails and is not acknowledged, and a store that saw an
// error leaves no marker, so that the next start scans.
//
// Once open, the database is the file the service opened, whatever happens
// to its name: a registry.db removed or replaced meanwhile still takes the
// commits, and they are lost when the service ends. So after each commit
// the file at the path is compared with the open one (one fstat and one
// lstat per commit, whatever its size); when they differ the commit is not
// acknowledged, and neither is any after it. The check comes after the
// commit, not before: a file replaced between the two would otherwise take
// an acknowledged commit.
//
// The first start on a folder of 0.1 (a key file registry and no database)
// reads the key file, makes the database with its add-ons in the same
// transaction as the schema, and then renames the key file registry.imported;
// a damaged key file stops the start before the database is made.

#include "store.hpp"

#include "keyfile.hpp"
#include "log.hpp"
#include "names.hpp"
#include "test-knobs.hpp"

#include <gio/gio.h>
#include <glib/gstdio.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace managerd {

namespace {

// "Adm1", in the header of every registry database.
constexpr int application_id = 0x41646d31;

constexpr const char legacy_name[] = "registry";
constexpr const char imported_name[] = "registry.imported";

// The schema, one step per version: migrations[i] takes a database of
// version i to version i + 1. A later version adds its step at the end.
//
// Version 2 has the same rows and the same rule for the state, said
// without IN: SQLite checks an IN of three values against a table it
// builds afresh for every row written, which cost twice as much as the
// write of the row itself. A CHECK cannot be altered, so the table is
// rebuilt.
constexpr std::array<const char *, 2> migrations = {
  "CREATE TABLE addons (\n"
  "  name TEXT PRIMARY KEY NOT NULL,\n"
  "  state TEXT NOT NULL CHECK (state IN ('preinstalled', 'installed', 'running'))\n"
  ") WITHOUT ROWID;\n"
  "CREATE INDEX addons_by_state ON addons (state, name);\n",

  "CREATE TABLE addons_2 (\n"
  "  name TEXT PRIMARY KEY NOT NULL,\n"
  "  state TEXT NOT NULL CHECK (state = 'preinstalled' OR state = 'installed' OR state = 'running')\n"
  ") WITHOUT ROWID;\n"
  "INSERT INTO addons_2 (name, state) SELECT name, state FROM addons;\n"
  "DROP TABLE addons;\n"
  "ALTER TABLE addons_2 RENAME TO addons;\n"
  "CREATE INDEX addons_by_state ON addons (state, name);\n",
};
constexpr int schema_version = int (migrations.size ());

// How long a connection waits for a lock SQLite takes for a moment (a
// checkpoint, the recovery of the log) before it gives up.
constexpr int busy_timeout_ms = 2000;

std::string
quoted (const std::string &path)
{
  CharsPtr text (g_shell_quote (path.c_str ()));
  return text.get ();
}

std::string
error_of (sqlite3 *db)
{
  return clip (sqlite3_errmsg (db));
}

// The advice for a database SQLite cannot read.
std::string
damaged (const std::string &path, const std::string &problem)
{
  const std::string dir = path.substr (0, path.rfind ('/'));
  const std::string aside = dir + ".damaged";
  return "cannot open the registry " + path + ": " + problem
         + "\nNothing was changed. To recover, move the damaged files aside:\n"
           "  mkdir "
         + quoted (aside) + " && mv " + quoted (path) + "* " + quoted (aside) + "/\n"
         + "then rebuild the registry from them with SQLite's .recover (the sqlite3 program: Debian's "
           "package "
           "sqlite3):\n"
           "  sqlite3 "
         + quoted (aside + "/" + Store::database_name) + " .recover | sqlite3 " + quoted (path)
         + "\nor restore a copy made with --export:\n  addon-managerd --state-dir=" + quoted (dir)
         + " --import=COPY";
}

// Runs @sql, which answers nothing.
Expected<void>
run (sqlite3 *db, const char *sql)
{
  if (sqlite3_exec (db, sql, nullptr, nullptr, nullptr) == SQLITE_OK)
    return {};
  return failure (error_of (db));
}

// The one integer that @sql answers.
Expected<sqlite3_int64>
integer (sqlite3 *db, const char *sql)
{
  Owned<sqlite3_stmt, sqlite3_finalize> statement;
  if (sqlite3_prepare_v2 (db, sql, -1, out_ptr (statement), nullptr) != SQLITE_OK)
    return failure (error_of (db));
  if (sqlite3_step (statement.get ()) != SQLITE_ROW)
    return failure (error_of (db));
  return sqlite3_int64 (sqlite3_column_int64 (statement.get (), 0));
}

// The first line quick_check answers: "ok" for a sound database.
Expected<std::string>
quick_check (sqlite3 *db)
{
  Owned<sqlite3_stmt, sqlite3_finalize> statement;
  // The owner adopts the statement at the end of the full expression: it
  // is stepped in the next one.
  const bool prepared =
      sqlite3_prepare_v2 (db, "PRAGMA quick_check (1)", -1, out_ptr (statement), nullptr) == SQLITE_OK;
  if (!prepared || sqlite3_step (statement.get ()) != SQLITE_ROW)
    return failure (error_of (db));
  const auto *text = reinterpret_cast<const char *> (sqlite3_column_text (statement.get (), 0));
  return std::string (text ? text : "");
}

// The text of the marker at @path; empty when there is none or it is not a
// small regular file of the service's user: that only costs a scan.
std::string
read_marker (const std::string &path)
{
  const int fd = ::open (path.c_str (), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0)
    return {};
  struct stat info
  {
  };
  char text[256];
  ssize_t length = -1;
  if (fstat (fd, &info) == 0 && S_ISREG (info.st_mode) && info.st_uid == geteuid ()
      && info.st_size < off_t (sizeof text))
    length = read (fd, text, sizeof text);
  close (fd);
  return length > 0 ? std::string (text, std::size_t (length)) : std::string ();
}

std::optional<State>
state_of (sqlite3_stmt *statement, int column)
{
  const auto *text = reinterpret_cast<const char *> (sqlite3_column_text (statement, column));
  return text ? parse_state (text) : std::nullopt;
}

// The key file of 0.1 at @path, for the take-over; nullopt when there is
// none. The error is what 0.1 said of a damaged registry, with its backup
// as the way back.
Expected<std::optional<Registry>>
load_legacy (const std::string &path)
{
  const std::string backup = path + ".bak";
  auto registry = load_key_file (path, true);
  if (registry)
    {
      if (*registry)
        return registry;
      const auto backup_there = check_own_file (backup);
      if (!backup_there || *backup_there)
        return failure ("the registry " + path + " is missing, but its backup " + backup
                        + " is there.\nNothing was changed. To go back to the state the backup holds, put it "
                          "in place:\n  mv "
                        + quoted (backup) + " " + quoted (path)
                        + "\nor, to start afresh, remove the backup.");
      return registry;
    }

  std::string message = "cannot load the registry " + path + ": " + registry.error ().message () + "\n";
  // A key file that cannot be loaded is there.
  const auto previous = load_key_file (backup, true);
  if (previous && *previous)
    message += "Nothing was changed. The backup " + backup + " is readable and holds the state before the "
               + "last change (" + std::to_string ((*previous)->size ())
               + ((*previous)->size () == 1 ? " add-on" : " add-ons") + "). To go back to it, keep the "
               + "damaged file aside and put the backup in its place:\n  mv " + quoted (path) + " "
               + quoted (path + ".damaged") + " && mv " + quoted (backup) + " " + quoted (path);
  else if (!previous)
    message += "The backup " + backup + " cannot be loaded either: " + previous.error ().message ()
               + "\nNothing was changed: repair one of the two files, or move both away to start afresh.";
  else
    message += "There is no backup (" + backup + ").\n"
               + "Nothing was changed: repair the file, or move it away to start afresh.";
  return failure (std::move (message));
}

// Removes what writes of 0.1 cut short by a crash left behind.
void
remove_legacy_strays (const std::string &dir)
{
  std::vector<std::string> strays;
  Owned<GDir, g_dir_close> listing (g_dir_open (dir.c_str (), 0, nullptr));
  if (!listing)
    return;
  while (const char *entry = g_dir_read_name (listing.get ()))
    if (g_str_has_prefix (entry, "registry.new-") || g_str_has_prefix (entry, "registry.bak-"))
      strays.push_back (dir + "/" + entry);
  for (const auto &stray : strays)
    g_unlink (stray.c_str ());
}

void
sync_folder (const std::string &dir)
{
  const int fd = ::open (dir.c_str (), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || fsync (fd) != 0)
    log::line (log::Priority::error,
               "cannot flush the state folder " + dir + " to disk: " + g_strerror (errno));
  if (fd >= 0)
    close (fd);
}

std::string
mode_text (mode_t mode)
{
  char text[8];
  g_snprintf (text, sizeof text, "%04o", unsigned (mode & 07777));
  return text;
}

bool
step_done (sqlite3_stmt *statement)
{
  const int status = sqlite3_step (statement);
  sqlite3_reset (statement);
  return status == SQLITE_DONE;
}

} // namespace

std::string
Store::closed_marker (const struct stat &info)
{
  CharsPtr text (g_strdup_printf ("registry.db %ju %ju %jd %jd.%09ld %jd.%09ld\n", uintmax_t (info.st_dev),
                                  uintmax_t (info.st_ino), intmax_t (info.st_size),
                                  intmax_t (info.st_mtim.tv_sec), long (info.st_mtim.tv_nsec),
                                  intmax_t (info.st_ctim.tv_sec), long (info.st_ctim.tv_nsec)));
  return text.get ();
}

namespace {

// What check_files() found of the database.
struct Found
{
  bool database = false;  // registry.db is there
  bool leftovers = false; // and so is a -wal, -shm or -journal beside it, or without it
};

// Each file of the database that is there is a regular file of the
// service's user that its owner may read and write, and a database that is
// missing or empty is not beside a write-ahead log that holds commits.
Expected<Found>
check_files (const std::string &path, const std::string &dir)
{
  Found found;
  off_t database_size = 0, log_size = 0;
  for (const char *suffix : { "", "-wal", "-shm", "-journal" })
    {
      const std::string file = path + suffix;
      const auto exists = check_own_file (file);
      if (!exists)
        return failure ("cannot open the registry: " + exists.error ().message ()
                        + "\nNothing was changed: move it away, or "
                          "put the right file in its place.");
      struct stat info
      {
      };
      if (*exists && lstat (file.c_str (), &info) == 0)
        {
          // The owner's bits, root's too: a file its owner made read-only
          // is not one to write behind their back.
          if ((info.st_mode & (S_IRUSR | S_IWUSR)) != (S_IRUSR | S_IWUSR))
            return failure ("cannot open the registry: " + file + " is not writable: its mode is "
                            + mode_text (info.st_mode) + " and the service's user " + user_text (geteuid ())
                            + " owns it; the service writes it on every change.\nNothing was changed: "
                              "give it back to its owner to write (chmod u+rw "
                            + quoted (file) + "), or point --state-dir elsewhere.");
          if (*suffix == '\0')
            database_size = info.st_size;
          else if (std::string_view (suffix) == "-wal")
            log_size = info.st_size;
        }
      if (*suffix == '\0')
        found.database = *exists;
      else
        found.leftovers = found.leftovers || *exists;
    }
  if (database_size == 0 && log_size > 0)
    return failure (
        "cannot open the registry " + path + ": it is " + (found.database ? "empty" : "missing")
        + ", but its write-ahead log " + path + "-wal holds " + std::to_string (log_size)
        + " bytes of commits. The registry is damaged, not blank: opening it would throw the "
          "log away.\nNothing was changed. Put the registry.db that belongs with the log back, "
          "or restore a copy made with --export into an empty folder:\n  addon-managerd --state-dir="
        + quoted (dir) + ".new --import=COPY");
  return found;
}

// What the header of a database says it is.
struct Schema
{
  sqlite3_int64 version = 0;
  bool blank = false; // no application id, no version and nothing in it: a new file
};

// The database is blank, or a registry of addon-managerd of a version this
// one knows. Only reads.
Expected<Schema>
read_schema (sqlite3 *db, const std::string &path)
{
  if (auto checked = run (db, "PRAGMA cell_size_check = ON"); !checked)
    return failure (damaged (path, checked.error ().message ()));
  const auto app = integer (db, "PRAGMA application_id");
  if (!app)
    return failure (damaged (path, app.error ().message ()));
  const auto version = integer (db, "PRAGMA user_version");
  if (!version)
    return failure (damaged (path, version.error ().message ()));
  const auto objects = integer (db, "SELECT count(*) FROM sqlite_schema");
  if (!objects)
    return failure (damaged (path, objects.error ().message ()));
  const bool blank = *app == 0 && *version == 0 && *objects == 0;
  if (!blank && *app != application_id)
    return failure ("cannot open the registry " + path
                    + ": it is an SQLite database of another program, not a "
                      "registry of addon-managerd.\nNothing was changed: move it away, or point --state-dir "
                      "elsewhere.");
  if (*version > schema_version)
    return failure (
        "cannot open the registry " + path + ": it was made by a newer addon-managerd (schema "
        + std::to_string (*version) + "; this one knows up to " + std::to_string (schema_version)
        + ").\nNothing was changed: run the newer version, or restore a copy made with --export.");
  return Schema{ *version, blank };
}

// The pages SQLite will read are sound: after a clean close the ends of
// both trees (see the top), after any other the whole file.
Expected<void>
check_pages (sqlite3 *db, const std::string &path, sqlite3_int64 version, bool closed_cleanly)
{
  if (closed_cleanly)
    {
      if (version < 1)
        return {};
      // Both ends of both trees, each a search from the root (one min() or
      // max() to a subquery: with two, SQLite would scan).
      auto ends = run (db, "SELECT (SELECT min(name) FROM addons), (SELECT max(name) FROM addons), "
                           "(SELECT min(state) FROM addons INDEXED BY addons_by_state), "
                           "(SELECT max(state) FROM addons INDEXED BY addons_by_state)");
      if (!ends)
        return failure (damaged (path, ends.error ().message ()));
      return {};
    }
  const auto verdict = quick_check (db);
  if (!verdict)
    return failure (damaged (path, verdict.error ().message ()));
  if (*verdict != "ok")
    return failure (damaged (path, "the database is damaged (" + clip (*verdict) + ")"));
  return {};
}

// The marker of a clean close goes before the first write: from here on
// only a clean close leaves it.
Expected<void>
remove_marker (const std::string &marker)
{
  if (g_unlink (marker.c_str ()) != 0 && errno != ENOENT)
    return failure ("cannot remove " + marker + ": " + g_strerror (errno)
                    + "\nNothing was changed: the service removes it at every start.");
  return {};
}

// The write-ahead log, and commits that have reached the disk when they
// return.
Expected<void>
set_durability (sqlite3 *db, const std::string &path)
{
  auto set = run (db, "PRAGMA journal_mode = WAL");
  if (set)
    set = run (db, "PRAGMA synchronous = FULL");
  if (set)
    if (auto limit = integer (db, "PRAGMA journal_size_limit = 4194304"); !limit)
      set = failure_of (limit);
  if (!set)
    return failure ("cannot open the registry " + path + ": " + set.error ().message ());
  return {};
}

// Brings the schema from @version up to date and stamps it, with the
// add-ons of @legacy (when not null) in the same transaction: all of it or
// nothing.
Expected<void>
set_up (sqlite3 *db, const std::string &path, sqlite3_int64 version, const Registry *legacy)
{
  const auto steps = [&] () -> Expected<void> {
    if (auto begun = run (db, "BEGIN IMMEDIATE"); !begun)
      return begun;
    for (auto step = version; step < schema_version; step++)
      if (auto migrated = run (db, migrations[std::size_t (step)]); !migrated)
        return migrated;
    if (auto stamped = run (db, ("PRAGMA application_id = " + std::to_string (application_id)).c_str ());
        !stamped)
      return stamped;
    if (auto stamped = run (db, ("PRAGMA user_version = " + std::to_string (schema_version)).c_str ());
        !stamped)
      return stamped;
    if (legacy)
      {
        Owned<sqlite3_stmt, sqlite3_finalize> insert;
        if (sqlite3_prepare_v2 (db, "INSERT INTO addons (name, state) VALUES (?1, ?2)", -1, out_ptr (insert),
                                nullptr)
            != SQLITE_OK)
          return failure (error_of (db));
        for (const auto &[name, state] : *legacy)
          {
            sqlite3_bind_text (insert.get (), 1, name.data (), int (name.size ()), SQLITE_STATIC);
            sqlite3_bind_text (insert.get (), 2, state_name (state), -1, SQLITE_STATIC);
            if (!step_done (insert.get ()))
              return failure (error_of (db));
          }
      }
    return run (db, "COMMIT");
  };
  const auto done = steps ();
  if (done)
    return {};
  if (!sqlite3_get_autocommit (db))
    sqlite3_exec (db, "ROLLBACK", nullptr, nullptr, nullptr);
  return failure ("cannot set up the registry " + path + ": " + done.error ().message ());
}

// The key file of 0.1, now in the database at @path, is renamed so that no
// start reads it again, and what 0.1 left of its writes goes.
Expected<void>
put_legacy_aside (const std::string &dir, const std::string &legacy_path, const std::string &path,
                  std::size_t count)
{
  const std::string imported = dir + "/" + imported_name;
  if (g_rename (legacy_path.c_str (), imported.c_str ()) != 0)
    return failure ("took over " + legacy_path + " into " + path + ", but cannot rename it " + imported + ": "
                    + g_strerror (errno));
  remove_legacy_strays (dir);
  sync_folder (dir);
  log::line (log::Priority::info, "took over the registry " + legacy_path + " (" + std::to_string (count)
                                      + (count == 1 ? " add-on" : " add-ons") + ") into " + path
                                      + "; the old file is kept as " + imported + " and no longer read");
  return {};
}

// An SQLite connection to @path, or why SQLite could not make one.
Expected<void>
connect (const std::string &path, int flags, addon_manager::Owned<sqlite3, sqlite3_close> &connection)
{
  sqlite3 *raw = nullptr;
  const int opened = sqlite3_open_v2 (path.c_str (), &raw, flags, nullptr);
  connection.reset (raw);
  if (opened != SQLITE_OK)
    return failure ("cannot open the registry " + path + ": "
                    + (raw ? error_of (raw) : std::string (sqlite3_errstr (opened))));
  sqlite3_busy_timeout (raw, test_knobs::timeout_ms ("busy", busy_timeout_ms));
  return {};
}

} // namespace

// The database file, made here when @create (private to the user: SQLite
// would make it as the umask says, and gives the log and its index the
// database's mode), and opened before SQLite opens it, so that what
// same_file() compares with is the file SQLite has, not one put in its
// place since.
Expected<struct stat>
Store::open_file (bool create)
{
  if (create)
    {
      const int fd = ::open (path_.c_str (), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0)
        return failure ("cannot create the registry " + path_ + ": " + g_strerror (errno));
      close (fd);
    }
  file_.fd = ::open (path_.c_str (), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  struct stat info
  {
  };
  if (file_.fd < 0 || fstat (file_.fd, &info) != 0)
    return failure ("cannot open the registry " + path_ + ": " + g_strerror (errno));
  device_ = info.st_dev;
  inode_ = info.st_ino;
  return info;
}

// Each connection is used by one thread at a time: the writer by open()
// and then by the writer thread alone (commit_in_thread() hands it over
// through the pool's queue, whose lock orders the two), the reader by the
// main thread alone. So neither needs SQLite's lock around every call on
// it (four or so per row read); what the two share inside SQLite (the
// locks of the file, the page cache's allocator) keeps its own locks.
Expected<void>
Store::open_writer ()
{
  auto connected = connect (
      path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_EXRESCODE | SQLITE_OPEN_NOMUTEX,
      writer_);
  if (connected)
    sqlite3_extended_result_codes (writer_.get (), 1);
  return connected;
}

// The reader, once the database is set up, and the statements of both.
Expected<void>
Store::open_reader ()
{
  if (auto connected =
          connect (path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX, reader_);
      !connected)
    return connected;
  auto ready = prepare ();
  if (ready)
    ready = same_file ();
  if (!ready)
    return failure ("cannot open the registry " + path_ + ": " + ready.error ().message ());
  return {};
}

// Each step checks one thing and changes nothing until the database is
// known to be a sound registry or a blank file; see the top for what is
// checked when.
Expected<std::unique_ptr<Store>>
Store::open (const FolderLock &lock)
{
  const std::string &dir = lock.dir ();
  std::unique_ptr<Store> store (new Store ());
  store->path_ = dir + "/" + database_name;
  const std::string &path = store->path_;
  const std::string legacy_path = dir + "/" + legacy_name;
  const std::string marker = dir + "/" + closed_name;

  auto found = check_files (path, dir);
  if (!found)
    return failure_of (found);

  // The key file of 0.1 when there is one to take over, read before SQLite
  // makes a file: a damaged key file leaves the folder as it was.
  std::optional<Registry> legacy;
  if (!found->database)
    {
      auto read = load_legacy (legacy_path);
      if (!read)
        return failure_of (read);
      legacy = std::move (*read);
    }

  auto opened = store->open_file (!found->database);
  if (!opened)
    return failure_of (opened);
  const bool closed_cleanly =
      found->database && !found->leftovers && read_marker (marker) == Store::closed_marker (*opened);
  if (auto writer = store->open_writer (); !writer)
    return failure_of (writer);
  sqlite3 *db = store->writer_.get ();

  auto schema = read_schema (db, path);
  if (!schema)
    return failure_of (schema);
  if (auto sound = check_pages (db, path, schema->version, closed_cleanly); !sound)
    return failure_of (sound);
  // A database that is there but was never given its schema is one whose
  // first start was cut short: the take-over is done again.
  if (schema->blank && found->database)
    {
      auto read = load_legacy (legacy_path);
      if (!read)
        return failure_of (read);
      legacy = std::move (*read);
    }

  if (auto removed = remove_marker (marker); !removed)
    return failure_of (removed);
  if (auto durable = set_durability (db, path); !durable)
    return failure_of (durable);
  if (schema->version < schema_version || legacy)
    if (auto set = set_up (db, path, schema->version, legacy ? &*legacy : nullptr); !set)
      return failure_of (set);
  if (legacy)
    if (auto aside = put_legacy_aside (dir, legacy_path, path, legacy->size ()); !aside)
      return failure_of (aside);

  if (auto reader = store->open_reader (); !reader)
    return failure_of (reader);
  store->opened_ = true;
  return store;
}

// A clean close: the connections closed, the log checkpointed and removed,
// then the marker that spares the next start its scan (see the top).
Store::~Store ()
{
  for (Statement *statement : { &begin_, &commit_, &rollback_, &upsert_, &remove_, &lookup_, &list_all_,
                                &list_installed_, &list_running_, &any_ })
    statement->reset ();
  reader_.reset ();
  writer_.reset ();
  if (!opened_ || suspect_ || gone_)
    return;
  struct stat info
  {
  }, left{};
  // SQLite removes the log and its index when the last connection closes
  // cleanly; left there, the close was not clean.
  if (lstat ((path_ + "-wal").c_str (), &left) == 0 || lstat ((path_ + "-shm").c_str (), &left) == 0
      || !same_file () || fstat (file_.fd, &info) != 0)
    return;
  const std::string marker = path_.substr (0, path_.rfind ('/') + 1) + closed_name;
  const std::string text = Store::closed_marker (info);
  // Not flushed to the disk: a marker lost costs the next start a scan.
  g_unlink (marker.c_str ());
  const int fd = ::open (marker.c_str (), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  const bool written = fd >= 0 && write (fd, text.data (), text.size ()) == ssize_t (text.size ());
  if (fd >= 0 && (close (fd) != 0 || !written))
    g_unlink (marker.c_str ());
  if (!written)
    log::line (log::Priority::warning, "cannot write " + marker + ": " + g_strerror (errno)
                                           + "; the next start reads the whole registry to check it");
}

Store::Descriptor::~Descriptor ()
{
  if (fd >= 0)
    close (fd);
}

// Whether path() still names the open database.
Expected<void>
Store::same_file () const
{
  struct stat open_info
  {
  }, named{};
  if (fstat (file_.fd, &open_info) != 0)
    return failure ("the registry " + path_ + " cannot be examined: " + g_strerror (errno));
  std::string what;
  if (lstat (path_.c_str (), &named) != 0)
    {
      if (errno != ENOENT)
        return failure ("the registry " + path_ + " cannot be examined: " + g_strerror (errno));
      what = open_info.st_nlink == 0 ? "removed" : "moved away";
    }
  else if (named.st_dev != device_ || named.st_ino != inode_)
    what = "replaced by another file";
  else if (open_info.st_nlink == 0)
    what = "removed"; // and the same inode found again: not the file SQLite has
  else
    return {};
  return failure ("the registry " + path_ + " was " + what
                  + " while the service ran; not acknowledged: the change reached only the file the service "
                    "had open, which is no longer the registry. The service stops; its next start opens what "
                    "is there now");
}

Store::Durability
Store::durability ()
{
  Durability answer;
  if (const auto level = integer (writer_.get (), "PRAGMA synchronous"))
    answer.synchronous = int (*level);
  Owned<sqlite3_stmt, sqlite3_finalize> statement;
  const bool prepared =
      sqlite3_prepare_v2 (writer_.get (), "PRAGMA journal_mode", -1, out_ptr (statement), nullptr)
      == SQLITE_OK;
  if (prepared && sqlite3_step (statement.get ()) == SQLITE_ROW)
    if (const auto *text = reinterpret_cast<const char *> (sqlite3_column_text (statement.get (), 0)))
      answer.journal_mode = text;
  return answer;
}

Expected<void>
Store::prepare ()
{
  const std::pair<Statement *, const char *> writes[] = {
    { &begin_, "BEGIN IMMEDIATE" },
    { &commit_, "COMMIT" },
    { &rollback_, "ROLLBACK" },
    { &upsert_, "INSERT INTO addons (name, state) VALUES (?1, ?2) "
                "ON CONFLICT (name) DO UPDATE SET state = excluded.state" },
    { &remove_, "DELETE FROM addons WHERE name = ?1" },
  };
  const std::pair<Statement *, const char *> reads[] = {
    { &lookup_, "SELECT state FROM addons WHERE name = ?1" },
    { &list_all_, "SELECT name, state FROM addons ORDER BY name" },
    { &list_installed_,
      "SELECT name, state FROM addons WHERE state IN ('installed', 'running') ORDER BY name" },
    { &list_running_, "SELECT name, state FROM addons WHERE state = 'running' ORDER BY name" },
    { &any_, "SELECT 1 FROM addons LIMIT 1" },
  };
  for (const auto &[slot, sql] : writes)
    if (sqlite3_prepare_v3 (writer_.get (), sql, -1, SQLITE_PREPARE_PERSISTENT, out_ptr (*slot), nullptr)
        != SQLITE_OK)
      return failure (error_of (writer_.get ()));
  for (const auto &[slot, sql] : reads)
    if (sqlite3_prepare_v3 (reader_.get (), sql, -1, SQLITE_PREPARE_PERSISTENT, out_ptr (*slot), nullptr)
        != SQLITE_OK)
      return failure (error_of (reader_.get ()));
  return {};
}

Expected<std::optional<State>>
Store::lookup (const std::string &name)
{
  sqlite3_stmt *statement = lookup_.get ();
  sqlite3_bind_text (statement, 1, name.data (), int (name.size ()), SQLITE_STATIC);
  const int status = sqlite3_step (statement);
  Expected<std::optional<State>> state = std::optional<State> ();
  if (status == SQLITE_ROW)
    {
      state = state_of (statement, 0);
      if (!*state)
        state = failure ("add-on " + name + " has no known state in " + path_);
    }
  else if (status != SQLITE_DONE)
    state = failure (error_of (reader_.get ()));
  sqlite3_reset (statement);
  sqlite3_clear_bindings (statement);
  if (!state)
    suspect_ = true;
  return state;
}

Expected<void>
Store::list (Selection selection, const std::function<void (std::string_view, State)> &visit)
{
  sqlite3_stmt *statement = selection == Selection::all         ? list_all_.get ()
                            : selection == Selection::installed ? list_installed_.get ()
                                                                : list_running_.get ();
  int status = SQLITE_ROW;
  Expected<void> read;
  while ((status = sqlite3_step (statement)) == SQLITE_ROW)
    {
      const auto *name = reinterpret_cast<const char *> (sqlite3_column_text (statement, 0));
      const int length = sqlite3_column_bytes (statement, 0);
      const auto state = state_of (statement, 1);
      if (name == nullptr || !state)
        {
          read = failure ("a row without a known state in " + path_);
          break;
        }
      visit (std::string_view (name, std::size_t (length)), *state);
    }
  if (read && status != SQLITE_DONE)
    read = failure (error_of (reader_.get ()));
  sqlite3_reset (statement);
  if (!read)
    suspect_ = true;
  return read;
}

Expected<bool>
Store::empty ()
{
  const int status = sqlite3_step (any_.get ());
  sqlite3_reset (any_.get ());
  if (status != SQLITE_ROW && status != SQLITE_DONE)
    {
      suspect_ = true;
      return failure (error_of (reader_.get ()));
    }
  return status == SQLITE_DONE;
}

Expected<std::string>
Store::list_text (Selection selection, std::size_t limit)
{
  KeptList &kept = kept_lists_[std::size_t (selection)];
  // Read before the rows: a commit that ends after this, even one the read
  // below still sees, counts as not in the text, whose edits it then gets.
  // One that ends otherwise than through committed() leaves it no longer.
  const std::uint64_t before = commits_.load (std::memory_order_acquire);
  if (kept.valid && kept.commits == before && kept.limit == limit)
    {
      if (kept.edits.empty ())
        return kept.text;
      auto edited = ListText::edited (kept.text, selection, kept.edits, limit);
      kept.edits.clear ();
      if (edited)
        {
          kept.text = std::move (*edited);
          return kept.text;
        }
      // Too long now for every line: read again, to be cut as a read cuts.
    }
  kept.valid = false;
  kept.edits.clear ();
  ListText text (limit);
  if (auto read = list (selection, [&] (std::string_view name, State state) { text.add (name, state); });
      !read)
    return failure_of (read);
  kept.editable = text.editable ();
  kept.text = text.finish ();
  kept.commits = before;
  kept.limit = limit;
  kept.valid = true;
  return kept.text;
}

void
Store::committed (const std::vector<Edit> &edits, std::uint64_t number)
{
  for (KeptList &kept : kept_lists_)
    {
      // A read begun once the commit was counted has it.
      if (!kept.valid || kept.commits == number)
        continue;
      if (kept.commits + 1 != number || !kept.editable || kept.edits.size () + edits.size () > max_kept_edits
          || !std::all_of (edits.begin (), edits.end (),
                           [] (const Edit &edit) { return reads_back (edit.name); }))
        {
          kept.valid = false;
          kept.edits.clear ();
          continue;
        }
      for (const Edit &edit : edits)
        kept.edits.insert_or_assign (edit.name, edit.state);
      kept.commits = number;
    }
}

Expected<void>
Store::commit (const std::vector<Edit> &edits)
{
  auto written = write_rows (edits);
  // Counted before the caller hears of it, so that no read after an
  // acknowledgement is answered from a text kept from before.
  commits_.fetch_add (1, std::memory_order_release);
  return written;
}

Expected<void>
Store::write_rows (const std::vector<Edit> &edits)
{
  sqlite3 *db = writer_.get ();
  // Nothing more goes to a file that is no longer the registry.
  if (gone_)
    {
      const auto same = same_file ();
      return failure (same ? "the registry " + path_
                                 + " was removed or replaced while the service ran; not "
                                   "acknowledged"
                           : same.error ().message (),
                      G_IO_ERROR_NOT_FOUND);
    }
  bool done = step_done (begin_.get ());
  for (auto it = edits.begin (); done && it != edits.end (); ++it)
    {
      sqlite3_stmt *statement = it->state ? upsert_.get () : remove_.get ();
      sqlite3_bind_text (statement, 1, it->name.data (), int (it->name.size ()), SQLITE_STATIC);
      if (it->state)
        sqlite3_bind_text (statement, 2, state_name (*it->state), -1, SQLITE_STATIC);
      done = step_done (statement);
      sqlite3_clear_bindings (statement);
    }
  if (done)
    done = step_done (commit_.get ());
  if (done)
    {
      const auto same = same_file ();
      if (same)
        return {};
      gone_ = true;
      // SQLite leaves the log of a file that has moved where it is when it
      // closes: beside a registry.db put in its place, the next start would
      // replay it onto that file. Checkpointed into the file SQLite has and
      // emptied, the log is of no harm there, and a registry.db that was
      // only moved away keeps every commit.
      sqlite3_exec (db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
      return failure (same.error ().message (), G_IO_ERROR_NOT_FOUND);
    }

  suspect_ = true;
  // The message first: the rollback would set its own.
  auto failed = failure (path_ + ": " + error_of (db));
  if (!sqlite3_get_autocommit (db))
    step_done (rollback_.get ());
  return failed;
}

namespace {

struct CommitJob
{
  Store *store;
  std::vector<Edit> edits;
  CommitDone done;
  std::function<void ()> on_disk;
  std::uint64_t number = 0; // of the commit, among those that ended
};

// Runs in a worker thread: it touches nothing but the job and the store.
void
commit_job (GTask *task, gpointer, gpointer task_data, GCancellable *)
{
  auto *job = static_cast<CommitJob *> (task_data);
  const auto committed = job->store->commit (job->edits);
  job->number = job->store->commits ();
  if (committed && job->on_disk)
    job->on_disk ();
  if (committed)
    g_task_return_boolean (task, TRUE);
  else
    g_task_return_error (task, to_gerror (committed.error ()));
}

void
on_committed (GObject *, GAsyncResult *result, gpointer) noexcept
{
  auto *job = static_cast<CommitJob *> (g_task_get_task_data (G_TASK (result)));
  GError *error = nullptr;
  if (g_task_propagate_boolean (G_TASK (result), &error))
    {
      job->store->committed (job->edits, job->number);
      job->done ({});
    }
  else
    job->done (failure (error));
}

// The writer: one thread of its own, not one of GLib's shared pool. Work
// that blocks in the shared pool (GIO runs the authentication of every new
// peer-to-peer connection there) must never hold a commit up, and with it
// the reply to every change.
GThreadPool *
writer ()
{
  static GThreadPool *pool = [] {
    GError *error = nullptr;
    GThreadPool *made = g_thread_pool_new (
        [] (gpointer task, gpointer) {
          commit_job (G_TASK (task), nullptr, g_task_get_task_data (G_TASK (task)), nullptr);
          g_object_unref (task);
        },
        nullptr, 1, TRUE, &error);
    if (made == nullptr)
      g_error ("cannot start the registry's writer thread: %s", error->message);
    return made;
  }();
  return pool;
}

} // namespace

void
commit_in_thread (Store &store, std::vector<Edit> edits, CommitDone done, std::function<void ()> on_disk)
{
  GTask *task = g_task_new (nullptr, nullptr, on_committed, nullptr);
  g_task_set_task_data (task,
                        new CommitJob{ &store, std::move (edits), std::move (done), std::move (on_disk) },
                        [] (gpointer job) { delete static_cast<CommitJob *> (job); });
  // The pool takes the reference.
  g_thread_pool_push (writer (), task, nullptr);
}

} // namespace managerd

// The SQLite store, the folder's lock and the key file of 0.1 on a
// temporary folder.
#include "fixtures.hpp"
#include "folder.hpp"
#include "keyfile.hpp"
#include "store.hpp"

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

namespace {

using managerd::CharsPtr;
using managerd::Edit;
using managerd::Error;
using managerd::FolderLock;
using managerd::out_ptr;
using managerd::Owned;
using managerd::Registry;
using managerd::Selection;
using managerd::State;
using managerd::Store;

// Gives each test a temporary folder with a state folder in it that does not exist yet. open fills
// lock_ and returns the store; close gives both up, so that one test can go through several starts
// of the service.
class StoreTest : public ::testing::Test
{
protected:
  void SetUp () override { ASSERT_TRUE (folder_.made ()); }

  static void remove_tree (const std::string &path) { managerd_test::TempFolder::remove_tree (path); }

  std::string path (const char *name) const { return dir_ + "/" + name; }

  // Makes the state folder first, because many tests put files there before any store has been
  // opened. A failed assertion ends this helper but not the test that called it.
  void write (const char *name, const std::string &contents)
  {
    g_mkdir_with_parents (dir_.c_str (), 0700);
    ASSERT_TRUE (
        g_file_set_contents (path (name).c_str (), contents.data (), gssize (contents.size ()), nullptr));
  }

  // Returns the bytes with their true length, so that a database or a text with NULs compares in
  // full. A file that cannot be read gives "(none)", which lets a comparison fail with a readable
  // value.
  std::string read (const std::string &file) const
  {
    CharsPtr contents;
    gsize length = 0;
    if (!g_file_get_contents (file.c_str (), out_ptr (contents), &length, nullptr))
      return "(none)";
    return std::string (contents.get (), length);
  }

  // The names in the state folder, sorted because a directory is read in no fixed order. A folder
  // that cannot be opened gives an empty list.
  std::vector<std::string> listing () const
  {
    std::vector<std::string> names;
    Owned<GDir, g_dir_close> dir (g_dir_open (dir_.c_str (), 0, nullptr));
    // Without a folder handle the condition is null at once and the loop does not run. GLib leaves
    // out "." and "..".
    while (const char *entry = dir ? g_dir_read_name (dir.get ()) : nullptr)
      names.emplace_back (entry);
    std::sort (names.begin (), names.end ());
    return names;
  }

  // The store of the folder, with its lock; null with @message set when it
  // does not open.
  std::unique_ptr<Store> open (std::string &message)
  {
    // The lock goes into lock_ and not into the store, so it can outlive a failed open. Loops that
    // expect a refusal therefore reset lock_ before their next case.
    auto store = managerd_test::open_store (dir_, lock_);
    if (!store)
      {
        message = store.error ().message ();
        return nullptr;
      }
    return std::move (*store);
  }

  // For tests in which the store has to open. It reports a failure but still returns null, so
  // callers assert the pointer before they use it.
  std::unique_ptr<Store> open ()
  {
    std::string message;
    auto store = open (message);
    EXPECT_TRUE (store) << message;
    return store;
  }

  // Closes the database first and gives up the lock after it. In the other order another holder
  // could take the folder while this store is still writing its last changes.
  void close (std::unique_ptr<Store> &store)
  {
    store.reset ();
    lock_.reset ();
  }

  // Reads a selection into a map. The map would hide the order in which the rows came, so the
  // names are also gathered in a vector and checked to be sorted; each test that compares contents
  // checks the order along with it.
  static Registry contents (Store &store, Selection selection = Selection::all)
  {
    Registry registry;
    std::vector<std::string> order;
    const auto read = store.list (selection, [&] (std::string_view name, State state) {
      registry[std::string (name)] = state;
      order.emplace_back (name);
    });
    EXPECT_TRUE (read) << read.error ().message ();
    EXPECT_TRUE (std::is_sorted (order.begin (), order.end ()));
    return registry;
  }

  static void commit (Store &store, const std::vector<Edit> &edits)
  {
    const auto committed = store.commit (edits);
    ASSERT_TRUE (committed) << committed.error ().message ();
  }

  // Declared first, because root_ and dir_ are built from it, and destroyed last, after lock_ has
  // been let go.
  managerd_test::TempFolder folder_;
  const std::string root_ = folder_.path ();
  const std::string dir_ = root_ + "/state";
  std::unique_ptr<FolderLock> lock_;
};

// The registry that several tests expect, put together in different ways: by edits, from a backup,
// through the key file text and by the writer thread.
const Registry two = { { "foo", State::running }, { "bar", State::preinstalled } };

// The permission bits of the entry itself. lstat does not follow a symbolic link, and the mask
// takes off the file type, so the result compares with a plain octal mode.
mode_t
mode_of (const std::string &path)
{
  struct stat info
  {
  };
  EXPECT_EQ (lstat (path.c_str (), &info), 0) << path;
  return info.st_mode & 0777;
}

// Runs @sql on the database at @path, as another program would.
void
sqlite (const std::string &path, const char *sql)
{
  sqlite3 *raw = nullptr;
  ASSERT_EQ (sqlite3_open (path.c_str (), &raw), SQLITE_OK);
  // Owns the connection from here on, so that it is closed when a failed assertion leaves the
  // function early too.
  Owned<sqlite3, sqlite3_close> db (raw);
  ASSERT_EQ (sqlite3_exec (db.get (), sql, nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg (db.get ());
}

// The state folder is not there before open, so the store has to make it. The modes are checked on
// the folder, the database and the lock, and the lock file holds the process id and a newline.
TEST_F (StoreTest, AFreshFolderIsAnEmptyRegistryAndIsMadePrivate)
{
  auto store = open ();
  ASSERT_TRUE (store);
  EXPECT_TRUE (contents (*store).empty ());
  const auto empty = store->empty ();
  ASSERT_TRUE (empty) << empty.error ().message ();
  EXPECT_TRUE (*empty);
  EXPECT_EQ (mode_of (dir_), 0700u);
  EXPECT_EQ (mode_of (path ("registry.db")), 0600u);
  EXPECT_EQ (mode_of (path ("lock")), 0600u);
  EXPECT_EQ (read (path ("lock")), std::to_string (getpid ()) + "\n");
  // What SQLite keeps beside the database, such as its log, begins with the same name, so its
  // presence depends on no particular moment. Any other file is unexpected.
  for (const auto &name : listing ())
    EXPECT_TRUE (name == "lock" || g_str_has_prefix (name.c_str (), "registry.db")) << name;
}

TEST_F (StoreTest, CommitsAreAppliedInOrderAndSurviveAReopen)
{
  auto store = open ();
  ASSERT_TRUE (store);
  // One batch may touch an add-on more than once: the last edit wins.
  commit (*store, { { "foo", State::installed },
                    { "bar", State::preinstalled },
                    { "gone", State::installed },
                    { "foo", State::running },
                    { "gone", std::nullopt },
                    { "zed", State::installed } });
  // Taking out an add-on that was never there is no error, and the rest of the batch is still
  // applied.
  commit (*store, { { "zed", std::nullopt }, { "absent", std::nullopt } });
  EXPECT_EQ (contents (*store), two);

  // "installed" means installed or running, so foo is in it and the preinstalled bar is not.
  const struct
  {
    Selection selection;
    Registry expected;
  } selections[] = {
    { Selection::all, two },
    { Selection::installed, { { "foo", State::running } } },
    { Selection::running, { { "foo", State::running } } },
  };
  // The second store has none of the first one's memory: what it lists has to come from the disk.
  close (store);
  store = open ();
  ASSERT_TRUE (store);
  for (const auto &s : selections)
    EXPECT_EQ (contents (*store, s.selection), s.expected);
  const std::pair<const char *, std::optional<State>> lookups[] = { { "foo", State::running },
                                                                    { "bar", State::preinstalled },
                                                                    { "gone", std::nullopt },
                                                                    { "zed", std::nullopt } };
  for (const auto &[name, expected] : lookups)
    {
      const auto state = store->lookup (name);
      ASSERT_TRUE (state) << state.error ().message ();
      EXPECT_EQ (*state, expected) << name;
    }
}

// The expected order is 0, B, Z9, a+1, a-1, a.1, a_1, b. An order that ignores case would put B
// beside b, and one grouped by state would break it as well.
TEST_F (StoreTest, ListsComeInByteOrderWhateverTheState)
{
  auto store = open ();
  ASSERT_TRUE (store);
  std::vector<Edit> edits;
  Registry expected;
  for (const char *name : { "b", "B", "a.1", "a+1", "a_1", "a-1", "Z9", "0" })
    {
      // Spreads the names over three states by their length: one byte gives the value 1, two give
      // 2, and three give 0.
      const State state = State (std::strlen (name) % 3);
      edits.push_back ({ name, state });
      expected[name] = state;
    }
  commit (*store, edits);
  std::vector<std::string> order;
  ASSERT_TRUE (store->list (Selection::all, [&] (std::string_view n, State) { order.emplace_back (n); }));
  std::vector<std::string> sorted;
  for (const auto &[name, state] : expected)
    sorted.push_back (name);
  EXPECT_EQ (order, sorted); // std::map's order, the one list always had
}

TEST_F (StoreTest, ReadsSeeOnlyWhatIsCommitted)
{
  auto store = open ();
  ASSERT_TRUE (store);
  commit (*store, { { "foo", State::installed } });
  // A transaction of another connection, not committed yet.
  sqlite3 *raw = nullptr;
  // A second connection made with SQLite alone, so that the row it adds and the one it changes are
  // not known to the store.
  ASSERT_EQ (sqlite3_open (path ("registry.db").c_str (), &raw), SQLITE_OK);
  Owned<sqlite3, sqlite3_close> other (raw);
  ASSERT_EQ (sqlite3_exec (other.get (),
                           "BEGIN IMMEDIATE; INSERT INTO addons VALUES ('bar', 'installed');"
                           " UPDATE addons SET state = 'running' WHERE name = 'foo'",
                           nullptr, nullptr, nullptr),
             SQLITE_OK);
  // With a write-ahead log a reader is not held up by the open transaction and sees the last
  // commit: foo is still installed and bar is not there.
  EXPECT_EQ (contents (*store), (Registry{ { "foo", State::installed } }));
  ASSERT_EQ (sqlite3_exec (other.get (), "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
}

TEST_F (StoreTest, ASecondLockOnTheFolderIsRefusedAndNamesTheHolder)
{
  auto store = open ();
  ASSERT_TRUE (store);
  // The refusal has to work within one process too, since both locks belong to this one. The
  // process named in the message is therefore the test itself.
  FolderLock second (dir_);
  const auto busy = second.try_take ();
  ASSERT_FALSE (busy);
  EXPECT_TRUE (FolderLock::busy (busy.error ()));
  const std::string &problem = busy.error ().message ();
  EXPECT_NE (problem.find ("the state folder " + dir_ + " is in use"), std::string::npos) << problem;
  EXPECT_NE (problem.find ("process " + std::to_string (getpid ())), std::string::npos) << problem;
  // Shows that the refusal was due to the holder: the same object takes the lock once the store
  // and its lock are gone.
  close (store);
  const auto taken = second.try_take ();
  EXPECT_TRUE (taken) << taken.error ().message ();
}

TEST_F (StoreTest, TheKeyFileOfZeroOneIsTakenOverOnceAndKeptAside)
{
  const Registry legacy = { { "foo", State::running },
                            { "bar", State::preinstalled },
                            { "baz", State::installed } };
  write ("registry", managerd_test::key_file_text (legacy));
  // Half-written files of the names registry.new-* and registry.bak-* are cleared away by the
  // take-over. The file "notes" matches neither and has to stay.
  for (const char *name : { "registry.new-abc123", "registry.bak-XYZ789" })
    write (name, "half");
  write ("notes", "keep");
  auto store = open ();
  ASSERT_TRUE (store);
  EXPECT_EQ (contents (*store), legacy);
  // The old file is kept byte for byte under its new name, so the state before the take-over can
  // still be read.
  EXPECT_EQ (read (path ("registry.imported")), managerd_test::key_file_text (legacy));
  const auto files = listing ();
  EXPECT_EQ (std::count (files.begin (), files.end (), "registry"), 0);
  EXPECT_EQ (std::count (files.begin (), files.end (), "registry.new-abc123"), 0);
  EXPECT_EQ (std::count (files.begin (), files.end (), "registry.bak-XYZ789"), 0);
  EXPECT_EQ (std::count (files.begin (), files.end (), "notes"), 1);

  // Never read again, whatever lies there later.
  commit (*store, { { "baz", std::nullopt } });
  close (store);
  write ("registry", "[other]\nstate=installed\n");
  // Not even a key file: a start that tried to parse it would fail. The one beside it is sound and
  // would add "other", so reading either of them shows.
  write ("registry.imported", "[x\n");
  store = open ();
  ASSERT_TRUE (store);
  EXPECT_EQ (contents (*store), (Registry{ { "foo", State::running }, { "bar", State::preinstalled } }));
}

// Each kind of damage must stop the start with the path, the reason and the lack of a backup in
// the message. A registry taken over in part would silently drop add-ons.
TEST_F (StoreTest, ADamagedKeyFileStopsTheTakeOverAndNothingIsWritten)
{
  const struct
  {
    const char *label;
    std::string contents;
    const char *problem;
  } cases[] = {
    { "not a key file", "[foo\nstate=installed\n", "cannot load the registry" },
    { "binary", std::string ("\0\1\2\xff[", 5), "not a text file in UTF-8" },
    { "bad group name", "[a/b]\nstate=installed\n", "group [\"a/b\"] is not a valid add-on name" },
    { "unknown state", "[foo]\nstate=exploded\n", "add-on foo: unknown state \"exploded\"" },
    { "missing state", "[foo]\nother=1\n", "add-on foo: " },
    { "stray line", "[foo]\nstate=installed\nkaputt \xc3\xbc\n", "kaputt \xc3\xbc" },
  };
  for (const auto &c : cases)
    {
      SCOPED_TRACE (c.label);
      write ("registry", c.contents);
      std::string message;
      EXPECT_FALSE (open (message));
      EXPECT_NE (message.find (path ("registry")), std::string::npos) << message;
      EXPECT_NE (message.find (c.problem), std::string::npos) << message;
      EXPECT_NE (message.find ("There is no backup"), std::string::npos) << message;
      EXPECT_EQ (read (path ("registry")), c.contents);
      // No registry.db may be left behind: the next start would take it for the registry and never
      // look at the key file again. The folder is shared by all cases, so a leftover of one would
      // show in the next.
      EXPECT_EQ (listing (), (std::vector<std::string>{ "lock", "registry" }));
      // Frees the folder for the open of the next case.
      lock_.reset ();
    }
}

TEST_F (StoreTest, ADamagedKeyFilePointsToAGoodBackup)
{
  write ("registry", "[foo\n");
  write ("registry.bak", managerd_test::key_file_text (two));
  std::string message;
  EXPECT_FALSE (open (message));
  // The backup is parsed before it is offered, as the count of its two add-ons shows. Putting it
  // back is left to the user, with the mv command in the message; both files stay as they are.
  EXPECT_NE (message.find ("holds the state before the last change (2 add-ons)"), std::string::npos)
      << message;
  EXPECT_NE (message.find ("mv "), std::string::npos) << message;
  EXPECT_EQ (read (path ("registry")), "[foo\n");
  EXPECT_EQ (listing (), (std::vector<std::string>{ "lock", "registry", "registry.bak" }));
}

// A backup without its registry means that something was lost. Were this treated as a fresh
// folder, the service would start with an empty registry.
TEST_F (StoreTest, AMissingKeyFileBesideItsBackupStopsTheStart)
{
  write ("registry.bak", managerd_test::key_file_text (two));
  std::string message;
  EXPECT_FALSE (open (message));
  EXPECT_NE (message.find ("is missing, but its backup"), std::string::npos) << message;
  EXPECT_EQ (listing (), (std::vector<std::string>{ "lock", "registry.bak" }));
}

TEST_F (StoreTest, FilesThatAreNotWhatTheySeemStopTheStartAndShowNothingOfThemselves)
{
  // Lies beside the state folder and not in it, so that clearing the state folder between the
  // cases leaves it alone.
  const std::string secret = root_ + "/secret";
  ASSERT_TRUE (g_file_set_contents (secret.c_str (), "root:$6$hash:19000:0:99999:7:::\n", -1, nullptr));
  auto link_to_secret = [&] (const std::string &p) { ASSERT_EQ (symlink (secret.c_str (), p.c_str ()), 0); };
  // Opening a FIFO to read it can wait for a writer without end, so the kind of file has to be
  // found out in a way that does not block.
  auto fifo = [] (const std::string &p) { ASSERT_EQ (mkfifo (p.c_str (), 0600), 0); };
  auto directory = [] (const std::string &p) { ASSERT_EQ (g_mkdir (p.c_str (), 0700), 0); };
  const struct
  {
    const char *file;
    std::function<void (const std::string &)> make;
    const char *what;
  } cases[] = {
    { "registry.db", link_to_secret, "is a symbolic link" },
    { "registry.db", fifo, "is a FIFO, not a regular file" },
    { "registry.db", directory, "is a directory, not a regular file" },
    { "registry.db-wal", fifo, "is a FIFO, not a regular file" },
    { "registry.db-wal", link_to_secret, "is a symbolic link" },
    { "registry.db-shm", directory, "is a directory, not a regular file" },
    { "registry", fifo, "is a FIFO, not a regular file" },
    { "registry", link_to_secret, "is a symbolic link" },
    { "lock", link_to_secret, "is a symbolic link" },
    { "lock", fifo, "is a FIFO, not a regular file" },
  };
  for (const auto &c : cases)
    {
      SCOPED_TRACE (std::string (c.file) + " " + c.what);
      // Starts each case from an empty folder, so that the one odd file is the sole reason for the
      // refusal.
      remove_tree (dir_);
      ASSERT_EQ (g_mkdir (dir_.c_str (), 0700), 0);
      c.make (path (c.file));
      // Taken after the odd file is made, so that the comparison further down covers it: it may be
      // neither removed nor replaced.
      const auto before = listing ();
      std::string message;
      EXPECT_FALSE (open (message));
      // "PATH is a FIFO...", or for the key file "...registry PATH: is a FIFO...".
      const bool named = message.find (path (c.file) + " " + c.what) != std::string::npos
                         || message.find (path (c.file) + ": " + c.what) != std::string::npos;
      EXPECT_TRUE (named) << message;
      // No part of the file behind the link may reach the message, which could end up in a log or
      // with another user.
      EXPECT_EQ (message.find ("root:"), std::string::npos) << message;
      auto after = listing ();
      // The lock file is left out on both sides: the start may make it before it comes upon the
      // odd file, and in two cases it is the odd file itself.
      after.erase (std::remove (after.begin (), after.end (), "lock"), after.end ());
      auto expected = before;
      expected.erase (std::remove (expected.begin (), expected.end (), "lock"), expected.end ());
      EXPECT_EQ (after, expected);
      lock_.reset ();
    }
  // Nothing was written through a link either, such as the process id that a lock file gets.
  EXPECT_EQ (read (secret), "root:$6$hash:19000:0:99999:7:::\n");
}

TEST_F (StoreTest, ADamagedForeignOrNewerDatabaseStopsTheStartAndIsLeftAsItIs)
{
  // A sound registry to damage.
  {
    auto store = open ();
    ASSERT_TRUE (store);
    std::vector<Edit> edits;
    // Enough rows to fill more than four pages of 4096 bytes, so that the cases below have pages
    // to cut off and to overwrite.
    for (int i = 0; i < 2000; i++)
      edits.push_back ({ "addon-" + std::to_string (i), State::installed });
    commit (*store, edits);
    close (store);
  }
  // Read after the close, when the changes have gone from the log into the file. A copy taken
  // earlier could lack rows.
  const std::string good = read (path ("registry.db"));
  ASSERT_GT (good.size (), 16384u);

  const struct
  {
    const char *label;
    std::function<void (const std::string &)> make;
    const char *what;
  } cases[] = {
    { "junk",
      [&] (const std::string &p) {
        ASSERT_TRUE (g_file_set_contents (p.c_str (), "\x1b[31mjunk, not a database\n", -1, nullptr));
      },
      "file is not a database" },
    { "cut short",
      [&] (const std::string &p) {
        // Keeps the first two pages of 4096 bytes. The header is whole, so SQLite knows the file
        // as a database, but the pages it refers to are gone.
        ASSERT_TRUE (g_file_set_contents (p.c_str (), good.data (), 8192, nullptr));
      },
      "damaged" },
    { "pages overwritten",
      [&] (const std::string &p) {
        std::string bad = good;
        // Writes 64 bytes at offset 100 of every page but the first: at 4196, 8292 and so on. The
        // first page with the header stays sound, and the size stays the same.
        for (std::size_t i = 4096 + 100; i < bad.size (); i += 4096)
          bad.replace (i, 64, 64, '\xee');
        ASSERT_TRUE (g_file_set_contents (p.c_str (), bad.data (), gssize (bad.size ()), nullptr));
      },
      "damaged" },
    { "another program's",
      [&] (const std::string &p) {
        sqlite (p, "CREATE TABLE notes (text TEXT); INSERT INTO notes VALUES ('x')");
      },
      "an SQLite database of another program" },
    { "newer",
      [&] (const std::string &p) {
        ASSERT_TRUE (g_file_set_contents (p.c_str (), good.data (), gssize (good.size ()), nullptr));
        // The rows are sound and only the schema number is too high, so the refusal rests on that
        // number alone.
        sqlite (p, "PRAGMA user_version = 99");
      },
      "made by a newer addon-managerd (schema 99" },
  };
  for (const auto &c : cases)
    {
      SCOPED_TRACE (c.label);
      remove_tree (dir_);
      ASSERT_EQ (g_mkdir (dir_.c_str (), 0700), 0);
      c.make (path ("registry.db"));
      const std::string before = read (path ("registry.db"));
      std::string message;
      EXPECT_FALSE (open (message));
      EXPECT_NE (message.find (path ("registry.db")), std::string::npos) << message;
      EXPECT_NE (message.find (c.what), std::string::npos) << message;
      EXPECT_NE (message.find ("Nothing was changed"), std::string::npos) << message;
      // The junk begins with an escape character. Were it copied raw into the message, it could
      // change the colours of the terminal that shows it.
      EXPECT_EQ (message.find ('\x1b'), std::string::npos) << message;
      // The way to recover is given for damage alone. A database of another program or of a newer
      // release is whole, and there is nothing in it to rescue.
      if (std::string (c.what) == "damaged" || std::string (c.what) == "file is not a database")
        {
          EXPECT_NE (message.find (".recover"), std::string::npos) << message;
          EXPECT_NE (message.find ("--import="), std::string::npos) << message;
        }
      // Compares all the bytes, so a start that had merely switched the journal mode or the schema
      // number before it refused would fail here.
      EXPECT_EQ (read (path ("registry.db")), before);
      lock_.reset ();
    }
}

// A start reads the whole file only when the last close was not clean;
// then it finds damage that the cheap reads of every start miss (a leaf in
// the middle of the table). A marker that matches the damaged file (as it
// would after damage that leaves the file's times alone, say a page rotting
// on the disk) spares the scan: the change that builds on the damaged page
// fails instead, is not acknowledged, and the next start scans again.
TEST_F (StoreTest, TheWholeFileIsReadAfterACloseThatWasNotCleanAndDamageIsNeverBuiltOn)
{
  std::vector<Edit> all, running;
  for (int i = 0; i < 2000; i++)
    {
      all.push_back ({ "addon-" + std::to_string (i), State::installed });
      // The same names with another state: this batch has to change every row, and so cannot get
      // round the damaged page.
      running.push_back ({ all.back ().name, State::running });
    }
  {
    auto store = open ();
    ASSERT_TRUE (store);
    commit (*store, all);
    close (store);
  }
  const std::string db = path ("registry.db"), marker = path (Store::closed_name);
  struct stat info
  {
  };
  // The marker is computed from what lstat says of the file, so it stops matching once the file is
  // written again.
  ASSERT_EQ (lstat (db.c_str (), &info), 0);
  EXPECT_EQ (read (marker), Store::closed_marker (info)) << "a clean close leaves the marker";

  // A leaf of the table that is neither its first nor its last.
  int page = 0, page_size = 0;
  {
    sqlite3 *raw = nullptr;
    // Opened without SQLITE_OPEN_CREATE, so that a wrong path is an error and not a new, empty
    // database.
    ASSERT_EQ (sqlite3_open_v2 (db.c_str (), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    Owned<sqlite3, sqlite3_close> reader (raw);
    // Declared after the connection and so finalized before it; sqlite3_close refuses to close
    // while a statement is still open.
    Owned<sqlite3_stmt, sqlite3_finalize> query;
    // dbstat gives a row for each page of the file. Ordered by path, the leaves come in the order
    // of the tree, which the choice of a middle one depends on.
    ASSERT_EQ (
        sqlite3_prepare_v2 (reader.get (),
                            "SELECT pageno, pgsize FROM dbstat WHERE name = 'addons' AND pagetype = 'leaf' "
                            "ORDER BY path",
                            -1, out_ptr (query), nullptr),
        SQLITE_OK)
        << sqlite3_errmsg (reader.get ());
    std::vector<std::pair<int, int>> leaves;
    while (sqlite3_step (query.get ()) == SQLITE_ROW)
      leaves.emplace_back (sqlite3_column_int (query.get (), 0), sqlite3_column_int (query.get (), 1));
    // With at least three leaves the one at half the count has a neighbour on either side: of
    // three, index 1 is taken.
    ASSERT_GE (leaves.size (), 3u);
    std::tie (page, page_size) = leaves[leaves.size () / 2];
  }
  // With no log beside it, registry.db holds all the rows, and the damage is done to a complete
  // file.
  ASSERT_FALSE (g_file_test ((db + "-wal").c_str (), G_FILE_TEST_EXISTS));
  std::string damaged = read (db);
  // SQLite counts pages from 1, so page 5 of 4096 bytes begins at 16384. The eight bytes
  // overwritten are the header of the leaf, without which its rows cannot be read.
  damaged.replace (std::size_t (page - 1) * std::size_t (page_size), 8, 8, '\xee');

  // Kept in memory because each case clears the folder. It belongs to the sound file and must not
  // match the damaged one.
  const std::string clean_marker = read (marker);
  // (label, what is beside the damaged registry.db, whether the start reads
  // the whole file)
  const struct
  {
    const char *label;
    std::function<void ()> beside;
    bool scans;
  } cases[] = {
    { "no marker", [] {}, true },
    { "the marker of the file before the damage", [&] { write (Store::closed_name, clean_marker); }, true },
    { "a marker that matches, and a log left by a crash",
      [&] {
        // An empty log is enough. A clean close leaves none, so its presence outweighs the marker,
        // although that matches.
        write ("registry.db-wal", "");
        ASSERT_EQ (lstat (db.c_str (), &info), 0);
        write (Store::closed_name, Store::closed_marker (info));
      },
      true },
    { "a marker that matches",
      [&] {
        // Has to be asked again here: the damaged file was just written anew, and the values taken
        // from the first file no longer describe it.
        ASSERT_EQ (lstat (db.c_str (), &info), 0);
        write (Store::closed_name, Store::closed_marker (info));
      },
      false },
  };
  for (const auto &c : cases)
    {
      SCOPED_TRACE (c.label);
      remove_tree (dir_);
      write ("registry.db", damaged);
      // Comes before c.beside, since changing the mode also changes the file's status time; a
      // marker is computed from the file as it will be opened.
      ASSERT_EQ (g_chmod (db.c_str (), 0600), 0);
      c.beside ();
      std::string message;
      auto store = open (message);
      if (c.scans)
        {
          EXPECT_FALSE (store);
          EXPECT_NE (message.find ("damaged"), std::string::npos) << message;
          EXPECT_NE (message.find ("Nothing was changed"), std::string::npos) << message;
          EXPECT_EQ (read (db), damaged);
          lock_.reset ();
          continue;
        }
      ASSERT_TRUE (store) << "a clean close spares the scan: " << message;
      // The marker vouches for a file that nobody has written to since. Left in place, it would
      // spare the scan after a crash in the middle of a change.
      EXPECT_FALSE (g_file_test (marker.c_str (), G_FILE_TEST_EXISTS)) << "removed before the first write";
      const auto committed = store->commit (running);
      // The damage was not found at the start, so SQLite meets it when it reaches the page, and
      // its "malformed" comes back as the commit's error.
      ASSERT_FALSE (committed);
      EXPECT_NE (committed.error ().message ().find ("malformed"), std::string::npos)
          << committed.error ().message ();
      close (store);
      EXPECT_FALSE (g_file_test (marker.c_str (), G_FILE_TEST_EXISTS)) << "a store that failed leaves none";
      // Without a marker this start reads the whole file and reports the damage that the one
      // before it passed over.
      EXPECT_FALSE (open (message));
      EXPECT_NE (message.find ("damaged"), std::string::npos) << message;
      lock_.reset ();
    }
}

// A commit has reached the disk when it returns: the writer's own
// connection (the pragma is per connection, no other one can see it) runs
// with the log and synchronous=FULL, on a fresh folder and on one reopened.
// A registry of the first schema, as the release before wrote it, is
// rebuilt at the start with all its rows, and its rule for the state (now
// said without IN) still refuses a state it does not know; the start after
// a clean close, which reads the ends of the index, finds it again.
TEST_F (StoreTest, ARegistryOfTheFirstSchemaIsRebuiltWithItsRowsAndItsRule)
{
  g_mkdir_with_parents (dir_.c_str (), 0700);
  const std::string db = path ("registry.db");
  // Written with plain SQL and not through the store, which makes tables of the present schema.
  // The application id marks the file as the service's own, and user_version 1 as the first
  // schema.
  sqlite (db, "PRAGMA journal_mode = WAL;"
              "CREATE TABLE addons (\n"
              "  name TEXT PRIMARY KEY NOT NULL,\n"
              "  state TEXT NOT NULL CHECK (state IN ('preinstalled', 'installed', 'running'))\n"
              ") WITHOUT ROWID;\n"
              "CREATE INDEX addons_by_state ON addons (state, name);\n"
              "INSERT INTO addons VALUES ('foo', 'running'), ('bar', 'preinstalled'), ('baz', 'installed');"
              "PRAGMA application_id = 1097100593; PRAGMA user_version = 1;");
  const Registry three = { { "foo", State::running },
                           { "bar", State::preinstalled },
                           { "baz", State::installed } };
  // The first round rebuilds the old file, the second opens the rebuilt one after a clean close.
  // Both must give the same rows and selections.
  for (const char *when : { "rebuilt", "reopened" })
    {
      SCOPED_TRACE (when);
      auto store = open ();
      ASSERT_TRUE (store);
      EXPECT_EQ (contents (*store), three);
      EXPECT_EQ (contents (*store, Selection::running), (Registry{ { "foo", State::running } }));
      EXPECT_EQ (contents (*store, Selection::installed),
                 (Registry{ { "foo", State::running }, { "baz", State::installed } }));
      close (store);
      // The marker begins with the file's name and a space, twelve bytes. Without a marker read
      // gives "(none)" and the round fails, as the next one would then not follow a clean close.
      ASSERT_EQ (read (path (Store::closed_name)).substr (0, 12), "registry.db ") << "closed cleanly";
    }

  // Goes round the store, whose own types could not even express an unknown state. What refuses
  // the row has to be the rule in the table.
  sqlite3 *raw = nullptr;
  ASSERT_EQ (sqlite3_open (db.c_str (), &raw), SQLITE_OK);
  Owned<sqlite3, sqlite3_close> foreign (raw);
  Owned<sqlite3_stmt, sqlite3_finalize> version;
  ASSERT_EQ (sqlite3_prepare_v2 (foreign.get (), "PRAGMA user_version", -1, out_ptr (version), nullptr),
             SQLITE_OK);
  ASSERT_EQ (sqlite3_step (version.get ()), SQLITE_ROW);
  // The rebuild also raised the schema number from 1 to 2, so it is not done again at each start.
  EXPECT_EQ (sqlite3_column_int (version.get (), 0), 2);
  EXPECT_EQ (
      sqlite3_exec (foreign.get (), "INSERT INTO addons VALUES ('qux', 'gone')", nullptr, nullptr, nullptr),
      SQLITE_CONSTRAINT);
  // The counterpart of the refusal: the same name with a known state goes in, so it was the state
  // that the rule objected to.
  EXPECT_EQ (sqlite3_exec (foreign.get (), "INSERT INTO addons VALUES ('qux', 'running')", nullptr, nullptr,
                           nullptr),
             SQLITE_OK);
}

TEST_F (StoreTest, TheWriterRunsWithAWriteAheadLogAndFullSync)
{
  for (const char *when : { "made", "reopened" })
    {
      auto store = open ();
      ASSERT_TRUE (store);
      commit (*store, { { std::string ("foo-") + when, State::installed } });
      // Asks the store's own connection. The journal mode is stored in the file, but synchronous
      // has to be set again at each open, which is why the reopened round matters.
      const auto durability = store->durability ();
      EXPECT_EQ (durability.journal_mode, "wal") << when;
      EXPECT_EQ (durability.synchronous, 2) << when << ": 2 is FULL, 1 NORMAL";
      close (store);
    }
}

// A statement that fails inside the transaction (here a trigger another
// program added) fails the commit; the transaction is rolled back, so that
// none of its edits is there, the write lock is free for others, and the
// next commit goes through.
TEST_F (StoreTest, AFailedCommitIsRolledBackAndTheNextOneGoesThrough)
{
  auto store = open ();
  ASSERT_TRUE (store);
  commit (*store, { { "kept", State::installed } });
  // ABORT undoes the failing statement and leaves the transaction open, with the edits before it
  // still in place. Ending the transaction is therefore up to the store.
  sqlite (path ("registry.db"), "CREATE TRIGGER poison BEFORE INSERT ON addons WHEN NEW.name = 'poison' "
                                "BEGIN SELECT RAISE (ABORT, 'poisoned'); END");
  // "before" is inserted without trouble and then has to vanish together with "poison": a batch
  // takes effect as a whole or not at all.
  const auto committed = store->commit ({ { "before", State::installed }, { "poison", State::installed } });
  ASSERT_FALSE (committed);
  const std::string &message = committed.error ().message ();
  EXPECT_NE (message.find ("poisoned"), std::string::npos) << message;
  EXPECT_NE (message.find (path ("registry.db")), std::string::npos) << message;
  // Without a busy time-out: it fails at once while a transaction is open.
  sqlite (path ("registry.db"), "BEGIN IMMEDIATE; ROLLBACK");
  commit (*store, { { "after", State::running } });
  EXPECT_EQ (contents (*store), (Registry{ { "kept", State::installed }, { "after", State::running } }));
  close (store);
  // The second look is at the disk: neither "before" nor "poison" may come back out of the log.
  store = open ();
  ASSERT_TRUE (store);
  EXPECT_EQ (contents (*store), (Registry{ { "kept", State::installed }, { "after", State::running } }));
}

// registry.db moved, removed or replaced while the store is open: the next
// commit and every one after it fail with NOT_FOUND and say what happened.
TEST_F (StoreTest, ACommitFailsOnceTheRegistryFileIsNoLongerTheOneOpened)
{
  const struct
  {
    const char *label;
    std::function<void (const std::string &)> act;
    const char *said;
  } cases[] = {
    { "removed", [] (const std::string &db) { g_unlink (db.c_str ()); }, "was removed" },
    { "moved", [] (const std::string &db) { g_rename (db.c_str (), (db + ".old").c_str ()); },
      "was moved away" },
    { "replaced",
      [] (const std::string &db) {
        // The new file is made under another name and then renamed over the database, so the path
        // exists the whole time; checking that a file is there would not notice the change.
        const std::string other = db + ".new";
        ASSERT_TRUE (g_file_set_contents (other.c_str (), "", 0, nullptr));
        g_chmod (other.c_str (), 0600);
        g_rename (other.c_str (), db.c_str ());
      },
      "was replaced by another file" },
  };
  for (const auto &c : cases)
    {
      SCOPED_TRACE (c.label);
      remove_tree (dir_);
      auto store = open ();
      ASSERT_TRUE (store);
      commit (*store, { { "before", State::installed } });
      EXPECT_FALSE (store->gone ());
      c.act (path ("registry.db"));
      // The second commit shows that the failure lasts, and gone stays true along with it.
      for (const char *name : { "first", "second" })
        {
          const auto committed = store->commit ({ { name, State::installed } });
          ASSERT_FALSE (committed) << name;
          const Error &error = committed.error ();
          EXPECT_TRUE (error.matches (G_IO_ERROR, G_IO_ERROR_NOT_FOUND)) << error.message ();
          EXPECT_NE (error.message ().find (path ("registry.db") + " " + c.said), std::string::npos)
              << error.message ();
          EXPECT_NE (error.message ().find ("not acknowledged"), std::string::npos) << error.message ();
          EXPECT_TRUE (store->gone ());
        }
      close (store);
    }
}

TEST_F (StoreTest, TheKeyFileTextHoldsOneGroupPerAddOnAndReadsBack)
{
  const std::string text = managerd_test::key_file_text (two);
  EXPECT_NE (text.find ("\n[bar]\nstate=preinstalled\n"), std::string::npos) << text;
  EXPECT_NE (text.find ("\n[foo]\nstate=running\n"), std::string::npos) << text;
  // bar comes before foo because the registry is a sorted map; the order in which two was written
  // down does not matter.
  EXPECT_LT (text.find ("[bar]"), text.find ("[foo]"));
  write ("copy", text);
  const auto back = managerd::load_key_file (path ("copy"), false);
  ASSERT_TRUE (back) << back.error ().message ();
  // There are two layers to check: that the load succeeded, and that there was a file to load. A
  // missing file is a success with no registry in it.
  ASSERT_TRUE (*back);
  EXPECT_EQ (**back, two);
}

TEST_F (StoreTest, CommittingInAThreadReportsBackInTheMainContext)
{
  auto store = open ();
  ASSERT_TRUE (store);
  Owned<GMainLoop, g_main_loop_unref> loop (g_main_loop_new (nullptr, FALSE));
  bool called = false;
  GThread *reported_on = nullptr;
  // The callback uses locals of this test by reference. That holds because the loop below runs
  // until the callback has come or the time is up.
  managerd::commit_in_thread (*store, { { "foo", State::running }, { "bar", State::preinstalled } },
                              [&] (managerd::Expected<void> committed) {
                                EXPECT_TRUE (committed) << committed.error ().message ();
                                called = true;
                                reported_on = g_thread_self ();
                                g_main_loop_quit (loop.get ());
                              });
  // Ends the loop after 20 seconds if no answer comes, so that the test fails at the check of
  // called and does not hang.
  const guint timeout = g_timeout_add_seconds (
      20,
      [] (gpointer l) {
        g_main_loop_quit (static_cast<GMainLoop *> (l));
        return G_SOURCE_REMOVE;
      },
      loop.get ());
  g_main_loop_run (loop.get ());
  ASSERT_TRUE (called);
  // Reached just when the callback came in time. The timer is then still waiting and holds a
  // pointer to the loop, which is freed at the end of the test.
  g_source_remove (timeout);
  // The commit runs on another thread, but its result has to arrive on the one that runs the main
  // context, so callers need no locks of their own.
  EXPECT_EQ (reported_on, g_thread_self ());
  EXPECT_EQ (contents (*store), two);
}

// The list texts kept between commits show what a read of the rows would,
// after each batch committed through the writer thread: lines added before
// the first, between and after the last, states that move an add-on in or
// out of a selection, removals, a name twice in a batch, a commit made
// straight, a name that a line cannot hold, more edits than are kept, and a
// text that the edits take past its limit. Each selection is listed before
// the commit (so that a text is kept) and twice after it.
TEST_F (StoreTest, KeptListsTakeEachCommitAsAReadOfTheRowsWould)
{
  auto store = open ();
  ASSERT_TRUE (store);
  // Turns the threaded commit into one that is finished on return. Each turn of the main context
  // waits for an event, so the loop does not spin while the writer works.
  const auto in_thread = [&] (std::vector<Edit> edits) {
    bool done = false;
    managerd::commit_in_thread (*store, std::move (edits), [&] (managerd::Expected<void> committed) {
      EXPECT_TRUE (committed) << committed.error ().message ();
      done = true;
    });
    while (!done)
      g_main_context_iteration (nullptr, TRUE);
  };
  std::vector<Edit> many, back;
  // Ten edits more than the store keeps, so the kept texts cannot be brought up to date from the
  // edits and the rows have to be read again.
  for (std::size_t i = 0; i < Store::max_kept_edits + 10; i++)
    {
      many.push_back (Edit{ "many-" + std::to_string (i), State (i % 3) });
      back.push_back (Edit{ many.back ().name, std::nullopt });
    }
  // Takes out the name with a space too, so that the last round starts from names that a line can
  // hold.
  back.push_back (Edit{ "x y", std::nullopt });

  struct Round
  {
    const char *label;
    std::vector<Edit> edits;
    // True commits by a direct call on this thread and not through the writer thread; the kept
    // texts must not go stale by that way either.
    bool straight;
    std::size_t limit;
  };
  // The rounds build on one another and must stay in this order. Before the last one b, d, e, f, g
  // and x are left, whose lines take 67 bytes; h and i bring them to 89, while a limit of 280 less
  // the 200 of a closing line leaves 80.
  const Round rounds[] = {
    { "into an empty registry",
      { { "b", State::installed }, { "d", State::running }, { "f", State::preinstalled } },
      false,
      managerd::list_limit },
    { "before the first, between, after the last",
      { { "a", State::installed }, { "c", State::preinstalled }, { "z", State::running } },
      false,
      managerd::list_limit },
    { "into and out of the selections",
      { { "d", State::preinstalled }, { "f", State::running }, { "b", State::running } },
      false,
      managerd::list_limit },
    { "removed, and one that was not there",
      { { "a", std::nullopt }, { "z", std::nullopt }, { "y", std::nullopt } },
      false,
      managerd::list_limit },
    { "a name twice in one batch",
      { { "c", State::installed },
        { "c", std::nullopt },
        { "e", State::running },
        { "e", State::installed } },
      false,
      managerd::list_limit },
    { "committed straight", { { "g", State::running } }, true, managerd::list_limit },
    { "a name with a space", { { "x y", State::installed } }, false, managerd::list_limit },
    { "after it, a name it begins with", { { "x", State::running } }, false, managerd::list_limit },
    { "more edits than are kept", many, false, managerd::list_limit },
    { "back to a few lines", back, false, managerd::list_limit },
    { "past the limit", { { "h", State::installed }, { "i", State::running } }, false, 280 },
  };
  const Selection selections[] = { Selection::all, Selection::installed, Selection::running };
  for (const Round &r : rounds)
    {
      SCOPED_TRACE (r.label);
      // Asked with the round's own limit, so that a text for that limit exists when the commit
      // comes. Without this the list would be made afresh afterwards and the update of a kept one
      // would go untested.
      for (const Selection selection : selections)
        ASSERT_TRUE (store->list_text (selection, r.limit));
      if (r.straight)
        commit (*store, r.edits);
      else
        in_thread (r.edits);
      for (const Selection selection : selections)
        for (int twice = 0; twice < 2; twice++)
          {
            // The text to compare with is built from the rows themselves, with the same limit and
            // the same line format, so a difference can come from the keeping alone.
            managerd::ListText read (r.limit);
            for (const auto &[name, state] : contents (*store, selection))
              read.add (name, state);
            const auto kept = store->list_text (selection, r.limit);
            ASSERT_TRUE (kept) << kept.error ().message ();
            EXPECT_EQ (*kept, read.finish ()) << "selection " << int (selection);
          }
    }
}

} // namespace

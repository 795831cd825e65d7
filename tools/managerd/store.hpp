// Where the registry lives between runs: an SQLite database in the state
// folder, and the thread that writes it.
//
// The service holds no copy of the registry: info looks an add-on up and
// list reads the rows in order, each from the database as it is on disk;
// the changes are written in batches, each in one transaction, by a worker
// thread. The one thing kept is the text of the last list of each
// selection, which the commits made through commit_in_thread() edit (see
// list_text()). See store.cpp for the files and the schema.
#pragma once

#include "base.hpp"
#include "folder.hpp"
#include "states.hpp"

#include <glib.h>
#include <sqlite3.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace managerd {

// One change to the rows: @name gets @state, or goes when it is nullopt.
struct Edit
{
  std::string name;
  std::optional<State> state;
};

class Store
{
public:
  static constexpr const char database_name[] = "registry.db";
  // Beside the database, written by a clean close: its text is
  // closed_marker() of the database as the close left it.
  static constexpr const char closed_name[] = "registry.db-closed";
  static std::string closed_marker (const struct stat &database);

  // Opens the registry of @lock's folder, which @lock must hold: checks its
  // files (the whole database only after a close that was not clean),
  // creates the database on the first start (taking over a key file
  // of 0.1 when there is one), brings an older schema up to date. When it
  // cannot, the error says what is wrong and how to go on, and nothing was
  // written.
  static Expected<std::unique_ptr<Store>> open (const FolderLock &lock);

  // Closes the database; after a store without failures, leaves the
  // marker that spares the next open() its scan of the whole file.
  ~Store ();
  Store (const Store &) = delete;
  Store &operator= (const Store &) = delete;

  // Reads, from one thread (the main one) while a commit may run in
  // another: each sees the last commit that ended before it began. The
  // state of @name (nullopt: not in the registry); the add-ons of
  // @selection in the order of their names; whether there is none.
  Expected<std::optional<State>> lookup (const std::string &name);
  Expected<void> list (Selection selection,
                       const std::function<void (std::string_view name, State state)> &visit);
  Expected<bool> empty ();

  // What list answers for @selection (ListText within @limit), as list()
  // would read it now. The text of the last read is given again while every
  // commit that ended since that read began came through commit_in_thread()
  // and succeeded: with the edits of those commits made to it, which costs
  // one copy of the text rather than a read of every row. After any other
  // commit, or once more than max_kept_edits are waiting, the rows are
  // read again. Main thread only, like the reads.
  Expected<std::string> list_text (Selection selection, std::size_t limit);
  static constexpr std::size_t max_kept_edits = 4096;

  // Applies @edits in order in one transaction, so that once it succeeds
  // they survive a crash; on failure none of them is there. One call at a
  // time, from any one thread. Once the commit is on disk the database is
  // checked to be still the file at path(): if it was removed or replaced
  // while the store was open, the commit went to a file no one will read
  // again, and commit() fails with G_IO_ERROR_NOT_FOUND, now and for good
  // (gone()).
  Expected<void> commit (const std::vector<Edit> &edits);

  // Whether a commit found the database removed or replaced.
  bool gone () const { return gone_; }

  // How many commits have ended, failed ones too.
  std::uint64_t commits () const { return commits_.load (std::memory_order_acquire); }

  // Main thread: @edits were committed, and were the @number-th commit to
  // end (commits() in the writer, once it ended); the kept list texts take
  // them (list_text()).
  void committed (const std::vector<Edit> &edits, std::uint64_t number);

  const std::string &path () const { return path_; }

  // What the writer's connection runs with, as SQLite answers the pragmas:
  // "wal" and 2 (FULL) once open. Not while a commit runs.
  struct Durability
  {
    std::string journal_mode;
    int synchronous = -1;
  };
  Durability durability ();

private:
  using Database = addon_manager::Owned<sqlite3, sqlite3_close>;
  using Statement = addon_manager::Owned<sqlite3_stmt, sqlite3_finalize>;

  Store () = default;
  Expected<struct stat> open_file (bool create);
  Expected<void> open_writer ();
  Expected<void> open_reader ();
  Expected<void> prepare ();
  Expected<void> same_file () const;
  Expected<void> write_rows (const std::vector<Edit> &edits);

  struct Descriptor
  {
    int fd = -1;
    ~Descriptor ();
  };

  std::string path_;
  // The database file, open beside SQLite's descriptors for the check of
  // same_file(). Declared before the connections, so that it is closed after
  // them: closing any descriptor of the file drops the POSIX locks SQLite
  // holds on it.
  Descriptor file_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::atomic<bool> gone_{ false };
  // Whether open() went to its end, and whether a read or a commit failed
  // since: only a store opened and without a failure leaves the marker of
  // a clean close.
  bool opened_ = false;
  std::atomic<bool> suspect_{ false };
  Database writer_; // used by commit() only
  Database reader_; // used by the reads only
  // Declared after the connections, so that they are finalised first.
  Statement begin_, commit_, rollback_, upsert_, remove_;
  Statement lookup_, list_all_, list_installed_, list_running_, any_;

  // How many commits have ended, failed ones too: the writer counts each
  // once the database is as it leaves it, before anyone hears the outcome.
  std::atomic<std::uint64_t> commits_{ 0 };
  // The last list text of each selection (main thread): the text as the
  // read that made it found the rows, the edits of the commits since that it
  // does not show yet, and the count of commits that those two account for.
  // That count is commits() as it was before the read began, so a commit
  // that ended during the read may be in the text already and in the edits
  // too: an edit sets a name's state, so making it twice gives what once
  // does.
  struct KeptList
  {
    bool valid = false;
    bool editable = false;
    std::uint64_t commits = 0;
    std::size_t limit = 0;
    std::string text;
    ListText::Edits edits;
  };
  std::array<KeptList, 3> kept_lists_;
};

// Calls @store's commit() with @edits in the writer thread (a thread of
// its own, shared with nothing else), then @done with its outcome in the
// main context that was the thread's default when this was called. When
// the commit succeeds, @on_disk (if any) runs first, in the writer thread,
// as soon as commit() has returned: there the changes can be answered
// without waiting for the main loop to wake up.
// @store must outlive the commit.
using CommitDone = std::function<void (Expected<void> committed)>;
void commit_in_thread (Store &store, std::vector<Edit> edits, CommitDone done,
                       std::function<void ()> on_disk = {});

} // namespace managerd

// What the unit tests of addon-managerd share: a temporary folder, and the
// registry of a state folder in it, opened as the service opens it.
#pragma once

#include "base.hpp"
#include "folder.hpp"
#include "keyfile.hpp"
#include "store.hpp"

#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

namespace managerd_test {

// A folder of its own under the temporary folder, removed with everything
// in it when it goes.
class TempFolder
{
public:
  TempFolder ()
  {
    managerd::CharsPtr made (g_dir_make_tmp ("managerd-XXXXXX", nullptr));
    if (made)
      path_ = made.get ();
  }
  ~TempFolder ()
  {
    if (!path_.empty ())
      remove_tree (path_);
  }
  TempFolder (const TempFolder &) = delete;
  TempFolder &operator= (const TempFolder &) = delete;

  bool made () const { return !path_.empty (); }
  const std::string &path () const { return path_; }
  std::string path (const std::string &name) const { return path_ + "/" + name; }

  // Removes @path and everything under it.
  static void remove_tree (const std::string &path)
  {
    struct stat info
    {
    };
    if (lstat (path.c_str (), &info) == 0 && S_ISDIR (info.st_mode))
      {
        managerd::Owned<GDir, g_dir_close> listing (g_dir_open (path.c_str (), 0, nullptr));
        while (const char *entry = listing ? g_dir_read_name (listing.get ()) : nullptr)
          remove_tree (path + "/" + entry);
        g_rmdir (path.c_str ());
      }
    else
      g_unlink (path.c_str ());
  }

private:
  std::string path_;
};

// The key file of @registry as --export writes it: the header, then an
// entry per add-on in the order of their names.
inline std::string
key_file_text (const managerd::Registry &registry)
{
  std::string text = managerd::key_file_header ();
  for (const auto &[name, state] : registry)
    text += managerd::key_file_entry (name, state);
  return text;
}

// Takes @lock of the state folder @dir and opens its store, as the service
// does; @lock is kept for as long as the store is.
inline managerd::Expected<std::unique_ptr<managerd::Store>>
open_store (const std::string &dir, std::unique_ptr<managerd::FolderLock> &lock)
{
  lock = std::make_unique<managerd::FolderLock> (dir);
  if (const auto taken = lock->try_take (); !taken)
    return managerd::failure_of (taken);
  return managerd::Store::open (*lock);
}

// A test on the registry of a new state folder, open for the whole test.
class StoreFixture : public ::testing::Test
{
protected:
  void SetUp () override
  {
    ASSERT_TRUE (folder_.made ());
    auto opened = open_store (folder_.path ("state"), lock_);
    ASSERT_TRUE (opened) << opened.error ().message ();
    store_ = std::move (*opened);
  }

  void commit (const std::vector<managerd::Edit> &edits)
  {
    const auto committed = store_->commit (edits);
    ASSERT_TRUE (committed) << committed.error ().message ();
  }

  TempFolder folder_;
  std::unique_ptr<managerd::FolderLock> lock_;
  std::unique_ptr<managerd::Store> store_;
};

} // namespace managerd_test

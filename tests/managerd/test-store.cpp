// The key-file store on a temporary folder.
#include "store.hpp"

#include "addonmanager/owners.hpp"

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using addon_manager::CharsPtr;
using addon_manager::ErrorPtr;
using addon_manager::out_ptr;
using addon_manager::Owned;
using managerd::Registry;
using managerd::State;

class StoreTest : public ::testing::Test
{
protected:
  void SetUp () override
  {
    CharsPtr made (g_dir_make_tmp ("managerd-store-XXXXXX", nullptr));
    ASSERT_TRUE (made);
    root_ = made.get ();
    dir_ = root_ + "/state";
  }

  void TearDown () override { remove_tree (root_); }

  // Removes @path and everything under it.
  static void remove_tree (const std::string &path)
  {
    Owned<GDir, g_dir_close> listing (g_dir_open (path.c_str (), 0, nullptr));
    if (listing)
      {
        while (const char *entry = g_dir_read_name (listing.get ()))
          remove_tree (path + "/" + entry);
        g_rmdir (path.c_str ());
      }
    else
      g_unlink (path.c_str ());
  }

  std::string path (const char *name) const { return dir_ + "/" + name; }

  void write (const char *name, const std::string &contents)
  {
    g_mkdir_with_parents (dir_.c_str (), 0700);
    ASSERT_TRUE (
        g_file_set_contents (path (name).c_str (), contents.data (), gssize (contents.size ()), nullptr));
  }

  std::string read (const char *name) const
  {
    CharsPtr contents;
    gsize length = 0;
    if (!g_file_get_contents (path (name).c_str (), out_ptr (contents), &length, nullptr))
      return "(none)";
    return std::string (contents.get (), length);
  }

  std::vector<std::string> listing () const
  {
    std::vector<std::string> names;
    Owned<GDir, g_dir_close> dir (g_dir_open (dir_.c_str (), 0, nullptr));
    while (const char *entry = dir ? g_dir_read_name (dir.get ()) : nullptr)
      names.emplace_back (entry);
    std::sort (names.begin (), names.end ());
    return names;
  }

  void save (managerd::Store &store, const Registry &registry)
  {
    ErrorPtr error;
    ASSERT_TRUE (store.save (registry, out_ptr (error))) << error->message;
  }

  std::string root_;
  std::string dir_;
};

const Registry two = { { "foo", State::running }, { "bar", State::preinstalled } };

TEST_F (StoreTest, AFreshFolderIsAnEmptyRegistryAndIsMadePrivate)
{
  auto store = managerd::make_key_file_store (dir_);
  Registry registry;
  std::string message;
  ASSERT_TRUE (store->open (registry, message)) << message;
  EXPECT_TRUE (registry.empty ());
  struct stat info
  {
  };
  ASSERT_EQ (g_stat (dir_.c_str (), &info), 0);
  EXPECT_EQ (info.st_mode & 0777, 0700u);
  EXPECT_TRUE (listing ().empty ());
}

TEST_F (StoreTest, WhatIsSavedOpensAgainAndTheStateBeforeIsTheBackup)
{
  auto store = managerd::make_key_file_store (dir_);
  Registry registry;
  std::string message;
  ASSERT_TRUE (store->open (registry, message));
  save (*store, { { "foo", State::installed } });
  EXPECT_EQ (listing (), (std::vector<std::string>{ "registry" }));
  save (*store, two);
  EXPECT_EQ (listing (), (std::vector<std::string>{ "registry", "registry.bak" }));
  EXPECT_EQ (read ("registry.bak"), managerd::serialise ({ { "foo", State::installed } }));
  EXPECT_EQ (read ("registry"), managerd::serialise (two));

  struct stat info
  {
  };
  ASSERT_EQ (g_stat (path ("registry").c_str (), &info), 0);
  EXPECT_EQ (info.st_mode & 0777, 0600u);

  Registry again;
  ASSERT_TRUE (managerd::make_key_file_store (dir_)->open (again, message)) << message;
  EXPECT_EQ (again, two);
}

TEST_F (StoreTest, TheKeyFileHoldsOneGroupPerAddOn)
{
  const std::string text = managerd::serialise (two);
  EXPECT_NE (text.find ("[bar]\nstate=preinstalled\n"), std::string::npos) << text;
  EXPECT_NE (text.find ("[foo]\nstate=running\n"), std::string::npos) << text;
  EXPECT_LT (text.find ("[bar]"), text.find ("[foo]"));
}

TEST_F (StoreTest, ADamagedRegistryIsReportedAndLeftAsItIs)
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
      Registry registry;
      std::string message;
      EXPECT_FALSE (managerd::make_key_file_store (dir_)->open (registry, message));
      EXPECT_NE (message.find (path ("registry")), std::string::npos) << message;
      EXPECT_NE (message.find (c.problem), std::string::npos) << message;
      EXPECT_NE (message.find ("There is no backup"), std::string::npos) << message;
      EXPECT_EQ (read ("registry"), c.contents);
      EXPECT_EQ (listing (), (std::vector<std::string>{ "registry" }));
    }
}

TEST_F (StoreTest, ADamagedRegistryPointsToAGoodBackup)
{
  write ("registry", "[foo\n");
  write ("registry.bak", managerd::serialise (two));
  Registry registry;
  std::string message;
  EXPECT_FALSE (managerd::make_key_file_store (dir_)->open (registry, message));
  EXPECT_NE (message.find ("holds the state before the last change (2 add-ons)"), std::string::npos)
      << message;
  EXPECT_NE (message.find ("mv "), std::string::npos) << message;
  EXPECT_EQ (read ("registry"), "[foo\n");
}

TEST_F (StoreTest, AMissingRegistryBesideItsBackupStopsTheStart)
{
  write ("registry.bak", managerd::serialise (two));
  Registry registry;
  std::string message;
  EXPECT_FALSE (managerd::make_key_file_store (dir_)->open (registry, message));
  EXPECT_NE (message.find ("is missing, but its backup"), std::string::npos) << message;
  EXPECT_EQ (listing (), (std::vector<std::string>{ "registry.bak" }));
}

TEST_F (StoreTest, StraysOfCutShortWritesGoAndNothingElse)
{
  write ("registry", managerd::serialise (two));
  for (const char *name : { "registry.new-abc123", "registry.bak-XYZ789", "registry.new-" })
    write (name, "half");
  for (const char *name : { "registry.newer", "other.new-abc123", "notes" })
    write (name, "keep");
  Registry registry;
  std::string message;
  ASSERT_TRUE (managerd::make_key_file_store (dir_)->open (registry, message)) << message;
  EXPECT_EQ (registry, two);
  EXPECT_EQ (listing (),
             (std::vector<std::string>{ "notes", "other.new-abc123", "registry", "registry.newer" }));
}

TEST_F (StoreTest, AFailedSaveKeepsWhatWasThere)
{
  auto store = managerd::make_key_file_store (dir_);
  Registry registry;
  std::string message;
  ASSERT_TRUE (store->open (registry, message));
  save (*store, two);
  // A non-empty directory where the backup goes: keeping it fails.
  g_mkdir_with_parents (path ("registry.bak/blocker").c_str (), 0700);
  ErrorPtr error;
  EXPECT_FALSE (store->save ({}, out_ptr (error)));
  ASSERT_TRUE (error);
  EXPECT_NE (std::string (error->message).find ("registry.bak"), std::string::npos) << error->message;
  EXPECT_EQ (read ("registry"), managerd::serialise (two));
  EXPECT_EQ (listing (), (std::vector<std::string>{ "registry", "registry.bak" }));
}

TEST_F (StoreTest, SavingInAThreadReportsBackInTheMainContext)
{
  auto store = managerd::make_key_file_store (dir_);
  Registry registry;
  std::string message;
  ASSERT_TRUE (store->open (registry, message));
  Owned<GMainLoop, g_main_loop_unref> loop (g_main_loop_new (nullptr, FALSE));
  bool called = false;
  GThread *reported_on = nullptr;
  managerd::save_in_thread (*store, two, [&] (const GError *error) {
    EXPECT_EQ (error, nullptr);
    called = true;
    reported_on = g_thread_self ();
    g_main_loop_quit (loop.get ());
  });
  const guint timeout = g_timeout_add_seconds (
      20,
      [] (gpointer l) {
        g_main_loop_quit (static_cast<GMainLoop *> (l));
        return G_SOURCE_REMOVE;
      },
      loop.get ());
  g_main_loop_run (loop.get ());
  ASSERT_TRUE (called);
  g_source_remove (timeout);
  EXPECT_EQ (reported_on, g_thread_self ());
  EXPECT_EQ (read ("registry"), managerd::serialise (two));
}

} // namespace

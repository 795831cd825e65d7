// The key file of 0.1: what it reads, what it refuses and says, and the
// files it will not open as its own.
#include "fixtures.hpp"
#include "keyfile.hpp"

#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

using managerd::Registry;
using managerd::State;

class KeyFile : public ::testing::Test
{
protected:
  void SetUp () override { ASSERT_TRUE (folder_.made ()); }

  std::string path (const char *name) const { return folder_.path (name); }

  void write (const std::string &text)
  {
    ASSERT_TRUE (
        g_file_set_contents (path ("registry").c_str (), text.data (), gssize (text.size ()), nullptr));
  }

  // Loads @at into @registry; the problem, empty when none. @found: there
  // was a file to load (a file that cannot be loaded is there too).
  static std::string load (const std::string &at, bool own_file, Registry &registry, bool &found)
  {
    const auto loaded = managerd::load_key_file (at, own_file);
    found = !loaded || *loaded;
    if (!loaded)
      {
        EXPECT_FALSE (loaded.error ().message ().empty ());
        return loaded.error ().message ();
      }
    if (*loaded)
      registry = **loaded;
    return {};
  }

  managerd_test::TempFolder folder_;
};

struct KeyFileCase
{
  std::string text;
  std::string problem; // the start of it; empty: none
  Registry registry;
};

TEST_F (KeyFile, GoodFilesGiveTheRegistryAndBadOnesSayWhy)
{
  using std::string_literals::operator""s;
  const KeyFileCase cases[] = {
    { "", "", {} },
    { "# only a comment\n", "", {} },
    { managerd::key_file_header () + "\n[foo]\nstate=running\n\n[bar]\nstate=preinstalled\n"
          + "[b.a-z+9]\nstate=installed\nother=kept\n",
      "",
      { { "foo", State::running }, { "bar", State::preinstalled }, { "b.a-z+9", State::installed } } },
    { "[foo]\n", "add-on foo: ", {} },
    { "[foo]\nstate=broken\n", "add-on foo: unknown state \"broken\"", {} },
    { "[foo]\nstate=Running\n", "add-on foo: unknown state \"Running\"", {} },
    { "[-foo]\nstate=installed\n", "group [\"-foo\"] is not a valid add-on name", {} },
    { "[a b]\nstate=installed\n", "group [\"a b\"] is not a valid add-on name", {} },
    { "[foo]\nstate=installed\n\0[bar]\nstate=running\n"s, "not a text file in UTF-8", {} },
    { "[foo]\nstate=\xff\n", "not a text file in UTF-8", {} },
    { "state=installed\n", "Key file does not start with a group", {} },
  };
  for (const KeyFileCase &c : cases)
    {
      SCOPED_TRACE (c.text);
      write (c.text);
      Registry registry;
      bool found = false;
      const std::string problem = load (path ("registry"), true, registry, found);
      EXPECT_TRUE (found);
      if (c.problem.empty ())
        {
          EXPECT_EQ (problem, "");
          EXPECT_EQ (registry, c.registry);
        }
      else
        EXPECT_EQ (problem.substr (0, c.problem.size ()), c.problem) << problem;
    }
}

TEST_F (KeyFile, NothingThereIsNoProblem)
{
  for (const bool own_file : { false, true })
    {
      Registry registry{ { "kept", State::installed } };
      bool found = true;
      EXPECT_EQ (load (path ("registry"), own_file, registry, found), "");
      EXPECT_FALSE (found);
      EXPECT_EQ (registry, (Registry{ { "kept", State::installed } }));
    }
}

// What is not a regular file is refused, and as the service's own file a
// symbolic link is not followed; no message names the path.
TEST_F (KeyFile, OnlyRegularFilesAreRead)
{
  write ("[foo]\nstate=running\n");
  ASSERT_EQ (symlink (path ("registry").c_str (), path ("link").c_str ()), 0);
  ASSERT_EQ (mkfifo (path ("fifo").c_str (), 0600), 0);
  ASSERT_EQ (g_mkdir (path ("folder").c_str (), 0700), 0);

  Registry registry;
  bool found = false;
  EXPECT_EQ (load (path ("link"), false, registry, found), "") << "an imported file may be a link";
  EXPECT_EQ (registry, (Registry{ { "foo", State::running } }));

  for (const char *name : { "link", "fifo", "folder" })
    for (const bool own_file : { false, true })
      {
        if (!own_file && std::string (name) == "link")
          continue;
        SCOPED_TRACE (std::string (name) + (own_file ? " as its own" : " imported"));
        Registry none;
        const std::string problem = load (path (name), own_file, none, found);
        EXPECT_FALSE (problem.empty ());
        EXPECT_TRUE (found);
        EXPECT_TRUE (none.empty ());
        EXPECT_EQ (problem.find (folder_.path ()), std::string::npos) << problem;
      }
}

// What --export writes: the header alone for an empty registry, and an
// entry per add-on that reads back as it was written.
class KeyFileText : public KeyFile
{
};

TEST_F (KeyFileText, EachStateReadsBackAndAnEmptyRegistryIsTheHeader)
{
  Registry registry{ { "kept", State::installed } };
  bool found = false;
  write (managerd::key_file_header ());
  EXPECT_EQ (load (path ("registry"), true, registry, found), "");
  EXPECT_TRUE (found);
  EXPECT_TRUE (registry.empty ());
  for (const State state : { State::preinstalled, State::installed, State::running })
    {
      std::string entry = "\n[a]\nstate=";
      entry += managerd::state_name (state);
      entry += '\n';
      EXPECT_EQ (managerd::key_file_entry ("a", state), entry);
      write (managerd::key_file_header () + managerd::key_file_entry ("a", state)
             + managerd::key_file_entry (std::string (64, 'z'), state));
      EXPECT_EQ (load (path ("registry"), true, registry, found), "");
      EXPECT_EQ (registry, (Registry{ { "a", state }, { std::string (64, 'z'), state } }));
    }
}

} // namespace

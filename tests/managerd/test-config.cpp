// The daemon's command line and its configuration file of formats.
#include "config.hpp"
#include "fixtures.hpp"

#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using managerd::Options;

// Parses @args after the program's name; the problem, empty when none.
std::string
parse (const std::vector<std::string> &args, Options &options)
{
  // The strings live here for the whole call, because argv needs writable char pointers and the
  // ones taken below point into these strings. The vector has to be complete before the first
  // pointer is taken, since growing it could move them.
  std::vector<std::string> storage{ "addon-managerd" };
  storage.insert (storage.end (), args.begin (), args.end ());
  std::vector<char *> pointers;
  for (std::string &s : storage)
    pointers.push_back (s.data ());
  // argv ends with a null pointer, as main's does, and argc leaves it out: "--export" and
  // "--state-dir=/s" give an argc of 3 and four pointers.
  pointers.push_back (nullptr);
  int argc = int (storage.size ());
  char **argv = pointers.data ();
  auto parsed = managerd::parse_command_line (argc, argv);
  if (!parsed)
    {
      // An empty return means success to the caller, so a failure without a message would pass for
      // a good command line.
      EXPECT_FALSE (parsed.error ().message ().empty ());
      return parsed.error ().message ();
    }
  // Reached only when parsing succeeded; after a failure the caller's options stay as they were.
  options = std::move (*parsed);
  return {};
}

// One row of the table below: the arguments without the program's name, and either the problem
// they cause or a look at the options they give.
struct CommandLine
{
  std::vector<std::string> args;
  // The start of the problem; empty for a good command line, which @check
  // then looks at.
  std::string problem;
  // Null in the rows that expect a problem, where there are no options to look at.
  std::function<void (const Options &)> check;
};

// Must stay above the table: the rows append it to the address they name, and objects at namespace
// scope are initialized in the order of their definitions within a file.
const std::string abstract_problem = ": an abstract socket has no file permissions";

const CommandLine command_lines[] = {
  { {},
    "",
    [] (const Options &o) {
      EXPECT_FALSE (o.session || o.system || o.replace || o.version || o.verbose || o.export_registry);
      EXPECT_EQ (o.object_path, managerd::default_object_path);
      EXPECT_TRUE (o.listen.empty () && o.config.empty () && o.admin_group.empty ()
                   && o.import_file.empty ());
      // The expected folder is worked out from GLib's answer at run time, since it depends on the
      // environment of whoever runs the test.
      std::string state_dir = g_get_user_state_dir ();
      state_dir += "/addon-managerd";
      EXPECT_EQ (o.state_dir, state_dir);
      EXPECT_FALSE (o.peer_to_peer () || o.checks_callers ());
    } },
  { { "--system", "--replace", "--admin-group=wheel", "--verbose", "--config=/etc/f.conf" },
    "",
    [] (const Options &o) {
      EXPECT_TRUE (o.system && o.replace && o.verbose && !o.session);
      EXPECT_EQ (o.admin_group, "wheel");
      EXPECT_EQ (o.config, "/etc/f.conf");
      EXPECT_TRUE (o.checks_callers ());
    } },
  { { "--listen=unix:path=/run/a", "--state-dir=/s", "--object-path=/a/b", "--system" },
    "--listen excludes --session, --system and --replace",
    nullptr },
  { { "--listen", "unix:path=/run/a", "--state-dir", "/s", "--object-path=/a/b" },
    "",
    [] (const Options &o) {
      // This row gives the value as an argument of its own, "--listen" and then the address, where
      // others join the two with "=".
      EXPECT_EQ (o.listen, "unix:path=/run/a");
      EXPECT_EQ (o.state_dir, "/s");
      EXPECT_EQ (o.object_path, "/a/b");
      EXPECT_TRUE (o.peer_to_peer ());
      EXPECT_FALSE (o.checks_callers ());
    } },
  { { "--export", "--state-dir=/s" }, "", [] (const Options &o) { EXPECT_TRUE (o.export_registry); } },
  { { "--import=/tmp/r" }, "", [] (const Options &o) { EXPECT_EQ (o.import_file, "/tmp/r"); } },
  // --version is answered whatever else is wrong, but not a bad option.
  { { "--version", "--session", "--system" }, "", [] (const Options &o) { EXPECT_TRUE (o.version); } },
  { { "--version", "--bogus" }, "Unknown option --bogus", nullptr },
  { { "--session", "--system" }, "--session and --system exclude each other", nullptr },
  { { "--listen=unix:path=/x", "--replace" },
    "--listen excludes --session, --system and --replace",
    nullptr },
  { { "--listen=tcp:host=localhost,port=1" }, "--listen takes a unix: address", nullptr },
  { { "--listen=unix:abstract=a" }, "--listen=unix:abstract=a" + abstract_problem, nullptr },
  { { "--listen=unix:path=/x;unix:tmpdir=/tmp" },
    "--listen=unix:path=/x;unix:tmpdir=/tmp" + abstract_problem,
    nullptr },
  { { "--object-path=a/b" }, "not an object path: a/b", nullptr },
  { { "--object-path=/a/" }, "not an object path: /a/", nullptr },
  { { "--export", "--import=f" }, "--export and --import exclude each other", nullptr },
  { { "--import=f", "--session" },
    "--export and --import exclude --listen, --session, --system and --replace",
    nullptr },
  { { "--export", "--listen=unix:path=/x" },
    "--export and --import exclude --listen, --session, --system and --replace",
    nullptr },
  { { "extra" }, "unexpected argument: extra", nullptr },
  { { "--state-dir" }, "Missing argument for --state-dir", nullptr },
};

// Runs each row through parse(). A problem is compared only over the length of the expected text,
// so a message may go on after it, for instance with GLib's own words.
TEST (CommandLine, GoodOnesSetTheOptionsAndBadOnesSayWhy)
{
  for (const CommandLine &c : command_lines)
    {
      std::string shown;
      for (const std::string &a : c.args)
        shown += " " + a;
      SCOPED_TRACE (shown);
      // New for each row, so that no option set by one row shows up in the next.
      Options options;
      const std::string problem = parse (c.args, options);
      if (c.problem.empty ())
        {
          // Compared with the empty string rather than just tested, so that a failure prints the
          // problem. The check runs only if there was none, as the options would otherwise still
          // be unset.
          EXPECT_EQ (problem, "");
          if (problem.empty () && c.check)
            c.check (options);
        }
      else
        EXPECT_EQ (problem.substr (0, c.problem.size ()), c.problem) << problem;
    }
}

// One entry without file permissions is enough to make a whole list count:
// "unix:path=/run/a;unix:abstract=b" gives true. The key need not come first in its entry, as the
// row with guid shows, and "abstract" in a tcp address does not count.
TEST (CommandLine, AddressesWithoutFilePermissions)
{
  const std::pair<const char *, bool> cases[] = {
    { "unix:path=/run/a", false },
    { "unix:dir=/tmp", false },
    { "unix:abstract=a", true },
    { "unix:tmpdir=/tmp", true },
    { "unix:path=/run/a;unix:abstract=b", true },
    { "unix:guid=0123,abstract=b", true },
    { "tcp:host=a,abstract=b", false },
    { "", false },
  };
  for (const auto &[address, without] : cases)
    EXPECT_EQ (managerd::without_file_permissions (address), without) << address;
}

// The configuration file: keys left out keep what was there.
class FormatsFile : public ::testing::Test
{
protected:
  // A fatal failure here keeps the test's body from running, so nothing is written when there is
  // no folder and path_ would be just "/formats.conf".
  void SetUp () override { ASSERT_TRUE (folder_.made ()); }

  // Declared before path_, whose initializer uses it: members are initialized in the order of
  // their declaration. Its destructor also removes the file the test wrote.
  managerd_test::TempFolder folder_;
  const std::string path_ = folder_.path ("formats.conf");
};

// The formats in force before a file is read, and also what a file that sets nothing must leave
// behind.
addon_manager::Formats
before ()
{
  return addon_manager::Formats{ 0, { "m" }, { "p" }, { "s" }, "arch" };
}

// One file and what comes of loading it over before(). The last member is compared only when
// loading succeeds.
struct FormatsCase
{
  std::string text;
  std::string problem; // a part of it; empty: none
  addon_manager::Formats after;
};

TEST_F (FormatsFile, KeysReplaceWhatTheyNameAndBadFilesSayWhy)
{
  // In the third row "3;4;" gives two items, as the last semicolon only ends the second; the empty
  // value replaces { "p" } with an empty list; and the file's "a\sb" is read as "a b", since \s is
  // a key file's escape for a space.
  const FormatsCase cases[] = {
    { "", "", before () },
    { "[other]\nmanifest_versions=9\n", "", before () },
    { "# all\n[formats]\nmanifest_versions=3;4;\npackage_format_versions=\nsigning_method_versions=a\\sb;c\n"
      "architecture=riscv64\n",
      "",
      { 0, { "3", "4" }, {}, { "a b", "c" }, "riscv64" } },
    { "[formats]\narchitecture=x\n", "", { 0, { "m" }, { "p" }, { "s" }, "x" } },
    { "not a key file\n", "not a key file", before () },
    { "[formats]\nmanifest_versions=\xff;\n", "manifest_versions", before () },
    { "[formats]\narchitecture=\xfe\n", "architecture", before () },
  };
  for (const FormatsCase &c : cases)
    {
      SCOPED_TRACE (c.text);
      // Each case overwrites the same file.
      ASSERT_TRUE (g_file_set_contents (path_.c_str (), c.text.data (), gssize (c.text.size ()), nullptr));
      const auto formats = managerd::load_formats (path_.c_str (), before ());
      ASSERT_EQ (bool (formats), c.problem.empty ()) << formats.error ().message ();
      if (formats)
        {
          EXPECT_EQ (formats->manifest_versions, c.after.manifest_versions);
          EXPECT_EQ (formats->package_format_versions, c.after.package_format_versions);
          EXPECT_EQ (formats->signing_method_versions, c.after.signing_method_versions);
          EXPECT_EQ (formats->architecture, c.after.architecture);
        }
      else
        EXPECT_NE (formats.error ().message ().find (c.problem), std::string::npos)
            << formats.error ().message ();
    }

  // A file that is not there is an error, unlike the empty one in the first case, which leaves the
  // formats as they were.
  const auto missing = managerd::load_formats (folder_.path ("missing.conf").c_str (), before ());
  ASSERT_FALSE (missing);
  EXPECT_NE (missing.error ().message ().find ("No such file"), std::string::npos)
      << missing.error ().message ();
}

TEST (DefaultFormats, AreTheBuiltInVersionsAndThisMachine)
{
  const addon_manager::Formats formats = managerd::default_formats ();
  EXPECT_EQ (formats.manifest_versions, (std::vector<std::string>{ "1", "2" }));
  EXPECT_EQ (formats.package_format_versions, (std::vector<std::string>{ "1" }));
  EXPECT_EQ (formats.signing_method_versions, (std::vector<std::string>{ "1" }));
  // Differs from machine to machine, so the test only asks that there is one.
  EXPECT_FALSE (formats.architecture.empty ());
}

} // namespace

// Changes on their way to the disk: batches judged against the unwritten
// changes before them, committed to a real store, answered once on disk;
// a failed commit and the changes judged again after it; reads that show
// the disk, not the changes that wait; a registry gone while open.
//
// The calls are real: a client sends them over a peer-to-peer connection
// to the C++ API's Service, whose handlers keep them; the test then hands
// them to Changes all at once, so that the first move's commit is under way
// (its end is reported through the main loop, which does not turn until
// every call has been submitted) while the others come.
#include "changes.hpp"
#include "fixtures.hpp"
#include "reads.hpp"

#include "support/support.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using managerd::Change;
using managerd::ChangeCall;
using managerd::Outcome;
using managerd::Registry;
using managerd::State;

constexpr std::optional<State> absent = std::nullopt;

// What a caller got back.
struct Replied
{
  bool done = false;
  int value = -1;
  std::string text;
  std::string error_name; // a D-Bus error instead of a reply
  std::string error_message;
};

class ChangesTest : public managerd_test::StoreFixture
{
protected:
  void SetUp () override
  {
    managerd_test::StoreFixture::SetUp ();
    if (HasFatalFailure ())
      return;
    addon_manager::ErrorPtr error;
    pair_ = addon_manager::support::make_peer_pair (managerd::out_ptr (error));
    ASSERT_FALSE (pair_.closed ()) << (error ? error->message : "no connection");
    for (const auto &row : managerd::changes)
      service_.on (row.method, [this, change = row.key] (addon_manager::Call call, const std::string &name) {
        taken_.push_back (ChangeCall{ std::move (call), change, name });
      });
    const auto exported = service_.export_on (pair_.server.get (), addon_manager::support::object_path);
    ASSERT_TRUE (exported) << exported.error ().message ();
    changes_ = std::make_unique<managerd::Changes> (*store_);
    changes_->on_gone = [this] (const std::string &why) { gone_.push_back (why); };
  }

  void TearDown () override
  {
    changes_.reset ();
    service_.unexport ();
  }

  // Sends one call of @change about @name for each of @calls, waits until
  // the service has taken them all, then submits them in their order
  // without turning the main loop in between.
  void submit (const std::vector<std::pair<Change, std::string>> &calls)
  {
    const std::size_t first = replies_.size ();
    replies_.resize (first + calls.size ());
    for (std::size_t i = 0; i < calls.size (); i++)
      send (managerd::method_name (calls[i].first), calls[i].second, replies_[first + i]);
    ASSERT_TRUE (addon_manager::support::iterate_until ([&] { return taken_.size () == calls.size (); }));
    std::vector<ChangeCall> taken = std::move (taken_);
    taken_.clear ();
    for (auto &call : taken)
      changes_->submit (std::move (call));
  }

  // Waits for every reply and for Changes to have nothing left to write.
  void wait ()
  {
    ASSERT_TRUE (addon_manager::support::iterate_until ([&] {
      for (const auto &r : replies_)
        if (!r.done)
          return false;
      return changes_->idle ();
    }));
  }

  Registry on_disk ()
  {
    Registry registry;
    const auto read = store_->list (managerd::Selection::all, [&] (std::string_view name, State state) {
      registry[std::string (name)] = state;
    });
    EXPECT_TRUE (read) << read.error ().message ();
    return registry;
  }

  // With @poisoned, every commit that writes the add-on "poison" fails, as
  // one does when a statement fails inside the transaction; without, none.
  void poison (bool poisoned)
  {
    sqlite3 *raw = nullptr;
    ASSERT_EQ (sqlite3_open (store_->path ().c_str (), &raw), SQLITE_OK);
    managerd::Owned<sqlite3, sqlite3_close> db (raw);
    ASSERT_EQ (sqlite3_exec (db.get (),
                             poisoned
                                 ? "CREATE TRIGGER poison BEFORE INSERT ON addons WHEN NEW.name = 'poison' "
                                   "BEGIN SELECT RAISE (ABORT, 'poisoned'); END"
                                 : "DROP TRIGGER IF EXISTS poison",
                             nullptr, nullptr, nullptr),
               SQLITE_OK)
        << sqlite3_errmsg (db.get ());
  }

  std::vector<Replied> replies_;
  std::vector<std::string> gone_;

private:
  void send (const char *method, const std::string &name, Replied &into)
  {
    g_dbus_connection_call (
        pair_.client.get (), nullptr, addon_manager::support::object_path,
        addon_manager::support::interface_name, method, g_variant_new ("(s)", name.c_str ()),
        G_VARIANT_TYPE ("(is)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [] (GObject *source, GAsyncResult *result, gpointer data) {
          auto *replied = static_cast<Replied *> (data);
          GError *error = nullptr;
          managerd::Owned<GVariant, g_variant_unref> reply (
              g_dbus_connection_call_finish (G_DBUS_CONNECTION (source), result, &error));
          if (reply)
            {
              const gchar *text = nullptr;
              g_variant_get (reply.get (), "(i&s)", &replied->value, &text);
              replied->text = text;
            }
          else
            {
              const managerd::Error taken = managerd::Error::take (error);
              replied->error_name = taken.dbus_name ();
              replied->error_message = taken.message ();
            }
          replied->done = true;
        },
        &into);
  }

  addon_manager::support::PeerPair pair_;
  addon_manager::Service service_;
  std::vector<ChangeCall> taken_;
  std::unique_ptr<managerd::Changes> changes_;
};

// One call of a batch and its answer. In the text, {db} stands for the
// database's path.
struct Step
{
  Change change;
  const char *name;
  Outcome outcome;
  const char *text;
};

struct Batch
{
  const char *label;
  Registry before;
  bool poisoned; // a commit that writes "poison" fails
  std::vector<Step> steps;
  Registry after;
};

const char saved_poison[] = "cannot save the registry: {db}: poisoned\n";

const Batch batches[] = {
  { "each change builds on the unwritten ones before it",
    {},
    false,
    { { Change::install, "foo", Outcome::ok, "installed: foo\n" },
      { Change::start, "foo", Outcome::ok, "started: foo\n" },
      { Change::stop, "foo", Outcome::ok, "stopped: foo\n" },
      { Change::preinstall, "bar", Outcome::ok, "preinstalled: bar\n" },
      { Change::install, "bar", Outcome::ok, "installed: bar\n" },
      { Change::preinstall, "baz", Outcome::ok, "preinstalled: baz\n" },
      { Change::uninstall, "baz", Outcome::ok, "uninstalled: baz\n" } },
    { { "foo", State::installed }, { "bar", State::installed } } },
  { "a refusal is judged against the unwritten changes and writes nothing",
    { { "foo", State::installed } },
    false,
    { { Change::uninstall, "foo", Outcome::ok, "uninstalled: foo\n" },
      { Change::start, "foo", Outcome::not_installed, "not installed: foo\n" },
      { Change::install, "foo", Outcome::ok, "installed: foo\n" },
      { Change::install, "foo", Outcome::already_installed, "already installed: foo\n" },
      { Change::stop, "foo", Outcome::not_running, "not running: foo\n" },
      { Change::start, "a/b", Outcome::invalid_name, "invalid add-on name: \"a/b\"\n" } },
    { { "foo", State::installed } } },
  // The first move's commit fails: it is refused, and what waited behind it
  // is judged again on what is on disk, so the start of the add-on that
  // never got there is refused, and the rest is written.
  { "a failed commit refuses what it carried, and what waited is judged again",
    { { "bar", State::installed } },
    true,
    { { Change::install, "poison", Outcome::storage_failure, saved_poison },
      { Change::start, "poison", Outcome::not_installed, "not installed: poison\n" },
      { Change::install, "baz", Outcome::ok, "installed: baz\n" },
      { Change::start, "bar", Outcome::ok, "started: bar\n" } },
    { { "bar", State::running }, { "baz", State::installed } } },
  { "a failed commit refuses every change it carried, not only the one that failed",
    {},
    true,
    { { Change::install, "first", Outcome::ok, "installed: first\n" },
      { Change::install, "a", Outcome::storage_failure, saved_poison },
      { Change::preinstall, "poison", Outcome::storage_failure, saved_poison },
      { Change::start, "a", Outcome::storage_failure, saved_poison } },
    { { "first", State::installed } } },
};

TEST_F (ChangesTest, BatchesAreAnsweredOnceOnDiskAndAFailedOneIsJudgedAgain)
{
  for (const Batch &b : batches)
    {
      SCOPED_TRACE (b.label);
      std::vector<managerd::Edit> reset;
      for (const auto &[name, state] : on_disk ())
        reset.push_back ({ name, absent });
      for (const auto &[name, state] : b.before)
        reset.push_back ({ name, state });
      poison (false);
      commit (reset);
      if (b.poisoned)
        poison (true);
      replies_.clear ();

      std::vector<std::pair<Change, std::string>> calls;
      for (const Step &s : b.steps)
        calls.emplace_back (s.change, s.name);
      submit (calls);
      wait ();
      ASSERT_EQ (replies_.size (), b.steps.size ());
      for (std::size_t i = 0; i < b.steps.size (); i++)
        {
          const Step &s = b.steps[i];
          SCOPED_TRACE (std::string (managerd::method_name (s.change)) + " " + s.name);
          std::string text = s.text;
          if (const auto at = text.find ("{db}"); at != std::string::npos)
            text.replace (at, 4, store_->path ());
          EXPECT_EQ (replies_[i].error_name, "") << replies_[i].error_message;
          EXPECT_EQ (replies_[i].value, int (s.outcome));
          EXPECT_EQ (replies_[i].text, text);
        }
      EXPECT_EQ (on_disk (), b.after);
      EXPECT_TRUE (gone_.empty ());
    }
}

// list and info read the disk: a change that waits behind a commit under
// way is not there until it is written and answered.
TEST_F (ChangesTest, ReadsShowTheDiskNotTheChangesThatWait)
{
  commit ({ { "bar", State::installed }, { "baz", State::running } });
  submit ({ { Change::install, "foo" }, { Change::uninstall, "bar" }, { Change::stop, "baz" } });
  EXPECT_EQ (managerd::answer_info (*store_, "bar").text, "name: bar\nstate: installed\n");
  const std::string listed = managerd::answer_list (*store_, "running").text;
  EXPECT_EQ (listed, "baz running\n");
  wait ();
  for (const Replied &r : replies_)
    EXPECT_EQ (r.value, int (Outcome::ok)) << r.text << r.error_message;
  EXPECT_EQ (managerd::answer_info (*store_, "bar").text, "unknown add-on: bar\n");
  EXPECT_EQ (managerd::answer_list (*store_, "all").text, "baz installed\nfoo installed\n");
}

// list gives the text it read again while no commit has ended since, and a
// commit that ends, written or failed, straight or through Changes, leaves
// none of it: every selection, read twice after each step, and a list cut
// at a limit, show what is on disk.
TEST_F (ChangesTest, ListsRepeatedBetweenCommitsShowEachCommitOnceItIsAnswered)
{
  struct Round
  {
    const char *label;
    std::vector<std::pair<Change, std::string>> calls;
    bool poisoned;
    const char *all, *installed, *running;
  };
  const Round rounds[] = {
    { "changes that move, add and remove",
      { { Change::install, "foo" }, { Change::stop, "baz" }, { Change::preinstall, "qux" } },
      false,
      "bar installed\nbaz installed\nfoo installed\nqux preinstalled\n",
      "bar installed\nbaz installed\nfoo installed\n",
      "" },
    { "a commit that fails",
      { { Change::install, "poison" } },
      true,
      "bar installed\nbaz installed\nfoo installed\nqux preinstalled\n",
      "bar installed\nbaz installed\nfoo installed\n",
      "" },
    { "the next commit",
      { { Change::uninstall, "bar" }, { Change::start, "foo" }, { Change::uninstall, "qux" } },
      false,
      "baz installed\nfoo running\n",
      "baz installed\nfoo running\n",
      "foo running\n" },
  };
  const auto check = [this] (const Round &r) {
    SCOPED_TRACE (r.label);
    for (int twice = 0; twice < 2; twice++)
      {
        EXPECT_EQ (managerd::answer_list (*store_, "all").text, r.all);
        EXPECT_EQ (managerd::answer_list (*store_, "installed").text, r.installed);
        EXPECT_EQ (managerd::answer_list (*store_, "running").text, r.running);
        // Room for the first line and the one that counts the rest.
        managerd::ListText cut (230);
        for (const auto &[name, state] : on_disk ())
          cut.add (name, state);
        EXPECT_EQ (managerd::answer_list (*store_, "all", 230).text, cut.finish ());
      }
  };

  check (Round{ "a new registry", {}, false, "", "", "" });
  commit ({ { "bar", State::installed }, { "baz", State::running } });
  check (Round{ "a commit of the store's own",
                {},
                false,
                "bar installed\nbaz running\n",
                "bar installed\nbaz running\n",
                "baz running\n" });
  for (const Round &r : rounds)
    {
      poison (r.poisoned);
      replies_.clear ();
      submit (r.calls);
      wait ();
      check (r);
    }
}

// Once a commit finds the registry file removed, what it carried, what
// waited and every change after are refused with an error, and the service
// is told once.
TEST_F (ChangesTest, AfterTheRegistryIsGoneEveryChangeIsRefusedWithAnError)
{
  commit ({ { "bar", State::installed } });
  ASSERT_EQ (g_unlink (store_->path ().c_str ()), 0);
  submit ({ { Change::install, "foo" }, { Change::start, "bar" }, { Change::start, "foo" } });
  wait ();
  submit ({ { Change::stop, "bar" } });
  wait ();
  ASSERT_EQ (replies_.size (), 4u);
  for (const Replied &r : replies_)
    {
      EXPECT_EQ (r.error_name, "org.freedesktop.DBus.Error.Failed") << r.value << " " << r.text;
      EXPECT_NE (r.error_message.find (store_->path () + " was removed"), std::string::npos)
          << r.error_message;
      EXPECT_NE (r.error_message.find ("not acknowledged"), std::string::npos) << r.error_message;
    }
  ASSERT_EQ (gone_.size (), 1u);
  EXPECT_EQ (gone_[0], replies_[0].error_message);
}

} // namespace

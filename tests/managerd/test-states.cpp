// The rules: every change in every state, and the commands as the service
// answers them from its registry.
#include "fixtures.hpp"
#include "reads.hpp"
#include "states.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace {

using managerd::Change;
using managerd::Outcome;
using managerd::State;

// A typed constant rather than a bare std::nullopt, so that a braced list of it and a
// std::optional<State> has one element type and a range-for can run over it.
constexpr std::optional<State> absent = std::nullopt;

// One row of the table below: a change asked of the add-on "foo" in the state before it, and the
// whole verdict that judge must give.
struct Move
{
  std::optional<State> before;
  Change change;
  Outcome outcome;
  // The complete message with its newline, compared as a whole and not searched for a part.
  const char *text; // for the add-on "foo"
  // For a refused change this has to repeat the state before it; the loop over the table checks
  // that as well.
  std::optional<State> after;
};

// Every change in every state: 5 × 4 rows.
const Move moves[] = {
  { absent, Change::install, Outcome::ok, "installed: foo\n", State::installed },
  { absent, Change::preinstall, Outcome::ok, "preinstalled: foo\n", State::preinstalled },
  { absent, Change::uninstall, Outcome::not_installed, "not installed: foo\n", absent },
  { absent, Change::start, Outcome::not_installed, "not installed: foo\n", absent },
  { absent, Change::stop, Outcome::not_installed, "not installed: foo\n", absent },

  { State::preinstalled, Change::install, Outcome::ok, "installed: foo\n", State::installed },
  { State::preinstalled, Change::preinstall, Outcome::already_preinstalled, "already preinstalled: foo\n",
    State::preinstalled },
  { State::preinstalled, Change::uninstall, Outcome::ok, "uninstalled: foo\n", absent },
  { State::preinstalled, Change::start, Outcome::not_installed, "not installed: foo\n", State::preinstalled },
  { State::preinstalled, Change::stop, Outcome::not_running, "not running: foo\n", State::preinstalled },

  { State::installed, Change::install, Outcome::already_installed, "already installed: foo\n",
    State::installed },
  { State::installed, Change::preinstall, Outcome::already_installed, "already installed: foo\n",
    State::installed },
  { State::installed, Change::uninstall, Outcome::ok, "uninstalled: foo\n", absent },
  { State::installed, Change::start, Outcome::ok, "started: foo\n", State::running },
  { State::installed, Change::stop, Outcome::not_running, "not running: foo\n", State::installed },

  { State::running, Change::install, Outcome::already_installed, "already installed: foo\n", State::running },
  { State::running, Change::preinstall, Outcome::already_installed, "already installed: foo\n",
    State::running },
  { State::running, Change::uninstall, Outcome::running, "running: foo, stop it first\n", State::running },
  { State::running, Change::start, Outcome::already_running, "already running: foo\n", State::running },
  { State::running, Change::stop, Outcome::ok, "stopped: foo\n", State::installed },
};

// Names a state for the trace of a failed row. "absent" is a word of these tests alone:
// parse_state does not take it.
std::string
describe (std::optional<State> state)
{
  return state ? managerd::state_name (*state) : "absent";
}

TEST (Judge, EveryChangeInEveryStateAnswersAsDocumented)
{
  for (const Move &m : moves)
    {
      SCOPED_TRACE (describe (m.before) + " + " + managerd::method_name (m.change));
      const auto verdict = managerd::judge (m.change, "foo", m.before);
      EXPECT_EQ (verdict.outcome, m.outcome);
      EXPECT_EQ (verdict.message, m.text);
      EXPECT_EQ (verdict.next, m.after);
      // A refusal leaves the add-on as it was.
      if (m.outcome != Outcome::ok)
        {
          // Compares with the row's own starting state, so a wrong entry in the last column of a
          // refusal is found too, not just a wrong verdict.
          EXPECT_EQ (verdict.next, m.before);
        }
    }
  // Four is the three states and absent. A change added to managerd::changes without its four rows
  // fails here instead of going untested.
  EXPECT_EQ (std::size (moves), managerd::changes.size () * 4);
}

// The name "a/b" gets the same answer for each change, with the add-on absent or installed. The
// state comes back as it was given, so a caller that stores the verdict's next state alters
// nothing.
TEST (Judge, AnInvalidNameIsRefusedBeforeTheStateCounts)
{
  for (const auto &row : managerd::changes)
    for (const auto before : { absent, std::optional (State::installed) })
      {
        SCOPED_TRACE (managerd::method_name (row.key));
        const auto verdict = managerd::judge (row.key, "a/b", before);
        EXPECT_EQ (verdict.outcome, Outcome::invalid_name);
        EXPECT_EQ (verdict.message, "invalid add-on name: \"a/b\"\n");
        EXPECT_EQ (verdict.next, before);
      }
}

TEST (States, NamesReadBackAndOnlyTheyParse)
{
  for (const auto state : { State::preinstalled, State::installed, State::running })
    EXPECT_EQ (managerd::parse_state (managerd::state_name (state)), state);
  // Parsing is exact: a capital letter, a trailing space or an empty text gives no state, with no
  // trimming or folding of case.
  for (const char *text : { "", "Installed", "installed ", "absent", "?" })
    EXPECT_EQ (managerd::parse_state (text), std::nullopt) << text;
}

// The registry of a state folder, as the service opens it.
class Registry : public managerd_test::StoreFixture
{
protected:
  // A read that fails is reported here and then looks like an absent add-on, so an expectation of
  // absent can hold after a failure, but the test has failed by then.
  std::optional<State> lookup (const std::string &name)
  {
    const auto state = store_->lookup (name);
    EXPECT_TRUE (state) << state.error ().message ();
    return state ? *state : absent;
  }
};

// An edit with no state, as an uninstall writes, takes the add-on out.
TEST_F (Registry, PutWithNoStateRemoves)
{
  commit ({ { "foo", State::running } });
  EXPECT_EQ (lookup ("foo"), State::running);
  commit ({ { "foo", absent } });
  EXPECT_EQ (lookup ("foo"), absent);
  const auto empty = store_->empty ();
  ASSERT_TRUE (empty) << empty.error ().message ();
  EXPECT_TRUE (*empty);
}

// list and info as the service answers them, from the registry on disk.
class Commands : public managerd_test::StoreFixture
{
protected:
  // One add-on per state, committed out of name order. Sorted by name they are a-run, b-pre,
  // c-inst; sorted by the state's word they would come the other way round, so a list in either
  // wrong order is noticed.
  void add_sample ()
  {
    commit ({
        { "b-pre", State::preinstalled },
        { "a-run", State::running },
        { "c-inst", State::installed },
    });
  }
};

// A command, and the outcome and text its answer must have.
struct AnswerCase
{
  const char *command;
  Outcome outcome;
  const char *text;
};

// Takes any callable that turns the command text into an answer with an outcome and a text, so
// that list and info share the loop although they call different functions.
template <typename AnswerOf>
void
expect_answers (std::initializer_list<AnswerCase> cases, AnswerOf answer_of)
{
  for (const AnswerCase &c : cases)
    {
      SCOPED_TRACE (c.command);
      const auto answer = answer_of (c.command);
      EXPECT_EQ (answer.outcome, c.outcome);
      EXPECT_EQ (answer.text, c.text);
    }
}

TEST_F (Commands, ListSelectsAndSortsByName)
{
  // Asked before the sample is there: an empty registry gives an empty text, not a line that says
  // so.
  EXPECT_EQ (managerd::answer_list (*store_, "all").text, "");
  add_sample ();
  // "installed" takes in running add-ons but not preinstalled ones. The command is matched
  // exactly, so "ALL" and "all" with a newline are unknown, and the message shows them quoted and
  // escaped.
  expect_answers (
      {
          { "all", Outcome::ok, "a-run running\nb-pre preinstalled\nc-inst installed\n" },
          { "installed", Outcome::ok, "a-run running\nc-inst installed\n" },
          { "running", Outcome::ok, "a-run running\n" },
          { "ALL", Outcome::unknown_list_command, "unknown list command: \"ALL\"\n" },
          { "", Outcome::unknown_list_command, "unknown list command: \"\"\n" },
          { "all\n", Outcome::unknown_list_command, "unknown list command: \"all\\n\"\n" },
      },
      [&] (const char *command) { return managerd::answer_list (*store_, command); });
}

TEST_F (Commands, AListTooLongForOneReplyIsCutWithALastLineSayingSo)
{
  // Numbers from 1000 to 1999 give every name ten bytes. So each line has the same length, and the
  // order of the bytes is the order of the numbers, which the check of the kept lines relies on.
  std::vector<managerd::Edit> many;
  for (int i = 0; i < 1000; i++)
    many.push_back ({ "addon-" + std::to_string (1000 + i), State::installed });
  commit (many);
  // (limit, lines kept, left out): the last line needs 200 bytes of room.
  const struct
  {
    std::size_t limit;
    std::size_t kept;
  } cases[] = { { 1 << 20, 1000 }, { 200 + 21 * 10, 10 }, { 200 + 21 * 10 - 1, 9 }, { 200, 0 }, { 0, 0 } };
  // With a limit of 410, 210 bytes remain beside the 200 for the last line, enough for ten lines
  // of 21. One byte less leaves 209, and the tenth line no longer fits. The whole list takes 21000
  // bytes, far below 1 << 20, and is not cut.
  for (const auto &c : cases)
    {
      SCOPED_TRACE (c.limit);
      const auto answer =
          managerd::answer_list (*store_, "all", c.limit); // "addon-1xyz installed\n": 21 bytes
      EXPECT_EQ (answer.outcome, Outcome::ok);
      std::vector<std::string> lines;
      std::size_t start = 0;
      for (std::size_t end; (end = answer.text.find ('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back (answer.text.substr (start, end - start));
      // The loop stops after the last newline, so this holds just when the text ends in one and no
      // half line trails behind it.
      EXPECT_EQ (start, answer.text.size ());
      if (c.kept == 1000)
        {
          EXPECT_EQ (lines.size (), 1000u);
          continue;
        }
      // The last line is written even when the limit is smaller than it, as in the case of 0, so
      // the bound is never taken below 200.
      EXPECT_LE (answer.text.size (), std::max<std::size_t> (c.limit, 200));
      ASSERT_EQ (lines.size (), c.kept + 1);
      EXPECT_EQ (lines.back (),
                 "... and " + std::to_string (1000 - c.kept)
                     + " more add-ons left out: the list is too long for one reply; ask for fewer "
                       "with list installed or list running");
      // The lines kept are the first ones in name order, with no gap: with ten kept they are
      // addon-1000 to addon-1009, and the last line counts the other 990.
      for (std::size_t i = 0; i < c.kept; i++)
        EXPECT_EQ (lines[i].substr (0, 10), "addon-" + std::to_string (1000 + i));
    }
}

// A valid name that is not in the registry is shown bare, since it holds nothing to escape; an
// invalid one is quoted. The two have outcomes of their own, so a caller need not read the text.
TEST_F (Commands, InfoTellsTheStateOrWhyNot)
{
  add_sample ();
  expect_answers (
      {
          { "b-pre", Outcome::ok, "name: b-pre\nstate: preinstalled\n" },
          { "a-run", Outcome::ok, "name: a-run\nstate: running\n" },
          { "zzz", Outcome::unknown_addon, "unknown add-on: zzz\n" },
          { ".hidden", Outcome::invalid_name, "invalid add-on name: \".hidden\"\n" },
      },
      [&] (const char *command) { return managerd::answer_info (*store_, command); });
}

} // namespace

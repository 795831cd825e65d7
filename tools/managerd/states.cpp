/*
 * Judges what a change does to an add-on and words the replies, working on its arguments alone,
 * with no store or bus. An absent state stands for an add-on that is not there, both in what judge
 * is given and in the next state its verdict carries. List texts hold one "name state" line per
 * add-on, either built up line by line within a limit or made from an earlier text by edited,
 * whose binary search needs the lines sorted by name.
 */
#include "states.hpp"

#include "names.hpp"

namespace managerd {

namespace {

// Read in both directions, by state_name and parse_state, so a changed word also changes what is
// accepted.
constexpr std::array<std::pair<State, const char *>, 3> state_names = { {
    { State::preinstalled, "preinstalled" },
    { State::installed, "installed" },
    { State::running, "running" },
} };

} // namespace

const char *
state_name (State state)
{
  for (const auto &[s, name] : state_names)
    if (s == state)
      return name;
  return "?";
}

std::optional<State>
parse_state (std::string_view text)
{
  for (const auto &[s, name] : state_names)
    if (text == name)
      return s;
  return std::nullopt;
}

using addon_manager::StringMethod;

// The service registers one handler per row, so a change without a row here cannot be called. The
// last column opens the success text, as in "installed: foo".
const std::array<ChangeRow, 5> changes = { {
    { Change::install, StringMethod::install, "installed" },
    { Change::preinstall, StringMethod::preinstall, "preinstalled" },
    { Change::uninstall, StringMethod::uninstall, "uninstalled" },
    { Change::start, StringMethod::start, "started" },
    { Change::stop, StringMethod::stop, "stopped" },
} };

const ChangeRow &
change_row (Change change)
{
  for (const auto &row : changes)
    if (row.key == change)
      return row;
  return changes[0];
}

const char *
method_name (Change change)
{
  return addon_manager::string_method (change_row (change).method).name;
}

const char *
method_name (Query query)
{
  return addon_manager::string_method (query == Query::list ? StringMethod::list : StringMethod::info).name;
}

// A refusal carries @now back unchanged; only Outcome::ok brings a next state. Stopping a running
// foo gives "stopped: foo" and State::installed.
Verdict
judge (Change change, const std::string &name, std::optional<State> now)
{
  if (!valid_name (name))
    return Verdict{ Outcome::invalid_name, invalid_name_message (name.c_str ()), now };

  auto refuse = [&] (Outcome outcome, const char *why, const char *tail = "") {
    return Verdict{ outcome, std::string (why) + ": " + name + tail + "\n", now };
  };
  auto move = [&] (std::optional<State> next) {
    return Verdict{ Outcome::ok, std::string (change_row (change).done) + ": " + name + "\n", next };
  };

  switch (change)
    {
    case Change::install:
      // A preinstalled add-on passes this test and becomes installed.
      if (now == State::installed || now == State::running)
        return refuse (Outcome::already_installed, "already installed");
      return move (State::installed);
    case Change::preinstall:
      if (now == State::preinstalled)
        return refuse (Outcome::already_preinstalled, "already preinstalled");
      // Preinstalled is dealt with above, so a state here means installed or running.
      if (now)
        return refuse (Outcome::already_installed, "already installed");
      return move (State::preinstalled);
    case Change::uninstall:
      if (!now)
        return refuse (Outcome::not_installed, "not installed");
      if (now == State::running)
        return refuse (Outcome::running, "running", ", stop it first");
      return move (std::nullopt);
    case Change::start:
      // Preinstalled does not count as installed for start, though uninstall accepts it.
      if (!now || now == State::preinstalled)
        return refuse (Outcome::not_installed, "not installed");
      if (now == State::running)
        return refuse (Outcome::already_running, "already running");
      return move (State::running);
    case Change::stop:
      if (!now)
        return refuse (Outcome::not_installed, "not installed");
      if (now != State::running)
        return refuse (Outcome::not_running, "not running");
      return move (State::installed);
    }
  return refuse (Outcome::invalid_name, "?");
}

std::optional<Selection>
parse_selection (std::string_view command)
{
  if (command == "all")
    return Selection::all;
  if (command == "installed")
    return Selection::installed;
  if (command == "running")
    return Selection::running;
  return std::nullopt;
}

Answer
unknown_list_command (const char *command)
{
  return Answer{ Outcome::unknown_list_command, "unknown list command: " + echo (command) + "\n" };
}

namespace {

// The last line of a cut list is at most this long, so that it always fits.
constexpr std::size_t last_line_room = 200;

} // namespace

void
ListText::add (std::string_view name, State state)
{
  const char *word = state_name (state);
  const std::size_t size = name.size () + 1 + std::char_traits<char>::length (word) + 1;
  // Once one line is left out all later ones are, even shorter ones, so the text stays an unbroken
  // beginning of the list. With a limit of 1000, lines are taken up to 800 bytes.
  if (left_out_ > 0 || out_.size () + size + last_line_room > limit_)
    {
      left_out_++;
      return;
    }
  if (!reads_back (name))
    plain_ = false;
  out_.append (name);
  out_ += ' ';
  out_ += word;
  out_ += '\n';
}

// Moves the text out, so it is to be called once, after the last add. The closing line stays under
// 140 bytes even with a 20-digit count, within last_line_room.
std::string
ListText::finish ()
{
  if (left_out_ > 0)
    out_ += "... and " + std::to_string (left_out_) + (left_out_ == 1 ? " more add-on" : " more add-ons")
            + " left out: the list is too long for one reply; ask for fewer with list installed or list "
              "running\n";
  return std::move (out_);
}

namespace {

// The name of the line that begins at @start of a list text.
std::string_view
name_at (std::string_view text, std::size_t start)
{
  // Without a space the count is huge and substr clamps it to the end of the text.
  return text.substr (start, text.find (' ', start) - start);
}

// Where the line after the one that begins at @start begins.
std::size_t
next_line (std::string_view text, std::size_t start)
{
  const std::size_t end = text.find ('\n', start);
  return end == std::string_view::npos ? text.size () : end + 1;
}

// The first line at or after @from (a line's start) whose name is not
// below @name, or the end: a binary search over the byte offsets, each
// probe taken back to the start of its line.
std::size_t
lower_bound_line (std::string_view text, std::size_t from, std::string_view name)
{
  std::size_t low = from, high = text.size ();
  while (low < high)
    {
      const std::size_t middle = low + (high - low) / 2;
      // The search starts before @middle, so a probe that hits a newline still belongs to the line
      // which that newline ends. In "a running\nb running\n", looking for b probes 10, which sets
      // high to 10, then 5, which moves low to 10, the answer.
      const std::size_t newline = middle == 0 ? std::string_view::npos : text.rfind ('\n', middle - 1);
      const std::size_t start = newline == std::string_view::npos || newline < low ? low : newline + 1;
      if (name_at (text, start) < name)
        low = next_line (text, start);
      else
        high = start;
    }
  return low;
}

} // namespace

// Merges @edits into @text in one pass. Both must be in the same ascending byte order of names,
// since each search starts where the last edit ended, and @text must be uncut, with names that
// reads_back accepts.
std::optional<std::string>
ListText::edited (std::string_view text, Selection selection, const Edits &edits, std::size_t limit)
{
  std::string out;
  out.reserve (text.size () + edits.size () * 32);
  std::size_t from = 0;
  for (const auto &[name, state] : edits)
    {
      std::size_t at = lower_bound_line (text, from, name);
      out.append (text.substr (from, at - from));
      // The old line goes whatever the edit says; a new one is written only if the new state is
      // selected. A stopped add-on thus drops out of the running list.
      if (at < text.size () && name_at (text, at) == name)
        at = next_line (text, at);
      if (state && selects (selection, *state))
        {
          out += name;
          out += ' ';
          out += state_name (*state);
          out += '\n';
        }
      from = at;
    }
  out.append (text.substr (from));
  // The last line fitted (and with it every one before) exactly when the
  // text and the room for a closing line fit.
  if (out.size () + last_line_room > limit)
    return std::nullopt;
  return out;
}

// A space would end the name early in name_at, and a newline would split its line in two.
bool
reads_back (std::string_view name)
{
  return name.find_first_of (" \n") == std::string_view::npos;
}

bool
selects (Selection selection, State state)
{
  switch (selection)
    {
    case Selection::all:
      return true;
    case Selection::installed:
      // Running add-ons are installed too, so they appear in this list with the word "running".
      return state == State::installed || state == State::running;
    case Selection::running:
      return state == State::running;
    }
  return false;
}

Answer
answer_info_of (const std::string &name, std::optional<State> state)
{
  if (!state)
    return Answer{ Outcome::unknown_addon, "unknown add-on: " + name + "\n" };
  return Answer{ Outcome::ok, "name: " + name + "\nstate: " + state_name (*state) + "\n" };
}

} // namespace managerd

#include "states.hpp"

#include "names.hpp"

namespace managerd {

namespace {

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
      if (now == State::installed || now == State::running)
        return refuse (Outcome::already_installed, "already installed");
      return move (State::installed);
    case Change::preinstall:
      if (now == State::preinstalled)
        return refuse (Outcome::already_preinstalled, "already preinstalled");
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
  if (left_out_ > 0 || out_.size () + size + last_line_room > limit_)
    {
      left_out_++;
      return;
    }
  out_.append (name);
  out_ += ' ';
  out_ += word;
  out_ += '\n';
}

std::string
ListText::finish ()
{
  if (left_out_ > 0)
    out_ += "... and " + std::to_string (left_out_) + (left_out_ == 1 ? " more add-on" : " more add-ons")
            + " left out: the list is too long for one reply; ask for fewer with list installed or list "
              "running\n";
  return std::move (out_);
}

Answer
answer_info_of (const std::string &name, std::optional<State> state)
{
  if (!state)
    return Answer{ Outcome::unknown_addon, "unknown add-on: " + name + "\n" };
  return Answer{ Outcome::ok, "name: " + name + "\nstate: " + state_name (*state) + "\n" };
}

} // namespace managerd

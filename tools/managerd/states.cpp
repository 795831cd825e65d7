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

std::optional<State>
lookup (const Registry &registry, const std::string &name)
{
  auto it = registry.find (name);
  if (it == registry.end ())
    return std::nullopt;
  return it->second;
}

void
put (Registry &registry, const std::string &name, std::optional<State> state)
{
  if (state)
    registry[name] = *state;
  else
    registry.erase (name);
}

const std::array<ChangeRow, 5> changes = { {
    { Change::install, "install", "installed" },
    { Change::preinstall, "preinstall", "preinstalled" },
    { Change::uninstall, "uninstall", "uninstalled" },
    { Change::start, "start", "started" },
    { Change::stop, "stop", "stopped" },
} };

const ChangeRow &
change_row (Change change)
{
  for (const auto &row : changes)
    if (row.key == change)
      return row;
  return changes[0];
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

Answer
answer_list (const Registry &registry, const char *command)
{
  const std::string_view which = command;
  bool (*wanted) (State) = nullptr;
  if (which == "all")
    wanted = [] (State) { return true; };
  else if (which == "installed")
    wanted = [] (State s) { return s == State::installed || s == State::running; };
  else if (which == "running")
    wanted = [] (State s) { return s == State::running; };
  else
    return Answer{ Outcome::unknown_list_command, "unknown list command: " + echo (command) + "\n" };

  std::string out;
  for (const auto &[name, state] : registry)
    if (wanted (state))
      out += name + " " + state_name (state) + "\n";
  return Answer{ Outcome::ok, std::move (out) };
}

Answer
answer_info (const Registry &registry, const char *command)
{
  if (!valid_name (command))
    return Answer{ Outcome::invalid_name, invalid_name_message (command) };
  const std::string name = command;
  const auto state = lookup (registry, name);
  if (!state)
    return Answer{ Outcome::unknown_addon, "unknown add-on: " + name + "\n" };
  return Answer{ Outcome::ok, "name: " + name + "\nstate: " + state_name (*state) + "\n" };
}

} // namespace managerd

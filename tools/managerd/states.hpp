// The add-ons' states, the moves between them and what each call answers.
//
// Nothing here does I/O or knows D-Bus: a change or a command goes in, a
// reply value, its text and (for a change) the state after come out. The
// methods are known by the keys of the C++ API's method table.
#pragma once

#include "addonmanager/methods.hpp"

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace managerd {

// Every call answers with one of these in "value", and a plain line of text
// in "stdout" (always ending in a newline). Only 0 means the request was
// carried out; every other value refuses it and changes nothing.
//
//   0  ok                    done; stdout says what was done ("installed: foo")
//   1  invalid name          the add-on name is not 1 to 64 characters of
//                            [A-Za-z0-9._+-] starting with neither '.' nor '-'
//                            ("invalid add-on name: \"a/b\"")
//   2  not installed         uninstall, start or stop of an add-on that is not
//                            there, or start of one only preinstalled
//                            ("not installed: foo")
//   3  already installed     install or preinstall of an add-on that is
//                            installed or running ("already installed: foo")
//   4  already running       start of a running add-on ("already running: foo")
//   5  not running           stop of an add-on that is installed or preinstalled
//                            but not running ("not running: foo")
//   6  running               uninstall of a running add-on
//                            ("running: foo, stop it first")
//   7  unknown list command  list with anything but all, installed or running
//                            ("unknown list command: x")
//   8  storage failure       the registry could not be written; the change is
//                            rolled back ("cannot save the registry: ...")
//   9  unknown add-on        info about an add-on not in the registry
//                            ("unknown add-on: foo")
//  10  already preinstalled  preinstall of a preinstalled add-on
//                            ("already preinstalled: foo")
//
// Callers without the right to change state on the system bus get the D-Bus
// error org.freedesktop.DBus.Error.AccessDenied instead of a reply.
enum class Outcome : int
{
  ok = 0,
  invalid_name = 1,
  not_installed = 2,
  already_installed = 3,
  already_running = 4,
  not_running = 5,
  running = 6,
  unknown_list_command = 7,
  storage_failure = 8,
  unknown_addon = 9,
  already_preinstalled = 10,
};

//   (absent) --preinstall--> preinstalled
//   (absent), preinstalled --install--> installed
//   installed --start--> running --stop--> installed
//   preinstalled, installed --uninstall--> (absent)
enum class State
{
  preinstalled,
  installed,
  running,
};

const char *state_name (State state);
std::optional<State> parse_state (std::string_view text);

// The add-ons of a key file, sorted by name.
using Registry = std::map<std::string, State>;

enum class Change
{
  install,
  preinstall,
  uninstall,
  start,
  stop,
};

struct ChangeRow
{
  Change key;
  addon_manager::StringMethod method; // the method that asks for it
  const char *done;                   // first word of the success line
};

extern const std::array<ChangeRow, 5> changes;

const ChangeRow &change_row (Change change);

// The commands that change nothing.
enum class Query
{
  list,
  info,
};

// The D-Bus names of the methods, as callers know them.
const char *method_name (Change change);
const char *method_name (Query query);

// What a change does to an add-on in a given state: either it moves it (to
// @next) or it is refused with a value and a text, and @next is the state
// it had.
struct Verdict
{
  Outcome outcome;
  std::string message;
  std::optional<State> next;
};

// @name is taken as it comes: an invalid one is refused first.
Verdict judge (Change change, const std::string &name, std::optional<State> now);

// The answer to a command that changes nothing.
struct Answer
{
  Outcome outcome;
  std::string text;
};

// What list shows: every add-on, the installed ones (running included) or
// the running ones.
enum class Selection
{
  all,
  installed,
  running,
};

std::optional<Selection> parse_selection (std::string_view command);
Answer unknown_list_command (const char *command);

// The most text a list answers with. A message bus refuses a message above
// its limit (dbus-daemon's built-in one is 32 MiB, and a configuration may
// set it lower) and drops the sender with it, so the text stays well below.
inline constexpr std::size_t list_limit = std::size_t (16) << 20;

// The text of a list, a line per add-on, built as the add-ons come. Once
// the next line would take the text past @limit, the lines that come are
// only counted, and the text ends with a line that says how many were left
// out and how to ask for fewer.
class ListText
{
public:
  explicit ListText (std::size_t limit = list_limit) : limit_ (limit) {}

  void add (std::string_view name, State state);
  std::string finish ();

  // Whether edited() can take the text that finish() gives: no line was
  // left out, and every name reads_back().
  bool editable () const { return left_out_ == 0 && plain_; }

  // The new state of an add-on, by name, or nullopt once it is gone.
  using Edits = std::map<std::string, std::optional<State>, std::less<>>;

  // What a ListText of @limit would give for @selection once @edits are
  // made to the rows that gave @text, an editable() text of @selection:
  // the lines of @text, those of the names in @edits removed, added or
  // changed in place, in one copy. nullopt when that text would leave a
  // line out.
  static std::optional<std::string> edited (std::string_view text, Selection selection, const Edits &edits,
                                            std::size_t limit);

private:
  std::size_t limit_;
  std::string out_;
  std::size_t left_out_ = 0;
  bool plain_ = true;
};

// Whether list @selection shows an add-on in @state.
bool selects (Selection selection, State state);

// Whether @name reads back from its line of a list text: it holds no space
// and no line break. Every valid name does.
bool reads_back (std::string_view name);

// info about an add-on whose state @state is (nullopt: not in the registry);
// @name has been found valid.
Answer answer_info_of (const std::string &name, std::optional<State> state);

} // namespace managerd

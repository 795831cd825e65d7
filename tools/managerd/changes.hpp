// Changes on their way from a caller to the disk and back.
//
// The main loop never blocks on the disk. A change is judged at once and,
// when it is a move, kept with the others that wait; the writer (one commit
// in a worker thread at a time) takes every change that waits and commits
// them in one transaction, and only once that commit is on disk are they
// answered, all of them, from the writer thread at once (the main loop
// hears of the commit after, and only then lets go of them: until then its
// overlay holds their new states). Changes that come while a commit runs
// go into the next one together, so the more callers there are, the more
// each commit carries. A commit that fails refuses the changes it carried, and the ones
// that came meanwhile are judged again against what is on disk.
//
// A commit that finds the registry file removed or replaced (see
// store.hpp) refuses what it carried with an error, and so is every change
// after it: none is acknowledged that is not in the file a new start reads.
//
// list and info answer from the store as it is on disk, so they never show
// a change that has not been acknowledged. Changes are judged against the
// store with the changes still unwritten on top (the overlay below), so a
// client may send "install foo" and "start foo" without waiting for the
// first reply; the overlay holds only the add-ons of unwritten changes.
#pragma once

#include "states.hpp"
#include "store.hpp"

#include "addonmanager.hpp"

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace managerd {

// A change call taken from a caller and not yet answered; the Call answers
// it once.
struct ChangeCall
{
  addon_manager::Call call;
  Change change;
  std::string name;
};

class Changes
{
public:
  explicit Changes (Store &store);
  Changes (const Changes &) = delete;
  Changes &operator= (const Changes &) = delete;

  // Judges @change against the store with everything still unwritten: a
  // refusal is answered at once, a move once it is on disk.
  void submit (ChangeCall change);

  // Whether no change waits for the disk.
  bool idle () const { return !write_busy_ && waiting_.empty (); }

  // Called when the last write there was to do ends.
  std::function<void ()> on_idle;

  // Called once, with why, when a commit finds that the registry is no
  // longer the file the store opened (Store::gone()): from then on every
  // change is refused with org.freedesktop.DBus.Error.Failed, and the
  // service must end so that a new start opens what is there now.
  std::function<void (const std::string &why)> on_gone;

private:
  struct Accepted
  {
    ChangeCall change;
    std::string message;
    std::optional<State> next;
  };

  // An add-on with unwritten changes: its state after the last of them,
  // and how many there are.
  struct Unwritten
  {
    std::optional<State> state;
    std::size_t count = 0;
  };

  void admit (ChangeCall change);
  void start_write ();
  void write_done (Expected<void> committed);
  void forget (const std::vector<Accepted> &written);
  void refuse_gone (ChangeCall &change);

  Store &store_;
  std::unordered_map<std::string, Unwritten> overlay_;

  std::vector<Accepted> waiting_;   // judged, for the next commit
  std::vector<Accepted> in_flight_; // judged, in the commit under way
  bool write_busy_ = false;
  std::string gone_; // why the store is gone, once it is
};

} // namespace managerd

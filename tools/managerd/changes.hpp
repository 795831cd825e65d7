// Changes on their way from a caller to the disk and back.
//
// The main loop never blocks on the disk. A change is judged and applied in
// memory at once, then written out by a worker thread; its caller gets the
// reply only once the new registry is on disk, so a crash loses nothing that
// was acknowledged. One write is in flight at a time; changes that arrive
// meanwhile go into the next write together. A write that fails refuses the
// changes it carried and puts the registry back as it is on disk.
//
// list and info answer from the registry as it is on disk, so they never show
// a change that has not been acknowledged. Changes are judged against the
// registry including the changes still being written, so a client may send
// "install foo" and "start foo" without waiting for the first reply.
#pragma once

#include "states.hpp"
#include "store.hpp"

#include "addonmanager.hpp"

#include <functional>
#include <string>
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
  // @registry is what @store holds now.
  Changes (Store &store, Registry registry);
  Changes (const Changes &) = delete;
  Changes &operator= (const Changes &) = delete;

  // Judges @change against the registry with everything still unwritten:
  // a refusal is answered at once, a move is applied and answered once it
  // is on disk.
  void submit (ChangeCall change);

  // The registry as it is on disk.
  const Registry &committed () const { return committed_; }

  // Whether no change waits for the disk.
  bool idle () const { return !write_busy_ && waiting_.empty (); }

  // Called when the last write there was to do ends.
  std::function<void ()> on_idle;

private:
  struct Accepted
  {
    ChangeCall change;
    std::string message;
  };

  void admit (ChangeCall change);
  void start_write ();
  void write_done (const GError *error);

  Store &store_;
  Registry committed_; // as it is on disk
  Registry current_;   // with the changes being written and waiting

  std::vector<Accepted> waiting_;   // applied, for the next write
  std::vector<Accepted> in_flight_; // applied, in the write under way
  Registry writing_;                // what the write under way puts on disk
  bool write_busy_ = false;
};

} // namespace managerd

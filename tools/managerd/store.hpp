// Where the registry lives between runs, and the thread that writes it.
//
// The service sees a store through Store only: it reads the registry once at
// start-up and hands every new state to save(), from a worker thread. The
// key-file store below is the one there is.
#pragma once

#include "states.hpp"

#include <glib.h>

#include <functional>
#include <memory>
#include <string>

namespace managerd {

class Store
{
public:
  virtual ~Store () = default;

  // Reads the registry at start-up, falling back on nothing: when it cannot
  // be read, @message says what is wrong, what else there is (a backup) and
  // how to go on, and nothing is touched. Also clears what writes cut short
  // by a crash left behind.
  virtual bool open (Registry &registry, std::string &message) = 0;

  // Puts @registry in place of the state kept so far, so that once it
  // returns true the new state survives a crash. On failure the state kept
  // so far stays. Runs in a worker thread, one call at a time, and touches
  // nothing but the store's own files.
  virtual bool save (const Registry &registry, GError **error) = 0;
};

// The registry as a key file in @dir (see store.cpp for the files and the
// order they are written in).
std::unique_ptr<Store> make_key_file_store (std::string dir);

// The key file's text for @registry.
std::string serialise (const Registry &registry);

// Calls @store's save() with @snapshot in a worker thread, then @done, with
// NULL or the error, in the main context that was the thread's default when
// this was called. @store must outlive the write.
using SaveDone = std::function<void (const GError *error)>;
void save_in_thread (Store &store, Registry snapshot, SaveDone done);

} // namespace managerd

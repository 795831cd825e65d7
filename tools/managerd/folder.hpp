// The state folder: its lock, which makes the service its one writer, and
// the check every file of it passes before it is opened.
#pragma once

#include "base.hpp"

#include <sys/types.h>

#include <string>

namespace managerd {

// Whether there is a file at @path, once it is found to be one the service
// may open: nothing there (false), or a regular file of the service's own
// user (true). A symbolic link is not followed and a FIFO is not waited
// on; whatever is wrong, the error names the file and says what it is, and
// shows nothing of its contents.
Expected<bool> check_own_file (const std::string &path);

// A user for messages: "name (uid N)", or "uid N" when it has no name.
std::string user_text (uid_t uid);

// The lock file DIR/lock. An instance holds an exclusive flock on it for its
// whole life, from before it reads anything in the folder until after its
// last commit; the kernel lets go of it when the process ends, however it
// ends. The holder's process id is written in the file, for the message of
// an instance that finds the folder taken.
class FolderLock
{
public:
  explicit FolderLock (std::string dir);
  ~FolderLock ();
  FolderLock (const FolderLock &) = delete;
  FolderLock &operator= (const FolderLock &) = delete;

  // Creates the folder (private to the user) when missing, checks that the
  // service's user may make and write files in it (for its owner, by the
  // owner's bits of its mode, root included), and takes the lock without
  // waiting. Once taken it stays so. When another process holds it the
  // error is busy() (it names the folder and the holder), and the lock may
  // be tried again; any other error says why the folder or the file is not
  // usable.
  Expected<void> try_take ();
  static bool busy (const Error &error) { return error.matches (G_IO_ERROR, G_IO_ERROR_BUSY); }

  bool held () const { return held_; }
  const std::string &dir () const { return dir_; }

private:
  std::string dir_;
  std::string path_;
  int fd_ = -1;
  bool held_ = false;
};

} // namespace managerd

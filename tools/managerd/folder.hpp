// The state folder: its lock, which makes the service its one writer, and
// the check every file of it passes before it is opened.
#pragma once

#include <sys/types.h>

#include <string>

namespace managerd {

// Whether the file at @path is one the service may open: there is nothing
// there (@exists false), or a regular file of the service's own user. A
// symbolic link is not followed and a FIFO is not waited on; whatever is
// wrong, @problem names the file and says what it is, and shows nothing of
// its contents.
bool check_own_file (const std::string &path, bool &exists, std::string &problem);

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

  enum class Outcome
  {
    taken,
    busy,   // another process holds it; @problem names the folder and it
    failed, // the folder or the file is not usable; @problem says why
  };

  // Creates the folder (private to the user) when missing, checks that the
  // service's user may make and write files in it (for its owner, by the
  // owner's bits of its mode, root included), and takes the lock without
  // waiting. Once taken it stays so; a busy lock may be tried again.
  Outcome try_take (std::string &problem);

  bool held () const { return held_; }
  const std::string &dir () const { return dir_; }

private:
  std::string dir_;
  std::string path_;
  int fd_ = -1;
  bool held_ = false;
};

} // namespace managerd

#include "folder.hpp"

#include "log.hpp"

#include <glib.h>
#include <glib/gstdio.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace managerd {

namespace {

const char *
kind_of (mode_t mode)
{
  if (S_ISDIR (mode))
    return "a directory";
  if (S_ISFIFO (mode))
    return "a FIFO";
  if (S_ISSOCK (mode))
    return "a socket";
  if (S_ISCHR (mode))
    return "a character device";
  if (S_ISBLK (mode))
    return "a block device";
  return "not a regular file";
}

// What is wrong with the file open as @fd for the service, or "".
std::string
wrong_with (int fd)
{
  struct stat info
  {
  };
  if (fstat (fd, &info) != 0)
    return std::string ("cannot be examined: ") + g_strerror (errno);
  if (!S_ISREG (info.st_mode))
    return std::string ("is ") + kind_of (info.st_mode) + ", not a regular file";
  if (info.st_uid != geteuid ())
    return "belongs to uid " + std::to_string (info.st_uid) + ", not to the service's user (uid "
           + std::to_string (geteuid ()) + ")";
  return {};
}

// Opens @path without following a symbolic link or waiting on a FIFO; -1
// when there is nothing there.
Expected<int>
open_checked (const std::string &path, int flags)
{
  const int fd = open (path.c_str (), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0)
    {
      const int saved = errno;
      if (saved == ELOOP)
        return failure (path + " is a symbolic link; it is not followed");
      if (saved != ENOENT)
        return failure ("cannot open " + path + ": " + g_strerror (saved));
      return -1;
    }
  const std::string wrong = wrong_with (fd);
  if (!wrong.empty ())
    {
      close (fd);
      return failure (path + " " + wrong);
    }
  return fd;
}

} // namespace

std::string
user_text (uid_t uid)
{
  const struct passwd *entry = getpwuid (uid);
  if (entry == nullptr)
    return "uid " + std::to_string (uid);
  return std::string (entry->pw_name) + " (uid " + std::to_string (uid) + ")";
}

Expected<bool>
check_own_file (const std::string &path)
{
  // O_PATH would not do: it opens a FIFO or a device without a word, but
  // the check must also see through none of them.
  const auto fd = open_checked (path, O_RDONLY);
  if (!fd)
    return failure_of (fd);
  if (*fd < 0)
    return false;
  close (*fd);
  return true;
}

FolderLock::FolderLock (std::string dir) : dir_ (std::move (dir)), path_ (dir_ + "/lock") {}

FolderLock::~FolderLock ()
{
  if (fd_ >= 0)
    close (fd_);
}

Expected<void>
FolderLock::try_take ()
{
  if (held_)
    return {};
  if (fd_ < 0)
    {
      struct stat info
      {
      };
      const bool made = lstat (dir_.c_str (), &info) != 0 && errno == ENOENT;
      if (g_mkdir_with_parents (dir_.c_str (), 0700) != 0)
        {
          return failure ("cannot create the state folder " + dir_ + ": " + g_strerror (errno));
        }
      // The umask (0177, say) would leave a folder its user cannot enter.
      if (made)
        g_chmod (dir_.c_str (), 0700);
      if (stat (dir_.c_str (), &info) != 0)
        {
          return failure ("cannot examine the state folder " + dir_ + ": " + g_strerror (errno));
        }
      // SQLite makes the log and its index beside the database, and fails
      // on a folder it cannot write with "attempt to write a readonly
      // database", which reads as damage.
      const uid_t me = geteuid ();
      const bool writable = info.st_uid == me
                                ? (info.st_mode & S_IRWXU) == S_IRWXU
                                : faccessat (AT_FDCWD, dir_.c_str (), R_OK | W_OK | X_OK, AT_EACCESS) == 0;
      if (!writable)
        {
          char mode[8];
          g_snprintf (mode, sizeof mode, "%04o", unsigned (info.st_mode & 07777));
          return failure (
              "the state folder " + dir_ + " is not writable by the service's user " + user_text (me)
              + ": its mode is " + mode + " and it belongs to " + user_text (info.st_uid)
              + "; the service makes and writes its files there. Nothing was changed: let the user write "
                "it (chmod u+rwx, or chown), or point --state-dir elsewhere");
        }
      const auto fd = open_checked (path_, O_RDWR | O_CREAT);
      if (!fd)
        return failure_of (fd);
      // With O_CREAT, nothing there means no folder to make it in.
      if (*fd < 0)
        return failure ("cannot open " + path_ + ": " + g_strerror (ENOENT));
      fd_ = *fd;
    }

  if (flock (fd_, LOCK_EX | LOCK_NB) != 0)
    {
      if (errno != EWOULDBLOCK)
        {
          return failure ("cannot lock " + path_ + ": " + g_strerror (errno));
        }
      // Only digits are taken from the file: it is read only for the
      // holder's number.
      char text[24] = "";
      const ssize_t n = pread (fd_, text, sizeof text - 1, 0);
      std::string pid;
      for (ssize_t i = 0; i < n && g_ascii_isdigit (text[i]); i++)
        pid += text[i];
      return failure (
          "the state folder " + dir_ + " is in use by another instance ("
              + (pid.empty () ? std::string ("its process id is not known yet") : "process " + pid)
              + " holds " + path_ + ")",
          G_IO_ERROR_BUSY);
    }

  held_ = true;
  const std::string pid = std::to_string (getpid ()) + "\n";
  if (ftruncate (fd_, 0) != 0 || pwrite (fd_, pid.data (), pid.size (), 0) != ssize_t (pid.size ()))
    {
      // Read before the strings below allocate.
      const int saved = errno;
      log::line (log::Priority::error,
                 "cannot write the process id into " + path_ + ": " + g_strerror (saved));
    }
  return {};
}

} // namespace managerd

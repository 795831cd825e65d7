/*
 * Takes over the one listening socket that may have been passed to this process, or explains why
 * it is refused. With libsystemd, take_passed_socket gets the count from sd_listen_fds and has
 * unusable inspect the single descriptor, where an empty reason means it is accepted. Without
 * libsystemd it only finds out whether sockets were meant for this process, and returns an error
 * if so.
 */
#include "activation.hpp"

#include <glib.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#ifdef HAVE_LIBSYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace managerd {

#ifdef HAVE_LIBSYSTEMD
namespace {

// What is wrong with @fd as a socket to serve, or empty when nothing is.
std::string
unusable (int fd)
{
  struct stat info
  {
  };
  if (fstat (fd, &info) != 0)
    return std::string ("cannot look at it: ") + g_strerror (errno);
  if (!S_ISSOCK (info.st_mode))
    return "it is not a socket";

  int domain = 0, type = 0, listening = 0;
  socklen_t size = sizeof domain;
  if (getsockopt (fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0)
    return std::string ("cannot look at it: ") + g_strerror (errno);
  // getsockopt overwrites size with the length it wrote, so it is set again before each call.
  size = sizeof type;
  if (getsockopt (fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0)
    return std::string ("cannot look at it: ") + g_strerror (errno);
  size = sizeof listening;
  if (getsockopt (fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0)
    return std::string ("cannot look at it: ") + g_strerror (errno);
  if (domain != AF_UNIX)
    return "it is not a unix socket (AF_UNIX): the service takes connections of local processes only";
  if (type != SOCK_STREAM)
    return "it is not a stream socket (ListenStream=)";
  if (!listening)
    return "it is not listening (Accept=yes passes connections; the service takes the listening socket)";

  struct sockaddr_un address
  {
  };
  socklen_t length = sizeof address;
  if (getsockname (fd, reinterpret_cast<struct sockaddr *> (&address), &length) != 0)
    return std::string ("cannot read its address: ") + g_strerror (errno);
  // The length is tested first: for an unnamed socket the kernel returns the family alone, and
  // sun_path then holds nothing from it. An abstract name starts with a NUL byte.
  if (length <= offsetof (struct sockaddr_un, sun_path) || address.sun_path[0] == '\0')
    return "it is an abstract socket, which has no file permissions, so any user could connect to it; "
           "listen on a file in a folder of the user's own, such as %t/addon-managerd.socket";
  return {};
}

} // namespace
#endif

Expected<std::optional<int>>
take_passed_socket ()
{
#ifdef HAVE_LIBSYSTEMD
  // The nonzero argument makes the library unset the LISTEN_ variables whatever it returns, so a
  // second call would find nothing.
  const int count = sd_listen_fds (1);
  if (count < 0)
    return failure (std::string ("cannot take the sockets passed in LISTEN_FDS: ") + g_strerror (-count));
  if (count == 0)
    return std::optional<int> ();
  if (count > 1)
    return failure ("was passed " + std::to_string (count)
                    + " file descriptors (LISTEN_FDS); it serves one listening socket");
  const std::string why = unusable (SD_LISTEN_FDS_START);
  if (!why.empty ())
    return failure ("cannot serve the file descriptor " + std::to_string (SD_LISTEN_FDS_START)
                    + " passed in LISTEN_FDS: " + why);
  return std::optional<int> (SD_LISTEN_FDS_START);
#else
  // Built without libsystemd: a socket meant for this process is refused
  // rather than left unserved.
  const char *pid = g_getenv ("LISTEN_PID");
  guint64 value = 0;
  // A value that is not a decimal number from 1 to G_MAXINT, or that names another process, means
  // the sockets are not for this one. It is parsed before the variables are unset below, as pid
  // points into the environment.
  const bool mine = pid != nullptr && g_ascii_string_to_unsigned (pid, 10, 1, G_MAXINT, &value, nullptr)
                    && pid_t (value) == getpid ();
  g_unsetenv ("LISTEN_PID");
  g_unsetenv ("LISTEN_FDS");
  g_unsetenv ("LISTEN_FDNAMES");
  if (!mine)
    return std::optional<int> ();
  return failure ("was passed sockets (LISTEN_FDS), but was built without socket activation (libsystemd)");
#endif
}

} // namespace managerd

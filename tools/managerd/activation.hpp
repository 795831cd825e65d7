// Socket activation: the listening socket that systemd (or
// systemd-socket-activate) passes the service through LISTEN_PID and
// LISTEN_FDS, served as --listen's socket is.
#pragma once

#include <string>

namespace managerd {

enum class PassedSocket
{
  none,    // nothing was passed to this process
  taken,   // @fd is a listening unix stream socket with a file name
  refused, // something else was passed; @problem says what and why
};

// Takes what was passed and takes the variables out of the environment,
// so that no child inherits them; the descriptor is made close-on-exec.
// Exactly one descriptor is served: a listening AF_UNIX stream socket
// bound to a path. An abstract one is refused as --listen refuses it.
PassedSocket take_passed_socket (int &fd, std::string &problem);

} // namespace managerd

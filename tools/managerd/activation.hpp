// Socket activation: the listening socket that systemd (or
// systemd-socket-activate) passes the service through LISTEN_PID and
// LISTEN_FDS, served as --listen's socket is.
#pragma once

#include "base.hpp"

#include <optional>

namespace managerd {

// The listening unix stream socket with a file name that was passed to
// this process, nullopt when nothing was, or an error that says what else
// was passed and why it is refused. Takes the variables out of the environment,
// so that no child inherits them; the descriptor is made close-on-exec.
// Exactly one descriptor is served: a listening AF_UNIX stream socket
// bound to a path. An abstract one is refused as --listen refuses it.
Expected<std::optional<int>> take_passed_socket ();

} // namespace managerd

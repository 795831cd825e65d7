// Connecting to the message bus or to a peer-to-peer server, within a
// time-out, and on a peer-to-peer address only to a server run by a user
// addonctl trusts: the C++ API's Connection does it, and this says its
// refusals in addonctl's words.
#pragma once

#include "addonmanager.hpp"

#include <optional>

namespace addonctl {

// How long connecting may take without --timeout: as long as GIO lets a
// call wait for its reply by default.
constexpr int default_connect_timeout_msec = 25000;

// Connects to the message bus at @address, or peer-to-peer to a server run
// by our user, root or @server_uid, within @timeout_msec. A connection that
// is not made in time fails with G_IO_ERROR_TIMED_OUT.
addon_manager::Expected<addon_manager::Connection>
connect_within (const char *address, bool peer_to_peer, std::optional<guint32> server_uid, int timeout_msec);

// Whether a message bus is at @address: only a bus answers GIO's Hello
// with a name.
bool is_message_bus (const char *address, int timeout_msec);

} // namespace addonctl

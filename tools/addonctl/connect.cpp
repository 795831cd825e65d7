#include "connect.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <string>

namespace addonctl {

namespace {

using addon_manager::CharsPtr;
using addon_manager::Connection;
using addon_manager::Error;
using addon_manager::Expected;
using addon_manager::PeerServer;
using addon_manager::Unexpected;

// The C++ API connects within the time-out, and on a peer-to-peer address
// asks the kernel who is at the other end before it sends a byte. What is
// left here is addonctl's side of a refusal: which option would trust the
// server, and where addon-managerd tells why it refused us.

Expected<Connection> refused (const char *format, ...) G_GNUC_PRINTF (1, 2);

Expected<Connection>
refused (const char *format, ...)
{
  va_list args;
  va_start (args, format);
  const CharsPtr message (g_strdup_vprintf (format, args));
  va_end (args);
  return Unexpected (Error (G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, message.get ()));
}

// Says @error of a peer-to-peer connection to @server in addonctl's words.
Expected<Connection>
explain_peer_failure (Expected<Connection> connection, const PeerServer &server,
                      std::optional<guint32> server_uid)
{
  const Error &error = connection.error ();
  const unsigned own = geteuid ();
  const unsigned uid = server.uid;
  if (error.matches (G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED) && server.uid == static_cast<uid_t> (-1))
    {
      const std::string kind (server.entry, 0, server.entry.find (':'));
      const CharsPtr message (
          g_strdup_printf ("the server at %s cannot be checked: only on a unix socket can "
                           "addonctl tell which user runs the server, and a %s: address "
                           "is not one",
                           server.entry.c_str (), kind.c_str ()));
      return Unexpected (Error (G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, message.get ()));
    }
  if (server.uid == static_cast<uid_t> (-1)
      || !error.matches (G_IO_ERROR, server.trusted ? G_IO_ERROR_FAILED : G_IO_ERROR_PERMISSION_DENIED))
    return connection;
  if (server.trusted)
    {
      // The API said who refused whom; addonctl adds where the server
      // tells why.
      std::string message (error.message ());
      message += ". addon-managerd serves peers of its own user only, and logs each one it refuses "
                 "(\"refused a peer of uid ";
      (message += std::to_string (own)) += "\"): see journalctl -t addon-managerd, or its standard error";
      return Unexpected (Error (error.domain (), error.code (), std::move (message)));
    }
  if (server_uid)
    return refused ("the server at %s runs as uid %u, which is neither the uid %u that --server-uid names, "
                    "nor ours (%u), nor root",
                    server.entry.c_str (), uid, static_cast<unsigned> (*server_uid), own);
  return refused ("the server at %s runs as uid %u, which is neither ours (%u) nor root; "
                  "--server-uid=%u would trust it",
                  server.entry.c_str (), uid, own, uid);
}

} // namespace

Expected<Connection>
connect_within (const char *address, bool peer_to_peer, std::optional<guint32> server_uid, int timeout_msec)
{
  const std::chrono::milliseconds timeout (timeout_msec);
  if (!peer_to_peer)
    return Connection::for_address (address, timeout);
  addon_manager::PeerOptions options;
  options.timeout = timeout;
  if (server_uid)
    options.trusted_uids.push_back (*server_uid);
  PeerServer server;
  Expected<Connection> connection = Connection::peer (address, options, &server);
  if (connection)
    return connection;
  return explain_peer_failure (std::move (connection), server, server_uid);
}

bool
is_message_bus (const char *address, int timeout_msec)
{
  return bool (connect_within (address, false, std::nullopt, timeout_msec));
}

} // namespace addonctl

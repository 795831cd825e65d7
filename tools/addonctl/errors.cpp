#include "errors.hpp"

namespace addonctl {

namespace {

// Names the D-Bus error behind a local failure: the standard D-Bus error
// that tells the same story, as the reference D-Bus library names its own
// local failures. The message stays GIO's.
//
//   the reply did not come in time            org.freedesktop.DBus.Error.Timeout
//   closed connection, broken pipe            org.freedesktop.DBus.Error.Disconnected
//   permission denied, an untrusted server    org.freedesktop.DBus.Error.AccessDenied
//   a peer-to-peer address we cannot check    org.freedesktop.DBus.Error.NotSupported
//   malformed address (finding, connecting)   org.freedesktop.DBus.Error.BadAddress
//   a reply of the wrong type (calling)       org.freedesktop.DBus.Error.InvalidSignature
//   nothing listens there, no such host       org.freedesktop.DBus.Error.NoServer
//   no address for the bus                    org.freedesktop.DBus.Error.NoServer
//   any other failure while connecting        org.freedesktop.DBus.Error.AuthFailed
//   any other failure                         org.freedesktop.DBus.Error.Failed
//
// Once the socket is connected, GIO reports every failure of the
// authentication handshake (a server that refuses us and closes the
// connection included) as a plain G_IO_ERROR_FAILED; hence AuthFailed.
const char *
local_error_name (GQuark domain, int code, Stage stage)
{
  if (domain == G_IO_ERROR)
    switch (code)
      {
      case G_IO_ERROR_TIMED_OUT:
        return "org.freedesktop.DBus.Error.Timeout";
      case G_IO_ERROR_CLOSED:
      case G_IO_ERROR_BROKEN_PIPE: // also G_IO_ERROR_CONNECTION_CLOSED
        return "org.freedesktop.DBus.Error.Disconnected";
      case G_IO_ERROR_PERMISSION_DENIED: // also a server run by a user we do not trust
        return "org.freedesktop.DBus.Error.AccessDenied";
      case G_IO_ERROR_NOT_SUPPORTED: // a peer-to-peer address whose server cannot be checked
        if (stage == Stage::connecting)
          return "org.freedesktop.DBus.Error.NotSupported";
        break;
      case G_IO_ERROR_INVALID_ARGUMENT:
        // GIO says this of a malformed address, and of a reply whose type
        // is not the one the method declares.
        return stage == Stage::calling ? "org.freedesktop.DBus.Error.InvalidSignature"
                                       : "org.freedesktop.DBus.Error.BadAddress";
      case G_IO_ERROR_NOT_FOUND:
      case G_IO_ERROR_CONNECTION_REFUSED:
      case G_IO_ERROR_HOST_NOT_FOUND:
      case G_IO_ERROR_HOST_UNREACHABLE:
      case G_IO_ERROR_NETWORK_UNREACHABLE:
        if (stage != Stage::calling)
          return "org.freedesktop.DBus.Error.NoServer";
        break;
      default:
        break;
      }
  if (domain == G_RESOLVER_ERROR && stage != Stage::calling)
    return "org.freedesktop.DBus.Error.NoServer"; // a host name that does not resolve
  switch (stage)
    {
    case Stage::finding:
      return "org.freedesktop.DBus.Error.NoServer";
    case Stage::connecting:
      return "org.freedesktop.DBus.Error.AuthFailed";
    case Stage::calling:
      break;
    }
  return "org.freedesktop.DBus.Error.Failed";
}

} // namespace

Failure
Failure::of (const addon_manager::Error &error)
{
  return { error.domain (), error.code (), error.is_remote () ? error.dbus_name ().c_str () : nullptr,
           error.message ().c_str () };
}

std::string
dbus_error_name (const Failure &failure, Stage stage)
{
  if (failure.remote_name != nullptr)
    return failure.remote_name;
  if (failure.domain == G_DBUS_ERROR)
    {
      const addon_manager::ErrorPtr error (
          g_error_new_literal (failure.domain, failure.code, failure.message));
      const addon_manager::CharsPtr name (g_dbus_error_encode_gerror (error.get ()));
      return name.get ();
    }
  return local_error_name (failure.domain, failure.code, stage);
}

} // namespace addonctl

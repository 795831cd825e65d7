// The client side of the benchmarks: a private message bus, service
// processes, their connections and proxies, and the one "install" call made
// three ways (the library, a plain GDBusProxy, the bare connection).
#pragma once

#include "services.hpp"

#include "addonmanager.h"
#include "addonmanager/owners.hpp"

#include <memory>
#include <string>
#include <vector>

namespace bench {

using addon_manager::ErrorPtr;
using addon_manager::ObjectPtr;
using addon_manager::VariantPtr;

// What every proxy here is made with, library or plain: no property cache
// and no signal subscriptions, so a proxy costs no round trip and calls
// compare on the call path alone.
inline constexpr GDBusProxyFlags proxy_flags =
    GDBusProxyFlags (G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES | G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS);

// A dbus-daemon of this process's own (the tests' TestBus), or one that was
// started by someone else and given by its address.
class Bus
{
public:
  Bus ();
  explicit Bus (std::string address);
  Bus (const Bus &) = delete;
  Bus &operator= (const Bus &) = delete;

  const std::string &address () const { return address_; }

private:
  std::unique_ptr<addon_manager::support::TestBus> own_;
  std::string address_;
};

ObjectPtr<GDBusConnection> connect_to_bus (const std::string &address);

// One bench-service process: on a peer-to-peer connection of its own, on
// the bus, or both.
class Service
{
public:
  // @wrapper goes before the program (e.g. valgrind and its options).
  Service (Mode mode, const Bus *bus, bool peer, const std::vector<std::string> &wrapper = {});
  Service (const Service &) = delete;
  Service &operator= (const Service &) = delete;
  ~Service ();

  Mode mode () const { return mode_; }
  // The client end of the peer-to-peer connection, or nullptr.
  GDBusConnection *peer () const { return peer_.get (); }
  // The bus name the service owns, or "" when it is not on the bus.
  const std::string &name () const { return name_; }

  // Runs a control command (see answers::control) and returns its stdout.
  std::string control (const char *command);
  // Tells the service to quit and waits for it to exit.
  bool quit ();

private:
  Mode mode_;
  std::string name_;
  ObjectPtr<GDBusConnection> bus_connection_; // for control calls on the bus only
  ObjectPtr<GDBusConnection> peer_;
  ObjectPtr<GSubprocess> process_;
};

// Where a call goes: a connection, the destination (nullptr on a peer),
// and a proxy of each kind on it.
struct Endpoint
{
  GDBusConnection *connection = nullptr;
  const char *destination = nullptr;
  ObjectPtr<AddonManager> library;
  ObjectPtr<GDBusProxy> plain;
};

Endpoint make_endpoint (GDBusConnection *connection, const char *destination);

AddonManager *new_library_proxy (GDBusConnection *connection, const char *destination, GError **error);
GDBusProxy *new_plain_proxy (GDBusConnection *connection, const char *destination, GError **error);

// The path to bench-service: $BENCH_SERVICE, else the one built beside.
std::string service_program ();

// ---------------------------------------------------------------------------
// The call, three ways. Each sends "install" with @argument, unpacks value
// and stdout, frees stdout, and says whether the call worked.

enum class Client
{
  library,
  proxy,
  connection,
  coroutine, // asynchronous only: addon_manager::Client's install_async, co_awaited
};

const char *client_name (Client client);

inline bool
call_library (AddonManager *proxy, const char *argument, GError **error)
{
  gint value = -1;
  gchar *out = nullptr;
  if (!install_method.sync (proxy, argument, &value, &out, nullptr, error))
    return false;
  g_free (out);
  return value == 0;
}

inline bool
call_proxy (GDBusProxy *proxy, const char *argument, GError **error)
{
  GVariant *reply = g_dbus_proxy_call_sync (proxy, install_method.name, g_variant_new ("(s)", argument),
                                            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error);
  if (reply == nullptr)
    return false;
  gint value = -1;
  gchar *out = nullptr;
  g_variant_get (reply, "(is)", &value, &out);
  g_variant_unref (reply);
  g_free (out);
  return value == 0;
}

inline bool
call_connection (GDBusConnection *connection, const char *destination, const char *argument, GError **error)
{
  GVariant *reply = g_dbus_connection_call_sync (
      connection, destination, object_path, interface_name, install_method.name,
      g_variant_new ("(s)", argument), G_VARIANT_TYPE ("(is)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error);
  if (reply == nullptr)
    return false;
  gint value = -1;
  gchar *out = nullptr;
  g_variant_get (reply, "(is)", &value, &out);
  g_variant_unref (reply);
  g_free (out);
  return value == 0;
}

inline bool
call (Client client, const Endpoint &endpoint, const char *argument, GError **error)
{
  switch (client)
    {
    case Client::library:
      return call_library (endpoint.library.get (), argument, error);
    case Client::proxy:
      return call_proxy (endpoint.plain.get (), argument, error);
    case Client::connection:
      return call_connection (endpoint.connection, endpoint.destination, argument, error);
    case Client::coroutine:
      break;
    }
  return false;
}

// Finishes an async install started on the library's proxy or on a plain
// GDBusProxy; true when a reply with value 0 came.
bool install_finished_by_library (GObject *source, GAsyncResult *result);
bool install_finished_by_proxy (GObject *source, GAsyncResult *result);
bool install_finished_by_connection (GObject *source, GAsyncResult *result);

} // namespace bench

// addonctl: calls the com.trel.AddonManager service from the command line.
//
//   addonctl [--session | --system | --bus-address=ADDRESS | --address=ADDRESS [--server-uid=UID]]
//            [--dest=NAME] [--object-path=PATH] [--timeout=SECONDS] [--json] COMMAND [--] [ARGUMENT]
//
// Exit status: 0 when the call succeeded with value 0; 1 when it succeeded
// with another value; 2 when the D-Bus call (or connecting) failed; 64 on a
// usage error.
//
// The program makes one blocking call and exits, so it uses the C++ API's
// sync calls: no main loop is ever run here (a thread of its own keeps the
// time-out of connecting, see connect.cpp). Start-up is kept to what a
// call needs, since a process that starts, calls once and exits is what a
// shell script pays for each time: one connection, one proxy that loads no
// properties, follows no signals and adds no match rule to the bus, one
// method call. The JSON output is written by hand rather than with a JSON
// library, and the C++ runtime is linked in statically (see meson.build):
// loading either shared library costs more than the whole call.
//
// Its parts: options.cpp (the command line), connect.cpp (connecting, with
// its watchdog and the peer's credentials), errors.cpp (naming failures),
// output.cpp (text and JSON); the escaping of untrusted text is shared with
// addon-managerd (../escape.hpp). This file takes a command line to a call
// and its answer.

#include "connect.hpp"
#include "errors.hpp"
#include "options.hpp"
#include "output.hpp"

#include "addonmanager.hpp"
#include "addonmanager/owners.hpp"
#include "test-knobs.hpp"

#include <locale.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#ifndef ADDON_MANAGER_VERSION
#error "ADDON_MANAGER_VERSION must be defined by the build"
#endif

namespace addonctl {

namespace {

using addon_manager::CharsPtr;
using addon_manager::Client;

constexpr char default_bus_name[] = "com.trel.AddonManager";
constexpr char default_object_path[] = "/com/trel/AddonManager";

// ---------------------------------------------------------------------------
// The call

struct Call
{
  const Command &command;
  const Client &client;
  const char *argument; // nullptr for a command without one
  Output output;
  const char *peer_address = nullptr; // with --address
  int connect_timeout_msec = 0;
};

// ---------------------------------------------------------------------------
// A message bus where a peer-to-peer server was expected, and the other way
// round. Each looks like an unknown method: a message bus's own object
// answers a call that names no bus name, and a server of ours answers the
// Hello that a bus connection begins with.

bool
is_unknown_dispatch (const addon_manager::Error &error)
{
  const std::string &name = error.dbus_name ();
  return error.is_remote ()
         && (name == "org.freedesktop.DBus.Error.UnknownMethod"
             || name == "org.freedesktop.DBus.Error.UnknownObject"
             || name == "org.freedesktop.DBus.Error.UnknownInterface");
}

// The failure of a call, with what to do instead when --address reached a
// message bus (asked only once the call has failed).
int
report_call_failure (const Call &call, const addon_manager::Error &error)
{
  if (call.peer_address == nullptr || !is_unknown_dispatch (error)
      || !is_message_bus (call.peer_address, call.connect_timeout_msec))
    return report_failure (call.command.name, error, Stage::calling, call.output.json);
  // The bus ends its message with a newline.
  const CharsPtr answer (g_strchomp (g_strdup (error.message ().c_str ())));
  const CharsPtr message (
      g_strdup_printf ("%s is the address of a message bus, not of a peer-to-peer server; "
                       "to call the service on that bus, use --bus-address=%s "
                       "(the bus answered: %s)",
                       call.peer_address, call.peer_address, answer.get ()));
  const Failure failure{ error.domain (), error.code (), error.dbus_name ().c_str (), message.get () };
  return report_failure (call.command.name, failure, Stage::calling, call.output.json);
}

// The failure to connect, with what to do instead when a bus address led
// to a server that is no message bus.
int
report_connect_failure (const char *command, const addon_manager::Error &error, const char *address,
                        bool peer_to_peer, bool json)
{
  if (peer_to_peer || address == nullptr || !is_unknown_dispatch (error))
    return report_failure (command, error, Stage::connecting, json);
  const CharsPtr message (
      g_strdup_printf ("the server at %s is no message bus: it does not answer Hello (%s); "
                       "to call a peer-to-peer server there, use --address=%s",
                       address, error.message ().c_str (), address));
  const Failure failure{ error.domain (), error.code (), error.dbus_name ().c_str (), message.get () };
  return report_failure (command, failure, Stage::connecting, json);
}

int
make_call (const Call &call)
{
  if (call.command.method)
    {
      const auto reply = call.client.call (*call.command.method, call.argument);
      return reply ? print_reply (call.command.name, *reply, call.output)
                   : report_call_failure (call, reply.error ());
    }
  const auto reply = call.client.formats ();
  return reply ? print_formats (call.command.name, *reply, call.output)
               : report_call_failure (call, reply.error ());
}

// ---------------------------------------------------------------------------
// The program

int
run (int argc, char **argv)
{
  Options options;
  if (const int status = parse_options (options, argc, argv); status >= 0)
    return status;

  if (options.version)
    {
      fputs ("addonctl " ADDON_MANAGER_VERSION "\n", stdout);
      return exit_success;
    }

  const gchar *const *rest = options.rest ? options.rest.get () : nullptr;
  const guint n_rest = rest != nullptr ? g_strv_length (const_cast<gchar **> (rest)) : 0;
  if (n_rest == 0)
    return usage_error ("no command given");

  // Command names are ASCII: a name in any other bytes is unknown anyway.
  const Command *command = find_command (rest[0]);
  if (command == nullptr)
    {
      const CharsPtr shown (g_strescape (rest[0], nullptr));
      return usage_error ("unknown command: %s", shown.get ());
    }

  std::string shown;
  append_synopsis (shown, *command);
  if (command->arity == Arity::required && n_rest < 2)
    return usage_error ("missing argument: use %s", shown.c_str ());
  int status = -1;
  if (command->arity == Arity::none && n_rest > 1)
    {
      const CharsPtr extra (g_strescape (rest[1], nullptr));
      return usage_error ("extra argument \"%s\": %s takes no argument", extra.get (), shown.c_str ());
    }
  if (n_rest > 2)
    {
      const CharsPtr extra (g_strescape (rest[2], nullptr));
      return usage_error ("extra argument \"%s\": use %s", extra.get (), shown.c_str ());
    }
  // D-Bus strings are UTF-8; the command line is in the locale's character set.
  CharsPtr argument;
  if (n_rest > 1)
    {
      const CharsPtr what (g_strdup_printf ("the %s argument", command->placeholder));
      argument = to_utf8 (what.get (), rest[1], status);
      if (!argument)
        return status;
    }
  else if (command->default_argument != nullptr)
    argument.reset (g_strdup (command->default_argument));

  CharsPtr dest, object_path, address;
  if (options.dest && !(dest = to_utf8 ("--dest", options.dest.get (), status)))
    return status;
  if (options.object_path && !(object_path = to_utf8 ("--object-path", options.object_path.get (), status)))
    return status;
  if (options.address
      && !(address = to_utf8 (options.transport == Transport::address ? "--address" : "--bus-address",
                              options.address.get (), status)))
    return status;

  const bool peer_to_peer = options.transport == Transport::address;
  if (peer_to_peer && dest)
    return usage_error ("--dest has no meaning with --address: a peer has no bus name");
  const char *bus_name = peer_to_peer ? nullptr : dest ? dest.get () : default_bus_name;
  if (bus_name != nullptr && !g_dbus_is_name (bus_name))
    return usage_error ("--dest needs a valid bus name");
  const char *path = object_path ? object_path.get () : default_object_path;
  if (!g_variant_is_object_path (path))
    return usage_error ("--object-path needs a valid object path");

  const bool json = options.json != FALSE;
  // The bus is reached the way g_bus_get_sync() reaches it, in two steps so
  // that a failure says whether the address was missing or unreachable.
  if (options.transport == Transport::session || options.transport == Transport::system)
    {
      const auto found = addon_manager::Connection::bus_address (
          options.transport == Transport::system ? G_BUS_TYPE_SYSTEM : G_BUS_TYPE_SESSION);
      if (!found)
        return report_failure (command->name, found.error (), Stage::finding, json);
      address.reset (g_strdup (found->c_str ()));
    }
  const int connect_timeout_msec = options.timeout_msec > 0
                                       ? options.timeout_msec
                                       : test_knobs::timeout_ms ("connect", default_connect_timeout_msec);
  const auto connection =
      connect_within (address.get (), peer_to_peer, options.server_uid, connect_timeout_msec);
  if (!connection)
    return report_connect_failure (command->name, connection.error (), address.get (), peer_to_peer, json);

  // The interface has no properties and no signals: nothing to load, and no
  // reason to have the bus match NameOwnerChanged for us, which costs the
  // bus an AddMatch at start and a RemoveMatch at exit. Not asking the bus
  // to start the service while the proxy is made saves a round trip; the
  // call itself, sent to the bus name, still starts it if it is activatable.
  const auto flags =
      static_cast<GDBusProxyFlags> (addon_manager::default_proxy_flags | G_DBUS_PROXY_FLAGS_NO_MATCH_RULE
                                    | G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START_AT_CONSTRUCTION);
  const auto client = Client::create (connection->get (), bus_name, path, nullptr, flags);
  if (!client)
    return report_failure (command->name, client.error (), Stage::calling, json);
  if (options.timeout_msec > 0)
    g_dbus_proxy_set_default_timeout (G_DBUS_PROXY (client->get ()), options.timeout_msec);

  const Call call{ *command,
                   *client,
                   argument.get (),
                   { json, isatty (STDOUT_FILENO) != 0 },
                   peer_to_peer ? address.get () : nullptr,
                   connect_timeout_msec };
  return make_call (call);
}

} // namespace

} // namespace addonctl

int
main (int argc, char **argv)
{
  // The character set of the command line and GLib's translated messages
  // are all that addonctl takes from the locale: it formats no numbers,
  // dates or money. Each further category is one more file read at start.
  setlocale (LC_CTYPE, "");
  setlocale (LC_MESSAGES, "");
  return addonctl::run (argc, argv);
}

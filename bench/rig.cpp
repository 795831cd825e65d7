/*
 * Starts bench-service processes, reaches them over a message bus, a socket pair or both, and
 * builds the proxies that install is called through. Constructing a Service spawns the child,
 * joins the peer connection if one was asked for, and blocks until the child reports ready, so a
 * constructed Service can be called at once. Control commands then travel as info calls on the
 * peer connection, or on a bus connection when there is no peer. Set-up errors end the whole
 * process through fail(), while the functions that finish an install report failure as false.
 */
#include "rig.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace bench {

using addon_manager::CharsPtr;
using addon_manager::out_ptr;

namespace {

// Never returns, so callers may use their result after the check without a further test. std::exit
// skips the destructors of local objects: a running Service is not waited for, but its stdin pipe
// closes with this process.
[[noreturn]] void
fail (const std::string &what, const GError *error)
{
  std::fprintf (stderr, "bench: %s: %s\n", what.c_str (), error != nullptr ? error->message : "failed");
  std::exit (1);
}

} // namespace

// ---------------------------------------------------------------------------
// Bus

Bus::Bus () : own_ (std::make_unique<addon_manager::support::TestBus> ()), address_ (own_->address ()) {}

// own_ stays null, so destroying this Bus leaves the daemon at that address running.
Bus::Bus (std::string address) : address_ (std::move (address)) {}

ObjectPtr<GDBusConnection>
connect_to_bus (const std::string &address)
{
  ErrorPtr error;
  ObjectPtr<GDBusConnection> connection =
      addon_manager::support::connect_to_address (address.c_str (), out_ptr (error));
  if (!connection)
    fail ("connecting to " + address, error.get ());
  return connection;
}

std::string
service_program ()
{
  if (const char *path = g_getenv ("BENCH_SERVICE"))
    return path;
  return BENCH_SERVICE_PATH;
}

// ---------------------------------------------------------------------------
// Service

Service::Service (Mode mode, const Bus *bus, bool peer, const std::vector<std::string> &wrapper)
    : mode_ (mode)
{
  // The wrapper's program becomes argv[0] when there is one, and bench-service with its options
  // follows as the wrapper's arguments.
  std::vector<std::string> argv = wrapper;
  argv.push_back (service_program ());
  argv.push_back (std::string ("--mode=") + mode_name (mode));
  // With process id 4321 and Mode::thin the name is com.trel.AddonManager.Bench.Thin.p4321. The
  // "p" is needed because an element of a well-known bus name may not start with a digit.
  if (bus != nullptr)
    {
      // Concurrent runs on one bus each own names of their own.
      name_ = bus_name (mode, std::string ("p").append (std::to_string (getpid ())));
      argv.push_back ("--address=" + bus->address ());
      argv.push_back ("--name=" + name_);
    }

  ObjectPtr<GSubprocessLauncher> launcher (g_subprocess_launcher_new (
      GSubprocessFlags (G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE)));
  int fds[2] = { -1, -1 };
  if (peer)
    {
      if (socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        fail ("socketpair", nullptr);
      // The launcher now owns fds[1], which the child sees as descriptor 3. SOCK_CLOEXEC keeps
      // fds[0] from leaking into the child.
      g_subprocess_launcher_take_fd (launcher.get (), fds[1], 3);
      argv.push_back ("--peer-fd=3");
    }

  // These pointers borrow the strings in argv, so argv must not change from here until the spawn.
  std::vector<const gchar *> raw_argv;
  for (const auto &arg : argv)
    raw_argv.push_back (arg.c_str ());
  raw_argv.push_back (nullptr);
  ErrorPtr error;
  process_.reset (g_subprocess_launcher_spawnv (launcher.get (), raw_argv.data (), out_ptr (error)));
  if (!process_)
    fail ("starting " + argv[0], error.get ());
  // If this process kept that end open, a child that died would not show up as end of file on
  // fds[0].
  launcher.reset (); // closes our copy of the child's end

  // This must come before the wait below: the service reports ready only when it answers on the
  // peer connection too.
  if (peer)
    {
      peer_ = addon_manager::support::connect_peer_end (fds[0], addon_manager::support::PeerEnd::client,
                                                        out_ptr (error));
      if (!peer_)
        fail ("peer connection", error.get ());
    }

  // The service says "ready" once it answers on every connection.
  ObjectPtr<GDataInputStream> lines (
      g_data_input_stream_new (g_subprocess_get_stdout_pipe (process_.get ())));
  // Blocks until a line or end of file. A child that exits early gives a null line with no error
  // set, which fail() prints as "failed".
  CharsPtr line (g_data_input_stream_read_line (lines.get (), nullptr, nullptr, out_ptr (error)));
  if (!line || std::string (line.get ()) != "ready")
    fail (std::string ("waiting for bench-service --mode=") + mode_name (mode), error.get ());

  if (!peer_ && bus != nullptr)
    bus_connection_ = connect_to_bus (bus->address ());
}

// process_ is null after quit(), and then there is nothing left to close or wait for.
Service::~Service ()
{
  if (!process_)
    return;
  // Closing its stdin makes it leave.
  g_output_stream_close (g_subprocess_get_stdin_pipe (process_.get ()), nullptr, nullptr);
  g_subprocess_wait (process_.get (), nullptr, nullptr);
}

// Sends the command as the argument of an info call. On a peer connection the destination is null,
// as there is no bus to route by name. "&s" borrows the text from reply, so it is copied into the
// returned string before reply is released.
std::string
Service::control (const char *command)
{
  GDBusConnection *connection = peer_ ? peer_.get () : bus_connection_.get ();
  ErrorPtr error;
  VariantPtr reply (g_dbus_connection_call_sync (connection, peer_ ? nullptr : name_.c_str (), object_path,
                                                 interface_name, info_method.name,
                                                 g_variant_new ("(s)", command), G_VARIANT_TYPE ("(is)"),
                                                 G_DBUS_CALL_FLAGS_NONE, -1, nullptr, out_ptr (error)));
  if (!reply)
    fail (std::string ("control ") + command, error.get ());
  const gchar *text = nullptr;
  g_variant_get (reply.get (), "(i&s)", nullptr, &text);
  return text;
}

// The answer to "quit" arrives before the wait starts. True means the child exited with status 0;
// dropping process_ then keeps the destructor from ending it a second time.
bool
Service::quit ()
{
  control ("quit");
  const bool ok = g_subprocess_wait_check (process_.get (), nullptr, nullptr);
  process_.reset ();
  return ok;
}

// ---------------------------------------------------------------------------
// Proxies and endpoints

AddonManager *
new_library_proxy (GDBusConnection *connection, const char *destination, GError **error)
{
  return addon_manager_proxy_new_sync (connection, proxy_flags, destination, object_path, nullptr, error);
}

GDBusProxy *
new_plain_proxy (GDBusConnection *connection, const char *destination, GError **error)
{
  // With the interface description, as the library's proxy has it: GIO then
  // checks every reply against it in both.
  return g_dbus_proxy_new_sync (connection, proxy_flags, addon_manager_interface_info (), destination,
                                object_path, interface_name, nullptr, error);
}

// The endpoint owns its two proxies but only borrows the connection and the destination string, so
// both must outlive it.
Endpoint
make_endpoint (GDBusConnection *connection, const char *destination)
{
  Endpoint endpoint;
  endpoint.connection = connection;
  endpoint.destination = destination;
  ErrorPtr error;
  endpoint.library.reset (new_library_proxy (connection, destination, out_ptr (error)));
  if (!endpoint.library)
    fail ("library proxy", error.get ());
  endpoint.plain.reset (new_plain_proxy (connection, destination, out_ptr (error)));
  if (!endpoint.plain)
    fail ("plain proxy", error.get ());
  return endpoint;
}

const char *
client_name (Client client)
{
  switch (client)
    {
    case Client::library:
      return "library";
    case Client::proxy:
      return "proxy";
    case Client::connection:
      return "connection";
    case Client::coroutine:
      return "coroutine";
    }
  return "?";
}

// value starts at -1 so that a failed finish cannot pass for the success value 0. out is then
// still null, which g_free() accepts.
bool
install_finished_by_library (GObject *source, GAsyncResult *result)
{
  gint value = -1;
  gchar *out = nullptr;
  const bool ok = install_method.finish (ADDON_MANAGER (source), &value, &out, result, nullptr);
  g_free (out);
  return ok && value == 0;
}

namespace {

// Takes over the caller's reference to reply; null means that the call failed.
bool
unpack_install_reply (GVariant *reply)
{
  gint value = -1;
  if (reply != nullptr)
    {
      gchar *out = nullptr;
      // "s" without "&" allocates a copy, so this path also pays for a string of its own, as the
      // library's callers do.
      g_variant_get (reply, "(is)", &value, &out);
      g_variant_unref (reply);
      g_free (out);
    }
  return reply != nullptr && value == 0;
}

} // namespace

bool
install_finished_by_proxy (GObject *source, GAsyncResult *result)
{
  return unpack_install_reply (g_dbus_proxy_call_finish (G_DBUS_PROXY (source), result, nullptr));
}

// The body is unpacked as "(is)" without a check here, so the call being finished must have asked
// for that reply type.
bool
install_finished_by_connection (GObject *source, GAsyncResult *result)
{
  return unpack_install_reply (g_dbus_connection_call_finish (G_DBUS_CONNECTION (source), result, nullptr));
}

} // namespace bench

// bench-service: one of the three services that the benchmarks call, in a
// process of its own so that its cost stays apart from the client's.
//
//   bench-service --mode=skeleton|thin|register
//                 [--address=BUS_ADDRESS --name=BUS_NAME] [--peer-fd=FD]
//                 [--reply=METHOD:BYTES]...
//
// With --address it connects to that message bus, exports the object and
// owns BUS_NAME; with --peer-fd it serves a peer-to-peer connection on the
// socket FD (the server end: it authenticates the client, anonymous
// allowed). Both may be given. It prints "ready" on stdout once it answers,
// --reply sets the size of METHOD's replies from the start, as the control
// command "reply=METHOD:BYTES" does (services.hpp). It leaves when told "quit" (info) or when its stdin
// closes, so that a benchmark that dies leaves no service behind.
#include "services.hpp"

#include "addonmanager/owners.hpp"

#include <glib-unix.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using addon_manager::ErrorPtr;
using addon_manager::ObjectPtr;
using addon_manager::out_ptr;
using addon_manager::Owned;
using addon_manager::VariantPtr;

namespace {

GMainLoop *main_loop = nullptr;

void
quit_soon ()
{
  // After the reply has gone: the worker thread flushes it before exit.
  g_idle_add (
      [] (gpointer) -> gboolean {
        g_main_loop_quit (main_loop);
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

[[noreturn]] void
fail (const char *what, const GError *error)
{
  std::fprintf (stderr, "bench-service: %s: %s\n", what, error != nullptr ? error->message : "failed");
  std::exit (1);
}

ObjectPtr<GDBusConnection>
serve_peer (int fd)
{
  ErrorPtr error;
  ObjectPtr<GDBusConnection> connection =
      addon_manager::support::connect_peer_end (fd, addon_manager::support::PeerEnd::server, out_ptr (error));
  if (!connection)
    fail ("peer connection", error.get ());
  return connection;
}

ObjectPtr<GDBusConnection>
join_bus (const char *address)
{
  ErrorPtr error;
  ObjectPtr<GDBusConnection> connection =
      addon_manager::support::connect_to_address (address, out_ptr (error));
  if (!connection)
    fail ("bus connection", error.get ());
  return connection;
}

void
own_name (GDBusConnection *connection, const char *name)
{
  ErrorPtr error;
  VariantPtr reply (g_dbus_connection_call_sync (
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new ("(su)", name, 4u /* DBUS_NAME_FLAG_DO_NOT_QUEUE */), G_VARIANT_TYPE ("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, out_ptr (error)));
  if (!reply)
    fail ("RequestName", error.get ());
  guint32 result = 0;
  g_variant_get (reply.get (), "(u)", &result);
  if (result != 1 /* DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER */)
    {
      std::fprintf (stderr, "bench-service: %s is owned already\n", name);
      std::exit (1);
    }
}

void
export_on (bench::Mode mode, GObject *object, GDBusConnection *connection)
{
  ErrorPtr error;
  if (mode == bench::Mode::registered)
    {
      if (g_dbus_connection_register_object (connection, bench::object_path, addon_manager_interface_info (),
                                             bench::direct_vtable (), nullptr, nullptr, out_ptr (error))
          == 0)
        fail ("register_object", error.get ());
      return;
    }
  if (!g_dbus_interface_skeleton_export (G_DBUS_INTERFACE_SKELETON (object), connection, bench::object_path,
                                         out_ptr (error)))
    fail ("export", error.get ());
}

} // namespace

int
main (int argc, char **argv)
{
  gchar *mode_text = nullptr;
  gchar *address = nullptr;
  gchar *name = nullptr;
  gint peer_fd = -1;
  gchar **replies = nullptr;
  const GOptionEntry entries[] = {
    { "mode", 0, 0, G_OPTION_ARG_STRING, &mode_text, "skeleton, thin or register", "MODE" },
    { "address", 0, 0, G_OPTION_ARG_STRING, &address, "message bus to join", "ADDRESS" },
    { "name", 0, 0, G_OPTION_ARG_STRING, &name, "bus name to own", "NAME" },
    { "peer-fd", 0, 0, G_OPTION_ARG_INT, &peer_fd, "socket of a peer-to-peer connection", "FD" },
    { "reply", 0, 0, G_OPTION_ARG_STRING_ARRAY, &replies, "size of a method's replies", "METHOD:BYTES" },
    {},
  };
  Owned<GOptionContext, g_option_context_free> options (g_option_context_new ("- benchmark service"));
  g_option_context_add_main_entries (options.get (), entries, nullptr);
  ErrorPtr error;
  if (!g_option_context_parse (options.get (), &argc, &argv, out_ptr (error)))
    fail ("options", error.get ());
  const auto mode = bench::parse_mode (mode_text != nullptr ? mode_text : "");
  if (!mode || (address == nullptr && peer_fd < 0) || ((address == nullptr) != (name == nullptr)))
    {
      std::fprintf (stderr, "usage: bench-service --mode=skeleton|thin|register "
                            "[--address=ADDRESS --name=NAME] [--peer-fd=FD]\n");
      return 64;
    }

  for (gchar **reply = replies; reply != nullptr && *reply != nullptr; reply++)
    {
      bool quit = false;
      const std::string command = std::string ("reply=").append (*reply);
      const auto answer = bench::answers::control (command.c_str (), &quit);
      if (!answer || !g_ascii_isdigit ((*answer)[0]))
        {
          std::fprintf (stderr, "bench-service: --reply=%s: %s\n", *reply, answer ? answer->c_str () : "?");
          return 64;
        }
    }
  g_strfreev (replies);

  main_loop = g_main_loop_new (nullptr, FALSE);
  bench::set_quit_handler (quit_soon);

  // One object, exported on every connection: the skeletons allow that,
  // and register_object needs no object.
  ObjectPtr<GObject> object;
  if (*mode == bench::Mode::skeleton)
    object.reset (G_OBJECT (bench::new_library_skeleton ()));
  else if (*mode == bench::Mode::thin)
    object.reset (G_OBJECT (bench::new_thin_skeleton ()));

  std::vector<ObjectPtr<GDBusConnection>> connections;
  if (peer_fd >= 0)
    {
      connections.push_back (serve_peer (peer_fd));
      export_on (*mode, object.get (), connections.back ().get ());
    }
  if (address != nullptr)
    {
      connections.push_back (join_bus (address));
      export_on (*mode, object.get (), connections.back ().get ());
      own_name (connections.back ().get (), name);
    }

  g_unix_fd_add (
      0, GIOCondition (G_IO_IN | G_IO_HUP | G_IO_ERR),
      [] (gint fd, GIOCondition, gpointer) -> gboolean {
        char buffer[64];
        if (read (fd, buffer, sizeof buffer) > 0)
          return G_SOURCE_CONTINUE;
        g_main_loop_quit (main_loop);
        return G_SOURCE_REMOVE;
      },
      nullptr);

  std::fputs ("ready\n", stdout);
  std::fflush (stdout);
  g_main_loop_run (main_loop);

  for (auto &connection : connections)
    g_dbus_connection_flush_sync (connection.get (), nullptr, nullptr);
  if (object && *mode != bench::Mode::registered)
    g_dbus_interface_skeleton_unexport (G_DBUS_INTERFACE_SKELETON (object.get ()));
  object.reset ();
  connections.clear ();
  g_main_loop_unref (main_loop);
  g_free (mode_text);
  g_free (address);
  g_free (name);
  return 0;
}

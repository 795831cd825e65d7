/* A peer-to-peer service: serves the interface on a GDBusServer of its own,
 * with no message bus, to processes of its own user only. Each client that
 * connects gets the skeleton exported on its connection; the service answers
 * install and formats. Prints the address clients connect to on its first
 * line, then runs until SIGTERM or SIGINT, or for SECONDS seconds when given.
 *
 *   usage: peer-service ADDRESS [SECONDS]
 *   e.g.   peer-service unix:path=$XDG_RUNTIME_DIR/addon-example
 *
 * Build: cc peer-service.c $(pkg-config --cflags --libs addonmanager-1)
 *
 * Put the socket in a folder that only its user can write, such as
 * $XDG_RUNTIME_DIR: whoever can replace the socket file can pose as the
 * service.
 */
#include <addonmanager.h>
#include <glib-unix.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

typedef struct
{
  GMainLoop *loop;
  AddonManager *skeleton;
  GPtrArray *connections; /* the connections the skeleton is exported on */
} Service;

static gboolean
handle_install (AddonManager *object, GDBusMethodInvocation *invocation, const gchar *name,
                gpointer user_data)
{
  gchar *output = g_strdup_printf ("installed %s", name);

  addon_manager_complete_install (object, invocation, 0, output);
  g_free (output);
  return TRUE;
}

static gboolean
handle_formats (AddonManager *object, GDBusMethodInvocation *invocation, gpointer user_data)
{
  static const gchar *const manifest_versions[] = { "1", "2", NULL };
  static const gchar *const package_format_versions[] = { "1", NULL };
  static const gchar *const signing_method_versions[] = { "sha256-rsa", NULL };

  addon_manager_complete_formats (object, invocation, 0, manifest_versions, package_format_versions,
                                  signing_method_versions, "noarch");
  return TRUE;
}

static void
on_closed (GDBusConnection *connection, gboolean remote_peer_vanished, GError *error, gpointer user_data)
{
  Service *service = user_data;

  g_dbus_interface_skeleton_unexport_from_connection (G_DBUS_INTERFACE_SKELETON (service->skeleton),
                                                      connection);
  g_signal_handlers_disconnect_by_func (connection, on_closed, service);
  g_ptr_array_remove (service->connections, connection);
}

/* One skeleton serves every connection: it may be exported on several. */
static gboolean
on_new_connection (GDBusServer *server, GDBusConnection *connection, gpointer user_data)
{
  Service *service = user_data;
  GError *error = NULL;

  if (!g_dbus_interface_skeleton_export (G_DBUS_INTERFACE_SKELETON (service->skeleton), connection,
                                         "/com/trel/AddonManager", &error))
    {
      fprintf (stderr, "peer-service: cannot export: %s\n", error->message);
      g_error_free (error);
      return FALSE; /* GIO closes the connection */
    }
  g_ptr_array_add (service->connections, g_object_ref (connection));
  g_signal_connect (connection, "closed", G_CALLBACK (on_closed), service);
  return TRUE;
}

static gboolean
quit (gpointer user_data)
{
  Service *service = user_data;

  g_main_loop_quit (service->loop);
  return G_SOURCE_REMOVE;
}

int
main (int argc, char **argv)
{
  Service service = { NULL, NULL, NULL };
  guint seconds = argc > 2 ? (guint) strtoul (argv[2], NULL, 10) : 0;
  GDBusServer *server;
  GError *error = NULL;
  gchar *guid;

  if (argc < 2 || argc > 3)
    {
      fprintf (stderr, "usage: %s ADDRESS [SECONDS]\n", argv[0]);
      return 2;
    }

  /* Without REQUIRE_SAME_USER any process that reaches the socket could
   * call; with it, GIO refuses peers of other users while authenticating. */
  guid = g_dbus_generate_guid ();
  server = g_dbus_server_new_sync (argv[1], G_DBUS_SERVER_FLAGS_AUTHENTICATION_REQUIRE_SAME_USER, guid, NULL,
                                   NULL, &error);
  g_free (guid);
  if (server == NULL)
    {
      fprintf (stderr, "peer-service: cannot listen on %s: %s\n", argv[1], error->message);
      g_error_free (error);
      return 1;
    }

  service.loop = g_main_loop_new (NULL, FALSE);
  service.skeleton = addon_manager_skeleton_new ();
  service.connections = g_ptr_array_new_with_free_func (g_object_unref);
  g_signal_connect (service.skeleton, "handle-install", G_CALLBACK (handle_install), NULL);
  g_signal_connect (service.skeleton, "handle-formats", G_CALLBACK (handle_formats), NULL);
  g_signal_connect (server, "new-connection", G_CALLBACK (on_new_connection), &service);
  g_dbus_server_start (server);

  printf ("%s\n", g_dbus_server_get_client_address (server));
  fflush (stdout);

  g_unix_signal_add (SIGTERM, quit, &service);
  g_unix_signal_add (SIGINT, quit, &service);
  if (seconds > 0)
    g_timeout_add_seconds (seconds, quit, &service);

  g_main_loop_run (service.loop);

  g_dbus_server_stop (server);
  g_object_unref (server);
  while (service.connections->len > 0)
    {
      GDBusConnection *connection = g_ptr_array_index (service.connections, 0);

      g_signal_handlers_disconnect_by_func (connection, on_closed, &service);
      g_dbus_interface_skeleton_unexport_from_connection (G_DBUS_INTERFACE_SKELETON (service.skeleton),
                                                          connection);
      g_dbus_connection_close_sync (connection, NULL, NULL);
      g_ptr_array_remove_index (service.connections, 0);
    }
  g_ptr_array_unref (service.connections);
  g_object_unref (service.skeleton);
  g_main_loop_unref (service.loop);
  return 0;
}

/* hostile-service: the library's skeleton as a service, for the hostile-input
 * tests. Each string method answers (number of code points of its argument,
 * the argument); formats answers a fixed reply.
 *
 *   hostile-service            owns com.trel.AddonManager.Hostile on the
 *                              session bus and prints "name: NAME"
 *   hostile-service ADDRESS    listens for peer-to-peer connections at the
 *                              unix: ADDRESS, exports a skeleton on each and
 *                              prints "address: CLIENT-ADDRESS"
 *
 * It runs until SIGTERM or SIGINT, or until it loses the bus, and exits 0;
 * any start-up failure exits 1.
 */
#include "addonmanager.h"

#include <glib-unix.h>
#include <signal.h>
#include <stdio.h>

#define HOSTILE_NAME "com.trel.AddonManager.Hostile"
#define OBJECT_PATH "/com/trel/AddonManager"

typedef void (*CompleteFn) (AddonManager *, GDBusMethodInvocation *, gint, const gchar *);

static const struct
{
  const char *signal_name;
  CompleteFn complete;
} string_methods[] = {
  { "handle-install", addon_manager_complete_install },
  { "handle-preinstall", addon_manager_complete_preinstall },
  { "handle-uninstall", addon_manager_complete_uninstall },
  { "handle-start", addon_manager_complete_start },
  { "handle-stop", addon_manager_complete_stop },
  { "handle-list", addon_manager_complete_list },
  { "handle-info", addon_manager_complete_info },
};

static GMainLoop *loop;

static gboolean
on_string_call (AddonManager *object, GDBusMethodInvocation *invocation, const gchar *argument, gpointer data)
{
  CompleteFn complete = (CompleteFn) data;
  complete (object, invocation, (gint) g_utf8_strlen (argument, -1), argument);
  return TRUE;
}

static gboolean
on_formats (AddonManager *object, GDBusMethodInvocation *invocation, gpointer data)
{
  static const gchar *const manifest[] = { "1", NULL };
  static const gchar *const package[] = { "1", NULL };
  static const gchar *const signing[] = { "ed25519", NULL };
  (void) data;
  addon_manager_complete_formats (object, invocation, 0, manifest, package, signing, "any");
  return TRUE;
}

static AddonManager *
new_service (void)
{
  AddonManager *skeleton = addon_manager_skeleton_new ();
  for (gsize i = 0; i < G_N_ELEMENTS (string_methods); i++)
    g_signal_connect (skeleton, string_methods[i].signal_name, G_CALLBACK (on_string_call),
                      (gpointer) string_methods[i].complete);
  g_signal_connect (skeleton, "handle-formats", G_CALLBACK (on_formats), NULL);
  return skeleton;
}

static gboolean
export_on (AddonManager *skeleton, GDBusConnection *connection)
{
  GError *error = NULL;
  if (!g_dbus_interface_skeleton_export (G_DBUS_INTERFACE_SKELETON (skeleton), connection, OBJECT_PATH,
                                         &error))
    {
      g_printerr ("hostile-service: cannot export: %s\n", error->message);
      g_error_free (error);
      return FALSE;
    }
  return TRUE;
}

static gboolean
quit (gpointer data)
{
  (void) data;
  g_main_loop_quit (loop);
  return G_SOURCE_CONTINUE;
}

/* Peer to peer: one skeleton per connection, dropped when it closes. */

static void
on_peer_closed (GDBusConnection *connection, gboolean vanished, GError *error, gpointer data)
{
  AddonManager *skeleton = data;
  (void) vanished;
  (void) error;
  g_dbus_interface_skeleton_unexport_from_connection (G_DBUS_INTERFACE_SKELETON (skeleton), connection);
  g_signal_handlers_disconnect_by_data (connection, skeleton);
  g_object_unref (skeleton);
}

static gboolean
on_new_connection (GDBusServer *server, GDBusConnection *connection, gpointer data)
{
  AddonManager *skeleton = new_service ();
  (void) server;
  (void) data;
  if (!export_on (skeleton, connection))
    {
      g_object_unref (skeleton);
      return FALSE;
    }
  /* The export holds the connection until it closes. A peer whose first
   * message broke the connection may have closed it before this handler
   * ran, its "closed" signal gone by: then nothing would ever drop it. */
  g_signal_connect (connection, "closed", G_CALLBACK (on_peer_closed), skeleton);
  if (g_dbus_connection_is_closed (connection))
    on_peer_closed (connection, TRUE, NULL, skeleton);
  return TRUE;
}

static int
serve_peers (const char *address)
{
  GError *error = NULL;
  gchar *guid = g_dbus_generate_guid ();
  GDBusServer *server = g_dbus_server_new_sync (address, G_DBUS_SERVER_FLAGS_NONE, guid, NULL, NULL, &error);
  g_free (guid);
  if (server == NULL)
    {
      g_printerr ("hostile-service: cannot listen on %s: %s\n", address, error->message);
      g_error_free (error);
      return 1;
    }
  g_signal_connect (server, "new-connection", G_CALLBACK (on_new_connection), NULL);
  g_dbus_server_start (server);
  printf ("address: %s\n", g_dbus_server_get_client_address (server));
  fflush (stdout);
  g_main_loop_run (loop);
  g_dbus_server_stop (server);
  g_object_unref (server);
  return 0;
}

/* On the bus. */

static void
on_name_acquired (GDBusConnection *connection, const gchar *name, gpointer data)
{
  (void) connection;
  (void) data;
  printf ("name: %s\n", name);
  fflush (stdout);
}

static void
on_name_lost (GDBusConnection *connection, const gchar *name, gpointer data)
{
  (void) connection;
  (void) data;
  g_printerr ("hostile-service: lost the bus name %s, or the bus\n", name);
  g_main_loop_quit (loop);
}

static int
serve_bus (void)
{
  GError *error = NULL;
  GDBusConnection *bus = g_bus_get_sync (G_BUS_TYPE_SESSION, NULL, &error);
  if (bus == NULL)
    {
      g_printerr ("hostile-service: cannot connect to the session bus: %s\n", error->message);
      g_error_free (error);
      return 1;
    }
  g_dbus_connection_set_exit_on_close (bus, FALSE);
  AddonManager *skeleton = new_service ();
  if (!export_on (skeleton, bus))
    {
      g_object_unref (skeleton);
      g_object_unref (bus);
      return 1;
    }
  guint owner = g_bus_own_name_on_connection (bus, HOSTILE_NAME, G_BUS_NAME_OWNER_FLAGS_NONE,
                                              on_name_acquired, on_name_lost, NULL, NULL);
  g_main_loop_run (loop);
  g_bus_unown_name (owner);
  g_dbus_interface_skeleton_unexport (G_DBUS_INTERFACE_SKELETON (skeleton));
  g_object_unref (skeleton);
  g_object_unref (bus);
  return 0;
}

int
main (int argc, char **argv)
{
  if (argc > 2)
    {
      g_printerr ("usage: hostile-service [ADDRESS]\n");
      return 1;
    }
  loop = g_main_loop_new (NULL, FALSE);
  g_unix_signal_add (SIGTERM, quit, NULL);
  g_unix_signal_add (SIGINT, quit, NULL);
  int status = argc == 2 ? serve_peers (argv[1]) : serve_bus ();
  /* Let what the last connections left behind run out. */
  while (g_main_context_iteration (NULL, FALSE))
    ;
  g_main_loop_unref (loop);
  return status;
}

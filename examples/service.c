/* A minimal service: owns com.trel.AddonManager on the session bus and
 * answers install and formats; calls of the other methods get the D-Bus
 * error UnknownMethod from the library. Runs until SIGTERM or SIGINT, or
 * for SECONDS seconds when given.
 *
 *   usage: service [SECONDS]
 *
 * Build: cc service.c $(pkg-config --cflags --libs addonmanager-1)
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
  int status;
} Service;

/* Returning TRUE takes the call: the handler must then answer it once,
 * here at once, or later by keeping the invocation. */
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

/* Export before the name is ours, so that whoever sees the name finds the
 * object. */
static void
on_bus_acquired (GDBusConnection *connection, const gchar *name, gpointer user_data)
{
  Service *service = user_data;
  GError *error = NULL;

  if (!g_dbus_interface_skeleton_export (G_DBUS_INTERFACE_SKELETON (service->skeleton), connection,
                                         "/com/trel/AddonManager", &error))
    {
      fprintf (stderr, "service: cannot export: %s\n", error->message);
      g_error_free (error);
      service->status = 1;
      g_main_loop_quit (service->loop);
    }
}

static void
on_name_lost (GDBusConnection *connection, const gchar *name, gpointer user_data)
{
  Service *service = user_data;

  fprintf (stderr, "service: cannot own %s\n", name);
  service->status = 1;
  g_main_loop_quit (service->loop);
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
  Service service = { NULL, NULL, 0 };
  guint seconds = argc > 1 ? (guint) strtoul (argv[1], NULL, 10) : 0;
  guint owner;

  service.loop = g_main_loop_new (NULL, FALSE);
  service.skeleton = addon_manager_skeleton_new ();
  g_signal_connect (service.skeleton, "handle-install", G_CALLBACK (handle_install), NULL);
  g_signal_connect (service.skeleton, "handle-formats", G_CALLBACK (handle_formats), NULL);

  owner = g_bus_own_name (G_BUS_TYPE_SESSION, "com.trel.AddonManager", G_BUS_NAME_OWNER_FLAGS_NONE,
                          on_bus_acquired, NULL, on_name_lost, &service, NULL);
  g_unix_signal_add (SIGTERM, quit, &service);
  g_unix_signal_add (SIGINT, quit, &service);
  if (seconds > 0)
    g_timeout_add_seconds (seconds, quit, &service);

  g_main_loop_run (service.loop);

  g_bus_unown_name (owner);
  if (g_dbus_interface_skeleton_get_connection (G_DBUS_INTERFACE_SKELETON (service.skeleton)))
    g_dbus_interface_skeleton_unexport (G_DBUS_INTERFACE_SKELETON (service.skeleton));
  g_object_unref (service.skeleton);
  g_main_loop_unref (service.loop);
  return service.status;
}

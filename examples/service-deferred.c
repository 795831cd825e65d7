/* A service that answers later: its install handler takes the call and
 * returns at once; a timeout answers it a little later from the main loop,
 * as a service does whose work takes time (a download, a helper process).
 * Meanwhile the service takes other calls. formats is answered at once.
 * Prints a line for each call it takes.
 * Runs until SIGTERM or SIGINT, or for SECONDS seconds when given; calls
 * still waiting then are answered before it exits.
 *
 *   usage: service-deferred [SECONDS]
 *
 * Build: cc service-deferred.c $(pkg-config --cflags --libs addonmanager-1)
 */
#include <addonmanager.h>
#include <glib-unix.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

/* How long the "work" of an install takes. */
#define INSTALL_MILLISECONDS 1000

typedef struct
{
  GMainLoop *loop;
  AddonManager *skeleton;
  GQueue waiting; /* of Pending, the calls taken and not answered yet */
  int status;
} Service;

/* A call taken and not answered yet. The invocation is the one the handler
 * was given: answering it consumes it, so it needs no reference of its own. */
typedef struct
{
  Service *service;
  GDBusMethodInvocation *invocation;
  gchar *name;
  guint source;
} Pending;

static void
answer (Pending *pending)
{
  gchar *output = g_strdup_printf ("installed %s", pending->name);

  addon_manager_complete_install (pending->service->skeleton, pending->invocation, 0, output);
  g_free (output);
  g_free (pending->name);
  g_free (pending);
}

static gboolean
answer_later (gpointer user_data)
{
  Pending *pending = user_data;

  g_queue_remove (&pending->service->waiting, pending);
  answer (pending);
  return G_SOURCE_REMOVE;
}

/* Returning TRUE takes the call; the handler answers nothing here. */
static gboolean
handle_install (AddonManager *object, GDBusMethodInvocation *invocation, const gchar *name,
                gpointer user_data)
{
  Service *service = user_data;
  Pending *pending = g_new0 (Pending, 1);

  pending->service = service;
  pending->invocation = invocation;
  pending->name = g_strdup (name);
  pending->source = g_timeout_add (INSTALL_MILLISECONDS, answer_later, pending);
  g_queue_push_tail (&service->waiting, pending);
  printf ("taken: install %s\n", name);
  fflush (stdout);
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
on_bus_acquired (GDBusConnection *connection, const gchar *name, gpointer user_data)
{
  Service *service = user_data;
  GError *error = NULL;

  if (!g_dbus_interface_skeleton_export (G_DBUS_INTERFACE_SKELETON (service->skeleton), connection,
                                         "/com/trel/AddonManager", &error))
    {
      fprintf (stderr, "service-deferred: cannot export: %s\n", error->message);
      g_error_free (error);
      service->status = 1;
      g_main_loop_quit (service->loop);
    }
}

static void
on_name_lost (GDBusConnection *connection, const gchar *name, gpointer user_data)
{
  Service *service = user_data;

  fprintf (stderr, "service-deferred: cannot own %s\n", name);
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
  Service service = { NULL, NULL, G_QUEUE_INIT, 0 };
  guint seconds = argc > 1 ? (guint) strtoul (argv[1], NULL, 10) : 0;
  GDBusConnection *connection;
  Pending *pending;
  guint owner;

  service.loop = g_main_loop_new (NULL, FALSE);
  service.skeleton = addon_manager_skeleton_new ();
  g_signal_connect (service.skeleton, "handle-install", G_CALLBACK (handle_install), &service);
  g_signal_connect (service.skeleton, "handle-formats", G_CALLBACK (handle_formats), NULL);

  owner = g_bus_own_name (G_BUS_TYPE_SESSION, "com.trel.AddonManager", G_BUS_NAME_OWNER_FLAGS_NONE,
                          on_bus_acquired, NULL, on_name_lost, &service, NULL);
  g_unix_signal_add (SIGTERM, quit, &service);
  g_unix_signal_add (SIGINT, quit, &service);
  if (seconds > 0)
    g_timeout_add_seconds (seconds, quit, &service);

  g_main_loop_run (service.loop);

  /* Every call taken gets its answer, also when the service stops first;
   * the flush sends them before the process ends. */
  while ((pending = g_queue_pop_head (&service.waiting)) != NULL)
    {
      g_source_remove (pending->source);
      answer (pending);
    }
  connection = g_dbus_interface_skeleton_get_connection (G_DBUS_INTERFACE_SKELETON (service.skeleton));
  if (connection != NULL)
    {
      g_dbus_connection_flush_sync (connection, NULL, NULL);
      g_dbus_interface_skeleton_unexport (G_DBUS_INTERFACE_SKELETON (service.skeleton));
    }
  g_bus_unown_name (owner);
  g_object_unref (service.skeleton);
  g_main_loop_unref (service.loop);
  return service.status;
}

/* A com.trel.AddonManager service in C on the library's skeleton, for the
 * clients of the binding tests (Python on the typelib, Vala on the VAPI).
 *
 * usage: gi-service BUS-NAME
 *
 * It owns BUS-NAME on the session bus, exports the skeleton at
 * /com/trel/AddonManager and prints "ready" once it owns the name. The seven
 * string methods answer (number of characters of the argument,
 * "<method>:<argument>"), except for two arguments:
 *
 *   "refuse"  the D-Bus error com.trel.AddonManager.Error.Refused with the
 *             message "refused <method>";
 *   "later"   the same reply as any other argument, sent from an idle
 *             callback after the handler has returned.
 *
 * formats answers (5, ["1", "2.0"], [], ["ed25519"], "riscv64").
 *
 * It exits on SIGTERM, when it loses the name or the bus, or after two
 * minutes.
 */
#include "addonmanager.h"

#include <glib-unix.h>
#include <signal.h>
#include <stdio.h>

#define OBJECT_PATH "/com/trel/AddonManager"
#define REFUSED "com.trel.AddonManager.Error.Refused"

typedef void (*CompleteFn) (AddonManager *, GDBusMethodInvocation *, gint, const gchar *);

typedef struct
{
  const gchar *method;
  CompleteFn complete;
} StringMethod;

static const StringMethod string_methods[] = {
  { "install", addon_manager_complete_install },     { "preinstall", addon_manager_complete_preinstall },
  { "uninstall", addon_manager_complete_uninstall }, { "start", addon_manager_complete_start },
  { "stop", addon_manager_complete_stop },           { "list", addon_manager_complete_list },
  { "info", addon_manager_complete_info },
};

typedef struct
{
  const StringMethod *row;
  AddonManager *skeleton;
  GDBusMethodInvocation *invocation;
  gchar *argument;
} Deferred;

static GMainLoop *loop;
static int exit_status = 0;

static void
answer (const StringMethod *row, AddonManager *skeleton, GDBusMethodInvocation *invocation,
        const gchar *argument)
{
  g_autofree gchar *text = g_strdup_printf ("%s:%s", row->method, argument);
  row->complete (skeleton, invocation, (gint) g_utf8_strlen (argument, -1), text);
}

static gboolean
answer_later (gpointer data)
{
  Deferred *deferred = data;
  answer (deferred->row, deferred->skeleton, deferred->invocation, deferred->argument);
  g_object_unref (deferred->skeleton);
  g_free (deferred->argument);
  g_free (deferred);
  return G_SOURCE_REMOVE;
}

static gboolean
on_string_call (AddonManager *skeleton, GDBusMethodInvocation *invocation, const gchar *argument,
                gpointer user_data)
{
  const StringMethod *row = user_data;
  if (g_strcmp0 (argument, "refuse") == 0)
    {
      g_autofree gchar *message = g_strdup_printf ("refused %s", row->method);
      g_dbus_method_invocation_return_dbus_error (invocation, REFUSED, message);
      return TRUE;
    }
  if (g_strcmp0 (argument, "later") == 0)
    {
      Deferred *deferred = g_new0 (Deferred, 1);
      deferred->row = row;
      deferred->skeleton = g_object_ref (skeleton);
      deferred->invocation = invocation;
      deferred->argument = g_strdup (argument);
      g_idle_add (answer_later, deferred);
      return TRUE;
    }
  answer (row, skeleton, invocation, argument);
  return TRUE;
}

static gboolean
on_formats (AddonManager *skeleton, GDBusMethodInvocation *invocation, gpointer user_data)
{
  (void) user_data;
  static const gchar *const manifest_versions[] = { "1", "2.0", NULL };
  static const gchar *const package_format_versions[] = { NULL };
  static const gchar *const signing_method_versions[] = { "ed25519", NULL };
  addon_manager_complete_formats (skeleton, invocation, 5, manifest_versions, package_format_versions,
                                  signing_method_versions, "riscv64");
  return TRUE;
}

static void
on_bus_acquired (GDBusConnection *connection, const gchar *name, gpointer user_data)
{
  (void) name;
  AddonManager *skeleton = user_data;
  g_autoptr (GError) error = NULL;
  if (!g_dbus_interface_skeleton_export (G_DBUS_INTERFACE_SKELETON (skeleton), connection, OBJECT_PATH,
                                         &error))
    {
      g_printerr ("gi-service: cannot export: %s\n", error->message);
      exit_status = 1;
      g_main_loop_quit (loop);
    }
}

static void
on_name_acquired (GDBusConnection *connection, const gchar *name, gpointer user_data)
{
  (void) connection, (void) name, (void) user_data;
  printf ("ready\n");
  fflush (stdout);
}

static void
on_name_lost (GDBusConnection *connection, const gchar *name, gpointer user_data)
{
  (void) connection, (void) user_data;
  g_printerr ("gi-service: lost or never got the name %s\n", name);
  exit_status = 1;
  g_main_loop_quit (loop);
}

/* Both sources that end the loop stay attached until main removes them. */
static gboolean
quit (gpointer user_data)
{
  (void) user_data;
  g_main_loop_quit (loop);
  return G_SOURCE_CONTINUE;
}

int
main (int argc, char **argv)
{
  if (argc != 2)
    {
      g_printerr ("usage: gi-service BUS-NAME\n");
      return 64;
    }

  loop = g_main_loop_new (NULL, FALSE);
  AddonManager *skeleton = addon_manager_skeleton_new ();
  for (gsize i = 0; i < G_N_ELEMENTS (string_methods); i++)
    {
      g_autofree gchar *signal = g_strconcat ("handle-", string_methods[i].method, NULL);
      g_signal_connect (skeleton, signal, G_CALLBACK (on_string_call), (gpointer) &string_methods[i]);
    }
  g_signal_connect (skeleton, "handle-formats", G_CALLBACK (on_formats), NULL);

  const guint owner = g_bus_own_name (G_BUS_TYPE_SESSION, argv[1], G_BUS_NAME_OWNER_FLAGS_NONE,
                                      on_bus_acquired, on_name_acquired, on_name_lost, skeleton, NULL);
  const guint sigterm = g_unix_signal_add (SIGTERM, quit, NULL);
  const guint deadline = g_timeout_add_seconds (120, quit, NULL);
  g_main_loop_run (loop);

  g_source_remove (deadline);
  g_source_remove (sigterm);
  g_bus_unown_name (owner);
  g_dbus_interface_skeleton_unexport (G_DBUS_INTERFACE_SKELETON (skeleton));
  g_object_unref (skeleton);
  g_main_loop_unref (loop);
  return exit_status;
}

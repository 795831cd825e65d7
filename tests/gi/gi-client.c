/* A com.trel.AddonManager client in C on the library's proxy, for the
 * services of the binding tests (Python on the typelib).
 *
 * usage: gi-client BUS-NAME sync|async METHOD [ARGUMENT]
 *
 * It makes a proxy for BUS-NAME at /com/trel/AddonManager on the session
 * bus and calls METHOD once, both with the sync functions or both with the
 * async ones and a main loop. It prints the reply as lines "key=value":
 *
 *   value=N and stdout=TEXT                    for the seven string methods
 *   value=N, manifest_versions=A,B, ...,
 *     architecture=TEXT                        for formats
 *   error=DBUS-ERROR-NAME: MESSAGE             when the call failed
 *
 * and exits 0 after a reply, 2 after a failure, 64 on a usage error. The
 * Vala client in tests/vala does the same, so one table of cases checks
 * both.
 */
#include "addonmanager.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define OBJECT_PATH "/com/trel/AddonManager"

typedef void (*StartFn) (AddonManager *, const gchar *, GCancellable *, GAsyncReadyCallback, gpointer);
typedef gboolean (*FinishFn) (AddonManager *, gint *, gchar **, GAsyncResult *, GError **);
typedef gboolean (*SyncFn) (AddonManager *, const gchar *, gint *, gchar **, GCancellable *, GError **);

typedef struct
{
  const gchar *method;
  StartFn start;
  FinishFn finish;
  SyncFn sync;
} StringMethod;

static const StringMethod string_methods[] = {
  { "install", addon_manager_call_install, addon_manager_call_install_finish,
    addon_manager_call_install_sync },
  { "preinstall", addon_manager_call_preinstall, addon_manager_call_preinstall_finish,
    addon_manager_call_preinstall_sync },
  { "uninstall", addon_manager_call_uninstall, addon_manager_call_uninstall_finish,
    addon_manager_call_uninstall_sync },
  { "start", addon_manager_call_start, addon_manager_call_start_finish, addon_manager_call_start_sync },
  { "stop", addon_manager_call_stop, addon_manager_call_stop_finish, addon_manager_call_stop_sync },
  { "list", addon_manager_call_list, addon_manager_call_list_finish, addon_manager_call_list_sync },
  { "info", addon_manager_call_info, addon_manager_call_info_finish, addon_manager_call_info_sync },
};

typedef struct
{
  GMainLoop *loop;
  const StringMethod *row; /* NULL for formats */
  AddonManager *proxy;
  GAsyncResult *result;
} Pending;

static int
report_error (GError *error)
{
  g_autofree gchar *name = g_dbus_error_get_remote_error (error);
  g_dbus_error_strip_remote_error (error);
  printf ("error=%s: %s\n", name != NULL ? name : "(local)", error->message);
  return 2;
}

static int
print_string_reply (gboolean ok, gint value, const gchar *text, GError *error)
{
  if (!ok)
    return report_error (error);
  printf ("value=%d\nstdout=%s\n", value, text);
  return 0;
}

static int
print_formats_reply (gboolean ok, gint value, gchar **manifest_versions, gchar **package_format_versions,
                     gchar **signing_method_versions, const gchar *architecture, GError *error)
{
  if (!ok)
    return report_error (error);
  g_autofree gchar *m = g_strjoinv (",", manifest_versions);
  g_autofree gchar *p = g_strjoinv (",", package_format_versions);
  g_autofree gchar *s = g_strjoinv (",", signing_method_versions);
  printf ("value=%d\nmanifest_versions=%s\npackage_format_versions=%s\n"
          "signing_method_versions=%s\narchitecture=%s\n",
          value, m, p, s, architecture);
  return 0;
}

static void
on_ready (GObject *source, GAsyncResult *result, gpointer user_data)
{
  (void) source;
  Pending *pending = user_data;
  pending->result = g_object_ref (result);
  g_main_loop_quit (pending->loop);
}

/* Runs the loop until the pending operation has its result, and takes it. */
static GAsyncResult *
wait_for (Pending *pending)
{
  g_main_loop_run (pending->loop);
  GAsyncResult *result = pending->result;
  pending->result = NULL;
  return result;
}

static int
call_sync (AddonManager *proxy, const StringMethod *row, const gchar *argument)
{
  g_autoptr (GError) error = NULL;
  if (row != NULL)
    {
      gint value = -1;
      g_autofree gchar *text = NULL;
      const gboolean ok = row->sync (proxy, argument, &value, &text, NULL, &error);
      return print_string_reply (ok, value, text, error);
    }
  gint value = -1;
  g_auto (GStrv) m = NULL, p = NULL, s = NULL;
  g_autofree gchar *architecture = NULL;
  const gboolean ok =
      addon_manager_call_formats_sync (proxy, &value, &m, &p, &s, &architecture, NULL, &error);
  return print_formats_reply (ok, value, m, p, s, architecture, error);
}

static int
call_async (Pending *pending, const gchar *argument)
{
  g_autoptr (GError) error = NULL;
  const StringMethod *row = pending->row;
  if (row != NULL)
    {
      row->start (pending->proxy, argument, NULL, on_ready, pending);
      g_autoptr (GAsyncResult) result = wait_for (pending);
      gint value = -1;
      g_autofree gchar *text = NULL;
      const gboolean ok = row->finish (pending->proxy, &value, &text, result, &error);
      return print_string_reply (ok, value, text, error);
    }
  addon_manager_call_formats (pending->proxy, NULL, on_ready, pending);
  g_autoptr (GAsyncResult) result = wait_for (pending);
  gint value = -1;
  g_auto (GStrv) m = NULL, p = NULL, s = NULL;
  g_autofree gchar *architecture = NULL;
  const gboolean ok =
      addon_manager_call_formats_finish (pending->proxy, &value, &m, &p, &s, &architecture, result, &error);
  return print_formats_reply (ok, value, m, p, s, architecture, error);
}

static gboolean
give_up (gpointer user_data)
{
  (void) user_data;
  g_printerr ("gi-client: no answer within a minute\n");
  exit (3);
  return G_SOURCE_REMOVE;
}

int
main (int argc, char **argv)
{
  if (argc < 4 || argc > 5 || (strcmp (argv[2], "sync") != 0 && strcmp (argv[2], "async") != 0))
    {
      g_printerr ("usage: gi-client BUS-NAME sync|async METHOD [ARGUMENT]\n");
      return 64;
    }
  const gchar *bus_name = argv[1];
  const gboolean async = strcmp (argv[2], "async") == 0;
  const gchar *argument = argc == 5 ? argv[4] : NULL;

  Pending pending = { 0 };
  if (strcmp (argv[3], "formats") != 0)
    {
      for (gsize i = 0; i < G_N_ELEMENTS (string_methods); i++)
        if (strcmp (argv[3], string_methods[i].method) == 0)
          pending.row = &string_methods[i];
      if (pending.row == NULL || argument == NULL)
        {
          g_printerr ("gi-client: unknown method or missing argument: %s\n", argv[3]);
          return 64;
        }
    }

  /* A blocked sync call cannot run this source; the test's own time-out
   * covers that case. */
  const guint deadline = g_timeout_add_seconds (60, give_up, NULL);

  g_autoptr (GError) error = NULL;
  int status;
  if (async)
    {
      pending.loop = g_main_loop_new (NULL, FALSE);
      addon_manager_proxy_new_for_bus (G_BUS_TYPE_SESSION, G_DBUS_PROXY_FLAGS_NONE, bus_name, OBJECT_PATH,
                                       NULL, on_ready, &pending);
      g_autoptr (GAsyncResult) result = wait_for (&pending);
      pending.proxy = addon_manager_proxy_new_for_bus_finish (result, &error);
      status = pending.proxy != NULL ? call_async (&pending, argument) : report_error (error);
      g_main_loop_unref (pending.loop);
    }
  else
    {
      pending.proxy = addon_manager_proxy_new_for_bus_sync (G_BUS_TYPE_SESSION, G_DBUS_PROXY_FLAGS_NONE,
                                                            bus_name, OBJECT_PATH, NULL, &error);
      status =
          pending.proxy != NULL ? call_sync (pending.proxy, pending.row, argument) : report_error (error);
    }
  g_source_remove (deadline);
  g_clear_object (&pending.proxy);
  fflush (stdout);
  return status;
}

/* An asynchronous client: creates its proxy and calls install without
 * blocking, on a main loop, and prints what the service answered.
 *
 *   usage: client-async NAME
 *
 * Build: cc client-async.c $(pkg-config --cflags --libs addonmanager-1)
 *
 * Each callback runs in the thread-default main context of the thread that
 * started the operation: here the main thread's, which the loop runs.
 */
#include <addonmanager.h>

#include <stdio.h>

typedef struct
{
  GMainLoop *loop;
  const gchar *name;
  AddonManager *proxy;
  int status;
} Client;

/* The method, the D-Bus error name (when the service sent one) and the
 * message. */
static void
print_error (const gchar *method, GError *error)
{
  gchar *remote = g_dbus_error_get_remote_error (error);

  if (remote != NULL)
    {
      g_dbus_error_strip_remote_error (error);
      fprintf (stderr, "client-async: %s: %s: %s\n", method, remote, error->message);
    }
  else
    fprintf (stderr, "client-async: %s: %s\n", method, error->message);
  g_free (remote);
}

static void
on_installed (GObject *source, GAsyncResult *result, gpointer user_data)
{
  Client *client = user_data;
  GError *error = NULL;
  gint value = 0;
  gchar *output = NULL;

  if (addon_manager_call_install_finish (ADDON_MANAGER (source), &value, &output, result, &error))
    {
      /* A non-zero value is an answer too, not a failure. */
      printf ("value: %d\n", value);
      printf ("stdout: %s\n", output);
      g_free (output);
    }
  else
    {
      print_error ("install", error);
      g_error_free (error);
      client->status = 1;
    }
  g_main_loop_quit (client->loop);
}

static void
on_proxy_ready (GObject *source, GAsyncResult *result, gpointer user_data)
{
  Client *client = user_data;
  GError *error = NULL;

  client->proxy = addon_manager_proxy_new_for_bus_finish (result, &error);
  if (client->proxy == NULL)
    {
      print_error ("connecting", error);
      g_error_free (error);
      client->status = 1;
      g_main_loop_quit (client->loop);
      return;
    }
  addon_manager_call_install (client->proxy, client->name, NULL, on_installed, client);
}

int
main (int argc, char **argv)
{
  Client client = { NULL, NULL, NULL, 0 };

  if (argc != 2)
    {
      fprintf (stderr, "usage: %s NAME\n", argv[0]);
      return 2;
    }
  client.name = argv[1];
  client.loop = g_main_loop_new (NULL, FALSE);

  addon_manager_proxy_new_for_bus (G_BUS_TYPE_SESSION, G_DBUS_PROXY_FLAGS_NONE, "com.trel.AddonManager",
                                   "/com/trel/AddonManager", NULL, on_proxy_ready, &client);
  g_main_loop_run (client.loop);

  g_clear_object (&client.proxy);
  g_main_loop_unref (client.loop);
  return client.status;
}

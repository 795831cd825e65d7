/* A peer-to-peer client: connects to a service's own D-Bus server by its
 * address, with no message bus in between, asks it to install an add-on and
 * prints what it answered.
 *
 *   usage: peer-client ADDRESS NAME
 *   e.g.   peer-client unix:path=$XDG_RUNTIME_DIR/addon-example foo
 *
 * Build: cc peer-client.c $(pkg-config --cflags --libs addonmanager-1)
 *
 * On a bus the bus vouches for the name; here nothing does: the address is
 * all the client knows of the service, so it should be a socket in a folder
 * that only a trusted user can write.
 */
#include <addonmanager.h>

#include <stdio.h>

static void
print_error (const gchar *what, GError *error)
{
  gchar *remote = g_dbus_error_get_remote_error (error);

  if (remote != NULL)
    {
      g_dbus_error_strip_remote_error (error);
      fprintf (stderr, "peer-client: %s: %s: %s\n", what, remote, error->message);
    }
  else
    fprintf (stderr, "peer-client: %s: %s\n", what, error->message);
  g_free (remote);
}

int
main (int argc, char **argv)
{
  GDBusConnection *connection;
  AddonManager *proxy;
  GError *error = NULL;
  gint value = 0;
  gchar *output = NULL;
  int status = 0;

  if (argc != 3)
    {
      fprintf (stderr, "usage: %s ADDRESS NAME\n", argv[0]);
      return 2;
    }

  connection = g_dbus_connection_new_for_address_sync (argv[1], G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT,
                                                       NULL, NULL, &error);
  if (connection == NULL)
    {
      print_error ("connecting", error);
      g_error_free (error);
      return 1;
    }

  /* No bus name on a peer-to-peer connection: NULL. */
  proxy = addon_manager_proxy_new_sync (connection, G_DBUS_PROXY_FLAGS_NONE, NULL, "/com/trel/AddonManager",
                                        NULL, &error);
  if (proxy == NULL)
    {
      print_error ("proxy", error);
      g_error_free (error);
      g_object_unref (connection);
      return 1;
    }

  if (addon_manager_call_install_sync (proxy, argv[2], &value, &output, NULL, &error))
    {
      printf ("value: %d\n", value);
      printf ("stdout: %s\n", output);
      g_free (output);
    }
  else
    {
      print_error ("install", error);
      g_error_free (error);
      status = 1;
    }

  g_object_unref (proxy);
  g_dbus_connection_close_sync (connection, NULL, NULL);
  g_object_unref (connection);
  return status;
}

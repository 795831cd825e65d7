/* A minimal client: asks the add-on manager on the session bus to install
 * an add-on, and prints what it answered.
 *
 *   usage: client NAME
 *
 * Build: cc client.c $(pkg-config --cflags --libs addonmanager-1)
 */
#include <addonmanager.h>

#include <stdio.h>

int
main (int argc, char **argv)
{
  AddonManager *proxy;
  GError *error = NULL;
  gint value = 0;
  gchar *output = NULL;

  if (argc != 2)
    {
      fprintf (stderr, "usage: %s NAME\n", argv[0]);
      return 2;
    }

  proxy =
      addon_manager_proxy_new_for_bus_sync (G_BUS_TYPE_SESSION, G_DBUS_PROXY_FLAGS_NONE,
                                            "com.trel.AddonManager", "/com/trel/AddonManager", NULL, &error);
  if (proxy == NULL)
    {
      fprintf (stderr, "client: %s\n", error->message);
      g_error_free (error);
      return 1;
    }

  /* Blocks until the service answers. A non-zero value is an answer too:
   * only a failed call (no service, an error reply) returns FALSE. */
  if (!addon_manager_call_install_sync (proxy, argv[1], &value, &output, NULL, &error))
    {
      /* The D-Bus error's name apart from its message, when the service
       * (or the bus) sent one. */
      gchar *remote = g_dbus_error_get_remote_error (error);
      g_dbus_error_strip_remote_error (error);
      fprintf (stderr, "client: install failed: %s%s%s\n", remote != NULL ? remote : "",
               remote != NULL ? ": " : "", error->message);
      g_free (remote);
      g_error_free (error);
      g_object_unref (proxy);
      return 1;
    }

  printf ("value: %d\n", value);
  printf ("stdout: %s\n", output);

  g_free (output);
  g_object_unref (proxy);
  return 0;
}

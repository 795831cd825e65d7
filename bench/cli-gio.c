/* bench-cli-gio: the least a GIO client does to make one install call from
 * a process of its own: connect to the session bus, call, print the reply,
 * exit. A yardstick for addonctl's start-up.
 *
 *   bench-cli-gio BUS_NAME OBJECT_PATH NAME
 */
#include <gio/gio.h>

int
main (int argc, char **argv)
{
  GError *error = NULL;
  if (argc != 4)
    {
      g_printerr ("usage: bench-cli-gio BUS_NAME OBJECT_PATH NAME\n");
      return 64;
    }
  GDBusConnection *bus = g_bus_get_sync (G_BUS_TYPE_SESSION, NULL, &error);
  GVariant *reply = NULL;
  if (bus != NULL)
    reply = g_dbus_connection_call_sync (bus, argv[1], argv[2], "com.trel.AddonManager", "install",
                                         g_variant_new ("(s)", argv[3]), G_VARIANT_TYPE ("(is)"),
                                         G_DBUS_CALL_FLAGS_NONE, -1, NULL, &error);
  if (reply == NULL)
    {
      g_printerr ("bench-cli-gio: install: %s\n", error->message);
      return 2;
    }
  gint32 value;
  const gchar *text;
  g_variant_get (reply, "(i&s)", &value, &text);
  g_print ("%d %s\n", value, text);
  g_variant_unref (reply);
  g_object_unref (bus);
  return 0;
}

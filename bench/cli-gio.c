/* bench-cli-gio: the least a GIO client does to make one install call from
 * a process of its own through a GDBusProxy, as addonctl does: connect to
 * the session bus, make the proxy (no properties, no signals; GDBusProxy
 * asks the bus for the name's owner), call, print the reply, exit. The
 * floor of addonctl's figure.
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
  GDBusProxy *proxy = NULL;
  GVariant *reply = NULL;
  if (bus != NULL)
    proxy = g_dbus_proxy_new_sync (
        bus, G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES | G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS, NULL,
        argv[1], argv[2], "com.trel.AddonManager", NULL, &error);
  if (proxy != NULL)
    reply = g_dbus_proxy_call_sync (proxy, "install", g_variant_new ("(s)", argv[3]), G_DBUS_CALL_FLAGS_NONE,
                                    -1, NULL, &error);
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
  g_object_unref (proxy);
  g_object_unref (bus);
  return 0;
}

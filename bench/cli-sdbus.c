/* bench-cli-sdbus: the same one install call as bench-cli-gio, made with
 * sd-bus: the floor of what a D-Bus client process can cost here.
 *
 *   bench-cli-sdbus BUS_NAME OBJECT_PATH NAME
 */
#include <stdio.h>
#include <string.h>
#include <systemd/sd-bus.h>

int
main (int argc, char **argv)
{
  sd_bus *bus = NULL;
  sd_bus_message *reply = NULL;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int value = 0;
  const char *text = NULL;
  int r;

  if (argc != 4)
    {
      fputs ("usage: bench-cli-sdbus BUS_NAME OBJECT_PATH NAME\n", stderr);
      return 64;
    }
  r = sd_bus_open_user (&bus);
  if (r < 0)
    {
      fprintf (stderr, "bench-cli-sdbus: connecting: %s\n", strerror (-r));
      return 2;
    }
  r = sd_bus_call_method (bus, argv[1], argv[2], "com.trel.AddonManager", "install", &error, &reply, "s",
                          argv[3]);
  if (r >= 0)
    r = sd_bus_message_read (reply, "is", &value, &text);
  if (r < 0)
    {
      fprintf (stderr, "bench-cli-sdbus: install: %s: %s\n", error.name ? error.name : "-",
               error.message ? error.message : strerror (-r));
      return 2;
    }
  printf ("%d %s\n", value, text);
  sd_bus_message_unref (reply);
  sd_bus_error_free (&error);
  sd_bus_flush_close_unref (bus);
  return 0;
}

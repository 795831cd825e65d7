#!/usr/bin/gjs -m
// A client in JavaScript (GJS), through GObject Introspection: asks the
// add-on manager on the session bus to install an add-on, and prints what
// it answered. Blocking calls, the way a short script makes them; a desktop
// app or shell extension must not block its main loop: see client-async.js.
//
// usage: gjs -m client.js NAME
//
// Needs GJS (Debian's gjs) and the library's typelib Addon-1 where GObject
// Introspection finds it (GI_TYPELIB_PATH for a prefix of one's own).

import Gio from 'gi://Gio';
import Addon from 'gi://Addon?version=1';
import System from 'system';

// Says what failed, with the D-Bus error name when the service sent one.
function fail (what, error)
{
  const remote = Gio.DBusError.get_remote_error (error);
  if (remote)
    {
      Gio.DBusError.strip_remote_error (error);
      printerr (`client.js: ${what}: ${remote}: ${error.message}`);
    }
  else
    printerr (`client.js: ${what}: ${error.message}`);
  return 1;
}

function main (argv)
{
  if (argv.length !== 1)
    {
      printerr ('usage: client.js NAME');
      return 2;
    }
  let proxy;
  try
    {
      proxy = Addon.ManagerProxy.new_for_bus_sync (Gio.BusType.SESSION, Gio.DBusProxyFlags.NONE,
                                                   'com.trel.AddonManager', '/com/trel/AddonManager', null);
    }
  catch (error)
    {
      return fail ('connecting', error);
    }
  let value, output;
  try
    {
      // Blocks until the service answers. The first element is the call's
      // success, always true when nothing was thrown; a non-zero value is
      // an answer too: only a failed call throws.
      [, value, output] = proxy.call_install_sync (argv[0], null);
    }
  catch (error)
    {
      return fail ('install', error);
    }
  print (`value: ${value}`);
  print (`stdout: ${output}`);
  return 0;
}

System.exit (main (ARGV));

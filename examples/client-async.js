#!/usr/bin/gjs -m
// The JavaScript (GJS) client without blocking, as a desktop app or shell
// extension calls: the proxy is made and install is called asynchronously,
// each with a callback that finishes it, on the main loop.
//
// usage: gjs -m client-async.js NAME
//
// Needs GJS (Debian's gjs) and the library's typelib Addon-1 where GObject
// Introspection finds it (GI_TYPELIB_PATH for a prefix of one's own).

import GLib from 'gi://GLib';
import Gio from 'gi://Gio';
import Addon from 'gi://Addon?version=1';
import System from 'system';

const loop = new GLib.MainLoop (null, false);
let status = 1;

// Says what failed, with the D-Bus error name when the service sent one.
function fail (what, error)
{
  const remote = Gio.DBusError.get_remote_error (error);
  if (remote)
    {
      Gio.DBusError.strip_remote_error (error);
      printerr (`client-async.js: ${what}: ${remote}: ${error.message}`);
    }
  else
    printerr (`client-async.js: ${what}: ${error.message}`);
  status = 1;
  loop.quit ();
}

function installed (proxy, result)
{
  try
    {
      // A non-zero value is an answer too: only a failed call throws.
      const [, value, output] = proxy.call_install_finish (result);
      print (`value: ${value}`);
      print (`stdout: ${output}`);
      status = 0;
      loop.quit ();
    }
  catch (error)
    {
      fail ('install', error);
    }
}

function connected (name, result)
{
  let proxy;
  try
    {
      proxy = Addon.ManagerProxy.new_for_bus_finish (result);
    }
  catch (error)
    {
      fail ('connecting', error);
      return;
    }
  proxy.call_install (name, null, installed);
}

if (ARGV.length !== 1)
  {
    printerr ('usage: client-async.js NAME');
    System.exit (2);
  }
Addon.ManagerProxy.new_for_bus (Gio.BusType.SESSION, Gio.DBusProxyFlags.NONE, 'com.trel.AddonManager',
                                '/com/trel/AddonManager', null, (source, result) => connected (ARGV[0], result));
loop.run ();
System.exit (status);

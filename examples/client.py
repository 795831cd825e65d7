#!/usr/bin/python3
"""A client in Python, through GObject Introspection: asks the add-on
manager on the session bus to install an add-on, and prints what it
answered.

usage: client.py NAME

Needs PyGObject (Debian's python3-gi) and the library's typelib Addon-1
where GObject Introspection finds it (GI_TYPELIB_PATH for a prefix of
one's own).
"""

import sys

import gi

gi.require_version("Addon", "1")
gi.require_version("Gio", "2.0")
from gi.repository import Addon, Gio, GLib  # noqa: E402


def fail(what, error):
    """Says what failed, with the D-Bus error name when the service sent one."""
    remote = Gio.DBusError.get_remote_error(error)
    if remote:
        # Gio.DBusError.strip_remote_error() would strip a copy that
        # PyGObject makes: the prefix GIO put in front goes here.
        message = error.message.removeprefix(f"GDBus.Error:{remote}: ")
        print(f"client.py: {what}: {remote}: {message}", file=sys.stderr)
    else:
        print(f"client.py: {what}: {error.message}", file=sys.stderr)
    return 1


def main():
    if len(sys.argv) != 2:
        print(f"usage: {sys.argv[0]} NAME", file=sys.stderr)
        return 2
    try:
        proxy = Addon.ManagerProxy.new_for_bus_sync(
            Gio.BusType.SESSION, Gio.DBusProxyFlags.NONE,
            "com.trel.AddonManager", "/com/trel/AddonManager", None)
    except GLib.Error as error:
        return fail("connecting", error)
    try:
        # Blocks until the service answers. A non-zero value is an answer
        # too: only a failed call raises GLib.Error.
        ok, value, output = proxy.call_install_sync(sys.argv[1], None)
    except GLib.Error as error:
        return fail("install", error)
    print(f"value: {value}")
    print(f"stdout: {output}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

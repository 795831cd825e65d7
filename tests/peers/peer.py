#!/usr/bin/python3
"""Servers for addonctl's peer-to-peer tests, standalone so that they can
be copied and run as another user (they need nothing of the source tree):

  peer.py serve ADDRESS XML   a com.trel.AddonManager server listening at
                              the D-Bus ADDRESS, with the interface read
                              from XML; every string method answers
                              (0, "<method>:<argument>"), formats a fixed
                              reply. Prints "address: <client address>".
  peer.py refuse ADDRESS      a server listening at the D-Bus ADDRESS that
                              refuses every client while authenticating it,
                              as addon-managerd refuses another user; prints
                              "address: <client address>", then "refused uid
                              N" for each client it turned away.
  peer.py record PATH         listens on the unix socket PATH, takes one
                              connection and prints "received N": the bytes
                              that came before the client closed it (or the
                              first chunk), then exits.

Each exits on SIGTERM, or after two minutes."""

import signal
import socket
import sys

from gi.repository import Gio, GLib

INTERFACE = "com.trel.AddonManager"
OBJECT_PATH = "/com/trel/AddonManager"


def run(server):
    """Starts @server, says its client address, and serves until SIGTERM
    or for two minutes."""
    server.start()
    print("address: " + server.get_client_address(), flush=True)
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, lambda: loop.quit() or False)
    GLib.timeout_add_seconds(120, lambda: loop.quit() or False)
    loop.run()
    server.stop()


def serve(address, xml_path):
    with open(xml_path, encoding="utf-8") as xml:
        interface = Gio.DBusNodeInfo.new_for_xml(xml.read()).lookup_interface(INTERFACE)

    def on_call(connection, sender, path, iface, method, parameters, invocation):
        if method == "formats":
            invocation.return_value(GLib.Variant("(iasasass)", (0, ["1"], ["1"], ["1"], "peer")))
        else:
            invocation.return_value(GLib.Variant("(is)", (0, method + ":" + parameters.unpack()[0])))

    connections = []

    def on_new_connection(server, connection):
        connection.register_object(OBJECT_PATH, interface, on_call, None, None)
        connections.append(connection)
        return True

    # Any user may connect (a client checks the server, not the other way
    # round here); anonymous clients too, which is all a TCP client can be.
    server = Gio.DBusServer.new_sync(address, Gio.DBusServerFlags.AUTHENTICATION_ALLOW_ANONYMOUS,
                                     Gio.dbus_generate_guid(), None, None)
    server.connect("new-connection", on_new_connection)
    run(server)


def refuse(address):
    def on_authorize(observer, stream, credentials):
        print("refused uid %d" % credentials.get_unix_user(), flush=True)
        return False

    observer = Gio.DBusAuthObserver.new()
    observer.connect("authorize-authenticated-peer", on_authorize)
    server = Gio.DBusServer.new_sync(address, Gio.DBusServerFlags.NONE, Gio.dbus_generate_guid(), observer, None)
    run(server)


def record(path):
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(1)
    listener.settimeout(120)
    print("ready", flush=True)
    connection, _ = listener.accept()
    connection.settimeout(120)
    # A D-Bus client speaks first: a NUL byte, then "AUTH ...". The first
    # chunk is enough to know that it spoke.
    data = connection.recv(4096)
    print("received %d" % len(data), flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "serve":
        serve(sys.argv[2], sys.argv[3])
    elif sys.argv[1] == "refuse":
        refuse(sys.argv[2])
    elif sys.argv[1] == "record":
        record(sys.argv[2])
    else:
        sys.exit("peer.py: unknown mode %s" % sys.argv[1])

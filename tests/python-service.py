#!/usr/bin/python3
# A com.trel.AddonManager service written against GIO's Python bindings
# only, so that the client side is tried against a peer this library had no
# hand in. It registers the interface from the XML description in
# $ADDON_MANAGER_DATA_DIR, owns a bus name on the session bus and answers
# every call according to its mode:
#
#   echo        the seven string methods answer from their argument: an
#               argument "<int>;<text>" gives (int, text), any other gives
#               (number of code points, "<method>:<argument>"); formats
#               answers a fixed reply, one of its lists empty.
#   wrong-type  every method answers with a body of the wrong type, sent as
#               a raw reply message so that GIO's own check on the service
#               side cannot turn it into an error.
#   error       every method answers with the D-Bus error
#               com.trel.AddonManager.Error.Python.
#
# usage: python-service.py BUS-NAME MODE
# It exits on SIGTERM, when its bus connection closes, or after two minutes.

import os
import re
import signal
import sys

from gi.repository import Gio, GLib

OBJECT_PATH = "/com/trel/AddonManager"
INTERFACE = "com.trel.AddonManager"
ERROR_NAME = "com.trel.AddonManager.Error.Python"

FORMATS_REPLY = (7, ["1", "2.0", "ünï"], [], ["ed25519"], "x86_64")

LITERAL = re.compile(r"^(-?[0-9]+);(.*)$", re.DOTALL)


def echo_reply(method, argument):
    literal = LITERAL.match(argument)
    if literal:
        return (int(literal.group(1)), literal.group(2))
    return (len(argument), method + ":" + argument)


def main():
    bus_name, mode = sys.argv[1], sys.argv[2]
    xml_path = os.path.join(os.environ["ADDON_MANAGER_DATA_DIR"], "com.trel.AddonManager.xml")
    with open(xml_path, encoding="utf-8") as xml:
        node = Gio.DBusNodeInfo.new_for_xml(xml.read())
    interface = node.lookup_interface(INTERFACE)

    loop = GLib.MainLoop()

    def on_call(connection, sender, path, iface, method, parameters, invocation):
        if mode == "error":
            invocation.return_dbus_error(ERROR_NAME, "python says no to " + method)
        elif mode == "wrong-type":
            body = GLib.Variant("(i)", (1,)) if method == "formats" else GLib.Variant("(s)", (method,))
            reply = Gio.DBusMessage.new_method_reply(invocation.get_message())
            reply.set_body(body)
            connection.send_message(reply, Gio.DBusSendMessageFlags.NONE)
        elif method == "formats":
            invocation.return_value(GLib.Variant("(iasasass)", FORMATS_REPLY))
        else:
            argument = parameters.unpack()[0]
            invocation.return_value(GLib.Variant("(is)", echo_reply(method, argument)))

    def on_bus_acquired(connection, name):
        connection.register_object(OBJECT_PATH, interface, on_call, None, None)
        connection.connect("closed", lambda *args: loop.quit())

    def on_name_lost(connection, name):
        loop.quit()

    owner = Gio.bus_own_name(Gio.BusType.SESSION, bus_name, Gio.BusNameOwnerFlags.NONE,
                             on_bus_acquired, None, on_name_lost)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, lambda: loop.quit() or False)
    GLib.timeout_add_seconds(120, lambda: loop.quit() or False)
    loop.run()
    Gio.bus_unown_name(owner)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
# Writes the seed corpora of the fuzz harnesses into corpus/<harness>/: a
# valid call of every method in each of the skeleton harness's modes, and a
# valid reply to every method (and some wrong ones) for the client harness.
# The byte layouts are those described at the top of each harness. Run it
# again after changing a layout; the files are small and committed.
import hashlib
import os
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
INTERFACE = "com.trel.AddonManager"
PATH = "/com/trel/AddonManager"
METHODS = ["install", "preinstall", "uninstall", "start", "stop", "list", "info", "formats"]


def data(type_string, value):
    return bytes(GLib.Variant(type_string, value).get_data_as_bytes().get_data())


def text(b):
    assert len(b) < 256
    return bytes([len(b)]) + b


def blob(message):
    message.set_serial(1)
    return bytes(message.to_blob(Gio.DBusCapabilityFlags.NONE))


def call(path, interface, member, body):
    message = Gio.DBusMessage.new_method_call(None, path, interface, member)
    if body is not None:
        message.set_body(body)
    return message


def in_body(method):
    return GLib.Variant("()", ()) if method == "formats" else GLib.Variant("(s)", ("example-addon",))


def skeleton_seeds():
    seeds = []
    # Blob mode: every method, each handler behaviour in turn.
    for i, method in enumerate(METHODS):
        behaviour = i % 5
        seeds.append(bytes([behaviour]) + blob(call(PATH, INTERFACE, method, in_body(method))))
    # Blob mode, retargeted: a call made on another path and interface.
    seeds.append(bytes([16 | 3]) + blob(call("/", "org.example.Other", "install", in_body("install"))))
    # Wrong arguments, an unknown method, the standard interfaces.
    seeds.append(bytes([0]) + blob(call(PATH, INTERFACE, "install", GLib.Variant("(si)", ("x", 1)))))
    seeds.append(bytes([0]) + blob(call(PATH, INTERFACE, "formats", in_body("install"))))
    seeds.append(bytes([0]) + blob(call(PATH, INTERFACE, "remove", in_body("install"))))
    seeds.append(bytes([0]) + blob(call(PATH, "org.freedesktop.DBus.Properties", "GetAll",
                                        GLib.Variant("(s)", (INTERFACE,)))))
    seeds.append(bytes([0]) + blob(call(PATH, "org.freedesktop.DBus.Properties", "Get",
                                        GLib.Variant("(ss)", (INTERFACE, "value")))))
    seeds.append(bytes([0]) + blob(call(PATH, "org.freedesktop.DBus.Introspectable", "Introspect", None)))
    # Messages that are not calls, and a call that wants no reply.
    signal = Gio.DBusMessage.new_signal(PATH, INTERFACE, "install")
    signal.set_body(in_body("install"))
    seeds.append(bytes([0]) + blob(signal))
    seeds.append(bytes([32]) + blob(call(PATH, INTERFACE, "stop", in_body("stop"))))
    # Structured mode: every method with its own body, every behaviour.
    for i, method in enumerate(METHODS):
        for behaviour in range(5):
            if method == "formats":
                body = bytes([1]) + data("()", ())
            else:
                body = bytes([0]) + data("(s)", ("name-%d" % behaviour,))
            seeds.append(bytes([8 | behaviour, i, 0]) + body)
    # Structured mode: a type string of the input's own, Properties, a
    # member of the input's own.
    seeds.append(bytes([8, 0, 0, 240]) + text(b"(s)") + data("(s)", ("typed",)))
    seeds.append(bytes([8, 0, 240, 2]) + data("(ss)", (INTERFACE, "value")))
    seeds.append(bytes([8, 0, 241, 9]) + data("(ssv)", (INTERFACE, "value", GLib.Variant("i", 1))))
    seeds.append(bytes([8, 200]) + text(b"Install") + bytes([0, 0]) + data("(s)", ("x",)))
    return seeds


def client_seeds():
    seeds = []
    good = {
        "(is)": data("(is)", (0, "done")),
        "(iasasass)": data("(iasasass)", (0, ["1", "2"], ["3"], [], "x86_64")),
    }
    for i, method in enumerate(METHODS):
        for asynchronous in (0, 8):
            if method == "formats":
                seeds.append(bytes([i | asynchronous, 1]) + good["(iasasass)"])
            else:
                seeds.append(bytes([i | asynchronous, 0]) + good["(is)"])
    seeds.append(bytes([0, 0]) + data("(is)", (-1, "")))
    seeds.append(bytes([7, 1]) + data("(iasasass)", (0, [], [], [], "")))
    # Wrong reply types.
    seeds.append(bytes([0, 1]) + good["(iasasass)"])
    seeds.append(bytes([7, 0]) + good["(is)"])
    seeds.append(bytes([1, 2]) + data("(s)", ("text",)))
    seeds.append(bytes([2, 3]))
    seeds.append(bytes([3 | 8, 4]) + data("(ii)", (1, 2)))
    seeds.append(bytes([4, 250]) + text(b"(is)") + data("(is)", (5, "own type")))
    seeds.append(bytes([7, 250]) + text(b"(ias)") + data("(ias)", (5, ["a"])))
    # Error replies.
    seeds.append(bytes([16]) + text(b"org.freedesktop.DBus.Error.Failed") + b"it failed")
    seeds.append(bytes([16 | 8 | 7]) + text(b"com.trel.AddonManager.Error.Busy") + b"busy")
    seeds.append(bytes([16 | 5]) + text(b"org.freedesktop.DBus.Error.UnknownMethod") + b"no")
    # Signals before the call.
    changed = text(data("a{sv}", {"value": GLib.Variant("i", 1)}))
    invalidated = text(data("as", ["stdout"]))
    seeds.append(bytes([32, 0]) + changed + invalidated + bytes([0]) + good["(is)"])
    seeds.append(bytes([32 | 8 | 7, 1]) + text(b"Changed") + text(b"(s)") + text(data("(s)", ("x",)))
                 + bytes([1]) + good["(iasasass)"])
    return seeds


def write(harness, seeds):
    directory = os.path.join(HERE, "corpus", harness)
    os.makedirs(directory, exist_ok=True)
    for name in os.listdir(directory):
        os.unlink(os.path.join(directory, name))
    for seed in seeds:
        name = hashlib.sha1(seed).hexdigest()[:16]
        with open(os.path.join(directory, name), "wb") as f:
            f.write(seed)
    print("%s: %d seeds" % (harness, len(seeds)))


def main():
    write("fuzz-skeleton", skeleton_seeds())
    write("fuzz-client", client_seeds())
    return 0


if __name__ == "__main__":
    sys.exit(main())

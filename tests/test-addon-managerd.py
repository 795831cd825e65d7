#!/usr/bin/python3
# addon-managerd as a process: every test starts a private dbus-daemon of its
# own (or none, for peer-to-peer mode), runs $ADDON_MANAGERD on it with a
# temporary state directory, and talks to it with Python's dbus module, with
# GIO's Python bindings where it needs asynchronous calls, with gdbus for
# clients of another user, and with hand-made messages on a raw socket where
# it needs bytes no D-Bus library would send. The buses, the processes and
# the methods' names and signatures, the reply values and the test base
# (ServiceTestCase) come from tests/support/bustest.py.

import os
import pwd
import signal
import socket
import sqlite3
import stat
import subprocess
import sys
import threading
import time
import unicodedata
import unittest

import dbus
import dbus.connection
from gi.repository import Gio, GLib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import bustest  # noqa: E402
from bustest import (ACCESS_DENIED, ALREADY_INSTALLED, ALREADY_PREINSTALLED, ALREADY_RUNNING,  # noqa: E402
                     BUS_NAME, CALL_TIMEOUT, CHANGE_METHODS, DAEMON, DATA_DIR, DATABASE_FILES, INTERFACE,
                     INVALID_NAME, METHODS, NOT_INSTALLED, NOT_RUNNING, OBJECT_PATH, OK,
                     OTHER_GROUP, OTHER_USER, PROCESS_TIMEOUT, RUNNING, STORAGE_FAILURE, TEST_TIMEOUT,
                     UNKNOWN_ADDON, UNKNOWN_LIST_COMMAND, Service, ServiceTestCase, as_other_user, call,
                     gdbus_call, other_user_available, read_database, read_line)

ADDONCTL = os.environ.get("ADDONCTL", "")


def owner_pid(conn, name=BUS_NAME):
    """The process id of the owner of @name, as the bus tells it."""
    return int(conn.call_blocking("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "GetConnectionUnixProcessID", "s", [conn.get_name_owner(name)]))


# A peer-to-peer client in a process of its own, so that it can run as
# another user; gdbus cannot be one, as it always greets a message bus.
PEER_CLIENT = """
import sys, dbus, dbus.connection
conn = dbus.connection.Connection(sys.argv[1])
args = sys.argv[3:]
print(conn.call_blocking(None, %r, %r, sys.argv[2], "s" * len(args), args, timeout=%d))
""" % (OBJECT_PATH, INTERFACE, CALL_TIMEOUT)


def peer_call(address, method, *args, user_nobody=False):
    argv = ["/usr/bin/python3", "-c", PEER_CLIENT, address, method] + list(args)
    if user_nobody:
        argv = as_other_user(argv)
    return subprocess.run(argv, capture_output=True, text=True, timeout=CALL_TIMEOUT, cwd="/")


# ---------------------------------------------------------------------------
# States and commands

class StateMoves(ServiceTestCase):

    # (state before, method, value, stdout with X for the name, state after)
    TABLE = [
        (None, "install", OK, "installed: X", "installed"),
        (None, "preinstall", OK, "preinstalled: X", "preinstalled"),
        (None, "uninstall", NOT_INSTALLED, "not installed: X", None),
        (None, "start", NOT_INSTALLED, "not installed: X", None),
        (None, "stop", NOT_INSTALLED, "not installed: X", None),
        ("preinstalled", "install", OK, "installed: X", "installed"),
        ("preinstalled", "preinstall", ALREADY_PREINSTALLED, "already preinstalled: X", "preinstalled"),
        ("preinstalled", "uninstall", OK, "uninstalled: X", None),
        ("preinstalled", "start", NOT_INSTALLED, "not installed: X", "preinstalled"),
        ("preinstalled", "stop", NOT_RUNNING, "not running: X", "preinstalled"),
        ("installed", "install", ALREADY_INSTALLED, "already installed: X", "installed"),
        ("installed", "preinstall", ALREADY_INSTALLED, "already installed: X", "installed"),
        ("installed", "uninstall", OK, "uninstalled: X", None),
        ("installed", "start", OK, "started: X", "running"),
        ("installed", "stop", NOT_RUNNING, "not running: X", "installed"),
        ("running", "install", ALREADY_INSTALLED, "already installed: X", "running"),
        ("running", "preinstall", ALREADY_INSTALLED, "already installed: X", "running"),
        ("running", "uninstall", RUNNING, "running: X, stop it first", "running"),
        ("running", "start", ALREADY_RUNNING, "already running: X", "running"),
        ("running", "stop", OK, "stopped: X", "installed"),
    ]

    SETUP = {
        None: [],
        "preinstalled": ["preinstall"],
        "installed": ["install"],
        "running": ["install", "start"],
    }

    def info_state(self, conn, name):
        value, out = call(conn, "info", name)
        if value == UNKNOWN_ADDON:
            self.assertEqual(out, "unknown add-on: %s\n" % name)
            return None
        self.assertEqual(value, OK, out)
        lines = out.splitlines()
        self.assertEqual(lines[0], "name: " + name)
        return lines[1].removeprefix("state: ")

    def test_every_move_and_refusal_answers_as_documented(self):
        # The table has a row for each state and each change the interface has.
        self.assertEqual(sorted((before or "", method) for before, method, _, _, _ in self.TABLE),
                         sorted((before or "", method) for before in self.SETUP for method in CHANGE_METHODS))
        _, _, conn = self.bus_and_service()
        for before, method, value, text, after in self.TABLE:
            name = "%s-%s" % (before or "absent", method)
            with self.subTest(before=before, method=method):
                for step in self.SETUP[before]:
                    self.assertEqual(call(conn, step, name)[0], OK)
                self.assertEqual(self.info_state(conn, name), before)
                self.assertEqual(call(conn, method, name), (value, text.replace("X", name) + "\n"))
                self.assertEqual(self.info_state(conn, name), after)

    def test_changes_sent_without_waiting_are_judged_in_order(self):
        bus, _, _ = self.bus_and_service()
        connection = Gio.DBusConnection.new_for_address_sync(
            bus.address,
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)
        # (method, name, the reply it must get)
        steps = [
            ("install", "p", (OK, "installed: p\n")),
            ("start", "p", (OK, "started: p\n")),
            ("start", "p", (ALREADY_RUNNING, "already running: p\n")),
            ("stop", "p", (OK, "stopped: p\n")),
            ("uninstall", "p", (OK, "uninstalled: p\n")),
            ("preinstall", "p", (OK, "preinstalled: p\n")),
            ("install", "p", (OK, "installed: p\n")),
            ("install", "q", (OK, "installed: q\n")),
        ]
        results = [None] * len(steps)
        loop = GLib.MainLoop()

        def done(conn, result, index):
            results[index] = conn.call_finish(result).unpack()
            if all(r is not None for r in results):
                loop.quit()

        for i, (method, name, _) in enumerate(steps):
            connection.call(BUS_NAME, OBJECT_PATH, INTERFACE, method, GLib.Variant("(s)", (name,)),
                            GLib.VariantType("(is)"), Gio.DBusCallFlags.NONE, CALL_TIMEOUT * 1000,
                            None, done, i)
        GLib.timeout_add_seconds(CALL_TIMEOUT, loop.quit)
        loop.run()
        self.assertEqual(results, [reply for _, _, reply in steps])
        connection.close_sync(None)


def assertShortPrintableLine(test, text):
    """A message that echoes a caller's input: one short line of text that
    shows as it is, with no control, invisible or line-breaking character
    but its final newline."""
    test.assertLess(len(text.encode("utf-8")), 120, text)
    test.assertTrue(text.endswith("\n"), text)
    hidden = [c for c in text[:-1] if unicodedata.category(c) in ("Cc", "Cf", "Cs", "Co", "Cn", "Zl", "Zp")]
    test.assertEqual(hidden, [], text)


class Commands(ServiceTestCase):

    def test_list_shows_each_selection_sorted(self):
        _, _, conn = self.bus_and_service()
        self.assertEqual(call(conn, "list", "all"), (OK, ""))
        for name in ["zeta", "Alpha", "beta"]:
            call(conn, "install", name)
        call(conn, "start", "beta")
        call(conn, "preinstall", "mu")
        call(conn, "install", "omega")
        call(conn, "start", "omega")
        call(conn, "stop", "omega")
        self.assertEqual(call(conn, "list", "all"),
                         (OK, "Alpha installed\nbeta running\nmu preinstalled\nomega installed\nzeta installed\n"))
        self.assertEqual(call(conn, "list", "installed"),
                         (OK, "Alpha installed\nbeta running\nomega installed\nzeta installed\n"))
        self.assertEqual(call(conn, "list", "running"), (OK, "beta running\n"))

    def test_unknown_list_commands_are_refused_with_a_short_message(self):
        _, _, conn = self.bus_and_service()
        call(conn, "install", "foo")
        for command in ["", "ALL", "all ", "installed\n", "stopped", "ünï", "x" * (1 << 20), "\x1b]0;x\x07",
                        "\u200b\u202e", "\x85" * 50]:
            with self.subTest(command=command[:20]):
                value, out = call(conn, "list", command)
                self.assertEqual(value, UNKNOWN_LIST_COMMAND)
                self.assertTrue(out.startswith("unknown list command: "), out)
                assertShortPrintableLine(self, out)
        self.assertEqual(call(conn, "list", "x"), (UNKNOWN_LIST_COMMAND, 'unknown list command: "x"\n'))

    def test_info_tells_the_state_or_that_the_add_on_is_unknown(self):
        _, _, conn = self.bus_and_service()
        call(conn, "preinstall", "foo")
        self.assertEqual(call(conn, "info", "foo"), (OK, "name: foo\nstate: preinstalled\n"))
        self.assertEqual(call(conn, "info", "bar"), (UNKNOWN_ADDON, "unknown add-on: bar\n"))
        self.assertEqual(call(conn, "info", "a/b")[0], INVALID_NAME)

    def formats_with_configuration(self, text):
        """The reply to formats of a service with @text as its configuration
        file, or with none when None."""
        args = []
        if text is not None:
            config = os.path.join(self.workdir, "config")
            with open(config, "w", encoding="utf-8") as f:
                f.write(text)
            args.append("--config=" + config)
        _, _, conn = self.bus_and_service(*args)
        return call(conn, "formats")

    def test_formats_default_to_fixed_lists_and_the_machine_architecture(self):
        self.assertEqual(self.formats_with_configuration(None), (OK, ["1", "2"], ["1"], ["1"], os.uname().machine))

    def test_formats_come_from_the_configuration(self):
        text = ("[formats]\nmanifest_versions=3;4.1;ünï;\npackage_format_versions=\n"
                "signing_method_versions=ed25519;\narchitecture=riscv64\n")
        self.assertEqual(self.formats_with_configuration(text), (OK, ["3", "4.1", "ünï"], [], ["ed25519"], "riscv64"))

    def test_keys_left_out_of_the_configuration_keep_their_defaults(self):
        text = "# only the architecture\n[formats]\narchitecture=armv7l\n"
        self.assertEqual(self.formats_with_configuration(text), (OK, ["1", "2"], ["1"], ["1"], "armv7l"))

    def test_an_unknown_admin_group_stops_the_start_up(self):
        bus = self.start_bus(kind="system")
        service = self.start_service("--system", "--admin-group=no-such-group-here", bus=bus,
                                     system=True, wait=False)
        self.assertStartupFails(service, "no-such-group-here")

    def test_a_bad_configuration_stops_the_start_up(self):
        bus = self.start_bus()
        cases = {
            "missing": None,
            "not-a-key-file": b"this is not\x00 a key file [",
            "not-utf-8": b"[formats]\narchitecture=\xff\xfe\n",
        }
        for label, content in cases.items():
            with self.subTest(label):
                path = os.path.join(self.workdir, "config-" + label)
                if content is not None:
                    with open(path, "wb") as f:
                        f.write(content)
                service = self.start_service("--config=" + path, bus=bus, wait=False)
                self.assertStartupFails(service, path)


class Names(ServiceTestCase):

    INVALID = ["", ".hidden", "-rf", "x" * 65, "a/b", "../etc", "a b", "a\tb", "a\nb", "ü", "a:b",
               "a*", "[x]", "é" * 200, "x" * (1 << 20), "\x01" * 64, "\x1b[31mred", "\u202egnp.exe",
               "a\u2028b\u2029c", "\x7f\x80\x9f", "\\" * 64, '"' * 64, "\U0001F600" * 30, "\x01" * (1 << 20)]
    VALID = ["a", "0", "x" * 64, "A.b_c+d-1", "a..", "z-", "1+1"]

    def test_invalid_names_are_refused_by_every_method_with_a_short_message(self):
        _, _, conn = self.bus_and_service()
        for method in CHANGE_METHODS + ["info"]:
            for name in self.INVALID:
                with self.subTest(method=method, name=name[:20]):
                    value, out = call(conn, method, name)
                    self.assertEqual(value, INVALID_NAME)
                    self.assertTrue(out.startswith("invalid add-on name: "), out)
                    assertShortPrintableLine(self, out)
        self.assertEqual(call(conn, "install", "a/b"), (INVALID_NAME, 'invalid add-on name: "a/b"\n'))
        self.assertEqual(call(conn, "list", "all"), (OK, ""))
        self.assertEqual(read_database(self.database), {})

    def test_names_at_the_edges_of_the_rule_are_accepted(self):
        _, _, conn = self.bus_and_service()
        for name in self.VALID:
            with self.subTest(name=name):
                self.assertEqual(call(conn, "install", name), (OK, "installed: %s\n" % name))
        self.assertEqual(call(conn, "list", "all")[1], "".join("%s installed\n" % n for n in sorted(self.VALID)))

    def test_invalid_utf_8_on_the_wire_is_refused_and_the_service_keeps_answering(self):
        bus = self.start_bus()
        service = self.start_service(bus=bus)
        peer_address = "unix:path=" + os.path.join(self.workdir, "p2p")
        peer_service = self.start_service("--listen=" + peer_address,
                                          state_dir=os.path.join(self.workdir, "p2p-state"))

        # Through the bus: the bus drops the sender.
        with RawClient(bus.socket_path) as raw:
            raw.hello()
            raw.send_install(b"bad\xff\xfename!!", serial=2)
            self.assertTrue(raw.closed_within(CALL_TIMEOUT))
        # Straight to the service: GIO refuses the message and drops the peer.
        with RawClient(peer_address.removeprefix("unix:path=")) as raw:
            raw.send_install(b"bad\xc0\xafname!!", serial=1)
            self.assertTrue(raw.closed_within(CALL_TIMEOUT))

        self.assertEqual(call(bus.connect(), "install", "after"), (OK, "installed: after\n"))
        peer = dbus.connection.Connection(peer_address)
        self.assertEqual(call(peer, "install", "after", bus_name=None), (OK, "installed: after\n"))
        self.assertIsNone(service.proc.poll())
        self.assertIsNone(peer_service.proc.poll())


    def test_calls_outside_the_interface_get_errors_and_the_service_goes_on(self):
        # (object path, interface, method, signature, arguments, error name
        # or None for a reply)
        properties = "org.freedesktop.DBus.Properties"
        invalid_args = "org.freedesktop.DBus.Error.InvalidArgs"
        unknown_method = "org.freedesktop.DBus.Error.UnknownMethod"
        cases = [
            (OBJECT_PATH, INTERFACE, "install", "", [], invalid_args),
            (OBJECT_PATH, INTERFACE, "install", "ss", ["a", "b"], invalid_args),
            (OBJECT_PATH, INTERFACE, "uninstall", "i", [1], invalid_args),
            (OBJECT_PATH, INTERFACE, "list", "as", [["all"]], invalid_args),
            (OBJECT_PATH, INTERFACE, "formats", "s", ["x"], invalid_args),
            (OBJECT_PATH, INTERFACE, "info", "v", [dbus.String("foo", variant_level=1)], invalid_args),
            (OBJECT_PATH, INTERFACE, "frobnicate", "s", ["a"], unknown_method),
            (OBJECT_PATH, INTERFACE, "Install", "s", ["a"], unknown_method),
            (OBJECT_PATH, "com.trel.Other", "install", "s", ["a"], unknown_method),
            ("/com/trel/Other", INTERFACE, "install", "s", ["a"], unknown_method),
            ("/", INTERFACE, "install", "s", ["a"], unknown_method),
            (OBJECT_PATH, properties, "Get", "ss", [INTERFACE, "state"], invalid_args),
            (OBJECT_PATH, properties, "Set", "ssv", [INTERFACE, "state", dbus.String("x", variant_level=1)],
             invalid_args),
            (OBJECT_PATH, properties, "GetAll", "s", [INTERFACE], None),
            (OBJECT_PATH, properties, "GetAll", "s", ["com.trel.Other"], invalid_args),
        ]
        bus, _, bus_conn = self.bus_and_service()
        peer_address = "unix:path=" + os.path.join(self.workdir, "p2p")
        self.start_service("--listen=" + peer_address, state_dir=os.path.join(self.workdir, "p2p-state"))
        peer_conn = dbus.connection.Connection(peer_address)
        for transport, conn, bus_name in [("bus", bus_conn, BUS_NAME), ("p2p", peer_conn, None)]:
            for path, interface, method, signature, args, error in cases:
                with self.subTest(transport=transport, interface=interface, method=method, signature=signature):
                    if error is None:
                        reply = conn.call_blocking(bus_name, path, interface, method, signature, args,
                                                   timeout=CALL_TIMEOUT)
                        self.assertEqual(dict(reply), {})
                        continue
                    with self.assertRaises(dbus.exceptions.DBusException) as caught:
                        conn.call_blocking(bus_name, path, interface, method, signature, args,
                                           timeout=CALL_TIMEOUT)
                    self.assertEqual(caught.exception.get_dbus_name(), error)
            self.assertEqual(call(conn, "install", "after", bus_name=bus_name), (OK, "installed: after\n"))
        self.assertLessEqual(set(os.listdir(self.state_dir)), DATABASE_FILES)
        self.assertEqual(read_database(self.database), {"after": "installed"})

class RawClient:
    """A D-Bus client on a bare socket, so that bytes no library would send
    (invalid UTF-8 in a string) reach the other end. Messages are made by
    GIO with a placeholder and patched."""

    PLACEHOLDER = b"QQQQQQQQQQQ"

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(CALL_TIMEOUT)
        self.sock.connect(path)
        uid = str(os.getuid()).encode().hex().encode()
        self.sock.sendall(b"\0AUTH EXTERNAL " + uid + b"\r\n")
        line = self._line()
        if not line.startswith(b"OK "):
            raise AssertionError("authentication refused: %r" % line)
        self.sock.sendall(b"BEGIN\r\n")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.sock.close()

    def _line(self):
        data = b""
        while not data.endswith(b"\r\n"):
            chunk = self.sock.recv(1)
            if not chunk:
                break
            data += chunk
        return data

    def _send(self, message, serial):
        message.set_serial(serial)
        return message.to_blob(Gio.DBusCapabilityFlags.NONE)

    def hello(self):
        msg = Gio.DBusMessage.new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "Hello")
        self.sock.sendall(self._send(msg, 1))

    def send_install(self, raw_name, serial):
        assert len(raw_name) == len(self.PLACEHOLDER)
        msg = Gio.DBusMessage.new_method_call(BUS_NAME, OBJECT_PATH, INTERFACE, "install")
        msg.set_body(GLib.Variant("(s)", (self.PLACEHOLDER.decode(),)))
        blob = bytes(self._send(msg, serial))
        assert blob.count(self.PLACEHOLDER) == 1
        self.sock.sendall(blob.replace(self.PLACEHOLDER, raw_name))

    def closed_within(self, seconds):
        """Reads until the other end closes; True if it did in time."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                chunk = self.sock.recv(4096)
            except socket.timeout:
                return False
            except ConnectionResetError:
                return True
            if not chunk:
                return True
        return False


# ---------------------------------------------------------------------------
# The state file

class Persistence(ServiceTestCase):

    def test_state_is_kept_across_a_restart(self):
        bus, service, conn = self.bus_and_service()
        call(conn, "install", "a")
        call(conn, "start", "a")
        call(conn, "preinstall", "b")
        call(conn, "install", "c")
        call(conn, "install", "d")
        call(conn, "uninstall", "d")
        before = call(conn, "list", "all")
        self.assertEqual(service.stop(signal.SIGTERM), 0, service.errors())

        self.start_service(bus=bus)
        conn = bus.connect()
        self.assertEqual(call(conn, "list", "all"), before)
        self.assertEqual(before, (OK, "a running\nb preinstalled\nc installed\n"))

    def test_an_acknowledged_change_survives_sigkill(self):
        bus, service, conn = self.bus_and_service()
        for i in range(5):
            self.assertEqual(call(conn, "install", "k%d" % i)[0], OK)
            self.assertEqual(call(conn, "start", "k%d" % i)[0], OK)
        service.stop(signal.SIGKILL)

        self.start_service(bus=bus)
        self.assertEqual(call(bus.connect(), "list", "running"),
                         (OK, "".join("k%d running\n" % i for i in range(5))))

    def test_the_registry_is_private_to_the_user(self):
        nested = os.path.join(self.workdir, "deep", "er")
        _, _, conn = self.bus_and_service("--state-dir=" + nested)
        call(conn, "install", "foo")
        self.assertEqual(stat.S_IMODE(os.stat(nested).st_mode), 0o700)
        for name in set(os.listdir(nested)):
            self.assertIn(name, DATABASE_FILES)
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(nested, name)).st_mode), 0o600, name)

    def test_the_default_state_dir_is_under_xdg_state_home(self):
        bus = self.start_bus()
        home = os.path.join(self.workdir, "xdg")
        service = Service([], bus=bus, env_extra={"XDG_STATE_HOME": home})
        self.defer(service.close)
        call(bus.connect(), "install", "foo")
        self.assertEqual(read_database(os.path.join(home, "addon-managerd", "registry.db")), {"foo": "installed"})

    def test_a_damaged_registry_stops_the_start_up_and_is_left_untouched(self):
        bus = self.start_bus()
        cases = {
            "not a key file": b"[foo\nstate=installed\n",
            "binary": b"\x00\x01\x02\xff[",
            "bad group name": b"[a/b]\nstate=installed\n",
            "unknown state": b"[foo]\nstate=exploded\n",
            "missing state": b"[foo]\nother=1\n",
            "not utf-8": b"[foo]\nstate=\xff\xfe\n",
        }
        for label, content in cases.items():
            with self.subTest(label):
                state_dir = os.path.join(self.workdir, "damaged-" + label.replace(" ", "-"))
                os.mkdir(state_dir, 0o700)
                path = os.path.join(state_dir, "registry")
                with open(path, "wb") as f:
                    f.write(content)
                os.utime(path, (1000000000, 1000000000))
                service = self.start_service(bus=bus, state_dir=state_dir, wait=False)
                self.assertStartupFails(service, path)
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), content)
                self.assertEqual(os.stat(path).st_mtime, 1000000000)
                self.assertEqual(sorted(os.listdir(state_dir)), ["lock", "registry"])

    @unittest.skipUnless(other_user_available(), "needs root and the user nobody to run the service as another user")
    def test_a_read_only_folder_or_registry_stops_the_start_as_a_permission_problem(self):
        nobody = pwd.getpwnam(OTHER_USER)
        keyfile = os.path.join(self.workdir, "keyfile")
        with open(keyfile, "w", encoding="utf-8") as f:
            f.write("[kept]\nstate=installed\n")
        os.chmod(keyfile, 0o644)
        # (label, whether the service runs as nobody, the file or folder made
        # read-only, its mode)
        cases = [
            ("folder as nobody", True, "", 0o500),
            ("registry.db as nobody", True, "registry.db", 0o400),
            ("registry.db as root", False, "registry.db", 0o400),
        ]
        for number, (label, as_nobody, name, mode) in enumerate(cases):
            with self.subTest(label):
                state_dir = os.path.join(self.workdir, "read-only-%d" % number)
                os.mkdir(state_dir, 0o700)
                if as_nobody:
                    os.chown(state_dir, nobody.pw_uid, nobody.pw_gid)

                def run(*args):
                    argv = [DAEMON, "--state-dir=" + state_dir] + list(args)
                    env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS="unix:path=" + os.path.join(state_dir, "none"))
                    return subprocess.run(as_other_user(argv) if as_nobody else argv, capture_output=True,
                                          text=True, timeout=PROCESS_TIMEOUT, env=env, cwd="/")
                made = run("--import=" + keyfile)
                self.assertEqual(made.returncode, 0, made.stderr)
                target = os.path.join(state_dir, name) if name else state_dir
                os.chmod(target, mode)
                # Every file but the lock, which each start takes.
                def files():
                    return {n: os.stat(os.path.join(state_dir, n)).st_mtime_ns
                            for n in os.listdir(state_dir) if n != "lock"}
                before = files()
                started = run()
                self.assertEqual(started.returncode, 1, started.stderr)
                user = "%s (uid %d)" % ((OTHER_USER, nobody.pw_uid) if as_nobody else ("root", 0))
                self.assertIn(target, started.stderr)
                self.assertIn("not writable", started.stderr)
                self.assertIn("mode is %04o" % mode, started.stderr)
                self.assertIn(user, started.stderr)
                self.assertNotIn("readonly database", started.stderr)
                self.assertNotIn("damaged", started.stderr)
                self.assertEqual(len(started.stderr.splitlines()), 2 if name else 1, started.stderr)
                self.assertEqual(files(), before)
                # Writable again, the registry is all there.
                os.chmod(target, 0o700 if not name else 0o600)
                exported = run("--export")
                self.assertEqual(exported.returncode, 0, exported.stderr)
                self.assertIn("[kept]", exported.stdout)

    # The writes wait out the busy time-out, short here through the test
    # knob; the shipped one is tried in the slow suite.
    def test_a_failed_write_refuses_the_change_and_rolls_it_back(self):
        self.check_failed_write(bustest.with_timeouts({}, busy=100))

    @bustest.slow
    def test_a_failed_write_refuses_the_change_at_the_shipped_busy_time_out(self):
        self.check_failed_write(None)

    def check_failed_write(self, env_extra):
        bus = self.start_bus()
        self.start_service(bus=bus, env_extra=env_extra)
        conn = bus.connect()
        self.assertEqual(call(conn, "install", "foo")[0], OK)
        # Another program holds the database's write lock: the service's
        # commit cannot begin, for root too.
        other = sqlite3.connect(self.database, timeout=CALL_TIMEOUT, isolation_level=None)
        other.execute("BEGIN EXCLUSIVE")

        for method, name in [("install", "bar"), ("start", "foo"), ("uninstall", "foo")]:
            with self.subTest(method=method):
                value, out = call(conn, method, name)
                self.assertEqual(value, STORAGE_FAILURE)
                self.assertTrue(out.startswith("cannot save the registry: "), out)
                self.assertIn(self.database, out)
                # SQLite's word for a lock still held when the time-out ends.
                self.assertIn("locked", out)
        other.execute("ROLLBACK")
        other.close()
        self.assertEqual(call(conn, "list", "all"), (OK, "foo installed\n"))
        self.assertEqual(call(conn, "info", "bar")[0], UNKNOWN_ADDON)

        self.assertEqual(call(conn, "start", "foo"), (OK, "started: foo\n"))
        self.assertEqual(call(conn, "install", "bar"), (OK, "installed: bar\n"))
        self.assertEqual(call(conn, "list", "all"), (OK, "bar installed\nfoo running\n"))


# ---------------------------------------------------------------------------
# Crashes, the backup and damaged files

# What each change does to an add-on in each state: (state, method) ->
# (value, state after), from the table the moves are tested with.
MOVES = {(before, method): (value, after) for before, method, value, _, after in StateMoves.TABLE}
STATES = ("preinstalled", "installed", "running")


def read_registry(path):
    """The add-ons and states of a registry file, read the way the service
    reads it; raises AssertionError if the file is not a whole registry."""
    with open(path, "rb") as f:
        data = f.read()
    text = data.decode("utf-8")  # raises on a torn multi-byte character
    if text and not text.endswith("\n"):
        raise AssertionError("%s ends in the middle of a line: %r" % (path, text[-40:]))
    keyfile = GLib.KeyFile()
    keyfile.load_from_data(text, len(data), GLib.KeyFileFlags.NONE)
    registry = {}
    for group in keyfile.get_groups()[0]:
        state = keyfile.get_string(group, "state")
        if state not in STATES:
            raise AssertionError("%s: add-on %s has state %r" % (path, group, state))
        registry[group] = state
    return registry


def listed(conn):
    value, out = call(conn, "list", "all")
    assert value == OK, out
    return dict(line.split(" ") for line in out.splitlines())


class Writer(threading.Thread):
    """A client that sends changes to its own add-ons as fast as the replies
    come, one at a time, and keeps the state each acknowledged change left.
    Most changes are moves the state allows; some are refusals, whose value
    is checked as well."""

    def __init__(self, bus, names, model, rng, acknowledged):
        super().__init__(daemon=True)
        self.bus = bus
        self.names = names
        self.model = model              # name -> state after the last acknowledged change
        self.rng = rng
        self.acknowledged = acknowledged  # a shared counter: [count, Condition]
        self.sent = None                # (name, method) sent and not answered
        self.errors = []

    def pick(self):
        name = self.rng.choice(self.names)
        moves = [m for m in CHANGE_METHODS if MOVES[(self.model[name], m)][0] == OK]
        if self.rng.random() < 0.85:
            return name, self.rng.choice(moves)
        return name, self.rng.choice(CHANGE_METHODS)

    def run(self):
        conn = self.bus.connect()
        try:
            while True:
                name, method = self.pick()
                self.sent = (name, method)
                try:
                    got = call(conn, method, name)
                except dbus.exceptions.DBusException:
                    return  # the service is gone; self.sent may or may not have been done
                value, after = MOVES[(self.model[name], method)]
                if got[0] != value:
                    self.errors.append("%s %s in state %s: got %r" % (method, name, self.model[name], got))
                    return
                self.model[name] = after
                self.sent = None
                count, condition = self.acknowledged
                with condition:
                    count[0] += 1
                    condition.notify_all()
        finally:
            conn.close()


class Poller(threading.Thread):
    """Reads the database over and over, as another program would, while
    the service writes it: every read must see a whole registry, and once
    the database is there it must stay."""

    def __init__(self, database):
        super().__init__(daemon=True)
        self.database = database
        self.stop = threading.Event()
        self.reads = 0
        self.errors = []
        self.seen = os.path.exists(database)

    def run(self):
        while not self.stop.is_set() and not self.errors:
            if not os.path.exists(self.database):
                if self.seen:
                    self.errors.append("%s vanished" % self.database)
                continue
            self.seen = True
            try:
                states = set(read_database(self.database).values())
                self.reads += 1
            except sqlite3.OperationalError as e:
                if "no such table" in str(e):  # the first start makes it
                    continue
                self.errors.append("%s: %r" % (self.database, e))
                continue
            if not states <= set(STATES):
                self.errors.append("%s: states %r" % (self.database, states))


class CrashSafety(ServiceTestCase):

    ROUNDS = 40
    WRITERS = 4
    ADDONS_PER_WRITER = 3

    def test_sigkill_in_a_loop_of_writes_loses_no_acknowledged_change_and_no_file(self):
        import random
        seed = int(os.environ.get("ADDON_MANAGERD_CRASH_SEED", time.time_ns() % (1 << 32)))
        rng = random.Random(seed)
        bus = self.start_bus()
        model = {"w%d-%d" % (w, a): None for w in range(self.WRITERS) for a in range(self.ADDONS_PER_WRITER)}
        checked = 0
        reads = 0
        mid_write = 0  # kills that left a write's temporary file behind
        for round_ in range(self.ROUNDS):
            where = "seed %d, round %d" % (seed, round_)
            service = self.start_service(bus=bus)
            if round_ > 0:
                # The restarted service shows what the file holds, and the
                # strays of the killed write are gone.
                self.assertEqual(listed(bus.connect()), {n: s for n, s in model.items() if s}, where)
                self.assertLessEqual(set(os.listdir(self.state_dir)), DATABASE_FILES, where)

            acknowledged = [[0], threading.Condition()]
            writers = [Writer(bus, ["w%d-%d" % (w, a) for a in range(self.ADDONS_PER_WRITER)], model,
                              random.Random(rng.random()), acknowledged) for w in range(self.WRITERS)]
            poller = Poller(self.database)
            poller.start()
            for writer in writers:
                writer.start()
            target = rng.randint(5, 500)
            count, condition = acknowledged
            with condition:
                self.assertTrue(condition.wait_for(lambda: count[0] >= target or
                                                   any(w.errors or not w.is_alive() for w in writers),
                                                   CALL_TIMEOUT), where)
            time.sleep(rng.uniform(0, 0.005))
            service.stop(signal.SIGKILL)
            try:  # the poller's last read may checkpoint the log away
                mid_write += os.path.getsize(self.database + "-wal") > 0
            except FileNotFoundError:
                pass
            for writer in writers:
                writer.join(CALL_TIMEOUT)
                self.assertFalse(writer.is_alive(), where)
                self.assertEqual(writer.errors, [], where)
            poller.stop.set()
            poller.join(CALL_TIMEOUT)
            self.assertEqual(poller.errors, [], where)
            reads += poller.reads

            # Every acknowledged change is in the database; the one change
            # each writer had in flight may be there or not.
            on_disk = read_database(self.database)
            in_flight = {w.sent[0]: MOVES[(model[w.sent[0]], w.sent[1])][1] for w in writers if w.sent}
            for name, state in model.items():
                allowed = {state, in_flight.get(name, state)}
                self.assertIn(on_disk.get(name), allowed, "%s: %s" % (where, name))
                model[name] = on_disk.get(name)
            self.assertLessEqual(set(on_disk), set(model), where)
            checked += count[0]
            service.close()
        print("\n%d rounds of SIGKILL survived (%d of them with commits in the log), %d acknowledged changes "
              "checked, %d reads of the database during the writes (seed %d)"
              % (self.ROUNDS, mid_write, checked, reads, seed), file=sys.stderr)


class Backup(ServiceTestCase):

    GOOD = b"[a]\nstate=installed\n\n[b]\nstate=running\n"

    def test_each_acknowledged_change_is_in_the_database_and_a_refused_one_writes_nothing(self):
        _, _, conn = self.bus_and_service()
        expected = {}
        for method, name, after in [("install", "a", "installed"), ("install", "b", "installed"),
                                    ("start", "a", "running"), ("preinstall", "c", "preinstalled"),
                                    ("uninstall", "b", None)]:
            with self.subTest(method=method, name=name):
                self.assertEqual(call(conn, method, name)[0], OK)
                if after:
                    expected[name] = after
                else:
                    expected.pop(name)
                # Another program sees it as soon as the caller hears of it.
                self.assertEqual(read_database(self.database), expected)

        # A refused change writes nothing: every file stays the very same.
        def files():
            found = {}
            for name in sorted(os.listdir(self.state_dir)):
                with open(os.path.join(self.state_dir, name), "rb") as f:
                    found[name] = f.read()
            return found
        before = files()
        self.assertEqual(call(conn, "start", "a")[0], ALREADY_RUNNING)
        self.assertEqual(call(conn, "uninstall", "zzz")[0], NOT_INSTALLED)
        self.assertEqual(files(), before)
        self.assertLessEqual(set(before), DATABASE_FILES)

    def test_an_unreadable_registry_stops_the_start_up_with_advice_and_nothing_is_written(self):
        # A damaged file of one long line with a terminal escape in it: the
        # message quotes the line, cut short and escaped.
        damaged = b"\x1b[31m" + b"x" * (1 << 20)
        cases = [
            ("damaged, good backup", damaged, self.GOOD,
             ["is readable and holds the state before the last change (2 add-ons)", ".damaged", "mv "]),
            ("damaged, damaged backup", damaged, b"[a]\nstate=gone\n",
             ["cannot be loaded either", "unknown state \"gone\"", "move both away"]),
            ("damaged, no backup", b"[foo]\nstate=exploded\n", None, ["There is no backup", "move it away"]),
            ("missing, backup there", None, self.GOOD, ["is missing, but its backup", "mv "]),
        ]
        for label, registry, backup, fragments in cases:
            with self.subTest(label):
                case_dir = os.path.join(self.workdir, label.replace(" ", "").replace(",", "-"))
                os.mkdir(case_dir)
                bus = bustest.PrivateBus(case_dir, timeout=PROCESS_TIMEOUT, other_users=True)
                self.defer(bus.stop)
                state_dir = os.path.join(case_dir, "state")
                os.mkdir(state_dir, 0o700)
                files = {"registry": registry, "registry.bak": backup}
                for name, content in files.items():
                    if content is not None:
                        path = os.path.join(state_dir, name)
                        with open(path, "wb") as f:
                            f.write(content)
                        os.utime(path, (1000000000, 1000000000))
                service = self.start_service(bus=bus, state_dir=state_dir, wait=False)
                path = os.path.join(state_dir, "registry")
                self.assertStartupFails(service, path, "Nothing was changed", *fragments)
                errors = service.errors()
                if backup is not None:
                    self.assertIn(path + ".bak", errors)
                self.assertLess(len(errors), 2000)
                self.assertNotIn("\x1b", errors)
                self.assertEqual(sorted(os.listdir(state_dir)),
                                 sorted(["lock"] + [n for n, c in files.items() if c is not None]))
                for name, content in files.items():
                    if content is not None:
                        with open(os.path.join(state_dir, name), "rb") as f:
                            self.assertEqual(f.read(), content)
                        self.assertEqual(os.stat(os.path.join(state_dir, name)).st_mtime, 1000000000)

                # The advice given works: the backup's state comes back.
                advice = [line.strip() for line in errors.splitlines() if line.startswith("  mv ")]
                if advice:
                    subprocess.run(advice[0], shell=True, check=True, timeout=PROCESS_TIMEOUT)
                    restored = self.start_service(bus=bus, state_dir=state_dir)
                    self.assertEqual(listed(bus.connect()), {"a": "installed", "b": "running"})
                    self.assertFalse(os.path.exists(path + ".bak"))
                    self.assertEqual(read_registry(path + ".imported"), {"a": "installed", "b": "running"})
                    self.assertEqual(call(bus.connect(), "stop", "b")[0], OK)
                    self.assertEqual(read_database(os.path.join(state_dir, "registry.db")),
                                     {"a": "installed", "b": "installed"})
                    self.assertEqual(restored.stop(), 0, restored.errors())


# ---------------------------------------------------------------------------
# The socket of peer-to-peer mode

class StaleSocket(ServiceTestCase):

    def setUp(self):
        super().setUp()
        self.sock = os.path.join(self.workdir, "p2p")
        self.address = "unix:path=" + self.sock

    def test_a_socket_left_by_a_killed_instance_is_removed_and_the_service_starts(self):
        first = self.start_service("--listen=" + self.address)
        self.assertEqual(call(dbus.connection.Connection(self.address), "install", "foo", bus_name=None)[0], OK)
        first.stop(signal.SIGKILL)
        self.assertTrue(stat.S_ISSOCK(os.lstat(self.sock).st_mode))

        second = self.start_service("--listen=" + self.address)
        self.assertEqual(second.first_line, "address: " + self.address)
        self.assertIn("removed %s, a socket left behind" % self.sock, second.errors())
        conn = dbus.connection.Connection(self.address)
        self.assertEqual(call(conn, "info", "foo", bus_name=None), (OK, "name: foo\nstate: installed\n"))
        conn.close()
        self.assertEqual(second.stop(), 0, second.errors())
        self.assertFalse(os.path.exists(self.sock))

    def test_a_socket_someone_listens_on_stops_the_start_up_and_is_kept(self):
        first = self.start_service("--listen=" + self.address)
        second = self.start_service("--listen=" + self.address, state_dir=os.path.join(self.workdir, "other"),
                                    wait=False)
        self.assertStartupFails(second, "another instance is listening on " + self.sock)
        self.assertTrue(stat.S_ISSOCK(os.lstat(self.sock).st_mode))
        conn = dbus.connection.Connection(self.address)
        self.assertEqual(call(conn, "install", "foo", bus_name=None), (OK, "installed: foo\n"))
        conn.close()
        self.assertEqual(first.stop(), 0)
        self.assertEqual(bustest.unexpected_lines(first.errors()), "")

    # On stop the service removes the socket file only while it is the one
    # it bound: whatever another process has put at the path since, a
    # socket of its own or a file, is left there.
    def test_stop_leaves_alone_what_took_the_path_over(self):
        def bind_socket(path):
            other = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            other.bind(path)
            other.listen(1)
            self.defer(other.close)

        def write_file(path):
            with open(path, "w", encoding="utf-8") as f:
                f.write("keep me")

        # (label, what happens to the service's file, what comes in its place)
        cases = [
            ("moved aside, another socket bound", lambda p: os.rename(p, p + ".moved"), bind_socket),
            ("removed, a file written", os.unlink, write_file),
        ]
        for number, (label, away, replace) in enumerate(cases):
            with self.subTest(label):
                sock = os.path.join(self.workdir, "p2p-%d" % number)
                service = self.start_service("--listen=unix:path=" + sock,
                                             state_dir=os.path.join(self.workdir, "state-%d" % number))
                away(sock)
                replace(sock)
                taken = os.lstat(sock)
                self.assertEqual(service.stop(), 0, service.errors())
                self.assertTrue(os.path.lexists(sock), "the service removed what took its path over")
                self.assertEqual(os.lstat(sock).st_ino, taken.st_ino)

    def test_a_path_that_is_no_socket_stops_the_start_up_and_is_left_alone(self):
        dead = os.path.join(self.workdir, "dead")
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.bind(dead)  # bound, never listened on, never removed: a dead socket
        def make_file(path):
            with open(path, "w", encoding="utf-8") as f:
                f.write("keep me")

        makers = {
            "file": make_file,
            "directory": os.mkdir,
            "fifo": os.mkfifo,
            "symbolic link to a dead socket": lambda p: os.symlink(dead, p),
        }
        for label, make in makers.items():
            with self.subTest(label):
                make(self.sock)
                before = os.lstat(self.sock)
                service = self.start_service("--listen=" + self.address, wait=False)
                self.assertStartupFails(service, self.sock + " exists and is not a socket")
                after = os.lstat(self.sock)
                self.assertEqual((after.st_ino, after.st_mode, after.st_mtime),
                                 (before.st_ino, before.st_mode, before.st_mtime))
                self.assertTrue(stat.S_ISSOCK(os.lstat(dead).st_mode))
                if stat.S_ISDIR(after.st_mode):
                    os.rmdir(self.sock)
                else:
                    os.unlink(self.sock)


# ---------------------------------------------------------------------------
# Several clients, signals, the bus name

class Clients(ServiceTestCase):

    def run_threads(self, count, work):
        errors = []

        def run(i):
            try:
                work(i)
            except Exception as e:
                errors.append("%d: %r" % (i, e))

        threads = [threading.Thread(target=run, args=(i,)) for i in range(count)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(TEST_TIMEOUT / 2)
            self.assertFalse(t.is_alive(), "a client thread hangs")
        self.assertEqual(errors, [])

    def test_several_clients_at_once_each_see_their_changes(self):
        bus, service, conn = self.bus_and_service()

        def work(i):
            c = bus.connect()
            for j in range(8):
                name = "t%d-%d" % (i, j)
                assert call(c, "install", name) == (OK, "installed: %s\n" % name)
                assert call(c, "start", name) == (OK, "started: %s\n" % name)
                assert call(c, "info", name) == (OK, "name: %s\nstate: running\n" % name)
            c.close()

        self.run_threads(8, work)
        out = call(conn, "list", "running")[1]
        self.assertEqual(out, "".join(sorted("t%d-%d running\n" % (i, j) for i in range(8) for j in range(8))))
        self.assertEqual(service.stop(), 0)

    def test_racing_clients_install_an_add_on_exactly_once(self):
        bus, _, conn = self.bus_and_service()
        values = []
        lock = threading.Lock()

        def work(i):
            c = bus.connect()
            value = call(c, "install", "shared")[0]
            with lock:
                values.append(value)
            c.close()

        self.run_threads(12, work)
        self.assertEqual(sorted(values), [OK] + [ALREADY_INSTALLED] * 11)
        self.assertEqual(call(conn, "list", "all"), (OK, "shared installed\n"))

    def test_sigint_and_sigterm_end_the_service_cleanly(self):
        bus = self.start_bus()
        for sig in [signal.SIGINT, signal.SIGTERM]:
            with self.subTest(signal=sig.name):
                service = self.start_service(bus=bus)
                conn = bus.connect()
                call(conn, "install", sig.name)
                self.assertEqual(service.stop(sig), 0, service.errors())
                self.assertFalse(conn.name_has_owner(BUS_NAME))
                self.assertEqual(bustest.unexpected_lines(service.errors()), "")

    def test_changes_taken_before_sigterm_reach_the_disk(self):
        bus, service, _ = self.bus_and_service()
        acknowledged = []
        lock = threading.Lock()
        first = threading.Event()

        def work(i):
            c = bus.connect()
            for j in range(20):
                try:
                    value, _ = call(c, "install", "s%d-%d" % (i, j))
                except dbus.exceptions.DBusException:
                    return
                if value == OK:
                    with lock:
                        acknowledged.append("s%d-%d" % (i, j))
                    first.set()

        threads = [threading.Thread(target=work, args=(i,)) for i in range(6)]
        for t in threads:
            t.start()
        self.assertTrue(first.wait(CALL_TIMEOUT))
        self.assertEqual(service.stop(signal.SIGTERM), 0, service.errors())
        for t in threads:
            t.join(TEST_TIMEOUT / 2)
            self.assertFalse(t.is_alive())

        self.start_service(bus=bus)
        listed = call(bus.connect(), "list", "all")[1].splitlines()
        names = {line.split(" ")[0] for line in listed}
        self.assertTrue(set(acknowledged) <= names, set(acknowledged) - names)

    def test_calls_during_a_stop_are_told_it_stops_and_the_changes_taken_are_answered(self):
        bus, service, _ = self.bus_and_service()
        conn = Gio.DBusConnection.new_for_address_sync(
            bus.address,
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)

        def sync(method, argument):
            return conn.call_sync(BUS_NAME, OBJECT_PATH, INTERFACE, method, GLib.Variant("(s)", (argument,)),
                                  GLib.VariantType("(is)"), Gio.DBusCallFlags.NONE, CALL_TIMEOUT * 1000,
                                  None).unpack()
        self.assertEqual(sync("install", "foo")[0], OK)
        # Another program holds the write lock: the next commit waits in
        # SQLite's busy handler (2 s at most), and with it the stop.
        other = sqlite3.connect(self.database, timeout=CALL_TIMEOUT, isolation_level=None)
        other.execute("BEGIN IMMEDIATE")
        held = []
        try:
            conn.call(BUS_NAME, OBJECT_PATH, INTERFACE, "install", GLib.Variant("(s)", ("held",)),
                      GLib.VariantType("(is)"), Gio.DBusCallFlags.NONE, CALL_TIMEOUT * 1000, None,
                      lambda c, result: held.append(c.call_finish(result).unpack()))
            # Answered after the install on the same connection: the
            # install is in the writer's hands.
            self.assertEqual(sync("info", "held")[0], UNKNOWN_ADDON)
            os.kill(service.pid, signal.SIGTERM)
            deadline = time.monotonic() + PROCESS_TIMEOUT
            while "stopping: received SIGTERM" not in service.errors():
                self.assertLess(time.monotonic(), deadline, service.errors())
                time.sleep(0.005)
            refused = []
            for method, argument in [(m, "late") for m in CHANGE_METHODS] + [("list", "all"), ("info", "foo")]:
                with self.subTest(method=method):
                    with self.assertRaises(GLib.Error) as raised:
                        sync(method, argument)
                    self.assertEqual(Gio.DBusError.get_remote_error(raised.exception),
                                     "org.freedesktop.DBus.Error.NoServer")
                    self.assertIn("addon-managerd is stopping", raised.exception.message)
                    refused.append(method)
        finally:
            other.execute("ROLLBACK")
            other.close()
        # The change taken before the stop is written and answered.
        context = GLib.MainContext.default()
        deadline = time.monotonic() + CALL_TIMEOUT
        while not held and time.monotonic() < deadline:
            context.iteration(False) or time.sleep(0.005)
        self.assertEqual(held, [(OK, "installed: held\n")])
        self.assertEqual(service.wait(), 0, service.errors())
        self.assertEqual(read_database(self.database), {"foo": "installed", "held": "installed"})
        logged = [line for line in service.errors().splitlines() if line.endswith(": addon-managerd is stopping")]
        self.assertEqual(logged, ["addon-managerd: refused %s from %s: addon-managerd is stopping"
                                  % (method, conn.get_unique_name()) for method in refused])

    def test_replace_takes_the_name_over_from_a_running_instance(self):
        bus = self.start_bus()
        first = self.start_service(bus=bus)
        self.assertEqual(first.first_line, "name: " + BUS_NAME)
        conn = bus.connect()
        call(conn, "install", "kept")

        # Without --replace the name stays where it is.
        third = self.start_service(bus=bus, state_dir=os.path.join(self.workdir, "other"), wait=False)
        self.assertStartupFails(third, "cannot own the bus name")

        second = self.start_service("--replace", bus=bus)
        self.assertEqual(second.first_line, "name: " + BUS_NAME)
        # A hand-over it was asked for is no failure.
        self.assertEqual(first.wait(), 0, first.errors())
        self.assertIn("handed the bus name %s over" % BUS_NAME, first.errors())
        self.assertEqual(owner_pid(conn), second.pid)
        self.assertEqual(call(conn, "list", "all"), (OK, "kept installed\n"))

    def test_the_command_line_is_checked(self):
        cases = [
            (["--version"], 0, "addon-managerd "),
            (["--help"], 0, "--listen"),
            (["--no-such-option"], 64, ""),
            (["--session", "--system"], 64, ""),
            (["--listen=tcp:host=localhost"], 64, ""),
            (["--object-path=not/a/path"], 64, ""),
            (["extra"], 64, ""),
        ]
        for args, status, out in cases:
            with self.subTest(args=args):
                done = subprocess.run([DAEMON] + args, capture_output=True, text=True, timeout=PROCESS_TIMEOUT)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertIn(out, done.stdout)
                if status:
                    self.assertIn("addon-managerd: ", done.stderr)


# ---------------------------------------------------------------------------
# The locale

# The environment of a user whose locale is C.UTF-8 and nothing more.
UTF8_LOCALE = {"LC_ALL": "", "LC_CTYPE": "", "LC_MESSAGES": "", "LANG": "C.UTF-8"}


class Locale(ServiceTestCase):

    def test_a_socket_path_beyond_ascii_is_served(self):
        folder = os.path.join(self.workdir, "\u00fc")
        os.mkdir(folder)
        sock = os.path.join(folder, "a.sock")
        service = self.start_service("--listen=unix:path=" + sock, env_extra=UTF8_LOCALE, wait=False)
        line = read_line(service.proc.stdout, PROCESS_TIMEOUT)
        self.assertIsNotNone(line, service.errors())
        self.assertTrue(line.startswith("address: unix:path="), line)
        conn = dbus.connection.Connection(line.removeprefix("address: "))
        self.assertEqual(call(conn, "install", "foo", bus_name=None), (OK, "installed: foo\n"))
        self.assertTrue(stat.S_ISSOCK(os.stat(sock).st_mode))

    def test_a_damaged_registry_is_quoted_with_its_own_characters(self):
        os.mkdir(self.state_dir, 0o700)
        with open(self.registry, "w", encoding="utf-8") as f:
            f.write("[foo]\nstate=installed\nkaputt \u00fc\u00df \u2603\n")
        service = self.start_service(env_extra=UTF8_LOCALE, wait=False)
        self.assertStartupFails(service, "kaputt \u00fc\u00df \u2603", self.registry)

    def test_the_help_speaks_the_locale(self):
        env = dict(os.environ, **UTF8_LOCALE)
        done = subprocess.run([DAEMON, "--help"], capture_output=True, timeout=PROCESS_TIMEOUT, env=env)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("[OPTION\u2026]", done.stdout.decode("utf-8"))



# ---------------------------------------------------------------------------
# Peer-to-peer

class PeerToPeer(ServiceTestCase):

    def test_a_peer_of_the_own_uid_is_served(self):
        sock = os.path.join(self.workdir, "p2p")
        service = self.start_service("--listen=unix:path=" + sock)
        self.assertTrue(service.first_line.startswith("address: unix:"), service.first_line)
        address = service.first_line.removeprefix("address: ")
        one = dbus.connection.Connection(address)
        two = dbus.connection.Connection(address)
        self.assertEqual(call(one, "install", "foo", bus_name=None), (OK, "installed: foo\n"))
        self.assertEqual(call(two, "info", "foo", bus_name=None), (OK, "name: foo\nstate: installed\n"))
        one.close()
        self.assertEqual(call(two, "start", "foo", bus_name=None), (OK, "started: foo\n"))
        done = peer_call(address, "list", "running")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("foo running", done.stdout)
        two.close()
        self.assertEqual(service.stop(), 0, service.errors())
        self.assertFalse(os.path.exists(sock))

    def test_only_the_external_mechanism_is_offered(self):
        sock = os.path.join(self.workdir, "p2p")
        self.start_service("--listen=unix:path=" + sock)
        for request in [b"AUTH\r\n", b"AUTH ANONYMOUS 6a\r\n", b"AUTH DBUS_COOKIE_SHA1 30\r\n"]:
            with self.subTest(request=request):
                with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                    s.settimeout(CALL_TIMEOUT)
                    s.connect(sock)
                    s.sendall(b"\0" + request)
                    self.assertEqual(s.recv(100), b"REJECTED EXTERNAL\r\n")

    def test_a_dir_address_is_announced_on_stdout(self):
        service = self.start_service("--listen=unix:dir=" + self.workdir)
        address = service.first_line.removeprefix("address: ")
        self.assertTrue(address.startswith("unix:path=" + self.workdir + "/"), service.first_line)
        conn = dbus.connection.Connection(address)
        self.assertEqual(call(conn, "formats", bus_name=None)[0], OK)

    @unittest.skipUnless(other_user_available(),
                         "needs root and the user nobody to run a client of another uid")
    def test_a_peer_of_another_uid_is_refused(self):
        sock = os.path.join(self.workdir, "p2p")
        service = self.start_service("--listen=unix:path=" + sock)
        address = service.first_line.removeprefix("address: ")
        os.chmod(sock, 0o777)  # so that the refusal comes from the service, not the file system
        done = peer_call(address, "list", "all", user_nobody=True)
        self.assertNotEqual(done.returncode, 0, done.stdout)
        self.assertIn("DBusException", done.stderr)
        self.assertIn("refused a peer of uid %d" % pwd.getpwnam(OTHER_USER).pw_uid, service.errors())

        conn = dbus.connection.Connection(address)
        self.assertEqual(call(conn, "list", "all", bus_name=None), (OK, ""))


# ---------------------------------------------------------------------------
# Listening on a machine shared with other users

AUTH_TIMEOUT = 5          # seconds: listener.hpp's auth_timeout_seconds
MAX_AUTHENTICATING = 64   # listener.hpp's max_authenticating
SHORT_AUTH_TIMEOUT = 0.5  # seconds: the tests' own, through the time constants' knob

# Opens argv[2] connections to the socket argv[1], writes the bytes of hex
# argv[3] on each, says how many are connected, waits for a line on stdin,
# then says how many the service has not closed within argv[4] seconds.
FLOOD = r"""
import select, socket, sys, time
path, count, first, limit = sys.argv[1], int(sys.argv[2]), bytes.fromhex(sys.argv[3]), float(sys.argv[4])
conns = []
end = time.monotonic() + limit
while len(conns) < count and time.monotonic() < end:
    s = socket.socket(socket.AF_UNIX)
    s.setblocking(False)
    try:
        s.connect(path)
    except BlockingIOError:
        s.close()
        time.sleep(0.01)
        continue
    if first:
        try:
            s.send(first)
        except OSError:
            pass  # closed already: the time-out was shorter than this process's pause
    conns.append(s)
print("connected", len(conns), flush=True)
sys.stdin.readline()
poller = select.poll()
live = {}
for s in conns:
    poller.register(s, select.POLLIN)
    live[s.fileno()] = s
while live and time.monotonic() < end:
    for fd, _ in poller.poll(500):
        try:
            data = live[fd].recv(4096)
        except ConnectionResetError:
            data = b""
        if not data:
            poller.unregister(fd)
            del live[fd]
print("open", len(live), flush=True)
"""


def service_threads_and_fds(pid):
    with open("/proc/%d/status" % pid, encoding="ascii") as f:
        threads = next(int(line.split()[1]) for line in f if line.startswith("Threads:"))
    return threads, len(os.listdir("/proc/%d/fd" % pid))


def main_thread_wakeups(pid):
    """How many times the main thread of process @pid has gone to sleep
    and been woken up since it started."""
    with open("/proc/%d/task/%d/status" % (pid, pid), encoding="ascii") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("voluntary_ctxt_switches:"))


def auth_bytes(uid):
    return b"\0AUTH EXTERNAL " + str(uid).encode().hex().encode() + b"\r\n"


class SharedMachine(ServiceTestCase):

    def test_addresses_without_file_permissions_are_refused(self):
        cases = [
            "unix:abstract=addon-managerd-test-%d" % os.getpid(),
            "unix:tmpdir=" + self.workdir,
            "unix:path=%s/p2p;unix:abstract=addon-managerd-test-%d" % (self.workdir, os.getpid()),
        ]
        for address in cases:
            with self.subTest(address=address):
                done = subprocess.run([DAEMON, "--state-dir=" + self.state_dir, "--listen=" + address],
                                      capture_output=True, text=True, timeout=PROCESS_TIMEOUT)
                self.assertEqual(done.returncode, 64, done.stderr)
                first = done.stderr.splitlines()[0]
                self.assertIn("no file permissions", first)
                self.assertIn("unix:path=", first)
                self.assertEqual(done.stdout, "")
                self.assertFalse(os.path.exists(self.state_dir))

    def test_the_socket_file_is_for_its_user_only_whatever_the_umask(self):
        for mask in (0o000, 0o022, 0o077, 0o177):
            with self.subTest(umask=oct(mask)):
                sock = os.path.join(self.workdir, "p2p-%o" % mask)
                service = self.start_service("--listen=unix:path=" + sock,
                                             state_dir=os.path.join(self.workdir, "state-%o" % mask),
                                             preexec_fn=lambda: os.umask(mask))
                info = os.lstat(sock)
                self.assertTrue(stat.S_ISSOCK(info.st_mode))
                self.assertEqual(stat.S_IMODE(info.st_mode), 0o600)
                self.assertEqual(call(dbus.connection.Connection("unix:path=" + sock), "list", "all",
                                      bus_name=None), (OK, ""))
                self.assertEqual(service.stop(), 0, service.errors())

    @unittest.skipUnless(other_user_available(), "needs root and the user nobody to own files")
    def test_folders_other_users_can_write_are_refused_unless_sticky(self):
        nobody = pwd.getpwnam(OTHER_USER).pw_uid

        def socket_of_nobody(path):
            subprocess.run(bustest.as_other_user([sys.executable, "-c",
                                                  "import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])",
                                                  path]), check=True, timeout=PROCESS_TIMEOUT)

        # (label, folder mode, folder owner, make the socket's path, served)
        cases = [
            ("world-writable", 0o777, 0, None, False),
            ("group-writable", 0o775, 0, None, False),
            ("another user's", 0o755, nobody, None, False),
            ("sticky, world-writable, a name of its own", 0o1777, 0, None, True),
            ("sticky, another user's socket of that name", 0o1777, 0, socket_of_nobody, False),
            ("sticky but another user's", 0o1777, nobody, None, False),
            ("the user's own", 0o700, 0, None, True),
        ]
        for number, (label, mode, owner, make, served) in enumerate(cases):
            with self.subTest(label):
                folder = os.path.join(self.workdir, "folder-%d" % number)
                os.mkdir(folder)
                os.chmod(folder, mode)
                os.chown(folder, owner, -1)
                sock = os.path.join(folder, "p2p")
                if make:
                    make(sock)
                before = os.lstat(sock) if make else None
                service = self.start_service("--listen=unix:path=" + sock, wait=served,
                                             state_dir=os.path.join(self.workdir, "state-%d" % number))
                if served:
                    self.assertEqual(service.first_line, "address: unix:path=" + sock)
                    self.assertEqual(stat.S_IMODE(os.lstat(sock).st_mode), 0o600)
                    self.assertEqual(service.stop(), 0, service.errors())
                    continue
                self.assertStartupFails(service, "cannot listen on unix:path=" + sock)
                self.assertEqual(len(service.errors().splitlines()), 1, service.errors())
                if before:
                    after = os.lstat(sock)
                    self.assertEqual((after.st_ino, after.st_uid), (before.st_ino, nobody))
                    self.assertIn("uid %d" % nobody, service.errors())
                else:
                    self.assertFalse(os.path.exists(sock))
                    self.assertIn("can be written by other users", service.errors())

    def flood(self, sock, user, first, count, limit):
        argv = [sys.executable, "-c", FLOOD, sock, str(count), first.hex(), str(limit)]
        proc = subprocess.Popen(bustest.as_other_user(argv) if user else argv, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True)
        def close():
            bustest.stop_process(proc, PROCESS_TIMEOUT)
            proc.stdin.close()
            proc.stdout.close()
        self.defer(close)
        return proc

    # Connections that never finish authenticating hold neither a thread
    # nor a file descriptor of the service for long, nor keep its clients
    # waiting: each is closed within the time-out, a bounded number at a
    # time, however many come.
    #
    # With the test's short time-out (through the time constants' knob) a
    # few more connections come than there are places: the silent ones that
    # fill the places last are closed by the time-out alone, since the idle
    # grace only frees places for connections in the backlog and GIO never
    # sees a byte of theirs. Not many more: GIO authenticates in a pool of
    # threads that grows by about one each 100 ms, and a client queued there
    # behind many stalled connections accepted at the same moment would see
    # its own short time-out end first. The slow suite floods with more, at
    # the shipped time-out.
    def test_a_flood_of_connections_that_never_authenticate(self):
        self.check_floods(SHORT_AUTH_TIMEOUT, MAX_AUTHENTICATING + 4)

    @bustest.slow
    def test_a_flood_of_connections_that_never_authenticate_at_the_shipped_time_out(self):
        self.check_floods(None, 2 * MAX_AUTHENTICATING - 28)

    def check_floods(self, auth_timeout, count):
        """Floods of @count connections, each against a service of its own
        whose authentication time-out is @auth_timeout seconds (None: the
        shipped one)."""
        nobody = other_user_available()
        own = os.getuid()
        other = pwd.getpwnam(OTHER_USER).pw_uid if nobody else None
        # (label, of another user, first bytes sent, refusals logged)
        cases = [
            ("silent", False, b"", False),
            ("stalled after the NUL byte", False, b"\0", False),
            ("stalled in the AUTH line", False, b"\0AUTH EXTER", False),
            ("authenticated, no BEGIN", False, auth_bytes(own), False),
        ]
        if nobody:
            cases += [
                ("silent, of another user", True, b"", False),
                ("stalled, of another user", True, b"\0", False),
                ("authenticating as another user", True, auth_bytes(other), True),
            ]
        env_extra = (bustest.with_timeouts({}, auth=int(auth_timeout * 1000)) if auth_timeout is not None
                     else None)
        for number, (label, of_other, first, refusals) in enumerate(cases):
            with self.subTest(label):
                sock = os.path.join(self.workdir, "p2p-%d" % number)
                service = self.start_service("--listen=unix:path=" + sock, env_extra=env_extra,
                                             state_dir=os.path.join(self.workdir, "state-%d" % number))
                os.chmod(sock, 0o777)  # lets the other user in as far as authentication
                connected = dbus.connection.Connection("unix:path=" + sock)
                self.assertEqual(call(connected, "install", "before", bus_name=None)[0], OK)
                _, fds_before = service_threads_and_fds(service.pid)

                limit = (auth_timeout or AUTH_TIMEOUT) * (count // MAX_AUTHENTICATING + 2) + 10
                flood = self.flood(sock, of_other, first, count, limit)
                self.assertEqual(flood.stdout.readline().split(), ["connected", str(count)])
                threads, _ = service_threads_and_fds(service.pid)
                self.assertLess(threads, MAX_AUTHENTICATING + 16)
                self.assertEqual(call(connected, "install", "during", bus_name=None)[0], OK)
                done = peer_call("unix:path=" + sock, "info", "during")
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn("state: installed", done.stdout)

                flood.stdin.write("\n")
                flood.stdin.flush()
                self.assertEqual(flood.stdout.readline().split(), ["open", "0"])
                self.assertEqual(flood.wait(PROCESS_TIMEOUT), 0)
                deadline = time.monotonic() + PROCESS_TIMEOUT
                while service_threads_and_fds(service.pid)[1] > fds_before and time.monotonic() < deadline:
                    time.sleep(0.1)
                threads, fds = service_threads_and_fds(service.pid)
                self.assertLessEqual(fds, fds_before)
                self.assertLess(threads, MAX_AUTHENTICATING + 16)
                self.assertEqual(call(connected, "info", "before", bus_name=None)[0], OK)
                connected.close()
                self.assertEqual(service.stop(), 0, service.errors())
                if refusals:
                    self.assertEqual(service.errors().count("refused a peer of uid %d" % other), count)
                else:
                    self.assertEqual(bustest.unexpected_lines(service.errors()), "")

    # Out of file descriptors, the service stops accepting for a while
    # rather than retrying at once: it says so once and goes on serving the
    # clients it has, and takes the waiting ones once descriptors are free.
    def test_running_out_of_file_descriptors_backs_off(self):
        import resource
        sock = os.path.join(self.workdir, "p2p")
        service = self.start_service("--listen=unix:path=" + sock,
                                     preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (40, 40)))
        connected = dbus.connection.Connection("unix:path=" + sock)
        self.assertEqual(call(connected, "install", "before", bus_name=None)[0], OK)
        # An info answered before the descriptors run out: UndefinedBehavior-
        # Sanitizer checks an object's type the first time it sees it by
        # reading its vtable through a pipe it opens, and with no descriptor
        # left it takes the unreadable vtable for a bad object (the answers
        # to info hold a std::shared_ptr).
        self.assertEqual(call(connected, "info", "before", bus_name=None)[0], OK)
        peers = []
        for i in range(50):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.setblocking(False)
            s.connect(sock)
            s.send(auth_bytes(os.getuid()) + b"BEGIN\r\n")
            peers.append(s)
        deadline = time.monotonic() + PROCESS_TIMEOUT
        while "cannot accept" not in service.errors() and time.monotonic() < deadline:
            time.sleep(0.1)
        # The barrier for "said once": the retries run on a timer of the
        # service's main thread, which has nothing else to do, so once it
        # has woken up four more times it has tried again several times
        # (at 50, 100, 200, ... ms); the call below is answered after those.
        woken = main_thread_wakeups(service.pid)
        while main_thread_wakeups(service.pid) < woken + 4 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertGreaterEqual(main_thread_wakeups(service.pid), woken + 4)
        self.assertEqual(call(connected, "info", "before", bus_name=None)[0], OK)
        errors = bustest.unexpected_lines(service.errors())
        self.assertEqual(errors.count("cannot accept"), 1, errors[:400])
        self.assertEqual(len(errors.splitlines()), 1, errors[:400])
        self.assertEqual(call(connected, "install", "during", bus_name=None)[0], OK)
        for s in peers:
            s.close()
        done = peer_call("unix:path=" + sock, "info", "during")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("state: installed", done.stdout)
        connected.close()
        self.assertEqual(service.stop(), 0, service.errors()[:400])


# ---------------------------------------------------------------------------
# Callers who do not read their replies, and peers slow to authenticate

LIMITS_EXCEEDED = "org.freedesktop.DBus.Error.LimitsExceeded"
OUTPUT_BACKLOG = 4 << 20        # reads.hpp's output_backlog_bytes
REPLY_BUDGET = 32 << 20         # reads.hpp's reply_budget_bytes
REPLY_BUDGET_SECONDS = 60       # reads.hpp's reply_budget_seconds
REPLY_OVERHEAD = 128            # what reads.cpp counts for a reply beyond its text


# Calls list all on the bus at argv[1], reading each reply before the next
# call, until a call is refused; prints the number answered, the error's
# name and message, then the error name that info gets right after.
READING_LISTER = r"""
import sys, dbus
conn = dbus.bus.BusConnection(sys.argv[1])
def call(method, argument):
    return conn.call_blocking(%r, %r, %r, method, "s", [argument], timeout=%d)
answered = 0
while answered < 10000:
    try:
        call("list", "all")
    except dbus.DBusException as e:
        print(answered)
        print(e.get_dbus_name())
        print(e.get_dbus_message())
        break
    answered += 1
try:
    call("info", "anything")
    print("answered")
except dbus.DBusException as e:
    print(e.get_dbus_name())
""" % (BUS_NAME, OBJECT_PATH, INTERFACE, CALL_TIMEOUT)

# Opens argv[2] connections to the socket argv[1] and sends the first line
# of authentication on each one byte at a time, a byte on every connection
# each 0.5 s, and never BEGIN; a connection the service closes is opened
# again. Says "connected N" once N are open, then goes on until its
# standard input gives a line.
TRICKLE = r"""
import os, select, socket, sys, time
path, count = sys.argv[1], int(sys.argv[2])
line = b"\0AUTH EXTERNAL " + str(os.getuid()).encode().hex().encode() + b"\r\n"
sent = {}
def connect():
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.setblocking(False)
    try:
        s.connect(path)
        s.send(line[:1])
    except OSError:
        s.close()
        return
    sent[s] = 1
end = time.monotonic() + 20
while len(sent) < count and time.monotonic() < end:
    connect()
print("connected", len(sent), flush=True)
while not select.select([sys.stdin], [], [], 0.5)[0]:
    for s in list(sent):
        try:
            if sent[s] < len(line):
                s.send(line[sent[s]:sent[s] + 1])
                sent[s] += 1
            elif s.recv(4096, socket.MSG_PEEK) == b"":
                raise ConnectionResetError
        except BlockingIOError:
            pass
        except OSError:
            del sent[s]
            s.close()
    while len(sent) < count:
        before = len(sent)
        connect()
        if len(sent) == before:
            break
"""


def process_memory(pid):
    """(VmRSS, VmHWM) of process @pid, in bytes."""
    with open("/proc/%d/status" % pid, encoding="ascii") as f:
        fields = dict(line.split(":", 1) for line in f if line.startswith(("VmRSS", "VmHWM")))
    return tuple(int(fields[key].split()[0]) * 1024 for key in ("VmRSS", "VmHWM"))


def wait_until(predicate, timeout=PROCESS_TIMEOUT):
    """Polls @predicate until it holds or @timeout seconds have passed; its last value."""
    deadline = time.monotonic() + timeout
    while not predicate() and time.monotonic() < deadline:
        time.sleep(0.05)
    return predicate()


@unittest.skipUnless(other_user_available(), "needs root and the user nobody to make calls of another uid")
class Floods(ServiceTestCase):

    ADDONS = 10000
    # Long names, so that 4 x 128 lists (about 235 MB) are more than a
    # bus holds for the service (127 MiB).
    PREFIX = "an-add-on-whose-list-is-long-"

    # AddressSanitizer keeps freed memory aside (256 MiB by default), which
    # would hide what the service itself holds.
    SERVICE_ENV = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=8"}

    def seed(self, state_dir):
        keyfile = os.path.join(self.workdir, "seed")
        with open(keyfile, "w", encoding="utf-8") as f:
            for i in range(self.ADDONS):
                f.write("[%s%06d]\nstate=installed\n" % (self.PREFIX, i))
        done = subprocess.run([DAEMON, "--state-dir=" + state_dir, "--import=" + keyfile],
                              capture_output=True, text=True, timeout=PROCESS_TIMEOUT)
        self.assertEqual(done.returncode, 0, done.stderr)

    def start_helper(self, argv):
        proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, cwd="/")
        def close():
            proc.stdin.close()
            bustest.stop_process(proc, PROCESS_TIMEOUT)
            proc.stdout.close()
        self.defer(close)
        return proc

    # A caller who sends 4 x 128 list all and reads nothing: the other
    # callers' calls go on being answered, and the service holds no more
    # of the replies than its bounds allow. On the bus the user's budget
    # refuses most of the flood, and the bus never holds enough of the
    # service's replies to stop reading from it; peer to peer the replies
    # wait in the service, a bounded number at a time.
    def test_a_caller_who_never_reads_stalls_nobody_and_grows_no_memory(self):
        nobody = pwd.getpwnam(OTHER_USER).pw_uid
        # (label, served on the system bus)
        for label, on_bus in [("system bus, as nobody", True), ("peer to peer", False)]:
            with self.subTest(label):
                state_dir = os.path.join(self.workdir, "state-%s" % on_bus)
                self.seed(state_dir)
                if on_bus:
                    bus = self.start_bus(kind="system")
                    service = self.start_service("--system", bus=bus, system=True, state_dir=state_dir,
                                                 env_extra=self.SERVICE_ENV)
                    conn, bus_name, path = bus.connect(), BUS_NAME, bus.socket_path
                else:
                    path = os.path.join(self.workdir, "p2p")
                    service = self.start_service("--listen=unix:path=" + path, state_dir=state_dir,
                                                 env_extra=self.SERVICE_ENV)
                    conn, bus_name = dbus.connection.Connection("unix:path=" + path), None
                value, whole = call(conn, "list", "all", bus_name=bus_name)
                self.assertEqual((value, whole.count("\n")), (OK, self.ADDONS))
                rss_before, _ = process_memory(service.pid)

                argv = [sys.executable, "-c", bustest.NON_READER, "bus" if on_bus else "peer", path, "4", "128"]
                flood = self.start_helper(as_other_user(argv) if on_bus else argv)
                self.assertEqual(flood.stdout.readline().strip(), "sent")
                if on_bus:
                    refused = "uid %d had 32 MiB of list and info replies" % nobody
                    self.assertTrue(wait_until(lambda: refused in service.errors()), service.errors()[-400:])

                for i in range(0, self.ADDONS, self.ADDONS // 20):
                    name = "%s%06d" % (self.PREFIX, i)
                    self.assertEqual(call(conn, "info", name, bus_name=bus_name, timeout=10),
                                     (OK, "name: %s\nstate: installed\n" % name))
                self.assertEqual(call(conn, "list", "installed", bus_name=bus_name, timeout=10), (OK, whole))
                _, peak = process_memory(service.pid)
                self.assertLess(peak - rss_before, 64 << 20)

                flood.stdin.close()
                self.assertEqual(flood.wait(PROCESS_TIMEOUT), 0)
                self.assertEqual(call(conn, "install", "after", bus_name=bus_name), (OK, "installed: after\n"))
                self.assertEqual(service.stop(), 0, service.errors())
                if on_bus:
                    self.assertEqual(service.errors().count(refused), 1, service.errors()[-800:])
                    self.assertEqual(len(bustest.unexpected_lines(service.errors()).splitlines()), 1)
                else:
                    self.assertEqual(bustest.unexpected_lines(service.errors()), "")

    # A user who reads each reply but asks for more than its budget within
    # the window is refused with LimitsExceeded, list and info alike, with a
    # message that says why and until when; the log says so once; other
    # users are answered meanwhile.
    def test_a_user_past_the_budget_is_refused_and_logged_once(self):
        nobody = pwd.getpwnam(OTHER_USER).pw_uid
        self.seed(self.state_dir)
        bus = self.start_bus(kind="system")
        service = self.start_service("--system", bus=bus, system=True)
        conn = bus.connect()
        value, whole = call(conn, "list", "all")
        self.assertEqual(value, OK)

        done = subprocess.run(as_other_user([sys.executable, "-c", READING_LISTER, bus.address]),
                              capture_output=True, text=True, timeout=TEST_TIMEOUT / 2, cwd="/")
        self.assertEqual(done.returncode, 0, done.stderr)
        answered, error, message, after = done.stdout.splitlines()
        cost = len(whole.encode()) + REPLY_OVERHEAD
        self.assertEqual(int(answered), -(-REPLY_BUDGET // cost))
        self.assertEqual((error, after), (LIMITS_EXCEEDED, LIMITS_EXCEEDED))
        for fragment in ("uid %d has had 32 MiB of list and info replies within 60 s" % nobody, "try again in",
                         "list installed"):
            self.assertIn(fragment, message)

        self.assertEqual(call(conn, "list", "all"), (OK, whole))
        self.assertEqual(call(conn, "install", "after"), (OK, "installed: after\n"))
        self.assertEqual(service.stop(), 0, service.errors())
        logged = bustest.unexpected_lines(service.errors()).splitlines()
        self.assertEqual(len(logged), 1, logged)
        self.assertIn("uid %d had 32 MiB of list and info replies within 60 s" % nobody, logged[0])

    # Peer-to-peer connections that send their first line of
    # authentication a byte at a time, and open again as they are closed,
    # hold every place for as long as authentication may take (lengthened
    # here, so that only giving places up lets anybody in): clients still
    # connect, waiting their turn in the backlog or trying again while it
    # is full, and are answered.
    def test_connections_that_trickle_their_authentication_keep_nobody_out(self):
        sock = os.path.join(self.workdir, "p2p")
        service = self.start_service("--listen=unix:path=" + sock,
                                     env_extra=bustest.with_timeouts({}, auth=600000))
        conn = dbus.connection.Connection("unix:path=" + sock)
        self.assertEqual(call(conn, "install", "foo", bus_name=None)[0], OK)

        flood = self.start_helper([sys.executable, "-c", TRICKLE, sock, "200"])
        connected = flood.stdout.readline().split()
        self.assertEqual(connected[0], "connected")
        self.assertGreaterEqual(int(connected[1]), MAX_AUTHENTICATING)
        # Six clients at once, each waiting its turn for a place.
        clients = [subprocess.Popen([ADDONCTL, "--address=unix:path=" + sock, "--timeout=20", "info", "foo"],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                   for _ in range(6)]
        for client in clients:
            out, err = client.communicate(timeout=CALL_TIMEOUT + 10)
            self.assertEqual((client.returncode, out, err), (0, "name: foo\nstate: installed\n", ""))
        self.assertEqual(call(conn, "info", "foo", bus_name=None)[0], OK)
        flood.stdin.write("\n")
        flood.stdin.flush()
        self.assertEqual(service.stop(), 0, service.errors())
        self.assertEqual(bustest.unexpected_lines(service.errors()), "")


# ---------------------------------------------------------------------------
# The system bus: the service's own caller check and the example policy



class SystemBusCallers(ServiceTestCase):
    """Callers on a bus of the system type, where the service checks each
    caller of a change before it judges the change."""

    def test_callers_that_leave_at_once_are_answered_once_and_the_service_lives_on(self):
        bus = self.start_bus(kind="system")
        service = self.start_service("--system", bus=bus, system=True)
        # Each sends install and hangs up before the service can ask the bus
        # who it was.
        for i in range(200):
            with RawClient(bus.socket_path) as raw:
                raw.hello()
                raw.send_install(b"gone-%06d" % i, serial=2)
        conn = bus.connect()
        self.assertEqual(call(conn, "install", "after"), (OK, "installed: after\n"))
        self.assertIsNone(service.proc.poll(), service.errors())
        # A client the bus still knew when asked about was root, and its
        # install went through.
        value, out = call(conn, "list", "all")
        self.assertEqual(value, OK)
        for line in out.splitlines():
            self.assertRegex(line, r"^(after|gone-\d{6}) installed$")
        self.assertIn("after installed\n", out)
        self.assertEqual(service.stop(), 0, service.errors())
        self.assertNotIn("CRITICAL", service.errors())

    @unittest.skipUnless(other_user_available(), "needs root and the user nobody to make calls of another uid")
    def test_a_caller_that_cannot_be_identified_changes_nothing(self):
        bus = self.start_bus(kind="system")
        service = self.start_service("--system", bus=bus, system=True)
        conn = bus.connect()
        names = sorted(conn.list_names())
        # As above, but as nobody, whom the service would refuse anyway:
        # whether the bus still knew them or not, nothing of theirs passes.
        done = subprocess.run(as_other_user(["/usr/bin/python3", "-c", HANG_UP_CLIENT, bus.socket_path, "200"]),
                              capture_output=True, text=True, timeout=TEST_TIMEOUT / 3, cwd="/")
        self.assertEqual(done.returncode, 0, done.stderr)
        # The bus drops a connection once it has passed on what came before
        # the hang-up: then every install has reached the service, before
        # root's; and root's install is answered after theirs are decided,
        # as the service asks the bus about its callers in order.
        deadline = time.monotonic() + CALL_TIMEOUT
        while sorted(conn.list_names()) != names:
            self.assertLess(time.monotonic(), deadline, "the bus still has the callers that hung up")
            time.sleep(0.05)
        self.assertEqual(call(conn, "install", "after"), (OK, "installed: after\n"))
        self.assertEqual(call(conn, "list", "all"), (OK, "after installed\n"))
        errors = service.errors()
        self.assertEqual(errors.count("refused install from"), 200, errors[-2000:])
        # Some were gone when the service asked who they were.
        self.assertIn("cannot identify the caller of install", errors)
        self.assertEqual(service.stop(), 0, errors)


# A client that, @count times, connects to the bus at @path, sends Hello and
# install gone-N and hangs up without reading anything. Arguments: PATH COUNT
HANG_UP_CLIENT = """
import os, socket, sys
from gi.repository import Gio, GLib
def blob(message, serial):
    message.set_serial(serial)
    return bytes(message.to_blob(Gio.DBusCapabilityFlags.NONE))
hello = blob(Gio.DBusMessage.new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                             "org.freedesktop.DBus", "Hello"), 1)
uid = str(os.getuid()).encode().hex().encode()
for i in range(int(sys.argv[2])):
    install = Gio.DBusMessage.new_method_call(%r, %r, %r, "install")
    install.set_body(GLib.Variant("(s)", ("gone-%%06d" %% i,)))
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
        sock.settimeout(%d)
        sock.connect(sys.argv[1])
        sock.sendall(b"\\0AUTH EXTERNAL " + uid + b"\\r\\n")
        line = b""
        while not line.endswith(b"\\r\\n"):
            chunk = sock.recv(1)
            if not chunk:
                break
            line += chunk
        assert line.startswith(b"OK "), line
        sock.sendall(b"BEGIN\\r\\n" + hello + blob(install, 2))
""" % (BUS_NAME, OBJECT_PATH, INTERFACE, CALL_TIMEOUT)

@unittest.skipUnless(other_user_available(), "needs root and the user nobody to make calls of another uid")
class SystemBus(ServiceTestCase):

    # The arguments of a call to each method that changes nothing.
    READ_ARGUMENTS = {"list": ["all"], "info": ["foo"], "formats": []}

    def nobody_calls(self, bus, method, *args):
        return gdbus_call(["--address", bus.address, "--dest", BUS_NAME], method, *args, user_nobody=True)

    def test_the_service_lets_only_root_change_state(self):
        bus = self.start_bus(kind="system")
        self.start_service("--system", bus=bus, system=True)
        self.assertEqual(call(bus.connect(), "install", "foo"), (OK, "installed: foo\n"))
        for method in CHANGE_METHODS:
            with self.subTest(method=method):
                done = self.nobody_calls(bus, method, "foo")
                self.assertNotEqual(done.returncode, 0)
                self.assertIn(ACCESS_DENIED, done.stderr)
                self.assertIn("only root may %s add-ons" % method, done.stderr)
        # Everyone may call the methods that change nothing.
        for method in (m for m in METHODS if m not in CHANGE_METHODS):
            with self.subTest(method=method):
                done = self.nobody_calls(bus, method, *self.READ_ARGUMENTS[method])
                self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(call(bus.connect(), "list", "all"), (OK, "foo installed\n"))

    def test_members_of_the_admin_group_may_change_state(self):
        bus = self.start_bus(kind="system")
        self.start_service("--system", "--admin-group=" + OTHER_GROUP, bus=bus, system=True)
        done = self.nobody_calls(bus, "install", "foo")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("installed: foo", done.stdout)
        self.assertEqual(call(bus.connect(), "info", "foo"), (OK, "name: foo\nstate: installed\n"))

    def test_an_admin_members_pipelined_changes_are_judged_in_the_order_sent(self):
        bus = self.start_bus(kind="system")
        self.start_service("--system", "--admin-group=" + OTHER_GROUP, bus=bus, system=True)
        # (second method, names): each name gets install, then this.
        cases = [("uninstall", 100, ""), ("start", 300, "running")]
        for second, count, left in cases:
            with self.subTest(second=second):
                names = ["%s-%03d" % (second, i) for i in range(count)]
                calls = [c for name in names for c in ("install " + name, second + " " + name)]
                client = bustest.PipelineClient(bus.address, BUS_NAME, calls, 100, timeout=TEST_TIMEOUT / 2)
                self.addCleanup(client.close)
                client.go()
                self.assertEqual([(c, r) for c, r in client.replies() if r != str(OK)], [])
                expected = "".join("%s %s\n" % (name, left) for name in names) if left else ""
                value, out = call(bus.connect(), "list", "all")
                self.assertEqual(out, expected)
                if left:
                    for name in names:
                        call(bus.connect(), "stop", name)
                        call(bus.connect(), "uninstall", name)

    def test_the_policy_lets_only_the_services_user_own_the_name_and_everyone_call_the_interface(self):
        # The policy names the service's own user, which the machine
        # running the tests does not have: here root plays it.
        with open(os.path.join(DATA_DIR, "com.trel.AddonManager.conf"), encoding="utf-8") as f:
            text = f.read()
        self.assertEqual(text.count('user="addon-managerd"'), 1, text)
        policy = os.path.join(self.workdir, "policy.conf")
        with open(policy, "w", encoding="utf-8") as f:
            f.write(text.replace('user="addon-managerd"', 'user="root"'))
        bus = self.start_bus(kind="system", includes=[policy])
        self.assertNotIn("Failed to", bus.errors().replace("Failed to set fd limit", ""))
        self.start_service("--system", bus=bus, system=True)
        self.assertEqual(call(bus.connect(), "install", "foo"), (OK, "installed: foo\n"))

        # Every method of the interface reaches the service, which decides
        # about the changes itself; introspection too.
        for method in METHODS:
            with self.subTest(method=method):
                done = self.nobody_calls(bus, method, *self.READ_ARGUMENTS.get(method, ["bar"]))
                self.assertNotIn("Rejected send message", done.stderr)
                if method in CHANGE_METHODS:
                    self.assertIn(ACCESS_DENIED, done.stderr)
                else:
                    self.assertEqual(done.returncode, 0, done.stderr)
        introspect = gdbus_call(["--address", bus.address, "--dest", BUS_NAME], "Introspect",
                                interface="org.freedesktop.DBus.Introspectable", user_nobody=True)
        self.assertEqual(introspect.returncode, 0, introspect.stderr)
        self.assertIn(INTERFACE, introspect.stdout)

        # Nothing else reaches it, and no one else may own the name.
        others = [("org.freedesktop.DBus.Peer", "Ping", []),
                  ("org.freedesktop.DBus.Properties", "GetAll", [INTERFACE]),
                  ("com.trel.Other", "install", ["bar"])]
        for interface, method, args in others:
            with self.subTest(interface=interface):
                done = gdbus_call(["--address", bus.address, "--dest", BUS_NAME], method, *args,
                                  interface=interface, user_nobody=True)
                self.assertIn("Rejected send message", done.stderr)
        own = gdbus_call(["--address", bus.address, "--dest", "org.freedesktop.DBus"], "RequestName", BUS_NAME, "0",
                         object_path="/org/freedesktop/DBus", interface="org.freedesktop.DBus", user_nobody=True)
        self.assertNotEqual(own.returncode, 0)
        self.assertIn(ACCESS_DENIED, own.stderr)
        self.assertEqual(call(bus.connect(), "list", "all"), (OK, "foo installed\n"))


# ---------------------------------------------------------------------------
# Session-bus activation

class Activation(ServiceTestCase):

    def test_the_service_file_starts_the_service_on_demand(self):
        with open(os.path.join(DATA_DIR, "com.trel.AddonManager.service.in"), encoding="utf-8") as f:
            template = f.read()
        self.assertIn("@bindir@/addon-managerd --session", template)
        if os.path.basename(DAEMON) != "addon-managerd":
            self.skipTest("the service's executable is not called addon-managerd")
        servicedir = os.path.join(self.workdir, "services")
        os.mkdir(servicedir)
        with open(os.path.join(servicedir, BUS_NAME + ".service"), "w", encoding="utf-8") as f:
            f.write(template.replace("@bindir@", os.path.dirname(os.path.abspath(DAEMON))))

        env = dict(os.environ, XDG_STATE_HOME=os.path.join(self.workdir, "xdg"), G_DEBUG="fatal-criticals")
        bus = self.start_bus(servicedir=servicedir, env=env)
        conn = bus.connect()
        self.assertFalse(conn.name_has_owner(BUS_NAME))
        self.assertEqual(call(conn, "install", "woken"), (OK, "installed: woken\n"))
        pid = owner_pid(conn)
        self.assertTrue(os.path.exists(os.path.join(self.workdir, "xdg", "addon-managerd", "registry.db")))
        os.kill(pid, signal.SIGTERM)
        deadline = time.monotonic() + PROCESS_TIMEOUT
        while conn.name_has_owner(BUS_NAME) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(conn.name_has_owner(BUS_NAME))


load_tests = bustest.load_tests

if __name__ == "__main__":
    unittest.main(verbosity=2)

#!/usr/bin/python3
# The lines addon-managerd logs. Its standard error is no journal here, so
# GLib's structured records come out as "addon-managerd: MESSAGE" lines,
# which these tests read. The fields that a journal keeps beside them are
# read in Journal: there the service's standard error is a stream socket
# that JOURNAL_STREAM names, as systemd gives a service, and its records go
# over the journal's native protocol to a datagram socket the test reads,
# at the journal's path in a mount namespace of the service's own. The bus,
# the service and the callers are the fixtures of tests/support/bustest.py.

import os
import select
import signal
import socket
import struct
import subprocess
import sys
import sqlite3
import unicodedata
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import bustest  # noqa: E402
from bustest import (ACCESS_DENIED, BUS_NAME, CALL_TIMEOUT, CHANGE_METHODS, DAEMON, INVALID_NAME,  # noqa: E402
                     OK, OTHER_GROUP, PROCESS_TIMEOUT, STORAGE_FAILURE, call, gdbus_call, other_user_available)

WITH_POLKIT = os.environ.get("ADDON_MANAGERD_POLKIT") == "1"
PREFIX = "addon-managerd: "


def lines(errors):
    return errors.splitlines()


def assertPrintable(test, line):
    hidden = [c for c in line if unicodedata.category(c) in ("Cc", "Cf", "Cs", "Co", "Cn", "Zl", "Zp")]
    test.assertEqual(hidden, [], line)


def install_while_locked(test, conn, name):
    """install @name while another program holds the registry's write lock:
    the service's commit cannot begin, and the change is refused."""
    other = sqlite3.connect(test.database, timeout=CALL_TIMEOUT, isolation_level=None)
    other.execute("BEGIN EXCLUSIVE")
    try:
        test.assertEqual(call(conn, "install", name)[0], STORAGE_FAILURE)
    finally:
        other.execute("ROLLBACK")
        other.close()

class Log(bustest.ServiceTestCase):

    def test_a_start_and_a_stop_say_what_is_served_and_why(self):
        who = ("; changes by root and by the callers polkit allows" if WITH_POLKIT
               else "; changes by root only")
        sock = os.path.join(self.workdir, "p2p")
        # (label, arguments, bus: None, "session" or "system", where it serves,
        # who may change, the signal that stops it)
        cases = [
            ("session bus", [], "session", "the session bus", "", signal.SIGTERM),
            ("system bus", ["--system"], "system", "the system bus", who, signal.SIGINT),
            ("admin group", ["--system", "--admin-group=" + OTHER_GROUP], "system", "the system bus",
             '; changes by root and the members of group "%s"' % OTHER_GROUP, signal.SIGTERM),
            ("peer to peer", ["--listen=unix:path=" + sock, "--object-path=/x/y"], None, "unix:path=" + sock, "",
             signal.SIGTERM),
        ]
        for number, (label, args, kind, where, changes, sig) in enumerate(cases):
            with self.subTest(label):
                state_dir = os.path.join(self.workdir, "state-%d" % number)
                bus = self.start_bus(kind=kind) if kind else None
                service = self.start_service(*args, bus=bus, system=kind == "system", state_dir=state_dir)
                self.assertEqual(service.stop(sig), 0, service.errors())
                path = "/x/y" if "--object-path=/x/y" in args else bustest.OBJECT_PATH
                self.assertEqual(lines(service.errors()), [
                    PREFIX + "serving com.trel.AddonManager at %s on %s; registry in %s%s"
                    % (path, where, state_dir, changes),
                    PREFIX + "stopping: received " + sig.name,
                ])

    def test_a_stop_from_the_bus_side_says_why_and_fails_unless_it_was_a_hand_over(self):
        nowhere = "unix:path=" + os.path.join(self.workdir, "no-bus-here")
        # (label, bus kind, the service's arguments, how it is stopped, exit
        # status, the last line or (when it ends with ": ") its start,
        # followed by GIO's reason)
        cases = [
            ("replaced", "session", [], "replace", 0,
             "stopping: handed the bus name com.trel.AddonManager over to an instance started with --replace"),
            ("bus gone", "session", [], "stop bus", 1, "stopping: lost the session bus: "),
            ("system bus gone", "system", ["--system"], "stop bus", 1, "stopping: lost the system bus: "),
            ("no session bus", None, [], "none", 1,
             "stopping: cannot connect to the session bus: Could not connect: No such file or directory"),
            ("no system bus", None, ["--system"], "none", 1,
             "stopping: cannot connect to the system bus: Could not connect: No such file or directory"),
        ]
        for number, (label, kind, args, how, status, last) in enumerate(cases):
            with self.subTest(label):
                state_dir = os.path.join(self.workdir, "state-%d" % number)
                if kind:
                    bus = self.start_bus(kind=kind)
                    service = self.start_service(*args, bus=bus, system=kind == "system", state_dir=state_dir)
                else:
                    variable = "DBUS_SYSTEM_BUS_ADDRESS" if "--system" in args else "DBUS_SESSION_BUS_ADDRESS"
                    service = self.start_service(*args, state_dir=state_dir, env_extra={variable: nowhere},
                                                 wait=False)
                if how == "replace":
                    self.start_service("--replace", bus=bus, state_dir=state_dir)
                elif how == "stop bus":
                    bus.stop()
                self.assertEqual(service.wait(), status, service.errors())
                got = lines(service.errors())[-1]
                if last.endswith(": "):
                    self.assertTrue(got.startswith(PREFIX + last) and len(got) > len(PREFIX + last), got)
                else:
                    self.assertEqual(got, PREFIX + last)

    @unittest.skipUnless(other_user_available(), "needs root and the user nobody to make calls of another uid")
    def test_a_refused_caller_is_logged_with_its_sender_uid_method_and_why(self):
        import pwd
        nobody = pwd.getpwnam(bustest.OTHER_USER).pw_uid
        bus = self.start_bus(kind="system")
        service = self.start_service("--system", bus=bus, system=True)
        reasons = []
        for method in CHANGE_METHODS:
            done = gdbus_call(["--address", bus.address, "--dest", BUS_NAME],
                                             method, "foo\x1b[2J", user_nobody=True)
            self.assertIn(ACCESS_DENIED + ": ", done.stderr)
            reasons.append((method, done.stderr.split(ACCESS_DENIED + ": ", 1)[1].strip()))
        self.assertEqual(service.stop(), 0)
        refused = [line for line in lines(service.errors()) if line.startswith(PREFIX + "refused ")]
        self.assertEqual(len(refused), len(CHANGE_METHODS), service.errors())
        for line, (method, reason) in zip(refused, reasons):
            with self.subTest(method=method):
                self.assertRegex(line, r"^addon-managerd: refused %s from :\d+\.\d+ \(uid %d\): " % (method, nobody))
                # The caller's message, and why polkit could not be asked.
                self.assertIn("): " + reason, line)
                assertPrintable(self, line)

    def test_a_failed_write_is_logged(self):
        bus, service, conn = self.bus_and_service()
        self.assertEqual(call(conn, "install", "foo")[0], OK)
        install_while_locked(self, conn, "bar")
        self.assertEqual(service.stop(), 0)
        failed = [line for line in lines(service.errors()) if "cannot save" in line]
        self.assertEqual(len(failed), 1, service.errors())
        self.assertRegex(failed[0], r"^addon-managerd: cannot save the registry: .+; refused 1 change$")
        self.assertIn(self.database, failed[0])

    def test_verbose_logs_each_change_and_its_result(self):
        steps = [("install", "foo"), ("start", "foo"), ("start", "foo"), ("stop", "foo"), ("uninstall", "foo"),
                 ("preinstall", "bar"), ("install", "a/b\x1b]0;x\x07"), ("uninstall", "\u202e" * 50)]
        self.assertEqual({m for m, _ in steps}, set(CHANGE_METHODS))
        for verbose in (True, False):
            with self.subTest(verbose=verbose):
                state_dir = os.path.join(self.workdir, "state-%s" % verbose)
                bus = self.start_bus()
                service = self.start_service(*(["--verbose"] if verbose else []), bus=bus, state_dir=state_dir)
                conn = bus.connect()
                expected = []
                for method, name in steps:
                    value, out = call(conn, method, name)
                    if value == INVALID_NAME:
                        # The reply quotes the name as the log does.
                        quoted = out[len("invalid add-on name: "):].rstrip("\n")
                    else:
                        quoted = '"%s"' % name
                    expected.append(PREFIX + "%s %s from %s: %d %s"
                                    % (method, quoted, conn.get_unique_name(), value, out.rstrip("\n")))
                self.assertEqual(service.stop(), 0)
                logged = lines(service.errors())[1:-1]  # between the start and the stop
                self.assertEqual(logged, expected if verbose else [])
                for line in logged:
                    assertPrintable(self, line)


def journal_fields(datagram):
    """The fields of one record of the journal's native protocol: KEY=VALUE
    lines, or KEY, a little-endian 64-bit length and the bytes for a value
    with a newline in it."""
    fields = {}
    i = 0
    while i < len(datagram):
        end = datagram.index(b"\n", i)
        equals = datagram.find(b"=", i, end)
        if equals >= 0:
            fields[datagram[i:equals].decode()] = datagram[equals + 1:end].decode("utf-8", "replace")
            i = end + 1
        else:
            (length,) = struct.unpack("<Q", datagram[end + 1:end + 9])
            fields[datagram[i:end].decode()] = datagram[end + 9:end + 9 + length].decode("utf-8", "replace")
            i = end + 9 + length + 1
    return fields


def _libc():
    import ctypes
    return ctypes.CDLL(None, use_errno=True)


CLONE_NEWNS = 0x00020000
MS_REC = 0x4000
MS_PRIVATE = 1 << 18


@unittest.skipUnless(os.getuid() == 0, "needs root for a mount namespace in which the journal's sockets are the test's")
class Journal(bustest.ServiceTestCase):

    def start_journaled(self, bus, *args):
        """The service with a journal stream as its standard error, in a
        mount namespace of its own where a tmpfs on /run holds the test's
        sockets at the journal's paths; returns the process, the datagram
        socket its records come to, and the other end of its standard
        error."""
        journal = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(journal.close)
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(listener.close)
        libc = _libc()

        def enter():
            # In the child, before the exec: the sockets are the parent's
            # too, bound here at paths only this namespace sees.
            if (libc.unshare(CLONE_NEWNS) != 0 or libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None) != 0
                    or libc.mount(b"tmpfs", b"/run", b"tmpfs", 0, None) != 0):
                os._exit(77)
            os.makedirs("/run/systemd/journal")
            journal.bind("/run/systemd/journal/socket")
            listener.bind("/run/systemd/journal/stdout")
            listener.listen(1)
            out = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            out.connect("/run/systemd/journal/stdout")
            os.dup2(out.fileno(), 2)

        env = dict(os.environ, G_DEBUG="fatal-criticals", DBUS_SESSION_BUS_ADDRESS=bus.address)
        proc = subprocess.Popen([DAEMON, "--state-dir=" + self.state_dir] + list(args),
                                stdout=subprocess.PIPE, env=env, preexec_fn=enter)
        self.addCleanup(lambda: (bustest.stop_process(proc, PROCESS_TIMEOUT), proc.stdout.close()))
        line = bustest.read_line(proc.stdout, PROCESS_TIMEOUT)
        if line is None:
            proc.kill()
            self.skipTest("the service did not come up in a mount namespace of its own (status %s)" % proc.wait())
        listener.settimeout(CALL_TIMEOUT)
        stream, _ = listener.accept()
        self.addCleanup(stream.close)
        return proc, journal, stream

    @staticmethod
    def records(journal, until):
        """The service's records up to the first whose MESSAGE starts with
        @until."""
        found = []
        while not found or not found[-1].get("MESSAGE", "").startswith(until):
            ready, _, _ = select.select([journal], [], [], CALL_TIMEOUT)
            if not ready:
                raise AssertionError("no record %r; got %r" % (until, found))
            found.append(journal_fields(journal.recv(1 << 20)))
        return found

    def test_each_record_carries_its_fields_to_the_journal(self):
        bus = self.start_bus()
        proc, journal, stream = self.start_journaled(bus, "--verbose")
        conn = bus.connect()
        self.assertEqual(call(conn, "install", "foo")[0], OK)
        install_while_locked(self, conn, "bar")
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(PROCESS_TIMEOUT), 0)
        records = self.records(journal, "stopping")
        sender = conn.get_unique_name()
        # (what MESSAGE starts with, PRIORITY, the service's own fields)
        expected = [
            ("serving ", "6", {"ADDON_MANAGER_ADDRESS": "the session bus",
                               "ADDON_MANAGER_OBJECT_PATH": bustest.OBJECT_PATH,
                               "ADDON_MANAGER_STATE_DIR": self.state_dir}),
            ('install "foo" from ', "6", {"ADDON_MANAGER_METHOD": "install", "ADDON_MANAGER_NAME": "foo",
                                          "ADDON_MANAGER_SENDER": sender, "ADDON_MANAGER_VALUE": "0"}),
            ("cannot save the registry: ", "3", {"ADDON_MANAGER_CHANGES": "1"}),
            ('install "bar" from ', "6", {"ADDON_MANAGER_METHOD": "install", "ADDON_MANAGER_NAME": "bar",
                                          "ADDON_MANAGER_SENDER": sender, "ADDON_MANAGER_VALUE": "8"}),
            ("stopping: received SIGTERM", "6", {"ADDON_MANAGER_EXIT_STATUS": "0"}),
        ]
        self.assertEqual([r.get("MESSAGE", "")[:len(m)] for r, (m, _, _) in zip(records, expected)],
                         [m for m, _, _ in expected], records)
        self.assertEqual(len(records), len(expected), records)
        for record, (message, priority, own) in zip(records, expected):
            with self.subTest(message=message):
                self.assertEqual(record["PRIORITY"], priority)
                self.assertEqual(record["SYSLOG_IDENTIFIER"], "addon-managerd")
                self.assertEqual(record["GLIB_DOMAIN"], "addon-managerd")
                self.assertTrue(record["CODE_FILE"].endswith(".cpp"), record)
                self.assertRegex(record["CODE_LINE"], r"^\d+$")
                self.assertEqual({k: v for k, v in record.items() if k.startswith("ADDON_MANAGER_")}, own)
        # The journal took them all: none came on the stream too. (The
        # stream ends with the process; Python's own warnings from the
        # child before the exec may be on it.)
        stream.settimeout(CALL_TIMEOUT)
        written = b""
        while chunk := stream.recv(65536):
            written += chunk
        self.assertNotIn(b"addon-managerd", written)


if __name__ == "__main__":
    unittest.main(verbosity=2)

#!/usr/bin/python3
# Hostile input from the wire against two services: tests/hostile's
# hostile-service (the library's skeleton with plain handlers) and
# addon-managerd. Each runs on a private dbus-daemon of the test's own and,
# for bytes that a message bus would never pass on, behind a peer-to-peer
# listener of its own. Inputs come from dbus-send, from Python's dbus module
# and as hand-built D-Bus messages written on a raw socket.
#
# Every input must get an error reply, or a normal reply where it is a
# well-formed call, or, for malformed wire data, the sender's connection
# must be dropped; which one is fixed per input in the tables below. After
# every input the service must still run and answer a valid call.
#
# Environment: HOSTILE_SERVICE and ADDON_MANAGERD name the two programs; a
# target whose variable is unset is skipped. HOSTILE_WRAPPER, when set, is a
# command line put before each service's (valgrind, for .ci/run); a service
# must then still exit with status 0 on SIGTERM at the end.

import atexit
import os
import shlex
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import dbus
import dbus.connection

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import bustest  # noqa: E402
from bustest import INTERFACE, METHODS, OBJECT_PATH, STRING_METHODS  # noqa: E402

HOSTILE_SERVICE = os.environ.get("HOSTILE_SERVICE", "")
ADDON_MANAGERD = bustest.DAEMON
WRAPPER = shlex.split(os.environ.get("HOSTILE_WRAPPER", ""))

PROPERTIES = "org.freedesktop.DBus.Properties"

INVALID_ARGS = "org.freedesktop.DBus.Error.InvalidArgs"
UNKNOWN_METHOD = "org.freedesktop.DBus.Error.UnknownMethod"
UNKNOWN_OBJECT = "org.freedesktop.DBus.Error.UnknownObject"
UNKNOWN_INTERFACE = "org.freedesktop.DBus.Error.UnknownInterface"

TIMEOUT = 20        # seconds, for one call or one process to start
TEST_TIMEOUT = 240  # seconds, for one test

MIB = 1024 * 1024

# HOSTILE_KNOWN_FAULTS, when set, names a file to which the pid of each
# service killed by one of GIO's known faults (below) is added, a line
# each: under HOSTILE_WRAPPER=valgrind, the logs of those processes hold
# memcheck reports that are expected, and every other report is not.
KNOWN_FAULTS = os.environ.get("HOSTILE_KNOWN_FAULTS", "")


def note_known_fault(pid):
    if KNOWN_FAULTS:
        with open(KNOWN_FAULTS, "a", encoding="ascii") as f:
            f.write("%d\n" % pid)


# Inputs tried, by channel, over the whole run; printed at the end.
TRIED = {}


def count(channel):
    TRIED[channel] = TRIED.get(channel, 0) + 1


# ---------------------------------------------------------------------------
# Processes

def Bus(workdir):
    """A private dbus-daemon listening on a socket in @workdir."""
    return bustest.PrivateBus(workdir, timeout=TIMEOUT)


class Service(bustest.ReadyProcess):
    """A service process (under HOSTILE_WRAPPER) whose first line on
    standard output says it is ready ("name: ..." or "address: ...")."""

    def __init__(self, argv, bus_address=None, fatal_criticals=True):
        env = dict(os.environ)
        if fatal_criticals:
            env["G_DEBUG"] = "fatal-criticals"
        else:
            env.pop("G_DEBUG", None)
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        if bus_address:
            env["DBUS_SESSION_BUS_ADDRESS"] = bus_address
        super().__init__(WRAPPER + argv, env, timeout=TIMEOUT)


# ---------------------------------------------------------------------------
# D-Bus wire format, little-endian, by hand.

METHOD_CALL, METHOD_RETURN, ERROR, SIGNAL = 1, 2, 3, 4
NO_REPLY_EXPECTED = 0x1

FIELD_PATH, FIELD_INTERFACE, FIELD_MEMBER, FIELD_ERROR_NAME = 1, 2, 3, 4
FIELD_REPLY_SERIAL, FIELD_DESTINATION, FIELD_SENDER, FIELD_SIGNATURE = 5, 6, 7, 8

ALIGN = {"y": 1, "b": 4, "n": 2, "q": 2, "i": 4, "u": 4, "x": 8, "t": 8, "d": 8, "h": 4,
         "s": 4, "o": 4, "g": 1, "a": 4, "(": 8, "{": 8, "v": 1}
FIXED = {"y": "B", "b": "I", "n": "h", "q": "H", "i": "i", "u": "I", "x": "q", "t": "Q",
         "d": "d", "h": "I"}


def split_types(signature):
    """The complete types of @signature, in order."""
    types, i = [], 0
    while i < len(signature):
        j = end_of_type(signature, i)
        types.append(signature[i:j])
        i = j
    return types


def end_of_type(signature, i):
    c = signature[i]
    if c == "a":
        return end_of_type(signature, i + 1)
    if c in "({":
        close = ")" if c == "(" else "}"
        i += 1
        while signature[i] != close:
            i = end_of_type(signature, i)
        return i + 1
    return i + 1


class Writer:
    def __init__(self):
        self.buf = bytearray()

    def pad(self, n):
        while len(self.buf) % n:
            self.buf.append(0)

    def value(self, t, v):
        c = t[0]
        self.pad(ALIGN[c])
        if c in FIXED:
            self.buf += struct.pack("<" + FIXED[c], v)
        elif c in "so":
            data = v if isinstance(v, bytes) else v.encode()
            self.buf += struct.pack("<I", len(data)) + data + b"\0"
        elif c == "g":
            data = v if isinstance(v, bytes) else v.encode()
            self.buf += struct.pack("<B", len(data)) + data + b"\0"
        elif c == "v":
            inner, value = v
            self.value("g", inner)
            self.value(inner, value)
        elif c == "a":
            at = len(self.buf)
            self.buf += b"\0\0\0\0"
            self.pad(ALIGN[t[1]])
            start = len(self.buf)
            for item in v:
                self.value(t[1:], item)
            struct.pack_into("<I", self.buf, at, len(self.buf) - start)
        elif c in "({":
            for inner, item in zip(split_types(t[1:-1]), v):
                self.value(inner, item)
        else:
            raise ValueError(t)


def marshal(body_signature, args):
    w = Writer()
    for t, v in zip(split_types(body_signature), args):
        w.value(t, v)
    return bytes(w.buf)


def message(serial, member, body=b"", signature=None, path=OBJECT_PATH, interface=INTERFACE,
            destination=None, msg_type=METHOD_CALL, flags=0, endian=b"l", version=1,
            extra_fields=(), body_length=None):
    """A message with the given header fields and an already marshalled
    @body. Fields given as None are left out; @extra_fields are (code,
    signature, value) appended as they are."""
    fields = []
    if path is not None:
        fields.append((FIELD_PATH, ("o", path)))
    if interface is not None:
        fields.append((FIELD_INTERFACE, ("s", interface)))
    if member is not None:
        fields.append((FIELD_MEMBER, ("s", member)))
    if destination is not None:
        fields.append((FIELD_DESTINATION, ("s", destination)))
    if signature is not None:
        fields.append((FIELD_SIGNATURE, ("g", signature)))
    for code, sig, value in extra_fields:
        fields.append((code, (sig, value)))
    w = Writer()
    w.buf += endian + bytes([msg_type, flags, version])
    w.buf += struct.pack("<II", len(body) if body_length is None else body_length, serial)
    w.value("a(yv)", fields)
    w.pad(8)
    return bytes(w.buf) + body


def call(serial, member, signature="", args=(), **kwargs):
    return message(serial, member, marshal(signature, args), signature or None, **kwargs)


class Reader:
    def __init__(self, data, offset=0):
        self.data = data
        self.pos = offset

    def pad(self, n):
        self.pos = (self.pos + n - 1) // n * n

    def value(self, t):
        c = t[0]
        self.pad(ALIGN[c])
        if c in FIXED:
            fmt = "<" + FIXED[c]
            (v,) = struct.unpack_from(fmt, self.data, self.pos)
            self.pos += struct.calcsize(fmt)
            return v
        if c in "so":
            (n,) = struct.unpack_from("<I", self.data, self.pos)
            v = self.data[self.pos + 4:self.pos + 4 + n]
            self.pos += 4 + n + 1
            return v.decode("utf-8", "replace")
        if c == "g":
            n = self.data[self.pos]
            v = self.data[self.pos + 1:self.pos + 1 + n]
            self.pos += 1 + n + 1
            return v.decode()
        if c == "v":
            inner = self.value("g")
            return self.value(inner)
        if c == "a":
            (n,) = struct.unpack_from("<I", self.data, self.pos)
            self.pos += 4
            self.pad(ALIGN[t[1]])
            end = self.pos + n
            items = []
            while self.pos < end:
                items.append(self.value(t[1:]))
            return items
        if c in "({":
            return tuple(self.value(inner) for inner in split_types(t[1:-1]))
        raise ValueError(t)


class Reply:
    def __init__(self, msg_type, fields, body):
        self.type = msg_type
        self.fields = dict(fields)
        self.body = body

    @property
    def error_name(self):
        return self.fields.get(FIELD_ERROR_NAME)

    @property
    def reply_serial(self):
        return self.fields.get(FIELD_REPLY_SERIAL)

    def __repr__(self):
        return "Reply(type=%d, %r, %r)" % (self.type, self.fields, self.body[:3])


class Dropped(Exception):
    """The peer closed the connection."""


class RawConnection:
    """A D-Bus connection on a unix socket, authenticated with EXTERNAL, that
    writes whatever bytes it is given."""

    def __init__(self, address, bus, first=b""):
        path = address.split("unix:path=", 1)[1].split(",", 1)[0]
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(TIMEOUT)
        self.sock.connect(path)
        self.pending = b""
        self.serial = 0
        self.sock.sendall(b"\0AUTH EXTERNAL " + str(os.getuid()).encode().hex().encode() + b"\r\n")
        line = self.auth_line()
        if not line.startswith(b"OK "):
            raise AssertionError("authentication refused: %r" % line)
        # @first goes out with BEGIN, in the same write.
        self.sock.sendall(b"BEGIN\r\n" + first)
        if bus:
            reply = self.call(message(self.next_serial(), "Hello", path="/org/freedesktop/DBus",
                                      interface="org.freedesktop.DBus",
                                      destination="org.freedesktop.DBus"))
            assert reply.type == METHOD_RETURN, reply

    def auth_line(self):
        while b"\r\n" not in self.pending:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise Dropped()
            self.pending += chunk
        line, self.pending = self.pending.split(b"\r\n", 1)
        return line

    def next_serial(self):
        self.serial += 1
        return self.serial

    def send(self, data):
        try:
            self.sock.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            raise Dropped()

    def _fill(self, n, deadline):
        while len(self.pending) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no reply within %d s" % TIMEOUT)
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except ConnectionResetError:
                raise Dropped()
            except socket.timeout:
                raise TimeoutError("no reply within %d s" % TIMEOUT)
            if not chunk:
                raise Dropped()
            self.pending += chunk

    def read_message(self, deadline):
        self._fill(16, deadline)
        endian = self.pending[0:1]
        assert endian == b"l", "the peer writes little-endian, as this machine"
        msg_type = self.pending[1]
        body_len, _serial, fields_len = struct.unpack_from("<III", self.pending, 4)
        header_len = (16 + fields_len + 7) // 8 * 8
        self._fill(header_len + body_len, deadline)
        data = self.pending[:header_len + body_len]
        self.pending = self.pending[header_len + body_len:]
        fields = Reader(data, 12).value("a(yv)")
        fields = dict(fields)
        body = ()
        signature = fields.get(FIELD_SIGNATURE, "")
        if signature:
            body = Reader(data[header_len:]).value("(" + signature + ")")
        return Reply(msg_type, fields.items(), body)

    def call(self, data, serial=None):
        """Sends @data and returns the reply to its serial (read from the
        message itself unless given), skipping signals."""
        if serial is None:
            serial = struct.unpack_from("<I", data, 8)[0]
        self.send(data)
        deadline = time.monotonic() + TIMEOUT
        while True:
            reply = self.read_message(deadline)
            if reply.type in (METHOD_RETURN, ERROR) and reply.reply_serial == serial:
                return reply

    def dropped(self, timeout=TIMEOUT):
        """True when the peer closes the connection within @timeout seconds
        (whatever it sends before that is read and ignored)."""
        deadline = time.monotonic() + timeout
        try:
            while True:
                self.read_message(deadline)
        except Dropped:
            return True
        except TimeoutError:
            return False

    def close(self):
        self.sock.close()


# ---------------------------------------------------------------------------
# The tests

class HostileInput:
    """Mixed into one bustest.TestCase per target. Subclasses start the target in
    setUpClass and set: bus (Bus), bus_name, peer_address, service_bus and
    service_peer (Service), and a check of a normal reply."""

    BUS_NAME = None

    # How the target answers a well-formed call of a string method with
    # @argument: a (value, stdout) it must equal, or None when the target
    # may answer any (is).
    def expected_reply(self, method, argument):
        raise NotImplementedError

    TEST_TIMEOUT = TEST_TIMEOUT

    def setUp(self):
        super().setUp()
        self.conn = dbus.bus.BusConnection(self.bus.address)
        self.defer(self.conn.close)

    # --- the checks after every input

    def assertStillAnswers(self, what):
        for service in (self.service_bus, self.service_peer):
            self.assertTrue(service.alive(), "the service died after %s: %s" % (what, service.errors()))
        reply = self.conn.call_blocking(self.BUS_NAME, OBJECT_PATH, INTERFACE, "info", "s",
                                        ["still there"], timeout=TIMEOUT)
        self.assertEqual(len(reply), 2, what)
        raw = RawConnection(self.peer_address, bus=False)
        try:
            reply = raw.call(call(raw.next_serial(), "list", "s", ["still there"]))
            self.assertEqual(reply.type, METHOD_RETURN, "%s: %r" % (what, reply))
        finally:
            raw.close()

    def assertDBusError(self, names, method, signature, args, interface=INTERFACE, path=OBJECT_PATH):
        count("python-dbus")
        what = "python-dbus %s.%s(%s) %r" % (interface, method, signature, args)[:200]
        with self.assertRaises(dbus.exceptions.DBusException, msg=what) as caught:
            self.conn.call_blocking(self.BUS_NAME, path, interface, method, signature, args,
                                    timeout=TIMEOUT)
        self.assertIn(caught.exception.get_dbus_name(), names, what)
        self.assertStillAnswers(what)

    # --- Python's dbus

    def test_wrong_signatures_get_invalid_args(self):
        bad = [("i", [42]), ("u", [7]), ("x", [-1]), ("b", [True]), ("d", [1.5]), ("y", [0]),
               ("o", ["/x"]), ("g", ["s"]), ("as", [["a", "b"]]), ("ay", [b"name"]),
               ("(s)", [("name",)]), ("v", [dbus.String("name", variant_level=1)]),
               ("a{ss}", [{"a": "b"}]), ("ss", ["a", "b"]), ("si", ["a", 1]), ("is", [1, "a"]),
               ("", [])]
        for method in STRING_METHODS:
            for signature, args in bad:
                self.assertDBusError([INVALID_ARGS], method, signature, args)
        for signature, args in [("s", ["x"]), ("i", [1]), ("as", [[]])]:
            self.assertDBusError([INVALID_ARGS], "formats", signature, args)

    def test_file_descriptors_where_none_are_expected_get_invalid_args(self):
        r, w = os.pipe()
        try:
            self.assertDBusError([INVALID_ARGS], "install", "h", [dbus.types.UnixFd(r)])
            self.assertDBusError([INVALID_ARGS], "install", "sh", ["name", dbus.types.UnixFd(w)])
        finally:
            os.close(r)
            os.close(w)

    def test_unknown_methods_interfaces_and_paths_get_errors(self):
        for method in ["Install", "INSTALL", "frobnicate", "install_sync", "handle_install",
                       "handle-install"[:6], "x" * 255]:
            self.assertDBusError([UNKNOWN_METHOD], method, "s", ["name"])
        for interface in ["com.trel.AddonManager2", "com.trel.addonmanager", "org.example.Nothing",
                          "com.trel.AddonManager.install", "a." + "b" * 250]:
            self.assertDBusError([UNKNOWN_METHOD, UNKNOWN_INTERFACE], "install", "s", ["name"],
                                 interface=interface)
        for path in ["/", "/com/trel", "/com/trel/AddonManager/sub", "/com/trel/addonmanager",
                     "/" + "p" * 1000]:
            self.assertDBusError([UNKNOWN_METHOD, UNKNOWN_OBJECT], "install", "s", ["name"], path=path)

    def test_properties_get_set_and_get_all_on_the_interface(self):
        for name in ["value", "stdout", "name", "", "Version", "x" * 1000]:
            self.assertDBusError([INVALID_ARGS], "Get", "ss", [INTERFACE, name], interface=PROPERTIES)
            self.assertDBusError([INVALID_ARGS], "Set", "ssv",
                                 [INTERFACE, name, dbus.String("x", variant_level=1)],
                                 interface=PROPERTIES)
        for interface in ["", "org.example.Nothing", INTERFACE + "2"]:
            self.assertDBusError([INVALID_ARGS], "Get", "ss", [interface, "value"], interface=PROPERTIES)
            self.assertDBusError([INVALID_ARGS], "GetAll", "s", [interface], interface=PROPERTIES)
        # GIO answers a Properties call of the wrong signature as a method
        # it does not have.
        wrong = [INVALID_ARGS, UNKNOWN_METHOD]
        for signature, args in [("s", [INTERFACE]), ("", []), ("sss", [INTERFACE, "a", "b"]),
                                ("i", [1])]:
            self.assertDBusError(wrong, "Get", signature, args, interface=PROPERTIES)
        self.assertDBusError(wrong, "Set", "sss", [INTERFACE, "value", "x"], interface=PROPERTIES)
        self.assertDBusError(wrong, "GetAll", "ss", [INTERFACE, "x"], interface=PROPERTIES)
        self.assertDBusError([UNKNOWN_METHOD], "Frob", "s", [INTERFACE], interface=PROPERTIES)

        # GetAll of the interface itself is a well-formed question with an
        # empty answer: it has no properties.
        count("python-dbus")
        props = self.conn.call_blocking(self.BUS_NAME, OBJECT_PATH, PROPERTIES, "GetAll", "s",
                                        [INTERFACE], timeout=TIMEOUT)
        self.assertEqual(dict(props), {})
        self.assertStillAnswers("GetAll")

    def test_odd_but_well_formed_arguments_get_a_reply(self):
        odd = ["", "x" * MIB, "\u00e9" * (MIB // 2), "\U0001F600" * 1000, "a\tb\nc",
               "../../etc/passwd", "-" * 300, "%s%n%x", "\u202e\u200b", "\ufffd"]
        for method in STRING_METHODS:
            for argument in odd:
                count("python-dbus")
                what = "%s of %d bytes" % (method, len(argument.encode()))
                value, out = self.conn.call_blocking(self.BUS_NAME, OBJECT_PATH, INTERFACE, method,
                                                     "s", [argument], timeout=TIMEOUT)
                expected = self.expected_reply(method, argument)
                if expected is not None:
                    self.assertEqual((int(value), str(out)), expected, what)
                self.assertStillAnswers(what)

    # --- dbus-send

    def dbus_send(self, *args):
        count("dbus-send")
        argv = ["dbus-send", "--bus=" + self.bus.address, "--print-reply", "--reply-timeout=%d" % (TIMEOUT * 1000),
                "--dest=" + self.BUS_NAME] + list(args)
        done = subprocess.run(argv, capture_output=True, text=True, timeout=TIMEOUT + 5)
        self.assertStillAnswers("dbus-send %s" % " ".join(args)[:200])
        return done

    def test_dbus_send_with_wrong_arguments_gets_errors(self):
        cases = [
            (INVALID_ARGS, [OBJECT_PATH, INTERFACE + ".install", "int32:42"]),
            (INVALID_ARGS, [OBJECT_PATH, INTERFACE + ".install"]),
            (INVALID_ARGS, [OBJECT_PATH, INTERFACE + ".install", "string:a", "string:b"]),
            (INVALID_ARGS, [OBJECT_PATH, INTERFACE + ".start", "array:string:a,b"]),
            (INVALID_ARGS, [OBJECT_PATH, INTERFACE + ".list", "variant:string:all"]),
            (INVALID_ARGS, [OBJECT_PATH, INTERFACE + ".info", "objpath:/x"]),
            (INVALID_ARGS, [OBJECT_PATH, INTERFACE + ".formats", "string:x"]),
            (INVALID_ARGS, [OBJECT_PATH, INTERFACE + ".stop", "dict:string:string:a,b"]),
            (UNKNOWN_METHOD, [OBJECT_PATH, INTERFACE + ".nothing", "string:x"]),
            (UNKNOWN_METHOD, [OBJECT_PATH, "org.example.Nothing.install", "string:x"]),
            (INVALID_ARGS, [OBJECT_PATH, PROPERTIES + ".Get", "string:" + INTERFACE, "string:value"]),
            (INVALID_ARGS, [OBJECT_PATH, PROPERTIES + ".Set", "string:" + INTERFACE, "string:value",
                            "variant:int32:1"]),
            (INVALID_ARGS, [OBJECT_PATH, PROPERTIES + ".GetAll", "string:org.example.Nothing"]),
        ]
        for error, args in cases:
            done = self.dbus_send(*args)
            self.assertNotEqual(done.returncode, 0, args)
            self.assertIn(error, done.stderr, args)

    def test_dbus_send_with_right_arguments_gets_replies(self):
        for method in STRING_METHODS:
            done = self.dbus_send(OBJECT_PATH, INTERFACE + "." + method, "string:\u00fcber")
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertIn("int32", done.stdout)
        done = self.dbus_send(OBJECT_PATH, INTERFACE + ".formats")
        self.assertEqual(done.returncode, 0, done.stderr)
        done = self.dbus_send(OBJECT_PATH, PROPERTIES + ".GetAll", "string:" + INTERFACE)
        self.assertEqual(done.returncode, 0, done.stderr)

    # --- raw messages, peer to peer: straight into GIO's parser

    # (what, bytes maker (serial -> bytes), outcome): outcome is "error:NAME",
    # "reply" or "dropped".
    def raw_cases(self):
        long_string = marshal("s", ["y" * MIB])
        cases = [
            ("a valid call", lambda s: call(s, "install", "s", ["raw"]), "reply"),
            ("a valid call with a 1 MiB name", lambda s: message(s, "install", long_string, "s"), "reply"),
            ("invalid UTF-8 in the string argument",
             lambda s: message(s, "install", marshal("s", [b"bad \xff\xfe utf-8"]), "s"), "dropped"),
            ("an overlong UTF-8 encoding of '/'",
             lambda s: message(s, "install", marshal("s", [b"\xc0\xaf"]), "s"), "dropped"),
            ("a UTF-16 surrogate in UTF-8",
             lambda s: message(s, "install", marshal("s", [b"\xed\xa0\x80"]), "s"), "dropped"),
            # GIO takes a string with a NUL inside; the handler sees "a".
            ("a NUL inside the string",
             lambda s: message(s, "install", struct.pack("<I", 3) + b"a\0b\0", "s"), "reply"),
            ("a string without its terminating NUL",
             lambda s: message(s, "install", struct.pack("<I", 3) + b"abcd", "s"), "dropped"),
            ("a body shorter than its string's length",
             lambda s: message(s, "install", struct.pack("<I", 1000) + b"abc\0", "s"), "dropped"),
            ("a string length of 4 GiB - 1",
             lambda s: message(s, "install", struct.pack("<I", 0xFFFFFFFF) + b"abc\0", "s"), "dropped"),
            ("an empty body where the header says s", lambda s: message(s, "install", b"", "s"), "dropped"),
            ("a signature header i over a string body",
             lambda s: message(s, "install", marshal("s", ["name"]), "i"), "error:" + INVALID_ARGS),
            ("a signature header s over an int32 body",
             lambda s: message(s, "install", struct.pack("<i", 0x7FFFFFFF), "s"), "dropped"),
            ("an invalid signature header",
             lambda s: message(s, "install", marshal("s", ["name"]), "((s"), "dropped"),
            ("a signature header with a type code that does not exist",
             lambda s: message(s, "install", b"\0\0\0\0", "m"), "dropped"),
            ("a body but no signature header",
             lambda s: message(s, "install", marshal("s", ["name"]), None), "dropped"),
            ("an array of strings claiming 64 MiB",
             lambda s: message(s, "install", struct.pack("<I", 64 * MIB) + b"\0" * 8, "as"), "dropped"),
            ("an array of strings claiming 2 GiB",
             lambda s: message(s, "install", struct.pack("<I", 0x7FFFFFF0) + b"\0" * 8, "as"), "dropped"),
            ("an array of 100,000 empty strings",
             lambda s: message(s, "install", marshal("as", [[""] * 100000]), "as"), "error:" + INVALID_ARGS),
            ("a variant nested 100 deep",
             lambda s: message(s, "install", b"\x01v\0" * 100 + b"\0\0", "v"), "dropped"),
            ("a struct nested 100 deep in the signature",
             lambda s: message(s, "install", b"", "(" * 100 + "s" + ")" * 100), "dropped"),
            ("a body with 1000 bytes more than its values",
             lambda s: message(s, "install", marshal("s", ["x"]) + b"\0" * 1000, "s"), "reply"),
            ("a body cut short by the end of the stream",
             lambda s: message(s, "install", marshal("s", ["x"]), "s", body_length=1000), "dropped:eof"),
            ("a header cut short by the end of the stream",
             lambda s: call(s, "install", "s", ["x"])[:20], "dropped:eof"),
            ("a message length of 2 GiB",
             lambda s: message(s, "install", b"", "s", body_length=0x7FFFFFF0), "dropped"),
            ("a big-endian marker with little-endian data",
             lambda s: message(s, "install", marshal("s", ["x"]), "s", endian=b"B"), "dropped"),
            ("an unknown endianness marker",
             lambda s: message(s, "install", marshal("s", ["x"]), "s", endian=b"X"), "dropped"),
            ("protocol version 2",
             lambda s: message(s, "install", marshal("s", ["x"]), "s", version=2), "dropped"),
            ("message type 0", lambda s: message(s, "install", marshal("s", ["x"]), "s", msg_type=0), "dropped"),
            ("message type 9", lambda s: message(s, "install", marshal("s", ["x"]), "s", msg_type=9), "silence"),
            ("a method call without a path", lambda s: message(s, "install", marshal("s", ["x"]), "s", path=None),
             "dropped"),
            ("a method call without a member", lambda s: message(s, None, marshal("s", ["x"]), "s"), "dropped"),
            ("a method call without an interface",
             lambda s: message(s, "install", marshal("s", ["x"]), "s", interface=None),
             "error:" + UNKNOWN_METHOD),
            ("a path that is not an object path",
             lambda s: message(s, "install", marshal("s", ["x"]), "s", path="no/slash"), "dropped"),
            # GIO does not check the names of incoming calls: they are
            # just names that nothing here answers to.
            ("a member name with invalid characters",
             lambda s: message(s, "in-stall", marshal("s", ["x"]), "s"), "error:" + UNKNOWN_METHOD),
            ("a member name of 1 MiB",
             lambda s: message(s, "m" * MIB, marshal("s", ["x"]), "s"), "error:" + UNKNOWN_METHOD),
            ("an interface name of 1 MiB",
             lambda s: message(s, "install", marshal("s", ["x"]), "s", interface="a." + "b" * MIB),
             "error:" + UNKNOWN_METHOD),
            ("invalid UTF-8 in the member name",
             lambda s: message(s, b"inst\xffall", marshal("s", ["x"]), "s"), "dropped"),
            ("the interface header as an object path",
             lambda s: message(s, "install", marshal("s", ["x"]), "s", interface=None,
                               extra_fields=[(FIELD_INTERFACE, "o", "/x")]), "error:" + UNKNOWN_METHOD),
            ("the signature header as a string",
             lambda s: message(s, "install", marshal("s", ["x"]), None,
                               extra_fields=[(FIELD_SIGNATURE, "s", "s")]), "dropped"),
            ("the destination header as a number",
             lambda s: message(s, "install", marshal("s", ["x"]), "s", extra_fields=[(FIELD_DESTINATION, "u", 1)]),
             "reply"),
            ("a second path header",
             lambda s: message(s, "install", marshal("s", ["x"]), "s", extra_fields=[(FIELD_PATH, "o", "/other")]),
             "error:" + UNKNOWN_METHOD),
            ("a header field code that does not exist",
             lambda s: message(s, "install", marshal("s", ["x"]), "s", extra_fields=[(200, "s", "x")]), "reply"),
            ("an unknown method", lambda s: call(s, "frob", "s", ["x"]), "error:" + UNKNOWN_METHOD),
            ("an unknown interface",
             lambda s: call(s, "install", "s", ["x"], interface="org.example.Nothing"), "error:" + UNKNOWN_METHOD),
            ("an unknown path", lambda s: call(s, "install", "s", ["x"], path="/nothing"),
             "error:" + UNKNOWN_METHOD),
            ("a missing argument", lambda s: call(s, "install"), "error:" + INVALID_ARGS),
            ("an extra argument", lambda s: call(s, "install", "ss", ["a", "b"]), "error:" + INVALID_ARGS),
            ("Properties.Get of the interface",
             lambda s: call(s, "Get", "ss", [INTERFACE, "value"], interface=PROPERTIES), "error:" + INVALID_ARGS),
            ("Properties.Set of the interface",
             lambda s: call(s, "Set", "ssv", [INTERFACE, "value", ("s", "x")], interface=PROPERTIES),
             "error:" + INVALID_ARGS),
            ("Properties.GetAll of the interface",
             lambda s: call(s, "GetAll", "s", [INTERFACE], interface=PROPERTIES), "reply"),
            ("a method return nobody asked for",
             lambda s: message(s, None, marshal("is", [1, "x"]), "is", path=None, interface=None,
                               msg_type=METHOD_RETURN, extra_fields=[(FIELD_REPLY_SERIAL, "u", 999)]),
             "silence"),
            ("an error nobody asked for",
             lambda s: message(s, None, marshal("s", ["x"]), "s", path=None, interface=None, msg_type=ERROR,
                               extra_fields=[(FIELD_REPLY_SERIAL, "u", 999),
                                             (FIELD_ERROR_NAME, "s", "org.example.Error")]),
             "silence"),
            ("a signal of the interface",
             lambda s: message(s, "install", marshal("s", ["x"]), "s", msg_type=SIGNAL), "silence"),
            ("a call with no reply expected",
             lambda s: call(s, "install", "s", ["x"], flags=NO_REPLY_EXPECTED), "silence"),
            ("random bytes after authentication", lambda s: bytes(range(256)) * 64, "dropped"),
        ]
        return cases

    def raw_outcome(self, conn, data, serial, expected):
        """Sends @data and reports what came of it: "reply", "error:NAME",
        "dropped", "silence" (no answer, connection kept) or, when that is
        what is expected, "dropped:eof" (dropped once the stream ends)."""
        if expected == "silence":
            conn.send(data)
            # The connection must still answer, and answer nothing else.
            probe = conn.next_serial()
            reply = conn.call(call(probe, "info", "s", ["probe"]))
            return "silence" if reply.type == METHOD_RETURN else "error:" + str(reply.error_name)
        try:
            conn.send(data)
            if expected == "dropped:eof":
                conn.sock.shutdown(socket.SHUT_WR)
                return "dropped:eof" if conn.dropped() else "no answer"
            deadline = time.monotonic() + TIMEOUT
            while True:
                reply = conn.read_message(deadline)
                if reply.reply_serial == serial:
                    break
        except Dropped:
            return "dropped"
        except TimeoutError:
            return "no answer"
        if reply.type == ERROR:
            return "error:" + str(reply.error_name)
        return "reply" if reply.type == METHOD_RETURN else "type %d" % reply.type

    def test_raw_messages_peer_to_peer_get_errors_or_drop_the_sender(self):
        for what, make, expected in self.raw_cases():
            with self.subTest(what):
                count("raw peer-to-peer")
                conn = RawConnection(self.peer_address, bus=False)
                try:
                    # A first call answered: the service has taken the
                    # connection (see the test of early breaks below).
                    probe = conn.call(call(conn.next_serial(), "info", "s", ["first"]))
                    self.assertEqual(probe.type, METHOD_RETURN, what)
                    serial = conn.next_serial()
                    outcome = self.raw_outcome(conn, make(serial), serial, expected)
                finally:
                    conn.close()
                self.assertEqual(outcome, expected, what)
                self.assertStillAnswers("raw: " + what)

    # GLib 2.74 (Debian 12: 2.74.6-2+deb12u9) checks that a method call has
    # PATH and MEMBER header fields, but not their types; one of another
    # type reads as missing afterwards, and GIO's worker thread passes the
    # NULL path on to strrchr(): SIGSEGV in distribute_method_call(),
    # before any handler of this library or the service runs. A message
    # bus refuses such messages, so only peer-to-peer connections carry
    # them. Each input goes to a service process of its own.
    WRONG_TYPE_HEADERS = [
        ("the path header as a string", [(FIELD_PATH, "s", OBJECT_PATH)], True, False),
        ("the path header as a signature", [(FIELD_PATH, "g", "s")], True, False),
        ("the member header as an object path", [(FIELD_MEMBER, "o", "/install")], False, True),
        ("the member header as a number", [(FIELD_MEMBER, "u", 5)], False, True),
    ]

    @unittest.expectedFailure
    def test_raw_path_or_member_header_of_the_wrong_type_drops_the_sender(self):
        for what, fields, no_path, no_member in self.WRONG_TYPE_HEADERS:
            with self.subTest(what):
                self.assertSurvivesAlone(what, message(1, None if no_member else "install", marshal("s", ["x"]),
                                                       "s", path=None if no_path else OBJECT_PATH,
                                                       extra_fields=fields), ["dropped"], known_gio_fault=True)

    # A method call with serial 0 breaks the wire protocol, and no reply
    # can name it; GIO 2.74 dispatches it all the same. When a handler
    # answers it, g_dbus_message_new_method_reply() refuses (a critical)
    # and g_dbus_method_invocation_return_value() then dereferences a NULL
    # GError: SIGSEGV. GIO's own error replies (unknown method, wrong
    # signature) survive it, with criticals: the services run without
    # fatal-criticals here, as they would in use. A message bus refuses
    # serial 0, so only peer-to-peer connections carry it. Dropped
    # unanswered or answered with an error, the service must live on.
    def test_raw_calls_with_serial_0_do_not_kill_the_service(self):
        cases = [("install", "s", ["x"]), ("list", "s", ["installed"]), ("info", "s", ["x"]),
                 ("formats", "", []), ("frob", "s", ["x"]), ("install", "i", [1])]
        for member, signature, args in cases:
            what = "serial 0: %s(%s)" % (member, signature)
            # A valid call of the same member, answered after this one would be.
            barrier = (("formats", "", []) if member == "formats" else
                       (member, "s", ["installed" if member == "list" else "barrier"]) if member in METHODS else
                       ("info", "s", ["barrier"]))
            with self.subTest(what):
                self.assertSurvivesAlone(what, call(0, member, signature, args),
                                         ["dropped", "silence", "error:" + INVALID_ARGS,
                                          "error:" + UNKNOWN_METHOD], fatal_criticals=False, barrier=barrier)

    BARRIER_SERIAL = 0x7fff0000

    def outcome_before(self, conn, data, barrier):
        """What the service does with @data before it answers @barrier, sent
        right after it: "dropped", "silence", "error:NAME" or "type N" for
        another message. A signal that names the barrier's argument is the
        barrier's own."""
        member, signature, args = barrier
        try:
            conn.send(data)
            conn.send(call(self.BARRIER_SERIAL, member, signature, args))
            deadline = time.monotonic() + TIMEOUT
            while True:
                reply = conn.read_message(deadline)
                if reply.type in (METHOD_RETURN, ERROR) and reply.reply_serial == self.BARRIER_SERIAL:
                    return "silence"
                if reply.type == SIGNAL and args and args[0] in reply.body:
                    continue
                return "error:" + str(reply.error_name) if reply.type == ERROR else "type %d" % reply.type
        except Dropped:
            return "dropped"

    def assertSurvivesAlone(self, what, data, outcomes, fatal_criticals=True, known_gio_fault=False,
                            barrier=("info", "s", ["barrier"])):
        """Sends @data to a peer-to-peer service process of its own, which
        must survive it with one of @outcomes: "dropped" (the connection),
        "silence" (no answer) or "error:NAME". With @known_gio_fault, @data
        is one that GIO is known to die of: a service it kills is recorded
        (see note_known_fault).

        "silence" is no answer before the answer to @barrier (member,
        signature, arguments), a valid call sent right after @data on the
        same connection: the service takes the calls of a connection in
        order, and a change answers after the one before it, so a barrier of
        the same member shows that no answer to @data is on its way."""
        count("raw peer-to-peer")
        name = "alone-%d" % sum(TRIED.values())
        service = Service(self.peer_argv(self.workdir, name), fatal_criticals=fatal_criticals)
        address = service.first_line[len("address: "):]
        try:
            conn = RawConnection(address, bus=False)
            try:
                outcome = self.outcome_before(conn, data, barrier)
            finally:
                conn.close()
            # The barrier for the service's life: a call on a new connection.
            # A GIO fault kills the service as it reads the message, before
            # the drop shows here; a service that does not answer is waited
            # for, so that its end is seen.
            still_there = None
            try:
                raw = RawConnection(address, bus=False)
                try:
                    still_there = raw.call(call(raw.next_serial(), "info", "s", ["still there"]))
                finally:
                    raw.close()
            except (OSError, Dropped, TimeoutError):
                try:
                    service.proc.wait(TIMEOUT)
                except subprocess.TimeoutExpired:
                    pass
            if known_gio_fault and not service.alive():
                note_known_fault(service.proc.pid)
            self.assertTrue(service.alive(), "%s killed the service (status %s): %s"
                            % (what, service.proc.poll(), service.errors()[-2000:]))
            self.assertIn(outcome, outcomes, what)
            self.assertIsNotNone(still_there, what)
            self.assertEqual(still_there.type, METHOD_RETURN, what)
            # Under HOSTILE_WRAPPER=valgrind, a memcheck error shows here.
            self.assertEqual(service.close(), 0, what)
        finally:
            service.close()

    # A connection whose very first message is malformed may be closed by
    # GIO's worker before the service's new-connection handler has run and
    # connected to its "closed" signal. A service that only cleans up on
    # "closed" then keeps that connection, its socket and its skeleton
    # for ever. Here 500 such connections must all be closed again: the
    # service's open file descriptors come back to what they were.
    def test_connections_broken_by_their_first_message_are_all_closed(self):
        pid = self.service_peer.proc.pid

        def open_fds():
            return len(os.listdir("/proc/%d/fd" % pid))

        def break_one():
            # The broken message goes out with the end of authentication,
            # so that GIO reads it at once.
            conn = RawConnection(self.peer_address, bus=False,
                                 first=message(1, "install", marshal("s", [b"\xff"]), "s"))
            try:
                # Paces the loop: the service reads the message before this
                # end goes away (no verdict: the fds below give it).
                conn.dropped(timeout=1)
            finally:
                conn.close()

        # GIO opens a few descriptors of its own on first use.
        break_one()
        self.assertStillAnswers("a broken connection")
        before = open_fds()
        for i in range(500):
            count("raw peer-to-peer")
            break_one()
        deadline = time.monotonic() + TIMEOUT
        while open_fds() > before and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertLessEqual(open_fds(), before, "connections left open by the service")
        self.assertStillAnswers("500 broken connections")

    def test_raw_sasl_garbage_is_refused_and_the_service_goes_on(self):
        path = self.peer_address.split("unix:path=", 1)[1].split(",", 1)[0]
        attempts = [
            b"\0AUTH NOSUCHMECH\r\nBEGIN\r\n",
            b"\0AUTH EXTERNAL " + b"30" * 10000 + b"\r\n",
            b"\0AUTH EXTERNAL zz\r\n",
            b"\0" + b"A" * MIB + b"\r\n",
            b"\0BEGIN\r\n" + call(1, "install", "s", ["x"]),
            b"\xff\xfe\r\n",
            b"no NUL first\r\n",
        ]
        for data in attempts:
            count("raw sasl")
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            sock.settimeout(TIMEOUT)
            sock.connect(path)
            got = b""
            try:
                sock.sendall(data)
                sock.shutdown(socket.SHUT_WR)
                while True:
                    chunk = sock.recv(65536)
                    if not chunk:
                        break
                    got += chunk
            except (BrokenPipeError, ConnectionResetError):
                pass
            finally:
                sock.close()
            # Nothing that follows a failed authentication is served.
            self.assertNotIn(b"raw", got)
            self.assertNotIn(b"OK ", got.split(b"\r\n")[-1] if got else b"")
            self.assertStillAnswers("sasl %r" % data[:40])

    # --- raw messages through the bus: the bus itself stands guard

    def test_raw_malformed_messages_through_the_bus_drop_the_sender_there(self):
        cases = [
            ("invalid UTF-8", lambda s: message(s, "install", marshal("s", [b"\xff"]), "s",
                                                destination=self.BUS_NAME)),
            ("a body shorter than its string",
             lambda s: message(s, "install", struct.pack("<I", 100) + b"a\0", "s", destination=self.BUS_NAME)),
            ("an array of strings claiming 2 GiB",
             lambda s: message(s, "install", struct.pack("<I", 0x7FFFFFF0) + b"\0" * 8, "as",
                               destination=self.BUS_NAME)),
            ("an invalid signature header",
             lambda s: message(s, "install", b"\0" * 8, "((s", destination=self.BUS_NAME)),
            ("a member name of 1 MiB",
             lambda s: message(s, "m" * MIB, marshal("s", ["x"]), "s", destination=self.BUS_NAME)),
        ]
        for what, make in cases:
            with self.subTest(what):
                count("raw bus")
                conn = RawConnection(self.bus.address, bus=True)
                try:
                    conn.send(make(conn.next_serial()))
                    self.assertTrue(conn.dropped(), what)
                finally:
                    conn.close()
                self.assertStillAnswers("raw through the bus: " + what)
        # A well-formed hand-made call through the bus is answered.
        count("raw bus")
        conn = RawConnection(self.bus.address, bus=True)
        try:
            reply = conn.call(call(conn.next_serial(), "install", "s", ["raw"], destination=self.BUS_NAME))
            self.assertEqual(reply.type, METHOD_RETURN, reply)
            wrong = conn.call(call(conn.next_serial(), "install", "u", [1], destination=self.BUS_NAME))
            self.assertEqual(wrong.error_name, INVALID_ARGS)
        finally:
            conn.close()
        self.assertStillAnswers("raw through the bus")


def start_class(cls, bus_argv):
    cls.workdir = tempfile.mkdtemp(prefix="hostile-")
    cls.bus = Bus(cls.workdir)
    try:
        cls.service_bus = Service(bus_argv(cls.workdir), bus_address=cls.bus.address)
        cls.service_peer = Service(cls.peer_argv(cls.workdir, "peer"))
    except Exception:
        cls.bus.stop()
        raise
    assert cls.service_peer.first_line.startswith("address: "), cls.service_peer.first_line
    cls.peer_address = cls.service_peer.first_line[len("address: "):]


def stop_class(cls):
    # Both services must stop cleanly on SIGTERM after all that.
    statuses = [cls.service_bus.close(), cls.service_peer.close()]
    cls.bus.stop()
    shutil.rmtree(cls.workdir, ignore_errors=True)
    return statuses


@unittest.skipUnless(HOSTILE_SERVICE and os.access(HOSTILE_SERVICE, os.X_OK), "HOSTILE_SERVICE not set")
class HostileInputToTheSkeleton(HostileInput, bustest.TestCase):
    BUS_NAME = "com.trel.AddonManager.Hostile"

    @classmethod
    def setUpClass(cls):
        start_class(cls, lambda d: [HOSTILE_SERVICE])

    @staticmethod
    def peer_argv(workdir, name):
        return [HOSTILE_SERVICE, "unix:path=" + os.path.join(workdir, name + "-socket")]

    @classmethod
    def tearDownClass(cls):
        statuses = stop_class(cls)
        assert statuses == [0, 0], "hostile-service exited with %r" % statuses

    def expected_reply(self, method, argument):
        return (len(argument), argument)


@unittest.skipUnless(ADDON_MANAGERD and os.access(ADDON_MANAGERD, os.X_OK), "ADDON_MANAGERD not set")
class HostileInputToAddonManagerd(HostileInput, bustest.TestCase):
    BUS_NAME = bustest.BUS_NAME

    @classmethod
    def setUpClass(cls):
        start_class(cls, lambda d: [ADDON_MANAGERD, "--state-dir=" + os.path.join(d, "state-bus")])

    @staticmethod
    def peer_argv(workdir, name):
        return [ADDON_MANAGERD, "--state-dir=" + os.path.join(workdir, "state-" + name),
                "--listen=unix:path=" + os.path.join(workdir, name + "-socket")]

    @classmethod
    def tearDownClass(cls):
        statuses = stop_class(cls)
        assert statuses == [0, 0], "addon-managerd exited with %r" % statuses

    def expected_reply(self, method, argument):
        return None


def print_tally():
    total = sum(TRIED.values())
    print("hostile inputs tried: %d (%s)" % (
        total, ", ".join("%s %d" % item for item in sorted(TRIED.items()))), file=sys.stderr)


if __name__ == "__main__":
    atexit.register(print_tally)
    unittest.main(verbosity=2)

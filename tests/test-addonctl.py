#!/usr/bin/python3
# addonctl as a process, on a private message bus that each test starts for
# itself: against the reference service addon-managerd, against a small
# service written here with GIO's Python bindings (for replies the reference
# service never gives: chosen values and texts, error replies, replies of the
# wrong type, no reply at all), and against nothing at all.
#
# Environment: ADDONCTL and ADDON_MANAGERD name the built programs,
# ADDON_MANAGER_DATA_DIR the directory with com.trel.AddonManager.xml.
#
# The same file is the stub service when run as
#   test-addonctl.py --stub MODE BUS-NAME [ERROR-NAME ERROR-MESSAGE]
# (see stub_main).

import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import socket
import tempfile
import time
import tty
import unittest

from gi.repository import Gio, GLib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from bustest import (INTERFACE, METHODS, OBJECT_PATH, OTHER_USER, STRING_METHODS, as_other_user,  # noqa: E402
                     other_user_available)
import bustest  # noqa: E402

PYTHON = "/usr/bin/python3"
BUS_NAME = bustest.BUS_NAME

# No single process of a test may take longer than this; waits for a
# process to get ready are bounded the same way.
PROCESS_TIMEOUT = 30

# addonctl's commands are the interface's methods, as the XML lists them.
STRING_COMMANDS = STRING_METHODS
ALL_COMMANDS = METHODS

SERVICE_UNKNOWN = ("org.freedesktop.DBus.Error.ServiceUnknown: "
                   "The name com.trel.AddonManager was not provided by any .service files")

# What the stub's formats method answers, unless a test says otherwise.
STUB_FORMATS = [0, ["1", "2.0", "ünï"], [], ["ed25519"], "x86_64"]

# One line naming the command, a D-Bus error name and a message.
FAILURE_LINE = re.compile(r"^addonctl: ([a-z]+): ((?:[A-Za-z_][A-Za-z0-9_]*\.)+[A-Za-z_][A-Za-z0-9_]*): (.+)\n$")


def project_version():
    source_root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    with open(os.path.join(source_root, "meson.build"), encoding="utf-8") as meson:
        return re.search(r"version:\s*'([^']+)'", meson.read()).group(1)


# ---------------------------------------------------------------------------
# The stub service


def stub_main(argv):
    """A com.trel.AddonManager service that owns BUS-NAME on the session bus
    and answers by MODE:

      echo        a string method whose argument is "<int>;<text>" answers
                  (int, text); one whose argument is "!<name>;<message>"
                  answers with that D-Bus error; any other argument gives
                  (0, "<method>:<arg>").
                  formats answers $STUB_FORMATS (JSON) or STUB_FORMATS.
      error       every method answers with the D-Bus error ERROR-NAME and
                  ERROR-MESSAGE.
      wrong-type  every method answers with a body of the wrong type.
      silent      no method ever answers.

    It prints "ready" once it owns the name, and exits on SIGTERM, when the
    bus goes away, or after two minutes."""
    mode, bus_name = argv[0], argv[1]
    with open(os.path.join(os.environ["ADDON_MANAGER_DATA_DIR"], "com.trel.AddonManager.xml"),
              encoding="utf-8") as xml:
        interface = Gio.DBusNodeInfo.new_for_xml(xml.read()).lookup_interface(INTERFACE)
    formats = json.loads(os.environ.get("STUB_FORMATS", json.dumps(STUB_FORMATS)))
    loop = GLib.MainLoop()
    unanswered = []

    def on_call(connection, sender, path, iface, method, parameters, invocation):
        if mode == "error":
            invocation.return_dbus_error(argv[2], argv[3])
        elif mode == "silent":
            unanswered.append(invocation)
        elif mode == "wrong-type":
            reply = Gio.DBusMessage.new_method_reply(invocation.get_message())
            reply.set_body(GLib.Variant("(s)", (method,)))
            connection.send_message(reply, Gio.DBusSendMessageFlags.NONE)
        elif method == "formats":
            invocation.return_value(GLib.Variant("(iasasass)", tuple(formats)))
        else:
            argument = parameters.unpack()[0]
            literal = re.match(r"^(-?[0-9]+);(.*)$", argument, re.DOTALL)
            error = re.match(r"^!([^;]+);(.*)$", argument, re.DOTALL)
            if error:
                invocation.return_dbus_error(error.group(1), error.group(2))
                return
            if literal:
                reply = (int(literal.group(1)), literal.group(2))
            else:
                reply = (0, method + ":" + argument)
            invocation.return_value(GLib.Variant("(is)", reply))

    def on_bus_acquired(connection, name):
        connection.register_object(OBJECT_PATH, interface, on_call, None, None)
        connection.connect("closed", lambda *args: loop.quit())

    def on_name_acquired(connection, name):
        print("ready", flush=True)

    owner = Gio.bus_own_name(Gio.BusType.SESSION, bus_name, Gio.BusNameOwnerFlags.NONE,
                             on_bus_acquired, on_name_acquired, lambda *args: loop.quit())
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, lambda: loop.quit() or False)
    GLib.timeout_add_seconds(120, lambda: loop.quit() or False)
    loop.run()
    Gio.bus_unown_name(owner)


# ---------------------------------------------------------------------------
# Fixtures


def read_line(process, timeout=PROCESS_TIMEOUT):
    """The first line a process prints, waiting at most @timeout seconds."""
    ready, _, _ = select.select([process.stdout], [], [], timeout)
    if not ready:
        raise AssertionError("%s printed nothing within %s s" % (process.args[0], timeout))
    return process.stdout.readline().decode()


BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={dir}</listen>
  <servicedir>{dir}/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


class ProcessTestCase(bustest.TestCase):
    """Each test gets bustest's work folder (self.tmpdir), an environment
    for the processes it runs, and processes that are stopped when it
    ends."""

    PROCESS_TIMEOUT = PROCESS_TIMEOUT
    WORKDIR_PREFIX = "test-addonctl."

    def setUp(self):
        super().setUp()
        self.tmpdir = self.workdir
        self.env = dict(os.environ)
        for name in ("DBUS_STARTER_ADDRESS", "DBUS_STARTER_BUS_TYPE"):
            self.env.pop(name, None)
        self.env.update({
            # Nothing here may reach a bus of the machine's own.
            "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(self.tmpdir, "no-session-bus"),
            "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=" + os.path.join(self.tmpdir, "no-system-bus"),
            "LC_ALL": "C.UTF-8",
            "G_DEBUG": "fatal-criticals",
        })

    def spawn(self, argv, **kwargs):
        """Starts a process that the test's clean-up stops: SIGTERM, then
        SIGKILL if it has not gone within ten seconds."""
        kwargs.setdefault("stdout", subprocess.PIPE)
        process = subprocess.Popen(argv, **kwargs)

        def stop():
            bustest.stop_process(process, 10)
            if process.stdout:
                process.stdout.close()

        self.addCleanup(stop)
        return process

    def addonctl(self, *args, env=None, timeout=PROCESS_TIMEOUT):
        return subprocess.run([os.environ["ADDONCTL"], *args], env=env or self.env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)

    def assert_run(self, result, status, stdout=None, stderr=None):
        """Checks a finished addonctl against its expected exit status and,
        when given, the exact texts it printed."""
        shown = "status %s, stdout %r, stderr %r" % (result.returncode, result.stdout, result.stderr)
        self.assertEqual(result.returncode, status, shown)
        if stdout is not None:
            self.assertEqual(result.stdout.decode(), stdout, shown)
        if stderr is not None:
            self.assertEqual(result.stderr.decode(), stderr, shown)

    def assert_failure_line(self, result, command, error_name=None):
        """Exit status 2, nothing on stdout and one line on stderr that names
        the command and a D-Bus error. Returns the error's message."""
        self.assert_run(result, 2, stdout="")
        line = FAILURE_LINE.match(result.stderr.decode())
        self.assertIsNotNone(line, result.stderr)
        self.assertEqual(line.group(1), command)
        if error_name is not None:
            self.assertEqual(line.group(2), error_name, result.stderr)
        return line.group(3)


class BusTestCase(ProcessTestCase):
    """A private dbus-daemon for each test, which starts services only from
    a directory of the test's own (empty unless the test puts a .service
    file there)."""

    def setUp(self):
        super().setUp()
        os.mkdir(os.path.join(self.tmpdir, "services"))
        config = os.path.join(self.tmpdir, "bus.conf")
        with open(config, "w", encoding="utf-8") as f:
            f.write(BUS_CONFIG.format(dir=self.tmpdir))
        bus = self.spawn(["dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile",
                          "--print-address=1"], env=self.env, stderr=subprocess.DEVNULL)
        self.address = read_line(bus).strip()
        self.assertTrue(self.address.startswith("unix:"), self.address)
        self.connection = Gio.DBusConnection.new_for_address_sync(
            self.address,
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)
        self.addCleanup(self.connection.close_sync, None)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.address

    def name_has_owner(self, name):
        reply = self.connection.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                          "org.freedesktop.DBus", "NameHasOwner",
                                          GLib.Variant("(s)", (name,)), GLib.VariantType("(b)"),
                                          Gio.DBusCallFlags.NONE, -1, None)
        return reply.unpack()[0]

    def wait_for_name(self, name, process):
        deadline = time.monotonic() + PROCESS_TIMEOUT
        while not self.name_has_owner(name):
            self.assertIsNone(process.poll(), "%s exited before owning %s" % (process.args[0], name))
            self.assertLess(time.monotonic(), deadline, "nobody owned %s in time" % name)
            time.sleep(0.05)

    def stop_stub(self, stub, bus_name=BUS_NAME):
        """Stops a stub and waits until its name is free again."""
        stub.terminate()
        stub.wait(PROCESS_TIMEOUT)
        deadline = time.monotonic() + PROCESS_TIMEOUT
        while self.name_has_owner(bus_name):
            self.assertLess(time.monotonic(), deadline, "%s stayed owned" % bus_name)
            time.sleep(0.05)

    def start_stub(self, mode, *extra, bus_name=BUS_NAME, formats=None):
        env = dict(self.env)
        if formats is not None:
            env["STUB_FORMATS"] = json.dumps(formats)
        stub = self.spawn([PYTHON, os.path.abspath(__file__), "--stub", mode, bus_name, *extra], env=env)
        self.assertEqual(read_line(stub), "ready\n")
        return stub

    def start_service(self, *extra):
        state_dir = os.path.join(self.tmpdir, "state")
        os.makedirs(state_dir, exist_ok=True)
        service = self.spawn([os.environ["ADDON_MANAGERD"], "--state-dir=" + state_dir, *extra],
                             env=self.env, stdout=subprocess.DEVNULL)
        self.wait_for_name(BUS_NAME, service)
        return service


# ---------------------------------------------------------------------------
# Against the stub: exact outputs for chosen replies


class StubRepliesTest(BusTestCase):

    def test_every_string_command_prints_stdout_and_exits_by_its_value(self):
        self.start_stub("echo")
        # (argument the stub turns into its reply, exit status, stdout, stderr
        # after "addonctl: COMMAND: ")
        cases = [
            ("0;done\n", 0, "done\n", None),
            ("0;no newline at the end", 0, "no newline at the end\n", None),
            ("0;two\nlines", 0, "two\nlines\n", None),
            ("0;two\nlines\n\n", 0, "two\nlines\n\n", None),
            ("0;", 0, "", None),
            ("0;ünï ✓", 0, "ünï ✓\n", None),
            ("3;refused\n", 1, "refused\n", "returned 3\n"),
            ("-1;negative", 1, "negative\n", "returned -1\n"),
            ("2147483647;", 1, "", "returned 2147483647\n"),
            ("plain", 0, "{method}:plain\n", None),
        ]
        for command in STRING_COMMANDS:
            for argument, status, stdout, stderr in cases:
                with self.subTest(command=command, argument=argument):
                    expected_stderr = "" if stderr is None else "addonctl: %s: %s" % (command, stderr)
                    # "--" lets an argument begin with "-".
                    self.assert_run(self.addonctl(command, "--", argument), status,
                                    stdout=stdout.format(method=command), stderr=expected_stderr)

    def test_list_without_a_command_sends_all(self):
        self.start_stub("echo")
        self.assert_run(self.addonctl("list"), 0, stdout="list:all\n", stderr="")
        self.assert_run(self.addonctl("list", ""), 0, stdout="list:\n", stderr="")

    def test_an_argument_that_looks_like_an_option_goes_after_a_double_dash(self):
        self.start_stub("echo")
        self.assert_run(self.addonctl("install", "--", "--json"), 0, stdout="install:--json\n", stderr="")
        self.assert_run(self.addonctl("--json", "info", "--", "-x"), 0,
                        stdout='{"value":0,"stdout":"info:-x"}\n', stderr="")
        # "--" may also come before the command, and is sent when it comes twice.
        self.assert_run(self.addonctl("--", "info", "-x"), 0, stdout="info:-x\n", stderr="")
        self.assert_run(self.addonctl("install", "--", "--"), 0, stdout="install:--\n", stderr="")
        self.assert_run(self.addonctl("install", "--", "-"), 0, stdout="install:-\n", stderr="")
        # Without it, the argument is an unknown option.
        self.assert_run(self.addonctl("info", "-x"), 64, stdout="")

    def test_formats_prints_labelled_lines(self):
        cases = [
            (STUB_FORMATS, 0,
             "manifest versions: 1, 2.0, ünï\n"
             "package format versions: (none)\n"
             "signing method versions: ed25519\n"
             "architecture: x86_64\n", ""),
            ([5, [], ["a"], [], ""], 1,
             "manifest versions: (none)\n"
             "package format versions: a\n"
             "signing method versions: (none)\n"
             "architecture: (none)\n", "addonctl: formats: returned 5\n"),
        ]
        for formats, status, stdout, stderr in cases:
            with self.subTest(formats=formats):
                stub = self.start_stub("echo", formats=formats)
                self.assert_run(self.addonctl("formats"), status, stdout=stdout, stderr=stderr)
                self.stop_stub(stub)

    def test_json_of_a_string_reply_parses_back_to_the_reply(self):
        self.start_stub("echo")
        cases = [
            ("0;", 0, {"value": 0, "stdout": ""}),
            ('0;say "hi"\n\tand \\ go ✓', 0, {"value": 0, "stdout": 'say "hi"\n\tand \\ go ✓'}),
            ("-7;refused\n", 1, {"value": -7, "stdout": "refused\n"}),
        ]
        for command in STRING_COMMANDS:
            for argument, status, expected in cases:
                with self.subTest(command=command, argument=argument):
                    result = self.addonctl("--json", command, "--", argument)
                    self.assert_run(result, status)
                    # One object on one line.
                    self.assertEqual(result.stdout.count(b"\n"), 1, result.stdout)
                    self.assertEqual(json.loads(result.stdout), expected)
                    if status:
                        self.assertEqual(result.stderr.decode(),
                                         "addonctl: %s: returned %d\n" % (command, expected["value"]))

    def test_json_of_formats_parses_back_to_the_reply(self):
        for formats in (STUB_FORMATS, [-2, [], [], [], ""]):
            with self.subTest(formats=formats):
                stub = self.start_stub("echo", formats=formats)
                result = self.addonctl("formats", "--json")
                self.assert_run(result, 0 if formats[0] == 0 else 1)
                self.assertEqual(json.loads(result.stdout), {
                    "value": formats[0],
                    "manifest_versions": formats[1],
                    "package_format_versions": formats[2],
                    "signing_method_versions": formats[3],
                    "architecture": formats[4],
                })
                self.stop_stub(stub)

    def test_dest_and_object_path_choose_the_service(self):
        self.start_stub("echo", bus_name="com.example.Other")
        self.assert_run(self.addonctl("--dest=com.example.Other", "install", "0;there\n"), 0,
                        stdout="there\n", stderr="")
        self.assert_run(self.addonctl("--dest", "com.example.Other", "--object-path", OBJECT_PATH,
                                      "formats"), 0)
        # The default name has no owner here.
        self.assert_run(self.addonctl("install", "x"), 2,
                        stderr="addonctl: install: " + SERVICE_UNKNOWN + "\n")
        # Nothing is exported at another path.
        self.assert_failure_line(self.addonctl("--dest=com.example.Other", "--object-path=/com/example",
                                               "install", "x"), "install")

    def test_system_chooses_the_system_bus(self):
        self.start_stub("echo")
        env = dict(self.env)
        env["DBUS_SYSTEM_BUS_ADDRESS"] = self.address
        env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(self.tmpdir, "no-session-bus")
        self.assert_failure_line(self.addonctl("install", "x", env=env), "install",
                                 "org.freedesktop.DBus.Error.NoServer")
        self.assert_failure_line(self.addonctl("--session", "install", "x", env=env), "install",
                                 "org.freedesktop.DBus.Error.NoServer")
        self.assert_run(self.addonctl("--system", "install", "0;on the system bus", env=env), 0,
                        stdout="on the system bus\n", stderr="")

    def test_several_clients_at_once_each_get_their_own_reply(self):
        self.start_stub("echo")
        clients = []
        for i in range(24):
            command = STRING_COMMANDS[i % len(STRING_COMMANDS)]
            args = (["--json"] if i % 2 else []) + [command, "%d;reply %d" % (i % 3, i)]
            clients.append((i, args, subprocess.Popen([os.environ["ADDONCTL"], *args], env=self.env,
                                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE)))
        for i, args, client in clients:
            with self.subTest(args=args):
                stdout, stderr = client.communicate(timeout=PROCESS_TIMEOUT)
                self.assertEqual(client.returncode, 0 if i % 3 == 0 else 1, stderr)
                if i % 2:
                    self.assertEqual(json.loads(stdout), {"value": i % 3, "stdout": "reply %d" % i})
                else:
                    self.assertEqual(stdout.decode(), "reply %d\n" % i)


# ---------------------------------------------------------------------------
# Failures: one line on stderr, exit status 2


class FailureTest(BusTestCase):

    def test_every_command_without_a_service_reports_service_unknown(self):
        for command in ALL_COMMANDS:
            args = [command] if command in ("list", "formats") else [command, "foo"]
            for json_flag in ([], ["--json"]):
                with self.subTest(args=json_flag + args):
                    result = self.addonctl(*json_flag, *args)
                    self.assert_run(result, 2, stderr="addonctl: %s: %s\n" % (command, SERVICE_UNKNOWN))
                    if json_flag:
                        name, message = SERVICE_UNKNOWN.split(": ", 1)
                        self.assertEqual(json.loads(result.stdout), {"error": {"name": name, "message": message}})
                    else:
                        self.assertEqual(result.stdout, b"")

    def test_an_error_reply_is_shown_with_its_name_and_message(self):
        cases = [
            # A name GIO does not know, and names it maps to its own error
            # codes: either way the line shows the name and the bare message.
            ("com.trel.AddonManager.Error.Nope", "nope to that"),
            ("org.freedesktop.DBus.Error.AccessDenied", "only root may do that"),
            ("org.freedesktop.DBus.Error.InvalidArgs", "GDBus.Error lookalike: still the message"),
        ]
        for name, message in cases:
            with self.subTest(name=name):
                stub = self.start_stub("error", name, message)
                for command in ALL_COMMANDS:
                    args = [command] if command == "formats" else [command, "foo"]
                    self.assert_run(self.addonctl(*args), 2, stdout="",
                                    stderr="addonctl: %s: %s: %s\n" % (command, name, message))
                self.assert_run(self.addonctl("--json", "list"), 2,
                                stdout=json.dumps({"error": {"name": name, "message": message}},
                                                  separators=(",", ":"), ensure_ascii=False) + "\n",
                                stderr="addonctl: list: %s: %s\n" % (name, message))
                self.stop_stub(stub)

    def test_a_message_over_several_lines_is_shown_on_one(self):
        self.start_stub("error", "com.trel.AddonManager.Error.Long", "first\nsecond\r\nthird")
        self.assert_run(self.addonctl("install", "foo"), 2, stdout="",
                        stderr="addonctl: install: com.trel.AddonManager.Error.Long: first second  third\n")

    def test_json_puts_a_failure_on_stdout_too(self):
        # (how the call fails, arguments, the error name, its message or
        # None when it is GIO's own text, and how the line on stderr shows it)
        cases = [
            ("error", ["com.trel.AddonManager.Error.Long", 'first "line"\nsecond\t\\ ünï\x01'],
             "com.trel.AddonManager.Error.Long", 'first "line"\nsecond\t\\ ünï\x01',
             'first "line" second\t\\ ünï\\u{1}'),
            ("wrong-type", [], "org.freedesktop.DBus.Error.InvalidSignature", None, None),
            ("address", [], "org.freedesktop.DBus.Error.NoServer", None, None),
        ]
        for how, extra, name, message, shown in cases:
            for command in ("install", "formats"):
                with self.subTest(how=how, command=command):
                    stub = self.start_stub(how, *extra) if how != "address" else None
                    args = ["--json", command] + (["foo"] if command != "formats" else [])
                    if how == "address":
                        args.insert(0, "--address=unix:path=" + os.path.join(self.tmpdir, "nobody-listens"))
                    result = self.addonctl(*args)
                    # The same status and the same line on stderr as without --json.
                    plain = self.addonctl(*[a for a in args if a != "--json"])
                    self.assert_run(result, 2, stderr=plain.stderr.decode())
                    self.assertEqual(plain.returncode, 2)
                    self.assertEqual(result.stdout.count(b"\n"), 1, result.stdout)
                    error = json.loads(result.stdout)["error"]
                    self.assertEqual(set(error), {"name", "message"})
                    self.assertEqual(error["name"], name)
                    if message is not None:
                        self.assertEqual(error["message"], message)
                    line = FAILURE_LINE.match(plain.stderr.decode())
                    self.assertEqual(line.group(2), error["name"])
                    self.assertEqual(line.group(3), shown or re.sub(r"[\r\n]", " ", error["message"]))
                    if stub:
                        self.stop_stub(stub)

    def test_timeout_ends_a_call_that_gets_no_reply(self):
        self.start_stub("silent")
        # Far below GIO's own default of 25 s: without the option taking
        # effect, the bound on the process would be hit first.
        for seconds in ("1", "0.25"):
            with self.subTest(timeout=seconds):
                result = self.addonctl("--timeout=" + seconds, "install", "foo", timeout=20)
                self.assert_run(result, 2, stdout="",
                                stderr="addonctl: install: org.freedesktop.DBus.Error.Timeout: Timeout was reached\n")
        result = self.addonctl("--timeout", "0.25", "formats", timeout=20)
        self.assert_failure_line(result, "formats", "org.freedesktop.DBus.Error.Timeout")

    def test_a_reply_of_the_wrong_type_is_a_failure(self):
        self.start_stub("wrong-type")
        for command in ALL_COMMANDS:
            args = [command] if command == "formats" else [command, "foo"]
            with self.subTest(command=command):
                self.assert_failure_line(self.addonctl(*args), command,
                                         "org.freedesktop.DBus.Error.InvalidSignature")

    def test_a_bad_address_is_reported_as_a_failure_to_connect(self):
        cases = [
            ("nonsense", "org.freedesktop.DBus.Error.BadAddress"),
            ("unix:path=" + os.path.join(self.tmpdir, "nobody-listens"), "org.freedesktop.DBus.Error.NoServer"),
            ("unix:abstract=test-addonctl-nobody-listens-%d" % os.getpid(), "org.freedesktop.DBus.Error.NoServer"),
            ("unix:tmpdir=" + self.tmpdir, "org.freedesktop.DBus.Error.BadAddress"),
            ("unix:path=", "org.freedesktop.DBus.Error.BadAddress"),
            ("unix:path=/a%zz", "org.freedesktop.DBus.Error.BadAddress"),
            ("unix:path=/a,colour=blue", "org.freedesktop.DBus.Error.BadAddress"),
            ("unix:guid=0123456789abcdef0123456789abcdef", "org.freedesktop.DBus.Error.BadAddress"),
        ]
        for address, name in cases:
            with self.subTest(address=address):
                self.assert_failure_line(self.addonctl("--address=" + address, "list"), "list", name)
        env = dict(self.env)
        env["DBUS_SESSION_BUS_ADDRESS"] = "nonsense"
        self.assert_failure_line(self.addonctl("info", "foo", env=env), "info",
                                 "org.freedesktop.DBus.Error.BadAddress")


# ---------------------------------------------------------------------------
# Terminal controls: escaped on a terminal and on stderr, kept in a pipe


# (a character a terminal acts on, how stdout on a terminal shows it, how
# the line on stderr shows it)
TERMINAL_CONTROLS = [
    ("\x1b]0;retitled\x07", "\\e]0;retitled\\a", "\\e]0;retitled\\a"),
    ("\x1b[2J\x1b[H", "\\e[2J\\e[H", "\\e[2J\\e[H"),
    ("\x08", "\\b", "\\b"),
    ("\r", "\\r", " "),
    ("\x01", "\\u{1}", "\\u{1}"),
    ("\x7f", "\\u{7F}", "\\u{7F}"),
    ("\x85", "\\u{85}", "\\u{85}"),
    ("\x9b", "\\u{9B}", "\\u{9B}"),
    ("\u202a", "\\u{202A}", "\\u{202A}"),
    ("\u202e", "\\u{202E}", "\\u{202E}"),
    ("\u2066", "\\u{2066}", "\\u{2066}"),
    ("\u2069", "\\u{2069}", "\\u{2069}"),
    ("\u2028", "\\u{2028}", "\\u{2028}"),
    ("\u2029", "\\u{2029}", "\\u{2029}"),
    # Invisible characters: a zero-width space, and a tag beyond the BMP.
    ("\u200b", "\\u{200B}", "\\u{200B}"),
    ("\U000e0001", "\\u{E0001}", "\\u{E0001}"),
    # What a text is laid out with stays, but for the line on stderr.
    ("\t", "\t", "\t"),
    ("\n", "\n", " "),
]

# The characters JSON may carry only as an escape (C0 controls, DEL, C1
# controls, bidirectional controls, separators, invisible characters): none
# of them may appear raw.
RAW_IN_JSON = re.compile("[\x00-\x1f\x7f-\x9f\u200b\u202a-\u202e\u2066-\u2069\u2028\u2029\U000e0001]")


class TerminalControlsTest(BusTestCase):

    def addonctl_on_terminal(self, *args, env=None):
        """addonctl with its stdout on a pseudo-terminal (in raw mode, so
        that the terminal adds no carriage returns) and stderr on a pipe.
        Returns (status, what the terminal got, stderr)."""
        master, slave = os.openpty()
        tty.setraw(slave)
        try:
            process = subprocess.Popen([os.environ["ADDONCTL"], *args], env=env or self.env, stdout=slave,
                                       stderr=subprocess.PIPE)
        finally:
            os.close(slave)
        shown = b""
        try:
            while True:
                ready, _, _ = select.select([master], [], [], PROCESS_TIMEOUT)
                self.assertTrue(ready, "addonctl wrote nothing to the terminal in time")
                try:
                    chunk = os.read(master, 4096)
                except OSError:  # EIO: addonctl has closed the terminal
                    break
                if not chunk:
                    break
                shown += chunk
        finally:
            os.close(master)
        stderr = process.communicate(timeout=PROCESS_TIMEOUT)[1]
        return process.returncode, shown.decode(), stderr.decode()

    def test_a_terminal_gets_every_control_of_a_reply_escaped(self):
        self.start_stub("echo")
        for raw, on_terminal, _ in TERMINAL_CONTROLS:
            with self.subTest(character=raw):
                status, shown, stderr = self.addonctl_on_terminal("install", "--", "0;a%sb" % raw)
                self.assertEqual((status, shown, stderr), (0, "a%sb\n" % on_terminal, ""))

    def test_an_error_message_is_escaped_wherever_stdout_goes(self):
        self.start_stub("echo")
        name = "com.trel.AddonManager.Error.Test"
        for raw, _, on_line in TERMINAL_CONTROLS:
            argument = "!%s;a%sb" % (name, raw)
            line = "addonctl: info: %s: a%sb\n" % (name, on_line)
            with self.subTest(character=raw, stdout="terminal"):
                self.assertEqual(self.addonctl_on_terminal("info", "--", argument), (2, "", line))
            with self.subTest(character=raw, stdout="pipe"):
                self.assert_run(self.addonctl("info", "--", argument), 2, stdout="", stderr=line)

    def test_a_terminal_gets_every_control_of_formats_escaped(self):
        versions = ["a%sb" % raw for raw, _, _ in TERMINAL_CONTROLS]
        self.start_stub("echo", formats=[0, versions, [], versions[:1], "x86\x1b[2J"])
        status, shown, stderr = self.addonctl_on_terminal("formats")
        self.assertEqual((status, stderr), (0, ""))
        # The labels' own lines come after the versions' newline row.
        self.assertEqual(shown.split("\n")[-4:],
                         ["package format versions: (none)", "signing method versions: a\\e]0;retitled\\ab",
                          "architecture: x86\\e[2J", ""])
        for raw, on_terminal, _ in TERMINAL_CONTROLS:
            with self.subTest(character=raw):
                self.assertIn("a%sb" % on_terminal, shown)
                if raw not in "\t\n":
                    self.assertNotIn(raw, shown)

    def test_json_escapes_every_control_in_every_string(self):
        self.start_stub("echo", formats=[0, ["a%sb" % raw for raw, _, _ in TERMINAL_CONTROLS], [], [], "\u202ex"])
        name = "com.trel.AddonManager.Error.Test"
        for raw, _, _ in TERMINAL_CONTROLS:
            text = "a%sb" % raw
            # (arguments, exit status, the object it must parse back to)
            cases = [
                (["install", "--", "0;" + text], 0, {"value": 0, "stdout": text}),
                (["install", "--", "!%s;%s" % (name, text)], 2, {"error": {"name": name, "message": text}}),
            ]
            for args, status, expected in cases:
                for where in ("pipe", "terminal"):
                    with self.subTest(character=raw, args=args, stdout=where):
                        if where == "pipe":
                            result = self.addonctl("--json", *args)
                            got_status, stdout = result.returncode, result.stdout.decode()
                        else:
                            got_status, stdout, _ = self.addonctl_on_terminal("--json", *args)
                        self.assertEqual(got_status, status)
                        self.assertIsNone(RAW_IN_JSON.search(stdout.rstrip("\n")), stdout)
                        self.assertEqual(json.loads(stdout), expected)
        result = self.addonctl("--json", "formats")
        self.assert_run(result, 0, stderr="")
        self.assertIsNone(RAW_IN_JSON.search(result.stdout.decode().rstrip("\n")), result.stdout)
        self.assertEqual(json.loads(result.stdout)["manifest_versions"],
                         ["a%sb" % raw for raw, _, _ in TERMINAL_CONTROLS])
        self.assertEqual(json.loads(result.stdout)["architecture"], "\u202ex")

    def test_a_pipe_gets_stdout_byte_for_byte(self):
        everything = "".join(raw for raw, _, _ in TERMINAL_CONTROLS) + "end"
        self.start_stub("echo", formats=[0, [everything, "v"], [], [], everything])
        self.assert_run(self.addonctl("install", "--", "0;" + everything), 0, stdout=everything + "\n", stderr="")
        self.assert_run(self.addonctl("formats"), 0,
                        stdout="manifest versions: %s, v\n"
                               "package format versions: (none)\n"
                               "signing method versions: (none)\n"
                               "architecture: %s\n" % (everything, everything), stderr="")


# ---------------------------------------------------------------------------
# Connecting: bounded by --timeout, 25 s without it


class ConnectTimeoutTest(ProcessTestCase):
    # A listening socket that nobody ever accepts from: the kernel completes
    # the connection all the same, and the client's greeting goes unanswered.

    def listening_socket(self, name, backlog=16):
        """The path of a socket listening in the work folder, with room for
        @backlog connections that nobody accepts."""
        path = os.path.join(self.tmpdir, name)
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(listener.close)
        listener.bind(path)
        listener.listen(backlog)
        return path

    def mute_socket(self):
        return "unix:path=" + self.listening_socket("mute")

    def assert_timed_out_connecting(self, result, seconds):
        message = self.assert_failure_line(result, "list", "org.freedesktop.DBus.Error.Timeout")
        self.assertIn("timed out while connecting", message)
        self.assertIn("%s s" % seconds, message)

    def test_timeout_ends_connecting_to_a_server_that_never_speaks(self):
        address = self.mute_socket()
        # (how addonctl finds the address, the time-out in seconds)
        cases = [
            ("--address", "1"),
            ("DBUS_SESSION_BUS_ADDRESS", "0.25"),
            ("--address", "0.25"),
        ]
        for how, seconds in cases:
            for json_flag in ([], ["--json"]):
                with self.subTest(how=how, timeout=seconds, json=json_flag):
                    env = dict(self.env, DBUS_SESSION_BUS_ADDRESS=address)
                    args = ["--timeout=" + seconds, *json_flag, "list"]
                    if how == "--address":
                        args.insert(0, "--address=" + address)
                    # Ends within the time-out and a margin, or the run fails.
                    result = self.addonctl(*args, env=env, timeout=float(seconds) + 10)
                    if json_flag:
                        error = json.loads(result.stdout)["error"]
                        self.assertEqual(error["name"], "org.freedesktop.DBus.Error.Timeout")
                        result.stdout = b""
                    self.assert_timed_out_connecting(result, seconds)

    # A server whose listen backlog is full refuses connections at once
    # (EAGAIN): addonctl tries again until its time is up, and then says
    # that the backlog stayed full, rather than failing at once.
    def test_a_full_backlog_is_waited_for_within_the_timeout(self):
        path = self.listening_socket("full", backlog=0)
        while True:
            filler = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.addCleanup(filler.close)
            filler.setblocking(False)
            try:
                filler.connect(path)
            except BlockingIOError:
                break
        address = "unix:path=" + path
        for how in ("--address", "DBUS_SESSION_BUS_ADDRESS"):
            with self.subTest(how=how):
                env = dict(self.env, DBUS_SESSION_BUS_ADDRESS=address)
                args = ["--timeout=1", "list"]
                if how == "--address":
                    args.insert(0, "--address=" + address)
                result = self.addonctl(*args, env=env, timeout=1 + 10)
                message = self.assert_failure_line(result, "list", "org.freedesktop.DBus.Error.Timeout")
                self.assertIn("listen backlog stayed full for 1 s", message)

    @bustest.slow
    def test_connecting_gives_up_after_25_seconds_by_default(self):
        address = self.mute_socket()
        result = self.addonctl("--address=" + address, "list", timeout=25 + 15)
        self.assert_timed_out_connecting(result, "25")

    # The bound without --timeout, shortened through the time constants'
    # knob; the one above tries the shipped 25 s in the slow suite. A
    # --timeout still wins over it.
    def test_the_default_connect_bound_is_the_one_the_test_knob_sets(self):
        address = self.mute_socket()
        env = bustest.with_timeouts(self.env, connect=300)
        self.assert_timed_out_connecting(self.addonctl("--address=" + address, "list", env=env), "0.3")
        result = self.addonctl("--address=" + address, "--timeout=0.2", "list", env=env)
        self.assert_timed_out_connecting(result, "0.2")


# ---------------------------------------------------------------------------
# Peer-to-peer: the server must run as us, as root, or as --server-uid


PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "peers", "peer.py")


class PeerTrustTest(ProcessTestCase):

    def setUp(self):
        super().setUp()
        # Any bus would be the wrong place to go: the session bus is absent.
        self.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(self.tmpdir, "no-bus")

    def folder_of(self, user):
        """A folder that @user owns and may write in (root's or
        OTHER_USER's), with copies of peer.py and the interface XML that
        every user can read: the source tree may lie where only root enters."""
        folder = tempfile.mkdtemp(prefix="test-addonctl-peer.")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        os.chmod(folder, 0o755)
        shutil.copy(PEER, folder)
        shutil.copy(os.path.join(os.environ["ADDON_MANAGER_DATA_DIR"], "com.trel.AddonManager.xml"), folder)
        if user != "root":
            import pwd
            entry = pwd.getpwnam(user)
            os.chown(folder, entry.pw_uid, entry.pw_gid)
        return folder

    def start_peer(self, user, mode, listen):
        """peer.py run by @user in a folder of its own; @listen is formatted
        with the folder. Returns (the folder, the process, the first line
        it printed)."""
        folder = self.folder_of(user)
        argv = [PYTHON, os.path.join(folder, "peer.py"), mode, listen.format(folder=folder)]
        if mode == "serve":
            argv.append(os.path.join(folder, "com.trel.AddonManager.xml"))
        peer = self.spawn(as_other_user(argv) if user != "root" else argv, cwd=folder, env=self.env)
        return folder, peer, read_line(peer).strip()

    def start_server(self, user, listen):
        _, _, line = self.start_peer(user, "serve", listen)
        self.assertTrue(line.startswith("address: "), line)
        return line[len("address: "):]

    @unittest.skipUnless(other_user_available(), "needs root, setpriv, nobody and nogroup")
    def test_a_server_is_trusted_by_the_user_that_runs_it(self):
        nobody = __import__("pwd").getpwnam(OTHER_USER).pw_uid
        servers = {}
        for user in ("root", OTHER_USER):
            for kind in ("path", "abstract"):
                listen = ("unix:path={folder}/socket" if kind == "path"
                          else "unix:abstract=test-addonctl-%d-%s" % (os.getpid(), user))
                servers[user, kind] = self.start_server(user, listen)
        refused = "org.freedesktop.DBus.Error.AccessDenied"
        # (who runs the server, the options, whether addonctl trusts it)
        cases = [
            ("root", [], True),
            ("root", ["--server-uid=%d" % nobody], True),
            (OTHER_USER, [], False),
            (OTHER_USER, ["--server-uid=%d" % nobody], True),
            (OTHER_USER, ["--server-uid=4321"], False),
            (OTHER_USER, ["--server-uid=0"], False),
        ]
        for user, options, trusted in cases:
            for kind in ("path", "abstract"):
                address = servers[user, kind]
                with self.subTest(user=user, options=options, kind=kind):
                    result = self.addonctl("--address=" + address, *options, "install", "foo")
                    if trusted:
                        self.assert_run(result, 0, stdout="install:foo\n", stderr="")
                        continue
                    message = self.assert_failure_line(result, "install", refused)
                    self.assertIn("uid %d" % nobody, message)
                    self.assertIn(address, message)
                    if options:
                        self.assertIn("neither the uid %s that --server-uid names" % options[0].split("=")[1],
                                      message)
                    else:
                        # It names the option that would trust this server.
                        self.assertIn("--server-uid=%d would trust it" % nobody, message)
                    with_json = self.addonctl("--json", "--address=" + address, *options, "install", "foo")
                    self.assertEqual(with_json.returncode, 2)
                    self.assertEqual(json.loads(with_json.stdout)["error"]["name"], refused)

    def test_a_trusted_server_that_refuses_this_user_is_said_to_have_refused_it(self):
        folder, server, line = self.start_peer("root", "refuse", "unix:path={folder}/socket")
        self.assertTrue(line.startswith("address: "), line)
        address = line[len("address: "):]
        own = os.geteuid()
        for options in ([], ["--server-uid=4321"]):
            with self.subTest(options=options):
                result = self.addonctl("--address=" + address, *options, "install", "foo")
                message = self.assert_failure_line(result, "install", "org.freedesktop.DBus.Error.AuthFailed")
                # The server did refuse it: the event, not a guess.
                self.assertEqual(read_line(server).strip(), "refused uid %d" % own)
                self.assertIn("the server at %s (uid %d) did not accept this user (uid %d) while authenticating: "
                              % (address, own, own), message)
                # GIO's own words stay, after what they mean here.
                self.assertRegex(message, r"while authenticating: [^.]+\. ")
                self.assertIn('logs each one it refuses ("refused a peer of uid %d"): '
                              "see journalctl -t addon-managerd, or its standard error" % own, message)

    @unittest.skipUnless(other_user_available(), "needs root, setpriv, nobody and nogroup")
    def test_nothing_is_sent_to_a_server_that_is_not_trusted(self):
        folder, recorder, line = self.start_peer(OTHER_USER, "record", "{folder}/socket")
        self.assertEqual(line, "ready")
        result = self.addonctl("--address=unix:path=" + os.path.join(folder, "socket"), "list")
        self.assert_failure_line(result, "list", "org.freedesktop.DBus.Error.AccessDenied")
        # addonctl closed the connection without a byte, not even the NUL
        # that begins a D-Bus client's greeting.
        self.assertEqual(read_line(recorder), "received 0\n")

    def test_an_address_whose_server_cannot_be_checked_is_refused(self):
        tcp = self.start_server("root", "tcp:host=127.0.0.1")
        cases = [
            tcp,
            "nonce-tcp:host=127.0.0.1,port=1,noncefile=" + os.path.join(self.tmpdir, "nonce"),
            "autolaunch:",
            "unix:path=" + os.path.join(self.tmpdir, "nobody-listens") + ";" + tcp,
        ]
        for address in cases:
            with self.subTest(address=address):
                message = self.assert_failure_line(self.addonctl("--address=" + address, "list"), "list",
                                                   "org.freedesktop.DBus.Error.NotSupported")
                self.assertIn("unix socket", message)
                self.assertIn("cannot be checked", message)


# ---------------------------------------------------------------------------
# Usage: exit status 64, a short usage text, and no call at all


class UsageTest(ProcessTestCase):
    # There is no bus: a usage error must be found before anything
    # connects, or it would end in status 2, not 64.

    def test_usage_errors_exit_64_with_a_usage_text(self):
        cases = [
            [],
            ["frob"],
            ["INSTALL", "foo"],
            ["install", "foo", "bar"],
            ["list", "all", "more"],
            ["formats", "x"],
            ["--frob", "list"],
            ["--session", "--system", "list"],
            ["--system", "--address=unix:path=/nowhere", "list"],
            ["--bus-address=unix:path=/a", "--address=unix:path=/a", "list"],
            ["--session", "--bus-address=unix:path=/a", "list"],
            ["--bus-address=unix:path=/a", "--server-uid=0", "list"],
            ["--bus-address"],
            ["--address=unix:path=/a", "--address=unix:path=/b", "list"],
            ["--address=unix:path=/a", "--dest=com.example.Other", "list"],
            ["--timeout=0", "list"],
            ["--timeout=-1", "list"],
            ["--timeout=abc", "list"],
            ["--timeout=1s", "list"],
            ["--timeout=", "list"],
            ["--timeout=nan", "list"],
            ["--timeout=inf", "list"],
            ["--timeout"],
            ["--dest=not a name", "list"],
            ["--object-path=relative", "list"],
            ["--object-path=/trailing/", "list"],
            ["--server-uid=0", "list"],
            ["--system", "--server-uid=0", "list"],
            ["--address=unix:path=/a", "--server-uid=-1", "list"],
            ["--address=unix:path=/a", "--server-uid=4294967295", "list"],
            ["--address=unix:path=/a", "--server-uid=nobody", "list"],
            ["--address=unix:path=/a", "--server-uid=", "list"],
        ] + [[command] for command in ALL_COMMANDS if command not in ("list", "formats")]
        for args in cases:
            with self.subTest(args=args):
                result = self.addonctl(*args)
                self.assert_run(result, 64, stdout="")
                stderr = result.stderr.decode()
                self.assertTrue(stderr.startswith("addonctl: "), stderr)
                self.assertIn("Usage: addonctl", stderr)
                for command in ALL_COMMANDS:
                    self.assertIn(command, stderr)

    def test_an_argument_that_is_not_utf8_is_a_usage_error(self):
        result = subprocess.run([os.environ["ADDONCTL"], "install", b"caf\xe9"], env=self.env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=PROCESS_TIMEOUT)
        self.assert_run(result, 64, stdout="")
        self.assertIn(b"Usage: addonctl", result.stderr)

    def test_an_argument_the_locale_cannot_convert_is_named(self):
        # The C locale's character set is ASCII: neither UTF-8 nor Latin-1
        # bytes above 127 convert from it.
        env = dict(self.env, LC_ALL="C")
        cases = [
            (["install", b"caf\xc3\xa9"], b'NAME argument "caf\\303\\251"'),
            (["info", b"caf\xe9"], b'NAME argument "caf\\351"'),
            (["list", b"\xff"], b'COMMAND argument "\\377"'),
            (["--dest", b"com.example.\xe9", "list"], b'--dest "com.example.\\351"'),
            ([b"--object-path=/\xe9", "list"], b'--object-path "/\\351"'),
            ([b"--address=unix:path=/\xe9", "list"], b'--address "unix:path=/\\351"'),
        ]
        for args, named in cases:
            with self.subTest(args=args):
                result = subprocess.run([os.environ["ADDONCTL"], *args], env=env, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, timeout=PROCESS_TIMEOUT)
                self.assert_run(result, 64, stdout="")
                first_line = result.stderr.split(b"\n")[0]
                self.assertIn(named, first_line)
                self.assertIn(b"cannot be converted", first_line)
                self.assertIn(b"Usage: addonctl", result.stderr)
        # ASCII goes through under the same locale, as far as the bus.
        self.assert_failure_line(self.addonctl("install", "cafe", env=env), "install",
                                 "org.freedesktop.DBus.Error.NoServer")

    def test_repeating_the_same_bus_option_is_no_conflict(self):
        self.assert_failure_line(self.addonctl("--session", "--session", "list"), "list",
                                 "org.freedesktop.DBus.Error.NoServer")

    def test_help_lists_options_and_commands_on_stdout(self):
        for flag in ("--help", "-h"):
            with self.subTest(flag=flag):
                result = self.addonctl(flag)
                self.assert_run(result, 0, stderr="")
                help_text = result.stdout.decode()
                for word in ("--session", "--system", "--address", "--dest", "--object-path",
                             "--timeout", "--json", "--version", "COMMAND"):
                    self.assertIn(word, help_text)
                for command in ALL_COMMANDS:
                    self.assertRegex(help_text, r"\n  %s\b" % command)
                # info takes an add-on name, as the service does, not a command.
                self.assertRegex(help_text, r"\n  info NAME +tell about an add-on\n")
                self.assertNotRegex(help_text, r"info COMMAND|or a command")
                # How to pass an argument that begins with "-".
                self.assertIn("COMMAND [--] [ARGUMENT]", help_text)
                self.assertIn("addonctl install -- -foo", help_text)

    def test_version_prints_the_version(self):
        self.assert_run(self.addonctl("--version"), 0, stdout="addonctl %s\n" % project_version(),
                        stderr="")


# ---------------------------------------------------------------------------
# Against the reference service


class ReferenceServiceTest(BusTestCase):

    def gdbus_call(self, method, *args):
        """The same call made by a client that is not ours."""
        result = subprocess.run(["gdbus", "call", "--session", "--dest", BUS_NAME, "--object-path",
                                 OBJECT_PATH, "--method", INTERFACE + "." + method, *args],
                                env=self.env, stdout=subprocess.PIPE, timeout=PROCESS_TIMEOUT, check=True)
        return GLib.Variant.parse(None, result.stdout.decode(), None, None).unpack()

    def test_a_session_moves_an_addon_through_its_states(self):
        self.start_service()
        # (arguments, exit status, a text stdout must hold, a text it must not)
        steps = [
            (["list"], 0, None, "foo"),
            (["install", "foo"], 0, "foo", None),
            (["install", "foo"], 1, "foo", None),
            (["list"], 0, "foo", None),
            (["list", "installed"], 0, "foo", None),
            (["list", "running"], 0, None, "foo"),
            (["start", "foo"], 0, "foo", None),
            (["start", "foo"], 1, "foo", None),
            (["list", "running"], 0, "foo", None),
            (["info", "foo"], 0, "running", None),
            (["uninstall", "foo"], 1, "foo", None),
            (["stop", "foo"], 0, "foo", None),
            (["stop", "foo"], 1, "foo", None),
            (["info", "foo"], 0, "installed", None),
            (["uninstall", "foo"], 0, "foo", None),
            (["uninstall", "foo"], 1, "foo", None),
            (["info", "foo"], 1, "foo", None),
            (["preinstall", "bar"], 0, "bar", None),
            (["info", "bar"], 0, "preinstalled", None),
            (["start", "bar"], 1, "bar", None),
            (["install", "bar"], 0, "bar", None),
            (["list", "bogus"], 1, "bogus", None),
            (["formats"], 0, "architecture: " + os.uname().machine + "\n", None),
        ]
        for args, status, held, not_held in steps:
            with self.subTest(args=args):
                result = self.addonctl(*args)
                self.assert_run(result, status)
                stdout, stderr = result.stdout.decode(), result.stderr.decode()
                if held is not None:
                    self.assertIn(held, stdout)
                if not_held is not None:
                    self.assertNotIn(not_held, stdout)
                if stdout:
                    self.assertTrue(stdout.endswith("\n"), stdout)
                if status == 0:
                    self.assertEqual(stderr, "")
                else:
                    self.assertRegex(stderr, r"^addonctl: %s: returned -?[1-9][0-9]*\n$" % args[0])

    def test_json_matches_what_another_client_gets(self):
        self.start_service()
        self.assert_run(self.addonctl("install", "foo"), 0)
        for method, args in [("list", ["all"]), ("info", ["foo"]), ("info", ["nothing-here"]),
                             ("list", ["bogus"])]:
            with self.subTest(method=method, args=args):
                value, stdout = self.gdbus_call(method, *args)
                result = self.addonctl("--json", method, *args)
                self.assert_run(result, 0 if value == 0 else 1)
                self.assertEqual(json.loads(result.stdout), {"value": value, "stdout": stdout})
        value, manifest, package, signing, architecture = self.gdbus_call("formats")
        result = self.addonctl("--json", "formats")
        self.assert_run(result, 0 if value == 0 else 1)
        self.assertEqual(json.loads(result.stdout), {
            "value": value,
            "manifest_versions": manifest,
            "package_format_versions": package,
            "signing_method_versions": signing,
            "architecture": architecture,
        })

    def test_bad_names_are_refused_and_change_nothing(self):
        self.start_service()
        before = self.addonctl("list")
        self.assert_run(before, 0, stderr="")
        for name in ["../etc", "a/b", "/etc/passwd", "", " ", "x" * 200, "nul\x01", "ünï"]:
            for command in ["install", "preinstall"]:
                with self.subTest(command=command, name=name):
                    result = self.addonctl(command, name)
                    self.assert_run(result, 1, stdout=None)
                    self.assertRegex(result.stderr.decode(),
                                     r"^addonctl: %s: returned -?[1-9][0-9]*\n$" % command)
                    self.assertTrue(result.stdout.endswith(b"\n"), result.stdout)
        self.assert_run(self.addonctl("list"), 0, stdout=before.stdout.decode(), stderr="")

    def test_an_unknown_list_command_is_refused(self):
        self.start_service()
        for command in ["bogus", "", "ALL", "all installed"]:
            with self.subTest(command=command):
                result = self.addonctl("list", command)
                self.assert_run(result, 1)
                self.assertRegex(result.stderr.decode(), r"^addonctl: list: returned -?[1-9][0-9]*\n$")

    def test_several_clients_at_once_all_get_through(self):
        self.start_service()
        names = ["addon-%d" % i for i in range(16)]
        clients = [subprocess.Popen([os.environ["ADDONCTL"], "install", name], env=self.env,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE) for name in names]
        # And readers among them, which may see any part of the writers' work.
        readers = [subprocess.Popen([os.environ["ADDONCTL"], "--json", "list"], env=self.env,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE) for _ in range(4)]
        for name, client in zip(names, clients):
            stdout, stderr = client.communicate(timeout=PROCESS_TIMEOUT)
            self.assertEqual(client.returncode, 0, (name, stdout, stderr))
            self.assertIn(name.encode(), stdout)
        for reader in readers:
            stdout, stderr = reader.communicate(timeout=PROCESS_TIMEOUT)
            self.assertEqual(reader.returncode, 0, stderr)
            self.assertEqual(json.loads(stdout)["value"], 0)
        listed = self.addonctl("list", "installed")
        self.assert_run(listed, 0, stderr="")
        for name in names:
            self.assertRegex(listed.stdout.decode(), r"(?m)\b%s\b" % re.escape(name))

    def test_the_bus_starts_the_service_for_a_call(self):
        state_dir = os.path.join(self.tmpdir, "activated-state")
        os.mkdir(state_dir)
        with open(os.path.join(self.tmpdir, "services", BUS_NAME + ".service"), "w", encoding="utf-8") as f:
            f.write("[D-BUS Service]\nName=%s\nExec=%s --session --state-dir=%s\n"
                    % (BUS_NAME, os.environ["ADDON_MANAGERD"], state_dir))
        self.connection.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "ReloadConfig", None, None, Gio.DBusCallFlags.NONE, -1, None)
        self.assertFalse(self.name_has_owner(BUS_NAME))
        self.addCleanup(self.stop_activated_service)
        result = self.addonctl("install", "foo")
        self.assert_run(result, 0, stderr="")
        self.assertIn(b"foo", result.stdout)
        self.assertTrue(self.name_has_owner(BUS_NAME))

    def stop_activated_service(self):
        """The bus started the service, so the test finds it by its name."""
        if not self.name_has_owner(BUS_NAME):
            return
        pid = self.connection.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "GetConnectionUnixProcessID", GLib.Variant("(s)", (BUS_NAME,)),
                                        GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, -1, None).unpack()[0]
        os.kill(pid, signal.SIGTERM)
        deadline = time.monotonic() + PROCESS_TIMEOUT
        while self.name_has_owner(BUS_NAME) and time.monotonic() < deadline:
            time.sleep(0.05)

    def start_peer_service(self):
        state_dir = os.path.join(self.tmpdir, "peer-state")
        os.mkdir(state_dir)
        socket_path = os.path.join(self.tmpdir, "peer-socket")
        service = self.spawn([os.environ["ADDON_MANAGERD"], "--listen=unix:path=" + socket_path,
                              "--state-dir=" + state_dir], env=self.env)
        line = read_line(service)
        self.assertTrue(line.startswith("address: unix:"), line)
        return line[len("address: "):].strip()

    def test_address_talks_to_a_peer_with_no_bus(self):
        address = self.start_peer_service()
        env = dict(self.env)
        env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(self.tmpdir, "no-bus")
        result = self.addonctl("--address=" + address, "install", "foo", env=env)
        self.assert_run(result, 0, stderr="")
        self.assertIn(b"foo", result.stdout)
        result = self.addonctl("--address", address, "--json", "list", env=env)
        self.assert_run(result, 0, stderr="")
        self.assertIn("foo", json.loads(result.stdout)["stdout"])
        self.assert_run(self.addonctl("--address=" + address, "formats", env=env), 0, stderr="")
        self.assert_run(self.addonctl("--address=" + address, "start", "nothing-here", env=env), 1)
        # The peer's state is its own: the bus has no such service.
        self.assert_run(self.addonctl("list"), 2, stderr="addonctl: list: " + SERVICE_UNKNOWN + "\n")

    def test_bus_address_reaches_the_service_on_the_bus_at_that_address(self):
        self.start_service()
        env = dict(self.env)
        env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(self.tmpdir, "no-bus")
        self.assert_run(self.addonctl("--bus-address=" + self.address, "install", "foo", env=env), 0,
                        stdout="installed: foo\n", stderr="")
        self.assert_run(self.addonctl("--bus-address", self.address, "--dest=" + BUS_NAME, "info", "foo", env=env),
                        0, stdout="name: foo\nstate: installed\n", stderr="")

    def test_an_address_given_to_the_wrong_option_is_said_so(self):
        peer = self.start_peer_service()
        bus = self.address
        env = dict(self.env)
        env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(self.tmpdir, "no-bus")
        # (options, the D-Bus error, what the message says, or None for no hint)
        cases = [
            (["--address=" + bus], "org.freedesktop.DBus.Error.UnknownMethod",
             "%s is the address of a message bus, not of a peer-to-peer server; to call the service on that bus, "
             "use --bus-address=%s (the bus answered: Method \"list\" with signature \"s\" on interface "
             "\"com.trel.AddonManager\" doesn't exist)" % (bus, bus)),
            (["--bus-address=" + peer], "org.freedesktop.DBus.Error.UnknownMethod",
             "the server at %s is no message bus: it does not answer Hello (" % peer),
            (["--bus-address=" + peer], None, "); to call a peer-to-peer server there, use --address=" + peer),
            # A peer that only lacks the object is no bus: its own answer stands.
            (["--address=" + peer, "--object-path=/elsewhere"], "org.freedesktop.DBus.Error.UnknownMethod", None),
        ]
        for options, name, says in cases:
            with self.subTest(options=options, says=says):
                message = self.assert_failure_line(self.addonctl(*options, "list", env=env), "list", name)
                if says is None:
                    self.assertNotIn("message bus", message)
                    self.assertNotIn("--bus-address", message)
                else:
                    self.assertIn(says, message)

    @unittest.skipUnless(other_user_available(), "needs root, setpriv, nobody and nogroup")
    def test_a_peer_of_another_user_is_refused(self):
        address = self.start_peer_service()
        result = subprocess.run(as_other_user([os.environ["ADDONCTL"], "--address=" + address, "list"]),
                                env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                timeout=PROCESS_TIMEOUT, cwd="/")
        # The service refuses it when it authenticates, or the socket's
        # file permissions refuse it before that: either way no call.
        self.assert_failure_line(result, "list")
        self.assertIn(FAILURE_LINE.match(result.stderr.decode()).group(2),
                      ("org.freedesktop.DBus.Error.AuthFailed", "org.freedesktop.DBus.Error.AccessDenied"))


load_tests = bustest.load_tests

if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--stub":
        stub_main(sys.argv[2:])
    else:
        for name in ("ADDONCTL", "ADDON_MANAGERD", "ADDON_MANAGER_DATA_DIR"):
            if name not in os.environ:
                sys.exit("test-addonctl: %s is not set" % name)
        unittest.main(verbosity=2)

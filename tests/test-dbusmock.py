#!/usr/bin/python3
# The python-dbusmock template data/dbusmock/addon_manager.py, on a private
# session bus of python-dbusmock's DBusTestCase: the same answers as
# addon-managerd for the same calls, the scripted replies and errors, the
# initial add-ons, and the record of calls; seen by a Python client (Gio),
# by addonctl and by the library's C client (tests/dbusmock/mock-client.c).
#
# Environment: ADDONCTL, ADDON_MANAGERD, MOCK_CLIENT (paths of the built
# programs).

import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))

import dbus  # noqa: E402
import dbusmock  # noqa: E402
from gi.repository import Gio, GLib  # noqa: E402

import bustest  # noqa: E402
from bustest import call  # noqa: E402

TEMPLATE = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "data", "dbusmock",
                        "addon_manager.py")
TIMEOUT = 30

# Sessions of calls, each from an empty registry: (method, arguments...). Every
# move and refusal of the rules, the quoting of what a caller sent, and list
# and info in each state.
SESSIONS = [
    ("install and start", [("install", "foo"), ("start", "foo"), ("info", "foo"), ("list", "running"),
                           ("formats",)]),
    ("unknown add-on", [("start", "bar"), ("stop", "bar"), ("uninstall", "bar"), ("info", "bar")]),
    ("refusals of an installed one", [("install", "foo"), ("install", "foo"), ("preinstall", "foo"),
                                      ("stop", "foo"), ("uninstall", "foo"), ("list", "all")]),
    ("a running one", [("install", "foo"), ("start", "foo"), ("start", "foo"), ("install", "foo"),
                       ("uninstall", "foo"), ("stop", "foo"), ("uninstall", "foo"), ("list", "all")]),
    ("preinstalled", [("preinstall", "p"), ("preinstall", "p"), ("start", "p"), ("stop", "p"),
                      ("list", "installed"), ("info", "p"), ("install", "p"), ("list", "installed")]),
    ("list order and selections", [("install", "b"), ("install", "a+b"), ("preinstall", "A"),
                                   ("start", "b"), ("list", "all"), ("list", "installed"),
                                   ("list", "running"), ("list", "")]),
    ("invalid names", [("install", ""), ("start", ".hidden"), ("stop", "-x"), ("uninstall", "a/b"),
                       ("preinstall", "x" * 65), ("info", "a b"), ("install", "x" * 64)]),
    ("quoting", [("install", "tab\there"), ("install", 'quote"back\\'), ("install", "\x01\x7f"),
                 ("install", "\u00e9t\u00e9"), ("install", "\u202eevil\u2028"), ("install", "\u200b"),
                 ("list", "y" * 50), ("list", "\u00e9" * 30), ("info", "\x1b[31m")]),
]


class MockTestCase(dbusmock.DBusTestCase):
    """A private session bus for the class, and the mock on it for each test
    (with the add-ons of PARAMETERS)."""

    PARAMETERS = {}

    @classmethod
    def setUpClass(cls):
        cls.start_session_bus()
        cls.dbus_con = cls.get_dbus(system_bus=False)

    def setUp(self):
        self.log = tempfile.NamedTemporaryFile(prefix="mock-log-")
        self.mock_proc, self.mock = self.spawn_server_template(TEMPLATE, self.PARAMETERS, stdout=self.log)
        self.connection = Gio.DBusConnection.new_for_address_sync(
            os.environ["DBUS_SESSION_BUS_ADDRESS"],
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)

    def tearDown(self):
        self.connection.close_sync(None)
        bustest.stop_process(self.mock_proc, TIMEOUT)
        self.log.close()

    def control(self, method, *args):
        return getattr(self.mock, method)(*args, dbus_interface=dbusmock.MOCK_IFACE)

    def addonctl(self, *args):
        done = subprocess.run([os.environ["ADDONCTL"]] + list(args), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, timeout=TIMEOUT)
        return done.returncode, done.stdout, done.stderr


class SameAnswersAsTheService(MockTestCase):
    """Each session run against addon-managerd (with a state folder of its
    own) and against the mock gives the same replies."""

    def service_answers(self, calls):
        with tempfile.TemporaryDirectory(prefix="state-") as state_dir:
            env = dict(os.environ, G_DEBUG="fatal-criticals")
            daemon = bustest.ReadyProcess([os.environ["ADDON_MANAGERD"], "--state-dir=" + state_dir], env,
                                          timeout=TIMEOUT)
            try:
                return [call(self.connection, *c) for c in calls]
            finally:
                status = daemon.stop()
                errors = daemon.errors()
                daemon.close()
                self.assertEqual(status, 0, errors)

    def test_each_session_answers_as_addon_managerd_does(self):
        # The mock owns the name; the service takes its turn without it.
        bustest.stop_process(self.mock_proc, TIMEOUT)
        for title, calls in SESSIONS:
            with self.subTest(session=title):
                expected = self.service_answers(calls)
                self.mock_proc, self.mock = self.spawn_server_template(TEMPLATE, {}, stdout=self.log)
                try:
                    self.assertEqual([call(self.connection, *c) for c in calls], expected)
                finally:
                    bustest.stop_process(self.mock_proc, TIMEOUT)


class Parameters(MockTestCase):
    PARAMETERS = {"addons": {"old": "running", "new": "preinstalled", "mid": "installed"},
                  "architecture": "riscv64", "manifest_versions": ["3"]}

    def test_initial_add_ons_and_formats_come_from_the_parameters(self):
        self.assertEqual(call(self.connection, "list", "all"),
                         (0, "mid installed\nnew preinstalled\nold running\n"))
        self.assertEqual(call(self.connection, "formats"), (0, ["3"], ["1"], ["1"], "riscv64"))

    def test_initial_add_ons_move_by_the_rules(self):
        for method, argument, reply in [
                ("start", "old", (4, "already running: old\n")),
                ("start", "new", (2, "not installed: new\n")),
                ("stop", "old", (0, "stopped: old\n")),
                ("uninstall", "mid", (0, "uninstalled: mid\n")),
        ]:
            with self.subTest(call=(method, argument)):
                self.assertEqual(call(self.connection, method, argument), reply)

    def test_reset_puts_the_add_ons_back_to_the_parameters(self):
        call(self.connection, "uninstall", "mid")
        self.control("SetReply", "list", 7, "scripted\n")
        self.mock.Reset(dbus_interface=dbusmock.MOCK_IFACE)
        self.assertEqual(call(self.connection, "info", "mid"), (0, "name: mid\nstate: installed\n"))
        self.assertEqual(call(self.connection, "list", "running"), (0, "old running\n"))

    def test_an_empty_registry_is_asked_for_as_the_docs_say(self):
        # {"addons": {}} fails in dbus-python's marshalling, before the
        # template: an empty dict has no signature to guess.
        for parameters in [{}, {"addons": dbus.Dictionary({}, signature="ss")}]:
            with self.subTest(parameters=parameters):
                self.mock.AddTemplate(TEMPLATE, dbus.Dictionary(parameters, signature="sv"),
                                      dbus_interface=dbusmock.MOCK_IFACE)
                self.assertEqual(call(self.connection, "list", "all"), (0, ""))
                self.assertEqual(call(self.connection, "start", "foo"), (2, "not installed: foo\n"))

    def test_bad_parameters_are_refused(self):
        for parameters, fragment in [
                ({"addons": {"a/b": "installed"}}, 'invalid add-on name: "a/b"'),
                ({"addons": {"foo": "broken"}}, 'unknown state "broken"'),
        ]:
            with self.subTest(parameters=parameters):
                with self.assertRaises(dbus.exceptions.DBusException) as caught:
                    self.mock.AddTemplate(TEMPLATE, dbus.Dictionary(parameters, signature="sv"),
                                          dbus_interface=dbusmock.MOCK_IFACE)
                self.assertEqual(caught.exception.get_dbus_name(), "org.freedesktop.DBus.Error.InvalidArgs")
                self.assertIn(fragment, caught.exception.get_dbus_message())


class Script(MockTestCase):
    def test_scripted_replies_stand_until_cleared_and_change_nothing(self):
        self.control("SetReply", "install", 8, "cannot save the registry: disk full\n")
        for _ in range(2):
            self.assertEqual(call(self.connection, "install", "foo"), (8, "cannot save the registry: disk full\n"))
        self.assertEqual(call(self.connection, "start", "foo"), (2, "not installed: foo\n"))
        self.control("ClearScript")
        self.assertEqual(call(self.connection, "install", "foo"), (0, "installed: foo\n"))

    def test_scripted_errors_reach_the_client_and_a_reply_replaces_them(self):
        for method, args in [("start", ("foo",)), ("list", ("all",)), ("formats", ())]:
            with self.subTest(method=method):
                self.control("SetError", method, "org.freedesktop.DBus.Error.AccessDenied", "not you")
                with self.assertRaises(GLib.Error) as caught:
                    call(self.connection, method, *args)
                self.assertTrue(caught.exception.matches(Gio.DBusError.quark(), Gio.DBusError.ACCESS_DENIED))
                self.assertIn("not you", caught.exception.message)
        self.control("SetReply", "start", 5, "scripted\n")
        self.assertEqual(call(self.connection, "start", "foo"), (5, "scripted\n"))
        self.control("SetFormats", 1, ["9"], dbus.Array([], signature="s"), ["2", "3"], "sparc")
        self.assertEqual(call(self.connection, "formats"), (1, ["9"], [], ["2", "3"], "sparc"))

    def test_bad_scripts_are_refused(self):
        for method, args in [("SetReply", ("formats", 0, "")), ("SetReply", ("remove", 0, "")),
                             ("SetError", ("remove", "com.example.E", ""))]:
            with self.subTest(call=(method, args)):
                with self.assertRaises(dbus.exceptions.DBusException) as caught:
                    self.control(method, *args)
                self.assertEqual(caught.exception.get_dbus_name(), "org.freedesktop.DBus.Error.InvalidArgs")

    def test_calls_of_the_interface_are_recorded_and_the_script_is_not(self):
        self.control("SetReply", "list", 0, "")
        call(self.connection, "install", "foo")
        call(self.connection, "list", "all")
        call(self.connection, "formats")
        calls = self.control("GetCalls")
        self.assertEqual([(str(name), [str(a) for a in args]) for _, name, args in calls],
                         [("install", ["foo"]), ("list", ["all"]), ("formats", [])])
        self.assertEqual(len(self.control("GetMethodCalls", "install")), 1)
        self.control("ClearCalls")
        self.assertEqual(list(self.control("GetCalls")), [])


class Addonctl(MockTestCase):
    PARAMETERS = {"addons": {"foo": "installed"}}

    def test_addonctl_prints_and_exits_by_the_rules_and_the_script(self):
        self.assertEqual(self.addonctl("start", "foo"), (0, "started: foo\n", ""))
        self.assertEqual(self.addonctl("start", "bar"), (1, "not installed: bar\n", "addonctl: start: returned 2\n"))
        self.control("SetReply", "info", 0, "name: foo\nstate: odd\n")
        self.assertEqual(self.addonctl("--json", "info", "foo"),
                         (0, '{"value":0,"stdout":"name: foo\\nstate: odd\\n"}\n', ""))
        self.control("SetError", "stop", "com.example.Failed", "it broke")
        self.assertEqual(self.addonctl("stop", "foo"), (2, "", "addonctl: stop: com.example.Failed: it broke\n"))
        self.control("SetFormats", 0, ["1"], ["2"], ["3"], "m68k")
        self.assertEqual(self.addonctl("formats")[1], "manifest versions: 1\npackage format versions: 2\n"
                                                      "signing method versions: 3\narchitecture: m68k\n")


class CClient(dbusmock.DBusTestCase):
    def test_the_c_client_passes_its_tests_on_a_bus_of_its_own(self):
        done = subprocess.run([os.environ["MOCK_CLIENT"], TEMPLATE, sys.executable], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertIn("ok 2 /mock/scripted", done.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)

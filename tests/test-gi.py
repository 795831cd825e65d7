#!/usr/bin/python3
# The library through its introspection data, from Python: a Python client
# on the proxy (Addon.ManagerProxy) calls a C service on the skeleton
# (tests/gi/gi-service), and a Python service on the skeleton
# (Addon.ManagerSkeleton, its "handle-" signals and completion functions)
# answers a C client on the proxy (tests/gi/gi-client); both ways with the
# sync and the async functions. The Vala client (tests/vala) speaks like the
# C client and runs against both services.
#
# Everything runs on a private dbus-daemon that this program starts; it
# exports DBUS_SESSION_BUS_ADDRESS for itself and its children.
#
# Environment: GI_TYPELIB_PATH and LD_LIBRARY_PATH name the built typelib
# and library; GI_SERVICE, GI_CLIENT and (optional) VALA_CLIENT the built
# programs; ADDON_MANAGER_DATA_DIR the directory with the interface XML.
# ADDON_MANAGER_ASAN_RUNTIME, in a build with AddressSanitizer, names the
# sanitizer's runtime, which must be loaded into Python before the library.
#
# usage: test-gi.py [unittest arguments, e.g. a class name]

import os
import sys


def _preload_sanitizer():
    """Re-runs this program with the sanitizer's runtime preloaded when the
    library needs it. Python itself is not built for the sanitizer: leak
    checking stays on for the C programs this test starts, and is off for
    the Python process, whose interpreter never frees everything."""
    runtime = os.environ.get("ADDON_MANAGER_ASAN_RUNTIME")
    if not runtime or os.environ.get("ADDON_MANAGER_CHILD_ASAN_OPTIONS") is not None:
        return
    env = dict(os.environ)
    env["ADDON_MANAGER_CHILD_ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "")
    env["LD_PRELOAD"] = runtime + ((":" + env["LD_PRELOAD"]) if env.get("LD_PRELOAD") else "")
    env["ASAN_OPTIONS"] = env["ADDON_MANAGER_CHILD_ASAN_OPTIONS"] + ":detect_leaks=0"
    os.execve(sys.executable, [sys.executable] + sys.argv, env)


_preload_sanitizer()

import signal  # noqa: E402
import subprocess  # noqa: E402
import unittest  # noqa: E402

import gi  # noqa: E402

gi.require_version("Addon", "1")
gi.require_version("Gio", "2.0")
from gi.repository import Addon, Gio, GLib  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import bustest  # noqa: E402
from bustest import (INTERFACE, METHODS, OBJECT_PATH, STRING_METHODS, PrivateBus, read_line,  # noqa: E402
                     stop_process)

REFUSED = "com.trel.AddonManager.Error.Refused"
UNKNOWN_METHOD = "org.freedesktop.DBus.Error.UnknownMethod"

# What tests/gi/gi-service answers to formats.
C_SERVICE_FORMATS = (5, ["1", "2.0"], [], ["ed25519"], "riscv64")

# Every wait of this program, for a process or for a reply, is bounded.
TIMEOUT = 30

# Arguments that travel unchanged: plain, empty, not ASCII, with a newline.
ARGUMENTS = ["foo", "", "ünï-¢ode", "two\nlines"]


def child_env():
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    if "ADDON_MANAGER_CHILD_ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] = env.pop("ADDON_MANAGER_CHILD_ASAN_OPTIONS")
    return env


BUS = None
_names = iter(range(1, 1 << 30))


def unique_bus_name(kind):
    return "com.trel.AddonManager.Test.%s%d" % (kind, next(_names))


def setUpModule():
    global BUS
    BUS = PrivateBus(export=True, timeout=TIMEOUT)


def tearDownModule():
    Gio.bus_get_sync(Gio.BusType.SESSION, None).close_sync(None)
    BUS.stop()


def run_loop_until(done, what):
    """Iterates the default main context until done() holds, for TIMEOUT
    seconds at most."""
    context = GLib.MainContext.default()
    timed_out = []
    source = GLib.timeout_add_seconds(TIMEOUT, lambda: timed_out.append(True) or False)
    while not done() and not timed_out:
        context.iteration(True)
    if not timed_out:
        GLib.source_remove(source)
    if not done():
        raise AssertionError("no %s within %d seconds" % (what, TIMEOUT))


def dbus_error_name(error):
    return Gio.DBusError.get_remote_error(error)


def start_c_service(bus_name):
    """tests/gi/gi-service owning @bus_name, once it says so. Its standard
    error stays this program's, where a sanitizer's report shows."""
    service = subprocess.Popen([os.environ["GI_SERVICE"], bus_name], env=child_env(), stdout=subprocess.PIPE)
    if read_line(service.stdout, TIMEOUT) != "ready":
        stop_process(service, TIMEOUT)
        service.stdout.close()
        raise RuntimeError("gi-service did not get ready")
    return service


def stop_c_service(service):
    """Stops a start_c_service() with SIGTERM; its exit status."""
    service.send_signal(signal.SIGTERM)
    status = service.wait(TIMEOUT)
    service.stdout.close()
    return status


# ---------------------------------------------------------------------------
# A Python client on the proxy, against the C service


class PythonClientOnCService(bustest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bus_name = unique_bus_name("C")
        cls.service = start_c_service(cls.bus_name)
        cls.connection = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        cls.proxy = Addon.ManagerProxy.new_sync(cls.connection, Gio.DBusProxyFlags.NONE, cls.bus_name,
                                                OBJECT_PATH, None)

    @classmethod
    def tearDownClass(cls):
        status = stop_c_service(cls.service)
        if status != 0:
            raise AssertionError("gi-service exited with %d" % status)

    def call_async(self, method, *args):
        results = []
        getattr(self.proxy, "call_" + method)(*args, None, lambda proxy, res: results.append(res))
        run_loop_until(lambda: results, "reply to " + method)
        return getattr(self.proxy, "call_%s_finish" % method)(results[0])

    def test_proxy_is_the_typed_client_object(self):
        self.assertIsInstance(self.proxy, Addon.ManagerProxy)
        self.assertIsInstance(self.proxy, Addon.Manager)
        self.assertIsInstance(self.proxy, Gio.DBusProxy)
        self.assertEqual(self.proxy.get_interface_name(), INTERFACE)
        self.assertEqual(self.proxy.get_name(), self.bus_name)
        self.assertEqual(Addon.ManagerProxy.__gtype__.name, "AddonManagerProxy")

    def test_string_calls_sync_return_the_services_reply(self):
        for method in STRING_METHODS:
            for argument in ARGUMENTS:
                with self.subTest(method=method, argument=argument):
                    reply = getattr(self.proxy, "call_%s_sync" % method)(argument, None)
                    self.assertEqual(reply, (True, len(argument), method + ":" + argument))

    def test_string_calls_async_return_the_services_reply(self):
        for method in STRING_METHODS:
            for argument in ARGUMENTS:
                with self.subTest(method=method, argument=argument):
                    self.assertEqual(self.call_async(method, argument),
                                     (True, len(argument), method + ":" + argument))

    def test_formats_sync_and_async_return_all_five_fields(self):
        self.assertEqual(self.proxy.call_formats_sync(None), (True,) + C_SERVICE_FORMATS)
        self.assertEqual(self.call_async("formats"), (True,) + C_SERVICE_FORMATS)

    def test_reply_sent_after_the_handler_returned_arrives(self):
        self.assertEqual(self.proxy.call_stop_sync("later", None), (True, 5, "stop:later"))
        self.assertEqual(self.call_async("info", "later"), (True, 5, "info:later"))

    def test_error_reply_raises_with_the_services_error(self):
        for method in ["install", "list"]:
            with self.subTest(method=method, form="sync"):
                with self.assertRaises(GLib.Error) as raised:
                    getattr(self.proxy, "call_%s_sync" % method)("refuse", None)
                self.assertEqual(dbus_error_name(raised.exception), REFUSED)
                self.assertIn("refused " + method, raised.exception.message)
            with self.subTest(method=method, form="async"):
                with self.assertRaises(GLib.Error) as raised:
                    self.call_async(method, "refuse")
                self.assertEqual(dbus_error_name(raised.exception), REFUSED)

    def test_async_constructors_make_working_proxies(self):
        results = []
        Addon.ManagerProxy.new_for_bus(Gio.BusType.SESSION, Gio.DBusProxyFlags.NONE, self.bus_name,
                                       OBJECT_PATH, None, lambda source, res: results.append(res))
        Addon.ManagerProxy.new(self.connection, Gio.DBusProxyFlags.NONE, self.bus_name, OBJECT_PATH, None,
                               lambda source, res: results.append(res))
        run_loop_until(lambda: len(results) == 2, "proxies")
        for result, finish in zip(results, [Addon.ManagerProxy.new_for_bus_finish,
                                            Addon.ManagerProxy.new_finish]):
            with self.subTest(finish=finish.__name__):
                proxy = finish(result)
                self.assertIsInstance(proxy, Addon.ManagerProxy)
                self.assertEqual(proxy.call_install_sync("x", None), (True, 1, "install:x"))

    def test_sync_constructor_for_bus_makes_a_working_proxy(self):
        proxy = Addon.ManagerProxy.new_for_bus_sync(Gio.BusType.SESSION, Gio.DBusProxyFlags.NONE,
                                                    self.bus_name, OBJECT_PATH, None)
        self.assertEqual(proxy.call_uninstall_sync("y", None), (True, 1, "uninstall:y"))

    def test_call_to_a_name_nobody_owns_raises_the_bus_error(self):
        proxy = Addon.ManagerProxy.new_sync(
            self.connection, Gio.DBusProxyFlags.NONE, unique_bus_name("Nobody"),
            OBJECT_PATH, None)
        with self.assertRaises(GLib.Error) as raised:
            proxy.call_install_sync("x", None)
        self.assertEqual(dbus_error_name(raised.exception), "org.freedesktop.DBus.Error.ServiceUnknown")

    def test_interface_info_describes_the_xml_interface(self):
        info = Addon.Manager.interface_info()
        with open(os.path.join(os.environ["ADDON_MANAGER_DATA_DIR"], INTERFACE + ".xml"),
                  encoding="utf-8") as xml:
            expected = Gio.DBusNodeInfo.new_for_xml(xml.read()).lookup_interface(INTERFACE)
        self.assertEqual(info.name, INTERFACE)
        self.assertEqual([m.name for m in info.methods], [m.name for m in expected.methods])
        for method, want in zip(info.methods, expected.methods):
            with self.subTest(method=method.name):
                self.assertEqual([(a.name, a.signature) for a in method.in_args],
                                 [(a.name, a.signature) for a in want.in_args])
                self.assertEqual([(a.name, a.signature) for a in method.out_args],
                                 [(a.name, a.signature) for a in want.out_args])


# ---------------------------------------------------------------------------
# A Python service on the skeleton, against a client program


class PythonService:
    """A skeleton exported on this program's session connection under a bus
    name of its own. Every method answers through its completion function:
    the seven string methods (chars, "py-<method>:<argument>") and formats
    PYTHON_FORMATS; unless a test connects handlers of its own first."""

    PYTHON_FORMATS = (9, ["3"], ["1", "ünï"], [], "")

    def __init__(self, skeleton=None, answer_all=True):
        self.connection = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.skeleton = skeleton or Addon.ManagerSkeleton.new()
        self.calls = []
        if answer_all:
            for method in STRING_METHODS:
                self.skeleton.connect("handle-" + method, self.on_string_call, method)
            self.skeleton.connect("handle-formats", self.on_formats)
        self.skeleton.export(self.connection, OBJECT_PATH)
        self.bus_name = unique_bus_name("Py")
        self.owned = []
        self.owner = Gio.bus_own_name_on_connection(self.connection, self.bus_name, Gio.BusNameOwnerFlags.NONE,
                                                    lambda *args: self.owned.append(True), None)
        run_loop_until(lambda: self.owned, "bus name")

    def stop(self):
        Gio.bus_unown_name(self.owner)
        self.skeleton.unexport()

    def on_string_call(self, skeleton, invocation, argument, method):
        self.calls.append((method, argument))
        getattr(skeleton, "complete_" + method)(invocation, len(argument), "py-%s:%s" % (method, argument))
        return True

    def on_formats(self, skeleton, invocation):
        self.calls.append(("formats", None))
        skeleton.complete_formats(invocation, *self.PYTHON_FORMATS)
        return True


def expected_string_output(value, text):
    return "value=%d\nstdout=%s\n" % (value, text)


def expected_formats_output(value, manifest_versions, package_format_versions, signing_method_versions,
                            architecture):
    return ("value=%d\nmanifest_versions=%s\npackage_format_versions=%s\n"
            "signing_method_versions=%s\narchitecture=%s\n"
            % (value, ",".join(manifest_versions), ",".join(package_format_versions),
               ",".join(signing_method_versions), architecture))


class ClientProgramCases:
    """Cases for a client program that speaks like tests/gi/gi-client,
    against a Python service in this process; a subclass names the program
    and the methods it knows."""

    CLIENT_ENV = None
    CLIENT_METHODS = METHODS

    def setUp(self):
        self.client = os.environ.get(self.CLIENT_ENV)
        if not self.client:
            self.skipTest(self.CLIENT_ENV + " is not set: the client was not built")
        super().setUp()

    def start_service(self, **kwargs):
        service = PythonService(**kwargs)
        self.defer(service.stop)
        return service

    def run_client(self, service, mode, method, argument=None):
        """Runs the client while this program's main loop serves its calls;
        gives (exit status, stdout)."""
        argv = [self.client, service.bus_name, mode, method] + ([] if argument is None else [argument])
        launcher = Gio.SubprocessLauncher.new(Gio.SubprocessFlags.STDOUT_PIPE)
        launcher.set_environ(["%s=%s" % item for item in child_env().items()])
        process = launcher.spawnv(argv)
        done = []
        process.communicate_utf8_async(None, None, lambda p, res: done.append(p.communicate_utf8_finish(res)))
        try:
            run_loop_until(lambda: done, "exit of " + " ".join(argv))
        except AssertionError:
            process.force_exit()
            raise
        _, out, _ = done[0]
        return process.get_exit_status(), out

    def test_handle_install_answers_with_complete_install(self):
        service = self.start_service(answer_all=False)

        def on_install(skeleton, invocation, name):
            self.assertIsInstance(skeleton, Addon.ManagerSkeleton)
            self.assertEqual(invocation.get_method_name(), "install")
            skeleton.complete_install(invocation, 42, "installed " + name)
            return True

        service.skeleton.connect("handle-install", on_install)
        for mode in ["sync", "async"]:
            with self.subTest(mode=mode):
                self.assertEqual(self.run_client(service, mode, "install", "ünï"),
                                 (0, expected_string_output(42, "installed ünï")))

    def test_every_method_reaches_its_handler_and_gets_its_reply(self):
        service = self.start_service()
        for method in self.CLIENT_METHODS:
            for mode in ["sync", "async"]:
                with self.subTest(method=method, mode=mode):
                    if method == "formats":
                        want = expected_formats_output(*PythonService.PYTHON_FORMATS)
                        argument = None
                    else:
                        argument = "arg-" + method
                        want = expected_string_output(len(argument), "py-%s:%s" % (method, argument))
                    self.assertEqual(self.run_client(service, mode, method, argument), (0, want))
                    self.assertEqual(service.calls[-1], (method, argument))

    def test_call_answered_after_the_handler_returned(self):
        service = self.start_service(answer_all=False)

        def on_install(skeleton, invocation, name):
            GLib.idle_add(lambda: skeleton.complete_install(invocation, -3, "later " + name) or False)
            return True

        service.skeleton.connect("handle-install", on_install)
        self.assertEqual(self.run_client(service, "async", "install", "x"),
                         (0, expected_string_output(-3, "later x")))

    def test_error_return_reaches_the_client(self):
        service = self.start_service(answer_all=False)

        def on_install(skeleton, invocation, name):
            invocation.return_dbus_error(REFUSED, "python refuses " + name)
            return True

        service.skeleton.connect("handle-install", on_install)
        for mode in ["sync", "async"]:
            with self.subTest(mode=mode):
                self.assertEqual(self.run_client(service, mode, "install", "x"),
                                 (2, "error=%s: python refuses x\n" % REFUSED))

    def test_handler_that_declines_leaves_the_call_unknown(self):
        service = self.start_service(answer_all=False)
        seen = []
        service.skeleton.connect("handle-install", lambda skeleton, invocation, name: seen.append(name) or False)
        status, out = self.run_client(service, "sync", "install", "x")
        self.assertEqual(seen, ["x"])
        self.assertEqual(status, 2)
        self.assertEqual(out, "error=%s: Method install is not implemented on interface %s\n"
                         % (UNKNOWN_METHOD, INTERFACE))

    def test_subclass_takes_calls_in_its_class_handler(self):
        class Service(Addon.ManagerSkeleton):
            def do_handle_install(self, invocation, name):
                self.complete_install(invocation, 7, "subclass " + name)
                return True

        service = self.start_service(skeleton=Service(), answer_all=False)
        for mode in ["sync", "async"]:
            with self.subTest(mode=mode):
                self.assertEqual(self.run_client(service, mode, "install", "z"),
                                 (0, expected_string_output(7, "subclass z")))


class CClientOnPythonService(ClientProgramCases, bustest.TestCase):
    CLIENT_ENV = "GI_CLIENT"


class ValaClientOnPythonService(ClientProgramCases, bustest.TestCase):
    CLIENT_ENV = "VALA_CLIENT"
    CLIENT_METHODS = ["install", "formats"]


class ValaClientOnCService(bustest.TestCase):
    """The Vala client against the C service: no Python on either end of
    the call."""

    def setUp(self):
        self.client = os.environ.get("VALA_CLIENT")
        if not self.client:
            self.skipTest("VALA_CLIENT is not set: the client was not built")
        super().setUp()
        self.bus_name = unique_bus_name("C")
        self.service = start_c_service(self.bus_name)

    def tearDown(self):
        self.assertEqual(stop_c_service(self.service), 0)

    def run_client(self, *args):
        done = subprocess.run([self.client, self.bus_name] + list(args), env=child_env(),
                              stdout=subprocess.PIPE, text=True, timeout=TIMEOUT)
        return done.returncode, done.stdout

    def test_calls_sync_and_async(self):
        for mode in ["sync", "async"]:
            with self.subTest(mode=mode):
                self.assertEqual(self.run_client(mode, "install", "later"),
                                 (0, expected_string_output(5, "install:later")))
                self.assertEqual(self.run_client(mode, "formats"),
                                 (0, expected_formats_output(*C_SERVICE_FORMATS)))
                self.assertEqual(self.run_client(mode, "install", "refuse"),
                                 (2, "error=%s: refused install\n" % REFUSED))


if __name__ == "__main__":
    unittest.main(verbosity=2)

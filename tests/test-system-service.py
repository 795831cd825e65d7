#!/usr/bin/python3
# addon-managerd as a system service and as a user's socket-activated one.
#
# InstalledUnits: `meson install` into a temporary DESTDIR (as
# test-install.py stages it), then the units, the system-bus activation
# file, the sysusers.d file and the bus policy there as the tools that read
# them see them: systemd-analyze verify accepts the units and rates the
# system unit's exposure, and the files agree on the user, the bus name,
# the unit and the state folder. systemd need not be running: both verbs
# work offline, on the staged tree. A call on a system bus that starts
# services through systemd has the bus ask for the unit, whose ExecStart
# then serves the call.
#
# SocketActivation: $ADDON_MANAGERD started by systemd-socket-activate
# serves the socket it is passed to addonctl, refuses peers of another user
# as --listen does, and refuses any descriptor that is not a listening unix
# stream socket bound to a file.
#
# usage: test-system-service.py --meson MESON --build-root DIR --prefix P
#   --bindir D --systemdsystemunitdir D ... (tests/meson.build passes them)

import argparse
import os
import pwd
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree

from gi.repository import Gio, GLib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import bustest  # noqa: E402
from bustest import OTHER_USER, as_other_user, other_user_available, read_line  # noqa: E402

TIMEOUT = 60
ARGS = None
BUS_NAME = bustest.BUS_NAME
UNIT = "addon-managerd.service"
# The highest exposure systemd-analyze security may rate the system unit.
MAX_EXPOSURE = 1.5


def run(argv, env=None, check=True, **kwargs):
    done = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          timeout=TIMEOUT, **kwargs)
    if check and done.returncode != 0:
        raise AssertionError("%s failed with %d:\n%s%s" % (" ".join(argv), done.returncode, done.stdout,
                                                           done.stderr))
    return done


def read_unit(path):
    """The sections of a unit or desktop-entry style file: {section: {key:
    [values]}}, keys in the order given, repeated keys kept."""
    sections = {}
    current = None
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("["):
                current = sections.setdefault(line.strip("[]"), {})
                continue
            key, _, value = line.partition("=")
            current.setdefault(key.strip(), []).append(value.strip())
    return sections


def folder(option):
    """The installed place of a folder option, or None when it is 'no'."""
    value = getattr(ARGS, option)
    return None if value == "no" else os.path.join(ARGS.prefix, value)


@unittest.skipUnless(shutil.which("systemd-analyze"), "systemd-analyze is not installed (Debian: systemd)")
class InstalledUnits(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="test-system-service-")
        cls.destdir = os.path.join(cls.tmp.name, "root")
        run(ARGS.meson + ["install", "-C", ARGS.build_root, "--no-rebuild", "--quiet", "--destdir", cls.destdir])

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def staged(self, path):
        return os.path.join(self.destdir, os.path.relpath(path, "/"))

    def installed(self, option, name):
        place = folder(option)
        if place is None:
            self.skipTest("%s=no: not installed" % option)
        path = os.path.join(place, name)
        self.assertTrue(os.path.isfile(self.staged(path)), "%s is not installed" % path)
        return path

    def test_the_default_folders_lie_under_the_prefix(self):
        for option in ARGS.default:
            place = folder(option)
            if place is None:
                continue
            with self.subTest(option=option):
                self.assertTrue(os.path.normpath(place).startswith(os.path.normpath(ARGS.prefix) + "/"), place)
                self.assertTrue(os.listdir(self.staged(place)), "nothing installed in " + place)

    def test_the_system_unit_verifies(self):
        unit = self.installed("systemdsystemunitdir", UNIT)
        # verify --root looks every unit up under the root: the host's own
        # units (sysinit.target, dbus.socket, ...) are copied in beside ours.
        root = os.path.join(self.tmp.name, "verify-root")
        shutil.copytree(self.destdir, root, symlinks=True)
        for host in ["/usr/lib/systemd/system", "/lib/systemd/system"]:
            if os.path.isdir(host):
                shutil.copytree(host, os.path.join(root, "usr/lib/systemd/system"), symlinks=True,
                                dirs_exist_ok=True)
                break
        done = run(["systemd-analyze", "verify", "--man=no", "--root=" + root, unit], check=False)
        self.assertEqual((done.returncode, done.stdout + done.stderr), (0, ""))

    def test_the_system_unit_is_closed_to_everything_it_does_not_need(self):
        unit = self.installed("systemdsystemunitdir", UNIT)
        done = run(["systemd-analyze", "security", "--offline=yes", "--root=" + self.destdir,
                    "--threshold=%d" % int(MAX_EXPOSURE * 10), "--no-pager", unit], check=False)
        match = re.search(r"Overall exposure level for %s: (\d+\.\d+)" % re.escape(UNIT), done.stdout)
        self.assertIsNotNone(match, done.stdout + done.stderr)
        exposed = [line for line in done.stdout.splitlines() if line.startswith("✗")]
        self.assertLessEqual(float(match.group(1)), MAX_EXPOSURE, "\n".join(exposed))
        self.assertEqual(done.returncode, 0, done.stderr)
        print("\nexposure %s; open: %s" % (match.group(1), "; ".join(line.split()[1] for line in exposed)),
              file=sys.stderr)

    def test_the_user_units_verify(self):
        socket_unit = self.installed("systemduserunitdir", "addon-managerd.socket")
        service = self.installed("systemduserunitdir", UNIT)
        # The user manager's verify takes no --root: it reads copies whose
        # program is the staged one, in a runtime folder of the test's own.
        folder_ = os.path.join(self.tmp.name, "user-units")
        runtime = os.path.join(self.tmp.name, "runtime")
        os.makedirs(folder_)
        os.makedirs(runtime, mode=0o700)
        program = os.path.join(ARGS.bindir, "addon-managerd")
        for path in [socket_unit, service]:
            with open(self.staged(path), encoding="utf-8") as f:
                text = f.read()
            with open(os.path.join(folder_, os.path.basename(path)), "w", encoding="utf-8") as f:
                f.write(text.replace("ExecStart=" + program, "ExecStart=" + self.staged(program)))
        env = dict(os.environ, XDG_RUNTIME_DIR=runtime)
        done = run(["systemd-analyze", "verify", "--user", "--man=no", os.path.join(folder_, "addon-managerd.socket"),
                    os.path.join(folder_, UNIT)], env=env, check=False)
        self.assertEqual((done.returncode, done.stdout + done.stderr), (0, ""))

        listen = read_unit(self.staged(socket_unit))["Socket"]
        self.assertEqual(listen["ListenStream"], ["%t/addon-managerd.socket"])
        self.assertEqual(listen["SocketMode"], ["0600"])
        self.assertNotIn("Accept", listen)
        start = read_unit(self.staged(service))["Service"]["ExecStart"]
        self.assertEqual(start, [program])

    def test_unit_activation_file_policy_and_user_agree(self):
        unit = read_unit(self.staged(self.installed("systemdsystemunitdir", UNIT)))["Service"]
        activation = read_unit(self.staged(self.installed("dbus_system_services_dir", BUS_NAME + ".service")))
        activation = activation["D-BUS Service"]
        policy = self.installed("dbus_system_policy_dir", BUS_NAME + ".conf")
        sysusers = self.installed("sysusersdir", "addon-managerd.conf")

        user = unit["User"][0]
        program = os.path.join(ARGS.bindir, "addon-managerd")
        self.assertEqual(unit["Type"], ["dbus"])
        self.assertEqual(unit["BusName"], [BUS_NAME])
        self.assertEqual(unit["ExecStart"], [program + " --system --state-dir=%S/" + unit["StateDirectory"][0]])
        self.assertEqual(unit["CapabilityBoundingSet"], [""])
        self.assertEqual(activation["Name"], [BUS_NAME])
        self.assertEqual(activation["SystemdService"], [UNIT])
        self.assertEqual(activation["User"], [user])
        self.assertTrue(activation["Exec"][0].startswith(program + " --system "), activation["Exec"])

        with open(self.staged(sysusers), encoding="utf-8") as f:
            entries = [line.split() for line in f if line.strip() and not line.startswith("#")]
        self.assertEqual([e[:2] for e in entries], [["u", user]])

        owners = [(p.attrib, rule.get("own")) for p in xml.etree.ElementTree.parse(self.staged(policy)).getroot()
                  for rule in p if rule.tag == "allow" and rule.get("own")]
        self.assertEqual(owners, [({"user": user}, BUS_NAME)])

    def test_a_call_has_the_system_bus_ask_systemd_for_the_unit_that_starts_the_service(self):
        # A bus started with --systemd-activation sends systemd (here this
        # test, owning org.freedesktop.systemd1) the unit the activation
        # file names; the test starts the unit's ExecStart as systemd would,
        # and the call that woke it is answered. The policy installed is
        # the bus's; root plays the service's user, whom this machine lacks.
        if not os.access(ARGS.daemon, os.X_OK):
            self.skipTest("ADDON_MANAGERD does not name the service's executable")
        services = os.path.dirname(self.staged(self.installed("dbus_system_services_dir", BUS_NAME + ".service")))
        unit = read_unit(self.staged(self.installed("systemdsystemunitdir", UNIT)))["Service"]
        workdir = tempfile.mkdtemp(dir=self.tmp.name)
        with open(self.staged(self.installed("dbus_system_policy_dir", BUS_NAME + ".conf")), encoding="utf-8") as f:
            policy = f.read().replace('user="%s"' % unit["User"][0], 'user="root"')
        includes = [os.path.join(workdir, "policy.conf"), os.path.join(workdir, "systemd.conf")]
        with open(includes[0], "w", encoding="utf-8") as f:
            f.write(policy)
        with open(includes[1], "w", encoding="utf-8") as f:
            f.write('<busconfig><policy user="root"><allow own="org.freedesktop.systemd1"/></policy></busconfig>\n')
        bus = bustest.PrivateBus(workdir, timeout=TIMEOUT, kind="system", includes=includes, servicedir=services,
                                 daemon_args=["--systemd-activation"])
        self.addCleanup(bus.stop)
        self.assertNotIn("Failed", bus.errors().replace("Failed to set fd limit", ""))

        flags = (Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
        systemd = Gio.DBusConnection.new_for_address_sync(bus.address, flags, None, None)
        client = Gio.DBusConnection.new_for_address_sync(bus.address, flags, None, None)
        self.addCleanup(systemd.close_sync, None)
        self.addCleanup(client.close_sync, None)
        driver = ("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus")
        names = client.call_sync(*driver, "ListActivatableNames", None, None, 0, TIMEOUT * 1000, None).unpack()[0]
        self.assertIn(BUS_NAME, names)
        systemd.call_sync(*driver, "RequestName", GLib.Variant("(su)", ("org.freedesktop.systemd1", 4)), None, 0,
                          TIMEOUT * 1000, None)
        requested, replies = [], []
        systemd.signal_subscribe(None, "org.freedesktop.systemd1.Activator", "ActivationRequest", None, None, 0,
                                 lambda *args: requested.append(args[5].unpack()[0]))
        client.call(BUS_NAME, bustest.OBJECT_PATH, bustest.INTERFACE, "install", GLib.Variant("(s)", ("woken",)),
                    None, 0, TIMEOUT * 1000, None, lambda c, result: replies.append(c.call_finish(result).unpack()))

        def iterate_until(condition):
            deadline = time.monotonic() + TIMEOUT
            while not condition() and time.monotonic() < deadline:
                GLib.MainContext.default().iteration(False) or time.sleep(0.01)
            return condition()

        self.assertTrue(iterate_until(lambda: requested), "no ActivationRequest: " + bus.errors())
        self.assertEqual(requested, [UNIT])
        program = os.path.join(ARGS.bindir, "addon-managerd")
        argv = unit["ExecStart"][0].replace("%S", os.path.join(workdir, "state")).split()
        self.assertEqual(argv[0], program)
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=bus.address, G_DEBUG="fatal-criticals")
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        service = bustest.ReadyProcess([ARGS.daemon] + argv[1:], env, timeout=TIMEOUT)
        self.addCleanup(service.close)
        self.assertEqual(service.first_line, "name: " + BUS_NAME)
        self.assertTrue(iterate_until(lambda: replies), service.errors())
        self.assertEqual(replies, [(0, "installed: woken\n")])
        self.assertTrue(os.path.isfile(os.path.join(workdir, "state", unit["StateDirectory"][0], "registry.db")))


# Runs $ADDON_MANAGERD (argv[2:]) as this process, with the descriptors
# argv[1] (comma-separated) passed as 3, 4, ... the way systemd passes them.
LAUNCH = r"""
import fcntl, os, sys
fds = [int(fd) for fd in sys.argv[1].split(",")]
high = [fcntl.fcntl(fd, fcntl.F_DUPFD, 100) for fd in fds]
for i, fd in enumerate(high):
    os.dup2(fd, 3 + i)
    os.close(fd)
os.environ["LISTEN_PID"] = str(os.getpid())
os.environ["LISTEN_FDS"] = str(len(fds))
os.execv(sys.argv[2], sys.argv[2:])
"""


class SocketActivation(bustest.TestCase):

    WORKDIR_PREFIX = "test-system-service-"

    def setUp(self):
        if not os.access(ARGS.daemon, os.X_OK):
            self.skipTest("ADDON_MANAGERD does not name the service's executable")
        if os.environ.get("ADDON_MANAGERD_SOCKET_ACTIVATION") == "0" and "without" not in self._testMethodName:
            self.skipTest("addon-managerd is built without libsystemd (-Dsystemd=disabled)")
        super().setUp()
        os.chmod(self.workdir, 0o755)
        self.state_dir = os.path.join(self.workdir, "state")
        self.path = os.path.join(self.workdir, "socket")
        self.env = bustest.service_env()
        for name in ["LISTEN_PID", "LISTEN_FDS"]:
            self.env.pop(name, None)

    def activate(self, *options):
        """systemd-socket-activate listening on self.path with @options; it
        starts $ADDON_MANAGERD on the first connection or datagram."""
        if not shutil.which("systemd-socket-activate"):
            self.skipTest("systemd-socket-activate is not installed (Debian: systemd)")
        process = bustest.ReadyProcess(["systemd-socket-activate", "-l", self.path] + list(options)
                                       + [ARGS.daemon, "--state-dir=" + self.state_dir],
                                       self.env, timeout=TIMEOUT, ready=False)
        self.addCleanup(process.close)
        for _ in range(TIMEOUT * 20):
            if os.path.exists(self.path) or not process.alive():
                break
            time.sleep(0.05)
        self.assertTrue(os.path.exists(self.path), process.errors())
        return process

    def addonctl(self, *args, other_user=False):
        argv = [ARGS.addonctl, "--address", "unix:path=" + self.path, "--timeout=%d" % TIMEOUT] + list(args)
        return run(as_other_user(argv) if other_user else argv, env=self.env, check=False, cwd="/")

    def test_the_passed_socket_is_served_to_the_own_user(self):
        service = self.activate()
        done = self.addonctl("install", "foo")
        self.assertEqual((done.returncode, done.stdout), (0, "installed: foo\n"), done.stderr)
        self.assertEqual(read_line(service.proc.stdout, TIMEOUT), "address: unix:path=" + self.path)
        done = self.addonctl("info", "foo")
        self.assertEqual((done.returncode, done.stdout), (0, "name: foo\nstate: installed\n"), done.stderr)
        self.assertEqual(service.stop(), 0, service.errors())
        self.assertTrue(os.path.isdir(self.state_dir))

    @unittest.skipUnless(other_user_available(), "needs root, setpriv, nobody and nogroup")
    def test_a_peer_of_another_user_is_refused(self):
        service = self.activate()
        self.assertEqual(self.addonctl("list").returncode, 0, service.errors())
        os.chmod(self.path, 0o777)  # so that the refusal comes from the service, not the file system
        done = self.addonctl("install", "foo", other_user=True)
        # The refusal itself: addonctl started, connected and was turned
        # away while authenticating (exit 2, the D-Bus error), and the
        # service says whom it refused.
        self.assertEqual((done.returncode, done.stdout), (2, ""), done.stderr)
        self.assertRegex(done.stderr, r"^addonctl: install: org\.freedesktop\.DBus\.Error\.AuthFailed: .+\n$")
        nobody = pwd.getpwnam(OTHER_USER).pw_uid
        self.assertIn("refused a peer of uid %d" % nobody, service.errors())
        # addonctl says that the server refused it, and where to read the
        # line the service logged.
        self.assertIn("did not accept this user (uid %d) while authenticating" % nobody, done.stderr)
        self.assertIn('("refused a peer of uid %d"): see journalctl -t addon-managerd' % nobody, done.stderr)
        self.assertEqual(self.addonctl("list").stdout, "")

    def test_a_datagram_socket_is_refused(self):
        service = self.activate("--datagram")
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
            s.sendto(b"x", self.path)
        self.assertEqual(service.wait(), 1)
        self.assertIn("addon-managerd: cannot serve the file descriptor 3 passed in LISTEN_FDS: "
                      "it is not a stream socket", service.errors())

    def passed(self, kind):
        """The descriptors of each kind of thing that may be passed."""
        if kind == "file":
            return [os.open(os.path.join(self.workdir, "a-file"), os.O_RDWR | os.O_CREAT, 0o600)]
        if kind == "inet":
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind(("127.0.0.1", 0))
            s.listen()
        elif kind == "not listening":
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.bind(self.path)
        elif kind == "abstract":
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.bind("\0test-system-service-%d" % os.getpid())
            s.listen()
        else:  # "listening": what systemd passes
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.bind(os.path.join(self.workdir, "socket-%d" % len(os.listdir(self.workdir))))
            s.listen()
        self.addCleanup(s.close)
        return [s.fileno()]

    def launch(self, kinds, *options):
        """$ADDON_MANAGERD started with a descriptor of each of @kinds
        passed; the finished process."""
        fds = [fd for kind in kinds for fd in self.passed(kind)]
        argv = ["/usr/bin/python3", "-c", LAUNCH, ",".join(map(str, fds)), ARGS.daemon,
                "--state-dir=" + self.state_dir] + list(options)
        return subprocess.run(argv, env=self.env, pass_fds=fds, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, timeout=TIMEOUT)

    def test_a_build_without_socket_activation_refuses_a_passed_socket(self):
        if os.environ.get("ADDON_MANAGERD_SOCKET_ACTIVATION") != "0":
            self.skipTest("addon-managerd is built with socket activation")
        done = self.launch(["listening"])
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn("built without socket activation", done.stderr)

    def test_anything_but_one_listening_unix_stream_socket_is_refused(self):
        # (what is passed, options, exit status, what the service says)
        cases = [
            (["file"], [], 1, "it is not a socket"),
            (["inet"], [], 1, "it is not a unix socket (AF_UNIX)"),
            (["not listening"], [], 1, "it is not listening"),
            (["abstract"], [], 1, "it is an abstract socket"),
            (["listening", "listening"], [], 1, "was passed 2 file descriptors (LISTEN_FDS)"),
            (["listening"], ["--system"], 64, "excludes --listen, --session, --system"),
            (["listening"], ["--listen=unix:path=" + os.path.join(self.workdir, "other")], 64, "excludes --listen"),
        ]
        for kinds, options, status, message in cases:
            with self.subTest(kinds=kinds, options=options):
                done = self.launch(kinds, *options)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertIn(message, done.stderr)
                self.assertTrue(done.stderr.startswith("addon-managerd: "), done.stderr)
                self.assertEqual(done.stdout, "")
                if os.path.exists(self.path):
                    os.unlink(self.path)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--meson", action="append", required=True)
    parser.add_argument("--default", action="append", default=[], help="a folder option left to its default")
    for name in ["build-root", "prefix", "bindir", "systemdsystemunitdir", "systemduserunitdir",
                 "dbus-system-services-dir", "dbus-system-policy-dir", "sysusersdir"]:
        parser.add_argument("--" + name, required=True)
    ARGS, rest = parser.parse_known_args()
    ARGS.bindir = os.path.join(ARGS.prefix, ARGS.bindir)
    ARGS.daemon = os.environ.get("ADDON_MANAGERD", "")
    ARGS.addonctl = os.environ.get("ADDONCTL", "")
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()

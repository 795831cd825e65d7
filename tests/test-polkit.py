#!/usr/bin/python3
# addon-managerd on a bus of the system type asks polkit about its callers:
# python-dbusmock's polkitd template plays polkit on the test's private bus
# (its call log tells what the service asked), callers of another uid run
# as nobody through gdbus, busctl and GIO's Python bindings, and root calls
# with Python's dbus module. The bus keeps dbus-daemon's built-in limits,
# those of a system bus (a connection waits for at most 128 replies), which
# the service's questions to polkit must stay within. The bus, the service
# and the callers are the fixtures of tests/support/bustest.py.

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import dbus

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import bustest  # noqa: E402
from bustest import (ACCESS_DENIED, BUS_NAME, CALL_TIMEOUT, CHANGE_METHODS, DATA_DIR, METHODS,  # noqa: E402
                     OK, OTHER_GROUP, PROCESS_TIMEOUT, TEST_TIMEOUT, as_other_user, call, gdbus_argv,
                     gdbus_call, other_user_available)

POLKIT = "org.freedesktop.PolicyKit1"
POLKIT_PATH = "/org/freedesktop/PolicyKit1/Authority"
POLKIT_INTERFACE = "org.freedesktop.PolicyKit1.Authority"
MOCK_INTERFACE = "org.freedesktop.DBus.Mock"
ALLOW_USER_INTERACTION = 1  # PolkitCheckAuthorizationFlags
WITH_POLKIT = os.environ.get("ADDON_MANAGERD_POLKIT") == "1"

# How many questions to polkit addon-managerd has open at once for one user
# (its manual says so; 32 in all, which callers of one uid cannot reach).
PLACES_PER_USER = 8
# How often it asks a question the bus refused for its limits, in all.
ATTEMPTS = 4

POLICY = os.path.join(DATA_DIR, "polkit", "com.trel.AddonManager.policy")
POLICY_DTD = "/usr/share/polkit-1/policyconfig-1.dtd"


def action(method):
    return "com.trel.AddonManager." + method


class Polkit:
    """python-dbusmock's polkitd on @bus, which it owns the name of once the
    constructor returns; control() is its mock interface. Its log goes to a
    file, so that no pipe fills however many calls it takes."""

    def __init__(self, bus, workdir):
        self.bus = bus
        self.log = tempfile.NamedTemporaryFile(prefix="polkitd-", suffix=".log", dir=workdir, delete=False)
        self.stderr = tempfile.TemporaryFile(dir=workdir)
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=bus.address)
        self.proc = subprocess.Popen(["/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "polkitd",
                                      "-l", self.log.name],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.stderr, env=env)
        self.conn = bus.connect()
        deadline = time.monotonic() + PROCESS_TIMEOUT
        while not self.conn.name_has_owner(POLKIT):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise AssertionError("the polkitd mock did not come up")
            time.sleep(0.05)
        # polkit's client library sends this when a check is cancelled;
        # the template has no such method.
        self.control().AddMethod(POLKIT_INTERFACE, "CancelCheckAuthorization", "s", "", "")

    def control(self):
        return dbus.Interface(self.conn.get_object(POLKIT, POLKIT_PATH), MOCK_INTERFACE)

    def checks(self):
        """The arguments of each CheckAuthorization so far: (subject, action,
        details, flags, cancellation id)."""
        return [args for _, args in self.control().GetMethodCalls("CheckAuthorization")]

    def property_loads(self):
        """How often a client read the authority's properties, as a proxy
        for it does once when it is made and when polkit's owner changes."""
        with open(self.log.name, encoding="utf-8") as f:
            return sum(1 for line in f if " GetAll %s %s" % (POLKIT_PATH, POLKIT_INTERFACE) in line)

    def wait_for_checks(self, count, about=None):
        """Until polkit was asked @count times, about the action @about if given."""
        def asked():
            return len([c for c in self.checks() if about is None or str(c[1]) == about])
        deadline = time.monotonic() + CALL_TIMEOUT
        while asked() < count:
            if time.monotonic() > deadline:
                raise AssertionError("polkit was asked %d times, not %d" % (asked(), count))
            time.sleep(0.05)

    def stop(self):
        bustest.stop_process(self.proc, PROCESS_TIMEOUT)
        deadline = time.monotonic() + PROCESS_TIMEOUT
        while self.conn.name_has_owner(POLKIT) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.log.close()
        self.stderr.close()


class PolkitTestCase(bustest.ServiceTestCase):

    def system_service(self, *args, state_dir=None):
        bus = self.start_bus(kind="system")
        service = self.start_service("--system", *args, bus=bus, system=True, state_dir=state_dir)
        return bus, service

    def start_polkit(self, bus):
        polkit = Polkit(bus, self.workdir)
        self.defer(polkit.stop)
        return polkit

    @staticmethod
    def nobody_calls(bus, method, *args, interactive=False):
        target = ["--address", bus.address, "--dest", BUS_NAME] + (["--interactive"] if interactive else [])
        return gdbus_call(target, method, *args, user_nobody=True)

    def nobody_sends(self, bus, method, *args):
        """gdbus calling @method(@args) on @bus as nobody, left to wait for
        its reply: the process (text pipes), stopped when the test ends."""
        caller = subprocess.Popen(gdbus_argv(["--address", bus.address, "--dest", BUS_NAME], method, *args,
                                             user_nobody=True),
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd="/")
        self.defer(bustest.stop_process, caller, PROCESS_TIMEOUT)
        return caller

    def assertRefused(self, done, *fragments):
        self.assertNotEqual(done.returncode, 0, done.stdout)
        self.assertIn(ACCESS_DENIED, done.stderr)
        for fragment in fragments:
            self.assertIn(fragment, done.stderr)

    def caller_waiting_on_polkit(self, name):
        """A system service, a polkit that never answers, and nobody's
        install of @name left waiting once polkit was asked about it: (bus,
        service, polkit, caller)."""
        bus, service = self.system_service()
        polkit = self.start_polkit(bus)
        polkit.control().SimulateHang(True)
        caller = self.nobody_sends(bus, "install", name)
        polkit.wait_for_checks(1)
        return bus, service, polkit, caller

    def assertListed(self, bus, names, selection="all", state="installed"):
        """list @selection on @bus answers @names, each in @state, in the
        service's order."""
        self.assertEqual(call(bus.connect(), "list", selection),
                         (OK, "".join("%s %s\n" % (name, state) for name in sorted(names))))

    def assertAnswered(self, done):
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertRegex(done.stdout, r"^\(\d+, ")


def needs_polkit(test):
    return unittest.skipUnless(WITH_POLKIT, "addon-managerd is built without polkit")(test)


# ---------------------------------------------------------------------------
# The policy file

class Policy(unittest.TestCase):

    @unittest.skipUnless(os.path.exists(POLICY_DTD) and shutil.which("xmllint"),
                         "needs polkit's DTD (polkitd) and xmllint (libxml2-utils)")
    def test_the_policy_is_valid_for_polkit(self):
        done = subprocess.run(["xmllint", "--noout", "--dtdvalid", POLICY_DTD, POLICY],
                              capture_output=True, text=True, timeout=PROCESS_TIMEOUT)
        self.assertEqual(done.returncode, 0, done.stderr)

    def test_the_policy_has_one_action_per_change_closed_by_default(self):
        import xml.etree.ElementTree
        root = xml.etree.ElementTree.parse(POLICY).getroot()
        actions = {a.get("id"): a for a in root.iter("action")}
        self.assertEqual(sorted(actions), sorted(action(m) for m in CHANGE_METHODS))
        for name, element in actions.items():
            with self.subTest(action=name):
                defaults = {d.tag: d.text for d in element.find("defaults")}
                self.assertEqual(defaults, {"allow_any": "no", "allow_inactive": "no",
                                            "allow_active": "auth_admin_keep"})
                self.assertTrue(element.findtext("description"))
                self.assertTrue(element.findtext("message"))
                # The service runs as its own user, which polkit lets ask
                # about other users' callers only when the action says so.
                owners = [a.text for a in element.iter("annotate")
                          if a.get("key") == "org.freedesktop.policykit.owner"]
                self.assertEqual(owners, ["unix-user:addon-managerd"])


# ---------------------------------------------------------------------------
# Callers and polkit

@unittest.skipUnless(other_user_available(), "needs root and the user nobody to make calls of another uid")
class Callers(PolkitTestCase):

    READ_ARGUMENTS = {"list": ["all"], "info": ["foo"], "formats": []}

    @needs_polkit
    def test_a_caller_is_refused_until_polkit_allows_the_methods_action(self):
        bus, _ = self.system_service()
        polkit = self.start_polkit(bus)
        allowed = []
        for method in CHANGE_METHODS:
            with self.subTest(method=method):
                self.assertRefused(self.nobody_calls(bus, method, "foo"),
                                   "polkit does not allow the caller to %s add-ons" % method, action(method))
                allowed.append(action(method))
                polkit.control().SetAllowed(allowed)
                self.assertAnswered(self.nobody_calls(bus, method, "foo"))
        # Each check was about the caller's bus name and the add-on.
        checks = polkit.checks()
        self.assertEqual([str(c[1]) for c in checks], [action(m) for m in CHANGE_METHODS for _ in (1, 2)])
        for subject, _, details, _, _ in checks:
            self.assertEqual(str(subject[0]), "system-bus-name")
            self.assertRegex(str(subject[1]["name"]), r"^:\d+\.\d+$")
            self.assertEqual({str(k): str(v) for k, v in details.items()}, {"name": "foo"})

        # The service made polkit's proxy once for all these checks.
        self.assertEqual(polkit.property_loads(), 1)

        # Root, and the methods that change nothing, are never asked about.
        self.assertEqual(call(bus.connect(), "install", "by-root")[0], OK)
        for method in (m for m in METHODS if m not in CHANGE_METHODS):
            with self.subTest(method=method):
                self.assertAnswered(self.nobody_calls(bus, method, *self.READ_ARGUMENTS[method]))
        self.assertEqual(len(polkit.checks()), len(checks))

    def test_without_polkit_only_root_may_and_a_polkit_that_comes_back_is_asked(self):
        bus, _ = self.system_service()
        root = bus.connect()
        expected = ("polkit is not running, so only root may install add-ons",
                    "(polkit action com.trel.AddonManager.install)") if WITH_POLKIT else \
                   ("only root may install add-ons",)
        self.assertRefused(self.nobody_calls(bus, "install", "foo"), *expected)
        self.assertEqual(call(root, "install", "foo"), (OK, "installed: foo\n"))
        if not WITH_POLKIT:
            return

        for round in range(2):
            with self.subTest(round=round):
                polkit = self.start_polkit(bus)
                polkit.control().SetAllowed([action("start"), action("stop")])
                self.assertAnswered(self.nobody_calls(bus, "start", "foo"))
                self.assertAnswered(self.nobody_calls(bus, "stop", "foo"))
                polkit.stop()
                self.assertRefused(self.nobody_calls(bus, "start", "foo"), "polkit is not running",
                                   action("start"))
                self.assertEqual(call(root, "start", "foo"), (OK, "started: foo\n"))
                self.assertEqual(call(root, "stop", "foo"), (OK, "stopped: foo\n"))

    @needs_polkit
    def test_the_callers_leave_to_interact_is_passed_on_to_polkit(self):
        bus, _ = self.system_service()
        polkit = self.start_polkit(bus)
        polkit.control().SetAllowed([action("install")])
        busctl = ["busctl", "--address=" + bus.address, "call", BUS_NAME, bustest.OBJECT_PATH,
                  bustest.INTERFACE, "install", "s"]
        # (client, its command line for one add-on, whether it allows interaction)
        cases = [
            ("gdbus --interactive", lambda name: ["gdbus", "call", "--address", bus.address, "--dest", BUS_NAME,
                                                  "--interactive", "--object-path", bustest.OBJECT_PATH,
                                                  "--method", bustest.INTERFACE + ".install", name], True),
            ("gdbus", lambda name: ["gdbus", "call", "--address", bus.address, "--dest", BUS_NAME,
                                    "--object-path", bustest.OBJECT_PATH,
                                    "--method", bustest.INTERFACE + ".install", name], False),
            ("busctl, allowed", lambda name: busctl[:2] + ["--allow-interactive-authorization=yes"] + busctl[2:]
             + [name], True),
            ("busctl, not allowed", lambda name: busctl[:2] + ["--allow-interactive-authorization=no"] + busctl[2:]
             + [name], False),
        ]
        for number, (label, argv, interactive) in enumerate(cases):
            with self.subTest(label):
                done = subprocess.run(as_other_user(argv("flag-%d" % number)), capture_output=True, text=True,
                                      timeout=CALL_TIMEOUT, cwd="/")
                self.assertEqual(done.returncode, 0, done.stderr)
                checks = polkit.checks()
                self.assertEqual(len(checks), number + 1)
                self.assertEqual(int(checks[-1][3]) & ALLOW_USER_INTERACTION,
                                 ALLOW_USER_INTERACTION if interactive else 0)

    @needs_polkit
    def test_only_an_answer_that_says_authorized_allows(self):
        bus, _ = self.system_service()
        polkit = self.start_polkit(bus)
        # (label, polkit's answer (is_authorized, is_challenge, details),
        # whether the call allows interaction, what the caller is told:
        # None when allowed)
        cases = [
            ("a challenge to a call that does not allow interaction", (False, True, {}), False,
             "it would ask for authentication, which the call did not allow"),
            ("a challenge to a call that allows it", (False, True, {}), True, "polkit does not allow the caller"),
            ("an authentication dismissed", (False, False, {"polkit.dismissed": "true"}), True,
             "the authentication was dismissed"),
            ("a plain no", (False, False, {}), False, "polkit does not allow the caller to install add-ons"),
            ("authorized after an authentication", (True, False, {}), True, None),
            ("authorized", (True, False, {}), False, None),
        ]
        allowed = []
        for number, (label, answer, interactive, refusal) in enumerate(cases):
            with self.subTest(label):
                polkit.control().AddMethod(POLKIT_INTERFACE, "CheckAuthorization", "(sa{sv})sa{ss}us", "(bba{ss})",
                                           "ret = (%r, %r, %r)" % answer)
                name = "answer-%d" % number
                done = self.nobody_calls(bus, "install", name, interactive=interactive)
                if refusal is None:
                    self.assertAnswered(done)
                    allowed.append(name)
                else:
                    self.assertRefused(done, refusal, action("install"))
                self.assertEqual(len(polkit.checks()), number + 1)
        self.assertListed(bus, allowed)

    @needs_polkit
    def test_pipelined_changes_are_judged_in_the_order_sent_however_polkit_answers(self):
        bus, _ = self.system_service()
        polkit = self.start_polkit(bus)
        # (label, seconds polkit takes per check, whether it holds back the
        # checks of install until they hold every place the caller may have)
        cases = [("slow polkit", 0.002, False), ("installs answered after the starts", 0, True)]
        running = []
        for label, delay, hold_installs in cases:
            with self.subTest(label):
                polkit.control().ClearCalls()
                polkit.control().SetAllowed([action("install"), action("start")])
                polkit.control().SetDelay(delay)
                polkit.control().SimulateHangActions([action("install")] if hold_installs else [])
                names = ["%s-%03d" % ("held" if hold_installs else "slow", i) for i in range(150)]
                calls = [c for name in names for c in ("install " + name, "start " + name)]
                client = pipeline(self, bus, calls, 100)
                client.go()
                if hold_installs:
                    # The questions of one user that polkit leaves
                    # open hold all the places that user may have.
                    polkit.wait_for_checks(PLACES_PER_USER, about=action("install"))
                    polkit.control().SimulateHangActions([])
                    polkit.control().ReleaseHangingCalls()
                self.assertEqual([(c, r) for c, r in client.replies() if r != str(OK)], [])
                running += names
                self.assertListed(bus, running, "running", "running")
        polkit.control().SetDelay(0)

    @needs_polkit
    def test_a_check_polkit_leaves_open_is_refused_when_the_service_stops(self):
        bus, service, polkit, caller = self.caller_waiting_on_polkit("waiting")
        self.assertEqual(service.stop(signal.SIGTERM), 0, service.errors())
        out, err = caller.communicate(timeout=CALL_TIMEOUT)
        self.assertNotEqual(caller.returncode, 0, out)
        self.assertIn(ACCESS_DENIED, err)
        self.assertIn("addon-managerd is stopping", err)
        # polkit was told that the question is withdrawn.
        self.assertEqual(len(polkit.control().GetMethodCalls("CancelCheckAuthorization")), 1)

    def test_changes_held_while_a_replacing_instance_waits_for_the_folder_are_checked_too(self):
        bus, first = self.system_service()
        # SIGSTOP keeps the old instance from letting go of the folder: the
        # new one owns the name and holds the calls until it can open it.
        os.kill(first.pid, signal.SIGSTOP)
        self.defer(lambda: first.alive() and os.kill(first.pid, signal.SIGCONT))
        second = self.start_service("--system", "--replace", bus=bus, system=True)
        caller = subprocess.Popen(as_other_user(["/usr/bin/python3", "-c", HELD_CLIENT, bus.address, "early"]),
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd="/")
        self.defer(lambda: bustest.stop_process(caller, PROCESS_TIMEOUT))
        # formats is answered at once, after the install before it was held.
        self.assertEqual(bustest.read_line(caller.stdout, CALL_TIMEOUT), "taken")
        os.kill(first.pid, signal.SIGCONT)
        out, err = caller.communicate(timeout=CALL_TIMEOUT)
        self.assertEqual(caller.returncode, 0, err)
        self.assertTrue(out.startswith(ACCESS_DENIED + " "), out)
        self.assertIn("may install add-ons", out)
        # A clean hand-over is the replaced instance's success.
        self.assertEqual(first.wait(), 0)
        self.assertListed(bus, [])
        self.assertIsNone(second.proc.poll())

    def test_the_admin_group_decides_and_polkit_is_not_asked(self):
        # (group, whether nobody is a member)
        cases = [(OTHER_GROUP, True), ("root", False)]
        for group, member in cases:
            with self.subTest(group=group):
                bus, _ = self.system_service("--admin-group=" + group,
                                             state_dir=os.path.join(self.workdir, "state-" + group))
                # Without polkit, then with one that would allow anything.
                polkit = None
                for with_polkit in (False, True):
                    if with_polkit:
                        polkit = self.start_polkit(bus)
                        polkit.control().AllowUnknown(True)
                    name = "%s-%s" % (group, with_polkit)
                    done = self.nobody_calls(bus, "install", name)
                    if member:
                        self.assertAnswered(done)
                        self.assertIn("installed: " + name, done.stdout)
                    else:
                        self.assertRefused(done, 'only root or members of group "root" may install add-ons')
                        self.assertNotIn("polkit", done.stderr)
                self.assertEqual(polkit.checks(), [])


# A client that sends install NAME for each NAME and, without waiting for
# the replies, formats; once formats is answered (which the service does at
# once, after it took the installs) it prints "taken", then the installs'
# replies, one a line: the value, or the D-Bus error's name and message.
# Arguments: ADDRESS NAME...
HELD_CLIENT = """
import sys
from gi.repository import Gio, GLib
conn = Gio.DBusConnection.new_for_address_sync(
    sys.argv[1], Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
    | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
loop = GLib.MainLoop()
names = sys.argv[2:]
replies = [None] * len(names)
def done(source, result, index):
    try:
        replies[index] = str(source.call_finish(result).unpack()[0])
    except GLib.Error as e:
        replies[index] = "%%s %%s" %% (Gio.DBusError.get_remote_error(e), " ".join(e.message.split()))
    if None not in replies:
        loop.quit()
for index, name in enumerate(names):
    conn.call(%r, %r, %r, "install", GLib.Variant("(s)", (name,)), None, Gio.DBusCallFlags.NONE, %d, None,
              done, index)
conn.call_sync(%r, %r, %r, "formats", None, None, Gio.DBusCallFlags.NONE, %d, None)
print("taken", flush=True)
if None in replies:
    loop.run()
print("\\n".join(replies))
""" % ((BUS_NAME, bustest.OBJECT_PATH, bustest.INTERFACE, CALL_TIMEOUT * 1000) * 2)

def pipeline(test, bus, calls, window):
    """bustest.PipelineClient as nobody, stopped when @test ends."""
    client = bustest.PipelineClient(bus.address, BUS_NAME, calls, window, timeout=TEST_TIMEOUT / 3)
    test.defer(client.close)
    return client


# ---------------------------------------------------------------------------
# polkit within the bus's limits: a bus of the system type allows a
# connection 128 replies it waits for (the default the test bus keeps), and
# the service asks polkit about each change of a caller other than root.

@unittest.skipUnless(other_user_available(), "needs root and the user nobody to make calls of another uid")
class BusLimits(PolkitTestCase):

    @needs_polkit
    def test_pipelined_changes_of_two_connections_are_all_allowed_by_a_slow_polkit(self):
        bus, _ = self.system_service()
        polkit = self.start_polkit(bus)
        polkit.control().SetAllowed([action("install")])
        polkit.control().SetDelay(0.005)
        names = [["pipe-%d-%03d" % (c, i) for i in range(100)] for c in range(2)]
        clients = [pipeline(self, bus, ["install " + n for n in ns], 100) for ns in names]
        for client in clients:
            client.go()
        answered = [r for client in clients for r in client.replies()]
        refused = [(c, r) for c, r in answered if r != str(OK)]
        print("\n%d of %d pipelined installs allowed by polkit were refused" % (len(refused), len(answered)),
              file=sys.stderr)
        self.assertEqual(refused, [])
        self.assertListed(bus, names[0] + names[1])

    @needs_polkit
    def test_a_flood_of_denied_calls_leaves_another_callers_allowed_ones_alone(self):
        bus, _ = self.system_service()
        polkit = self.start_polkit(bus)
        polkit.control().SetAllowed([action("install")])
        polkit.control().SetDelay(0.005)
        flooder = pipeline(self, bus, ["start flood-%03d" % i for i in range(8 * 120)], 120)
        victim = pipeline(self, bus, ["install victim-%02d" % i for i in range(20)], 20)
        flooder.go()
        polkit.wait_for_checks(1)
        victim.go()
        answers = victim.replies()
        print("\nthe victim's allowed installs: %d of %d answered 0"
              % (sum(r == str(OK) for _, r in answers), len(answers)), file=sys.stderr)
        self.assertEqual([(c, r) for c, r in answers if r != str(OK)], [])
        flooded = flooder.replies()
        self.assertEqual([(c, r) for c, r in flooded
                          if not r.startswith(ACCESS_DENIED + " ")
                          or "polkit does not allow the caller to start add-ons" not in r], [])
        value, out = call(bus.connect(), "list", "all")
        self.assertEqual(out, "".join("victim-%02d installed\n" % i for i in range(20)))


    @needs_polkit
    def test_a_floods_questions_take_turns_with_another_connections(self):
        bus, _ = self.system_service()
        polkit = self.start_polkit(bus)
        polkit.control().SetAllowed([action("install")])
        # The flood's questions, which polkit leaves open, hold every place
        # the user (nobody, both callers here) may have.
        polkit.control().SimulateHangActions([action("start")])
        flooder = pipeline(self, bus, ["start flood-%03d" % i for i in range(120)], 120)
        flooder.go()
        polkit.wait_for_checks(PLACES_PER_USER, about=action("start"))
        names = ["turn-%02d" % i for i in range(20)]
        victim = subprocess.Popen(as_other_user(["/usr/bin/python3", "-c", HELD_CLIENT, bus.address] + names),
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd="/")
        self.defer(lambda: bustest.stop_process(victim, PROCESS_TIMEOUT))
        self.assertEqual(bustest.read_line(victim.stdout, CALL_TIMEOUT), "taken")
        # The service asks the bus who its callers are in the order the
        # calls came, and the bus answers in that order: so once root's
        # install, which came after the victim's, is answered, the victim's
        # questions all wait for a place.
        self.assertEqual(call(bus.connect(), "install", "marker")[0], OK)
        self.assertEqual(len(polkit.checks()), PLACES_PER_USER)
        polkit.control().SimulateHangActions([])
        polkit.control().ReleaseHangingCalls()
        out, err = victim.communicate(timeout=CALL_TIMEOUT)
        self.assertEqual(out.split(), [str(OK)] * len(names), err)
        self.assertEqual([r for _, r in flooder.replies() if not r.startswith(ACCESS_DENIED + " ")], [])
        # The two connections took turns: the victim's questions were
        # asked among the next ones, not after the flood's 112 others.
        asked = [str(c[1]) for c in polkit.checks()[PLACES_PER_USER:]]
        self.assertEqual(len(asked), 120 - PLACES_PER_USER + len(names))
        self.assertEqual(asked[:2 * len(names)].count(action("install")), len(names), asked)

    @needs_polkit
    def test_questions_that_wait_for_a_place_are_refused_when_the_service_stops(self):
        bus, service = self.system_service()
        polkit = self.start_polkit(bus)
        polkit.control().SetAllowed([action("install")])
        polkit.control().SimulateHang(True)
        names = ["waiting-%02d" % i for i in range(PLACES_PER_USER + 4)]
        caller = subprocess.Popen(as_other_user(["/usr/bin/python3", "-c", HELD_CLIENT, bus.address] + names),
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd="/")
        self.defer(lambda: bustest.stop_process(caller, PROCESS_TIMEOUT))
        self.assertEqual(bustest.read_line(caller.stdout, CALL_TIMEOUT), "taken")
        # Root's install came after the caller's: once it is answered,
        # theirs are all asked about or wait for a place (see above).
        self.assertEqual(call(bus.connect(), "install", "marker")[0], OK)
        # polkit gets the service's questions through the bus, later than
        # root's answer comes back: waited for, then stopped, then counted.
        polkit.wait_for_checks(PLACES_PER_USER)
        self.assertEqual(service.stop(signal.SIGTERM), 0, service.errors())
        self.assertEqual(len(polkit.checks()), PLACES_PER_USER)
        out, err = caller.communicate(timeout=CALL_TIMEOUT)
        replies = out.splitlines()
        self.assertEqual(len(replies), len(names), err)
        for reply in replies:
            self.assertTrue(reply.startswith(ACCESS_DENIED + " "), reply)
            self.assertIn("addon-managerd is stopping", reply)
        # Only the questions asked were withdrawn.
        self.assertEqual(len(polkit.control().GetMethodCalls("CancelCheckAuthorization")), PLACES_PER_USER)
        self.assertEqual(len(polkit.checks()), PLACES_PER_USER)

    @needs_polkit
    def test_questions_the_bus_refuses_are_answered_with_its_error_not_as_polkit_not_running(self):
        # A bus that lets a connection wait for fewer replies than the
        # service may have questions open, and a polkit that answers none
        # until told. The bus's limit holds for the callers too: three of
        # them, each within it, make the service go past it.
        limit = 4
        bus = self.start_bus(kind="system", limits={"max_replies_per_connection": limit})
        service = self.start_service("--system", bus=bus, system=True)
        polkit = self.start_polkit(bus)
        polkit.control().SetAllowed([action("install")])
        polkit.control().SimulateHang(True)
        names = [["held-%d-%d" % (c, i) for i in range(limit)] for c in range(3)]
        clients = [pipeline(self, bus, ["install " + n for n in ns], limit) for ns in names]
        for client in clients:
            client.go()
        # The questions past the bus's limit are asked ATTEMPTS times, and
        # the bus logs each time it refuses one: wait for that, then let
        # polkit answer the ones it has.
        refusals = (3 * limit - limit) * ATTEMPTS
        deadline = time.monotonic() + CALL_TIMEOUT
        while bus.errors().count("maximum number of pending replies") < refusals:
            if time.monotonic() > deadline:
                raise AssertionError("the bus refused %d questions, not %d: %s"
                                     % (bus.errors().count("maximum number of pending replies"), refusals,
                                        service.errors()))
            time.sleep(0.05)
        polkit.control().SimulateHang(False)
        polkit.control().ReleaseHangingCalls()
        answers = [a for client in clients for a in client.replies()]
        allowed = sorted(c.split(" ")[1] for c, r in answers if r == str(OK))
        self.assertEqual(len(allowed), limit, answers)
        for _, reply in (a for a in answers if a[1] != str(OK)):
            self.assertTrue(reply.startswith("org.freedesktop.DBus.Error.LimitsExceeded cannot ask polkit whether "
                                             "the caller may install add-ons: "), reply)
            self.assertIn("try again later (polkit action com.trel.AddonManager.install)", reply)
            self.assertNotIn("polkit is not running", reply)
        self.assertEqual(len(polkit.checks()), limit)
        self.assertListed(bus, allowed)

    @needs_polkit
    def test_a_polkit_that_goes_away_without_answering_is_not_said_to_be_not_running(self):
        bus, _, polkit, caller = self.caller_waiting_on_polkit("left")
        # The bus answers the open question for polkit when it goes.
        polkit.proc.kill()
        out, err = caller.communicate(timeout=CALL_TIMEOUT)
        self.assertNotEqual(caller.returncode, 0, out)
        self.assertIn("org.freedesktop.DBus.Error.Failed", err)
        self.assertIn("cannot ask polkit whether the caller may install add-ons: ", err)
        self.assertNotIn("polkit is not running", err)
        # Once it is gone, it is not running.
        self.assertRefused(self.nobody_calls(bus, "install", "later"), "polkit is not running", action("install"))
        self.assertListed(bus, [])

if __name__ == "__main__":
    unittest.main(verbosity=2)

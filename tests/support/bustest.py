"""What the Python tests share: the interface's methods as the XML
describes them and the values addon-managerd answers with, call() for any
of them, a private dbus-daemon, service processes that say on their first
line of output that they are ready, and the test base, TestCase (a work
folder, an alarm, clean-ups) with ServiceTestCase for addon-managerd on a
bus of the test's own.

Every wait here is bounded by the timeout its caller gives."""

import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree

INTERFACE = "com.trel.AddonManager"
OBJECT_PATH = "/com/trel/AddonManager"
# The name addon-managerd owns on a bus is the interface's.
BUS_NAME = INTERFACE
ACCESS_DENIED = "org.freedesktop.DBus.Error.AccessDenied"

_SOURCE_DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "data")
XML_PATH = os.path.join(_SOURCE_DATA, INTERFACE + ".xml")
# The folder of the files installed beside the description (polkit's
# policy), as meson names it to the programs.
DATA_DIR = os.environ.get("ADDON_MANAGER_DATA_DIR", _SOURCE_DATA)

# addon-managerd, the built program, when meson names it.
DAEMON = os.environ.get("ADDON_MANAGERD", "")

CALL_TIMEOUT = 20      # seconds, for one D-Bus call
PROCESS_TIMEOUT = 20   # seconds, for a process to start or stop
TEST_TIMEOUT = 300     # seconds, for a whole test (the sanitizer build on 2 CPUs is slow)

# The python-dbusmock template that ships beside the library, a second
# service in Python that test-dbusmock holds to addon-managerd's answers.
TEMPLATE_PATH = os.path.join(_SOURCE_DATA, "dbusmock", "addon_manager.py")


def _reply_values(path=TEMPLATE_PATH):
    """The values a service answers with in `value`, by name, as the
    template writes them: the run of whole-number constants of its module
    that starts at OK. The template is read, not imported: it needs
    python-dbusmock, which not every test has."""
    import ast
    with open(path, encoding="utf-8") as f:
        body = ast.parse(f.read(), path).body
    values = {}
    for node in body:
        named = (isinstance(node, ast.Assign) and len(node.targets) == 1 and isinstance(node.targets[0], ast.Name)
                 and isinstance(node.value, ast.Constant) and type(node.value.value) is int)
        if named and (values or node.targets[0].id == "OK"):
            values[node.targets[0].id] = node.value.value
        elif values:
            break
    if values.get("OK") != 0:
        raise RuntimeError("%s names no reply values from OK = 0 on" % path)
    return values


# The reply values by name, as module constants: OK, INVALID_NAME,
# NOT_INSTALLED, ALREADY_INSTALLED, ALREADY_RUNNING, NOT_RUNNING, RUNNING,
# UNKNOWN_LIST_COMMAND, UNKNOWN_ADDON and ALREADY_PREINSTALLED from the
# template, and STORAGE_FAILURE, which only addon-managerd answers (the
# mock keeps nothing on disk).
REPLY_VALUES = dict(_reply_values(), STORAGE_FAILURE=8)
globals().update(REPLY_VALUES)


def _interface_arguments(path=XML_PATH):
    """(name, in-arguments, out-arguments) of each method, in the XML's
    order; an argument is a (name, type) pair."""
    root = xml.etree.ElementTree.parse(path).getroot()
    for interface in root.iter("interface"):
        if interface.get("name") == INTERFACE:
            break
    else:
        raise RuntimeError("%s describes no %s" % (path, INTERFACE))
    methods = []
    for method in interface.iter("method"):
        args = method.findall("arg")
        methods.append((method.get("name"),
                        [(a.get("name"), a.get("type")) for a in args if a.get("direction", "in") == "in"],
                        [(a.get("name"), a.get("type")) for a in args if a.get("direction") == "out"]))
    return methods


def _interface_methods(path=XML_PATH):
    """(name, in-signature, out-signature) of each method, in the XML's order."""
    return [(name, "".join(t for _, t in ins), "".join(t for _, t in outs))
            for name, ins, outs in _interface_arguments(path)]


METHOD_ARGUMENTS = _interface_arguments()
METHOD_SIGNATURES = _interface_methods()
METHODS = [name for name, _, _ in METHOD_SIGNATURES]
# The methods that take one string and answer (is); formats is the other.
STRING_METHODS = [name for name, ins, outs in METHOD_SIGNATURES if ins == "s" and outs == "is"]
# The string methods whose argument is an add-on's name: the ones that
# change an add-on's state. list and info take a command.
CHANGE_METHODS = [name for name, ins, _ in METHOD_ARGUMENTS
                  if name in STRING_METHODS and [n for n, _ in ins] == ["name"]]

# Each method's (in-signature, out-types).
_CALL_TYPES = {name: ("".join(t for _, t in ins), [t for _, t in outs]) for name, ins, outs in METHOD_ARGUMENTS}
_PLAIN = {"i": int, "s": str, "as": lambda strings: [str(s) for s in strings]}


def call(connection, method, *args, bus_name=BUS_NAME, timeout=CALL_TIMEOUT):
    """The reply to @method(@args) on @connection, a connection of Python's
    dbus module or a Gio.DBusConnection, as a tuple in plain Python types.
    @bus_name is None on a peer-to-peer connection; @timeout is in seconds.
    A D-Bus error is raised as the connection's library raises it."""
    ins, outs = _CALL_TYPES[method]
    if hasattr(connection, "call_sync"):
        from gi.repository import Gio, GLib
        reply = connection.call_sync(bus_name, OBJECT_PATH, INTERFACE, method, GLib.Variant("(%s)" % ins, args),
                                     GLib.VariantType("(%s)" % "".join(outs)), Gio.DBusCallFlags.NONE,
                                     int(timeout * 1000), None).unpack()
    else:
        reply = connection.call_blocking(bus_name, OBJECT_PATH, INTERFACE, method, ins, list(args),
                                         timeout=timeout)
    return tuple(_PLAIN[t](v) for t, v in zip(outs, reply, strict=True))


def gdbus_argv(target, method, *args, user_nobody=False, object_path=OBJECT_PATH, interface=INTERFACE):
    """The command line of gdbus calling @method(@args) at @target (its
    --address or --session and --dest arguments), as OTHER_USER with
    @user_nobody."""
    argv = ["gdbus", "call"] + target + ["--object-path", object_path,
                                         "--method", interface + "." + method] + list(args)
    return as_other_user(argv) if user_nobody else argv


def gdbus_call(target, method, *args, **kwargs):
    """gdbus_argv() run to its end: the finished process, its output as
    text."""
    return subprocess.run(gdbus_argv(target, method, *args, **kwargs), capture_output=True, text=True,
                          timeout=CALL_TIMEOUT)


# The tests whose worth is their size or a shipped time-out, which meson
# runs in its slow suite (`meson test --suite slow`): there each file runs
# again with ADDON_MANAGER_SLOW_TESTS=1 and, through load_tests, runs only
# these; the default run skips them.
SLOW_RUN = os.environ.get("ADDON_MANAGER_SLOW_TESTS") == "1"


def slow(test):
    """Marks @test (a test method) as one of the slow suite's."""
    test.slow_test = True
    return unittest.skipUnless(SLOW_RUN, "a slow test: meson test --suite slow runs it")(test)


# The classes of a file that the suite runs as tests of their own, beside
# the rest of the file (tests/meson.build names them), so that a file of
# many long classes is not the suite's longest chain. The run of the rest
# leaves them out through load_tests.
RUN_APART = [name for name in os.environ.get("BUSTEST_RUN_APART", "").split(",") if name]


def load_tests(loader, tests, pattern):
    """unittest's hook, for a test file to take as its own (load_tests =
    bustest.load_tests): all of the file's tests but those of the classes
    in BUSTEST_RUN_APART, or in the slow run only those marked slow."""
    def cases(suite):
        for item in suite:
            if isinstance(item, unittest.TestSuite):
                yield from cases(item)
            else:
                yield item
    if SLOW_RUN:
        return unittest.TestSuite(case for case in cases(tests)
                                  if getattr(getattr(case, case._testMethodName, None), "slow_test", False))
    if not RUN_APART:
        return tests
    everything = list(cases(tests))
    missing = set(RUN_APART) - {type(case).__name__ for case in everything}
    if missing:
        raise RuntimeError("BUSTEST_RUN_APART names no class of this file: " + ", ".join(sorted(missing)))
    return unittest.TestSuite(case for case in everything if type(case).__name__ not in RUN_APART)


def with_timeouts(env, **milliseconds):
    """@env with the programs' time constants shortened through their test
    knob, ADDON_MANAGER_TEST_TIMEOUTS (tools/test-knobs.hpp): auth, busy,
    connect, hand_over (for hand-over), in milliseconds."""
    env = dict(env)
    env["ADDON_MANAGER_TEST_TIMEOUTS"] = ",".join("%s=%d" % (name.replace("_", "-"), value)
                                                  for name, value in sorted(milliseconds.items()))
    return env


# The lines addon-managerd logs on standard error each time it starts
# serving and each time a signal stops it.
_ROUTINE_LINE = re.compile(r"addon-managerd: (serving .*|stopping: received SIG(INT|TERM))$")


def unexpected_lines(errors):
    """addon-managerd's standard error @errors without the lines it logs on
    every start and stop: what a test that expects no problem wants empty."""
    return "".join(line for line in errors.splitlines(keepends=True) if not _ROUTINE_LINE.match(line))


def read_line(stream, timeout):
    """One line from @stream within @timeout seconds, without its newline,
    or None. Reads byte by byte, so that nothing after the line is taken
    from the pipe."""
    deadline = time.monotonic() + timeout
    data = b""
    while not data.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        ready, _, _ = select.select([stream], [], [], left)
        if not ready:
            return None
        chunk = os.read(stream.fileno(), 1)
        if not chunk:
            return None
        data += chunk
    return data.decode("utf-8", "replace").rstrip("\n")


# The user and group that tests running as root take on for a caller of
# another uid, with setpriv. as_other_user() is the one way the tests switch
# users.
OTHER_USER = "nobody"
OTHER_GROUP = "nogroup"


def _written(stream):
    """What a child process has written so far to @stream, the file its
    standard error was given. The child's descriptor shares the file's
    offset with @stream's: moving it here (a seek) would make the child's
    next write land over what it wrote before. pread leaves it alone."""
    fd = stream.fileno()
    return os.pread(fd, os.fstat(fd).st_size, 0).decode("utf-8", "replace")


def other_user_available():
    """Whether as_other_user() can work: root, the user and group exist, and
    setpriv is there."""
    if os.getuid() != 0 or shutil.which("setpriv") is None:
        return False
    import grp
    import pwd
    try:
        pwd.getpwnam(OTHER_USER)
        grp.getgrnam(OTHER_GROUP)
    except KeyError:
        return False
    return True


def _folders_open(path):
    """Whether a user who is neither the owner nor in the group can reach
    @path through the folders above it: each searchable by others. The
    checkout and the build tree may lie where only their owner can enter
    (a clone in root's home); the file's own mode is left to the test."""
    import stat
    folder = os.path.dirname(os.path.realpath(path))
    while True:
        if not os.stat(folder).st_mode & stat.S_IXOTH:
            return False
        if folder == "/":
            return True
        folder = os.path.dirname(folder)


class _SharedCopies:
    """A folder every user can read, holding copies of the files a program
    run as OTHER_USER needs and could not reach where they are: the
    program, the scripts and files named on its command line, and the
    libraries it loads from the build tree. Made on first use, removed when
    the test process exits."""

    folder = None
    copies = {}
    library_folders = {}

    @classmethod
    def _folder(cls):
        if cls.folder is None:
            import atexit
            for parent in (tempfile.gettempdir(), "/tmp", "/var/tmp"):
                if os.path.isdir(parent) and _folders_open(os.path.join(parent, "x")):
                    break
            else:
                raise RuntimeError("no folder that %s can enter for the copies it runs" % OTHER_USER)
            cls.folder = tempfile.mkdtemp(prefix="bustest-other-user.", dir=parent)
            os.chmod(cls.folder, 0o755)
            atexit.register(shutil.rmtree, cls.folder, ignore_errors=True)
        return cls.folder

    @classmethod
    def copy(cls, path):
        """A copy of @path that every user can read, under its own name in
        a subfolder of its own (two files of one name stay apart)."""
        real = os.path.realpath(path)
        key = (real, os.stat(real).st_mtime_ns)
        if key not in cls.copies:
            sub = os.path.join(cls._folder(), str(len(cls.copies)))
            os.mkdir(sub, 0o755)
            cls.copies[key] = shutil.copy2(real, os.path.join(sub, os.path.basename(path)))
            os.chmod(cls.copies[key], 0o755)
        return cls.copies[key]

    @classmethod
    def libraries(cls, program):
        """Copies of the shared libraries that @program loads from folders
        that other users cannot reach, gathered in one folder (a copied
        program's RUNPATH, relative to its old place, no longer finds them);
        None when it loads none."""
        key = (os.path.realpath(program), os.stat(program).st_mtime_ns)
        if key not in cls.library_folders:
            cls.library_folders[key] = cls._copy_libraries(program)
        return cls.library_folders[key]

    @classmethod
    def _copy_libraries(cls, program):
        try:
            listed = subprocess.run(["ldd", program], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                    text=True, timeout=60).stdout
        except (OSError, subprocess.TimeoutExpired):
            return None
        needed = [found for _, found in re.findall(r"^\s*(\S+) => (/\S+)", listed, re.M)
                  if not _folders_open(found)]
        if not needed:
            return None
        folder = os.path.join(cls._folder(), "lib-" + "-".join(sorted(os.path.basename(n) for n in needed)))
        os.makedirs(folder, mode=0o755, exist_ok=True)
        for found in needed:
            # Under the name the program asks for: a link's target may have
            # a longer one.
            target = os.path.join(folder, os.path.basename(found))
            if not os.path.exists(target):
                shutil.copy2(os.path.realpath(found), target)
                os.chmod(target, 0o755)
        return folder


def _is_elf(path):
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


def as_other_user(argv):
    """@argv run as OTHER_USER and OTHER_GROUP, with no supplementary groups.

    What that user could not reach is given to it: a program, or a file
    named on the command line, that lies where other users cannot enter is
    replaced by a copy in a folder they can read, and a copied program
    loads copies of the libraries it takes from such places (through
    LD_LIBRARY_PATH). A test that runs something as another user goes
    through here, and asserts the refusal it is about (an error name, an
    exit status, a log line), never only a non-zero status: a program that
    cannot start fails too."""
    argv = list(argv)
    program = argv[0] if os.sep in argv[0] else shutil.which(argv[0])
    prefix = []
    if program is not None and not _folders_open(program):
        argv[0] = _SharedCopies.copy(program)
    if program is not None and _is_elf(program):
        folder = _SharedCopies.libraries(program)
        if folder is not None:
            prefix = ["env", "LD_LIBRARY_PATH=" + folder]
    for i, arg in enumerate(argv[1:], 1):
        # A script or data file named as an argument, however it is given.
        if os.sep in arg and os.path.isfile(arg) and not _folders_open(arg):
            argv[i] = _SharedCopies.copy(arg)
    return ["setpriv", "--reuid=" + OTHER_USER, "--regid=" + OTHER_GROUP, "--clear-groups"] + prefix + argv


# A caller who never reads its replies, for the tests and the benchmark of
# what the service does about one: opens argv[3] connections to the socket
# argv[2], of a message bus (argv[1] "bus") or of the service ("peer"),
# sends argv[4] calls of list all on each and reads nothing; says "sent",
# then waits for its standard input to close.
NON_READER = r"""
import os, socket, sys
from gi.repository import Gio, GLib
kind, path, connections, calls = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
def blob(message, serial):
    message.set_serial(serial)
    return bytes(message.to_blob(Gio.DBusCapabilityFlags.NONE))
kept = []
for _ in range(connections):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    s.sendall(b"\0AUTH EXTERNAL " + str(os.getuid()).encode().hex().encode() + b"\r\n")
    line = b""
    while not line.endswith(b"\r\n"):
        line += s.recv(1)
    s.sendall(b"BEGIN\r\n")
    out = b""
    if kind == "bus":
        out += blob(Gio.DBusMessage.new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "Hello"), 1)
    for serial in range(2, calls + 2):
        message = Gio.DBusMessage.new_method_call(%r if kind == "bus" else None, %r, %r, "list")
        message.set_body(GLib.Variant("(s)", ("all",)))
        out += blob(message, serial)
    s.sendall(out)
    kept.append(s)
print("sent", flush=True)
sys.stdin.read()
""" % (INTERFACE, OBJECT_PATH, INTERFACE)  # the bus name is the interface's


# A client that pipelines calls from a connection of its own, in a process
# that can run as another user: it connects, prints "ready" and waits for a
# line on standard input, so that several such clients can start sending at
# once; then it sends the calls ("METHOD ARGUMENT"), keeping up to WINDOW of
# them unanswered, and prints one line per reply in the order sent: the
# value, or the D-Bus error's name and its message.
# Arguments: ADDRESS BUS-NAME WINDOW TIMEOUT-MS CALL...
_PIPELINE_CLIENT = """
import sys
from gi.repository import Gio, GLib
conn = Gio.DBusConnection.new_for_address_sync(
    sys.argv[1], Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
    | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
bus_name, window, timeout = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
calls = [arg.split(" ", 1) for arg in sys.argv[5:]]
replies = [None] * len(calls)
sent = 0
loop = GLib.MainLoop()
def send():
    global sent
    method, argument = calls[sent]
    conn.call(bus_name, %r, %r, method, GLib.Variant("(s)", (argument,)), None,
              Gio.DBusCallFlags.NONE, timeout, None, done, sent)
    sent += 1
def done(source, result, index):
    try:
        replies[index] = str(source.call_finish(result).unpack()[0])
    except GLib.Error as e:
        name = Gio.DBusError.get_remote_error(e)
        message = e.message.split(" ", 1)[-1] if e.message.startswith("GDBus.Error:") else e.message
        replies[index] = "%%s %%s" %% (name, " ".join(message.split()))
    if sent < len(calls):
        send()
    elif all(r is not None for r in replies):
        loop.quit()
print("ready", flush=True)
sys.stdin.readline()
while sent < min(window, len(calls)):
    send()
loop.run()
print("\\n".join(replies))
""" % (OBJECT_PATH, INTERFACE)


class PipelineClient:
    """@calls ("METHOD ARGUMENT") to @bus_name on the bus at @address, as
    OTHER_USER, up to @window of them unanswered, each waited for at most
    @timeout seconds; sending starts with go()."""

    def __init__(self, address, bus_name, calls, window=100, timeout=100):
        self.calls = list(calls)
        self.timeout = timeout
        argv = ["/usr/bin/python3", "-c", _PIPELINE_CLIENT, address, bus_name, str(window),
                str(int(timeout * 1000))] + self.calls
        self.proc = subprocess.Popen(as_other_user(argv), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, cwd="/")
        if read_line(self.proc.stdout, timeout) != "ready":
            self.close()
            raise AssertionError("the client did not connect: " + self.proc.stderr.read())

    def go(self):
        self.proc.stdin.write("go\n")
        self.proc.stdin.flush()

    def replies(self):
        """(call, reply) of each call, once all are answered."""
        out, err = self.proc.communicate(timeout=self.timeout + 30)
        if self.proc.returncode != 0:
            raise AssertionError("the client failed: " + err)
        replies = out.splitlines()
        if len(replies) != len(self.calls):
            raise AssertionError("%d replies to %d calls: %s" % (len(replies), len(self.calls), out[-400:]))
        return list(zip(self.calls, replies))

    def close(self):
        stop_process(self.proc, 20)


def stop_process(proc, timeout):
    """SIGTERM, then SIGKILL after @timeout seconds; returns the exit status."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return proc.returncode


# Lets everyone own and call anything and eavesdrop.
_OPEN_POLICY = """
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>"""

# Shaped like a system bus: no one may own a name or call a method unless an
# included policy allows it; replies, signals and the bus's own interfaces
# go through.
_CLOSED_POLICY = """
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Introspectable"/>"""


class PrivateBus:
    """A dbus-daemon of the test's own on a socket in @workdir (a temporary
    directory when None), its configuration and its socket there too, so
    that one bus is started per directory. With @export, its address
    becomes DBUS_SESSION_BUS_ADDRESS of this process (set it before GIO
    first looks for the session bus).

    @kind is the bus type the configuration names ("session" or "system").
    Without @includes everyone may own and call anything and eavesdrop;
    with them, the bus is shaped like a system bus and only the included
    policy files let method calls through. @servicedir is a directory of
    activatable services, @env the daemon's whole environment (and so that
    of the services it starts). With @other_users, callers of any uid may
    reach the socket: the directory and the socket are opened to all.
    @daemon_args go to dbus-daemon's command line (--systemd-activation).
    @limits (name: value) replace the daemon's built-in <limit>s."""

    def __init__(self, workdir=None, export=False, timeout=30, kind="session", includes=(),
                 servicedir=None, env=None, other_users=False, daemon_args=(), limits=None):
        self.timeout = timeout
        self._tmp = None
        if workdir is None:
            self._tmp = tempfile.TemporaryDirectory(prefix="bus-")
            workdir = self._tmp.name
        if other_users:
            os.chmod(workdir, 0o755)
        self.socket_path = os.path.join(workdir, "bus-socket")
        config = ["<busconfig>",
                  "  <type>%s</type>" % kind,
                  "  <listen>unix:path=%s</listen>" % self.socket_path,
                  "  <auth>EXTERNAL</auth>",
                  "  <policy context=\"default\">%s\n  </policy>" % (_CLOSED_POLICY if includes else _OPEN_POLICY)]
        if servicedir:
            config.append("  <servicedir>%s</servicedir>" % servicedir)
        config += ["  <include>%s</include>" % path for path in includes]
        config += ["  <limit name=\"%s\">%s</limit>" % item for item in (limits or {}).items()]
        config.append("</busconfig>\n")
        self.config_path = os.path.join(workdir, "bus.conf")
        with open(self.config_path, "w", encoding="utf-8") as f:
            f.write("\n".join(config))
        self.stderr = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(
            ["dbus-daemon", "--config-file=" + self.config_path, "--nofork", "--nopidfile", "--print-address"]
            + list(daemon_args),
            stdout=subprocess.PIPE, stderr=self.stderr, env=env)
        self.address = read_line(self.proc.stdout, timeout)
        if not self.address:
            errors = self.errors()
            self.stop()
            raise RuntimeError("dbus-daemon did not start: " + errors)
        if other_users:
            os.chmod(self.socket_path, 0o777)
        if export:
            os.environ["DBUS_SESSION_BUS_ADDRESS"] = self.address

    def errors(self):
        """What the daemon wrote to its standard error so far."""
        return _written(self.stderr)

    def connect(self):
        """A new connection of Python's dbus module to the bus."""
        import dbus.bus
        return dbus.bus.BusConnection(self.address)

    def stop(self):
        stop_process(self.proc, self.timeout)
        self.proc.stdout.close()
        self.stderr.close()
        if self._tmp is not None:
            self._tmp.cleanup()
            self._tmp = None


class ReadyProcess:
    """A process whose first line on standard output says it is ready; its
    standard error is kept for errors(). @env is the whole environment.
    With @ready False nothing is read: first_line is None and the caller
    reads proc.stdout itself, or waits for the process to fail. @preexec_fn
    runs in the child before it starts (a umask, a resource limit)."""

    def __init__(self, argv, env, timeout=30, ready=True, preexec_fn=None):
        self.timeout = timeout
        self.stderr = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=self.stderr, env=env,
                                     preexec_fn=preexec_fn)
        self.first_line = None
        if ready:
            line = read_line(self.proc.stdout, timeout)
            if line is None:
                errors = self.errors()
                status = self.close()
                raise AssertionError("%s did not come up (status %s): %s" % (argv[0], status, errors))
            self.first_line = line

    @property
    def pid(self):
        return self.proc.pid

    def errors(self):
        return _written(self.stderr)

    def alive(self):
        return self.proc.poll() is None

    def wait(self, timeout=None):
        """The exit status, once the process ends within @timeout seconds
        (the process's timeout when None); kills it and fails if it does
        not."""
        timeout = self.timeout if timeout is None else timeout
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("%s did not exit within %s s" % (self.proc.args[0], timeout))

    def stop(self, sig=signal.SIGTERM):
        """Sends @sig and returns the exit status; see wait()."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        return self.wait()

    def close(self):
        """Stops the process with SIGTERM; returns its exit status."""
        status = stop_process(self.proc, self.timeout)
        self.proc.stdout.close()
        self.stderr.close()
        return status


def service_env(bus=None, system=False, extra=None):
    """The environment addon-managerd runs in: this process's, with
    criticals fatal and no bus of the machine's, @bus as its session bus
    (its system bus with @system), and @extra on top."""
    env = dict(os.environ, G_DEBUG="fatal-criticals")
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    env.pop("DBUS_SYSTEM_BUS_ADDRESS", None)
    if bus is not None:
        env["DBUS_SYSTEM_BUS_ADDRESS" if system else "DBUS_SESSION_BUS_ADDRESS"] = bus.address
    if extra:
        env.update(extra)
    return env


# The files a state folder holds while the service runs or after it ran.
DATABASE_FILES = {"lock", "registry.db", "registry.db-wal", "registry.db-shm"}


def read_database(path):
    """The add-ons and states of the database at @path, as another program
    reading it with SQLite sees them: the last commit."""
    import sqlite3
    connection = sqlite3.connect(path, timeout=CALL_TIMEOUT, isolation_level=None)
    try:
        return dict(connection.execute("SELECT name, state FROM addons").fetchall())
    finally:
        connection.close()


class TestCase(unittest.TestCase):
    """The base of the Python tests: each test gets a work folder of its
    own (self.workdir, removed when it ends), an alarm that ends it after
    TEST_TIMEOUT seconds, and clean-ups that run in the reverse order of
    defer(), each even when one before it failed. A subclass sets
    TEST_TIMEOUT, PROCESS_TIMEOUT (for the buses it starts) and
    WORKDIR_PREFIX."""

    TEST_TIMEOUT = TEST_TIMEOUT
    PROCESS_TIMEOUT = PROCESS_TIMEOUT
    WORKDIR_PREFIX = "bustest-"

    def setUp(self):
        super().setUp()
        self.workdir = tempfile.mkdtemp(prefix=self.WORKDIR_PREFIX)
        self.addCleanup(shutil.rmtree, self.workdir, ignore_errors=True)
        # Registered before every other clean-up, so run after them all:
        # the alarm covers a clean-up that hangs.
        self.addCleanup(signal.alarm, 0)
        signal.signal(signal.SIGALRM, self._timed_out)
        signal.alarm(self.TEST_TIMEOUT)

    def _timed_out(self, signum, frame):
        raise TimeoutError("test ran longer than %d s" % self.TEST_TIMEOUT)

    def defer(self, cleanup, *args):
        """Runs @cleanup(@args) when the test ends. One that fails is said
        on standard error and the others still run: what a test leaves
        behind is the clean-up's concern, not the test's verdict."""
        def run():
            try:
                cleanup(*args)
            except Exception as e:  # keep cleaning up
                print("cleanup failed:", e, file=sys.stderr)
        self.addCleanup(run)

    def start_bus(self, **kwargs):
        """A PrivateBus in a folder of the work folder, stopped when the
        test ends; @kwargs as PrivateBus takes them."""
        kwargs.setdefault("timeout", self.PROCESS_TIMEOUT)
        bus = PrivateBus(tempfile.mkdtemp(prefix="bus-", dir=self.workdir), **kwargs)
        self.defer(bus.stop)
        return bus


class Service(ReadyProcess):
    """addon-managerd as a child process with @args, on @bus (as its system
    bus with @system) or on no bus at all, in service_env(). Unless @wait is
    False, the constructor waits for the line that says it is ready."""

    def __init__(self, args, bus=None, system=False, env_extra=None, wait=True, preexec_fn=None,
                 timeout=PROCESS_TIMEOUT):
        super().__init__([DAEMON] + list(args), service_env(bus, system, env_extra), timeout=timeout,
                         ready=wait, preexec_fn=preexec_fn)


class ServiceTestCase(TestCase):
    """TestCase for addon-managerd: skipped unless ADDON_MANAGERD names the
    built program; self.state_dir is a state folder in the work folder
    (not made: the service makes it), self.registry the key file of 0.1 in
    it that a first start takes over, self.database the database the
    service keeps. The work folder and the buses are open to every user,
    for callers that run as another one."""

    WORKDIR_PREFIX = "addon-managerd-test-"

    def setUp(self):
        if not DAEMON or not os.access(DAEMON, os.X_OK):
            self.skipTest("ADDON_MANAGERD does not name the service's executable")
        super().setUp()
        os.chmod(self.workdir, 0o755)
        self.state_dir = os.path.join(self.workdir, "state")
        self.registry = os.path.join(self.state_dir, "registry")
        self.database = os.path.join(self.state_dir, "registry.db")

    def start_bus(self, **kwargs):
        kwargs.setdefault("other_users", True)
        return super().start_bus(**kwargs)

    def start_service(self, *args, state_dir=None, **kwargs):
        """addon-managerd on self.state_dir (or @state_dir) with @args,
        stopped when the test ends; @kwargs as Service takes them."""
        argv = ["--state-dir=" + (state_dir or self.state_dir)] + list(args)
        kwargs.setdefault("timeout", self.PROCESS_TIMEOUT)
        service = Service(argv, **kwargs)
        self.defer(service.close)
        return service

    def bus_and_service(self, *args):
        """A bus, addon-managerd on it with @args, and a connection of
        Python's dbus module to the bus."""
        bus = self.start_bus()
        service = self.start_service(*args, bus=bus)
        return bus, service, bus.connect()

    def tool(self, *args, state_dir=None):
        """addon-managerd run to its end with @args on self.state_dir (or
        @state_dir), as for --export and --import: the finished process."""
        return subprocess.run([DAEMON, "--state-dir=" + (state_dir or self.state_dir)] + list(args),
                              capture_output=True, text=True, timeout=self.PROCESS_TIMEOUT, env=service_env())

    def assertStartupFails(self, service, *fragments):
        """@service exits with status 1 and says each of @fragments on its
        standard error; returns what it said there."""
        code = service.wait()
        errors = service.errors()
        self.assertEqual(code, 1, errors)
        for fragment in fragments:
            self.assertIn(fragment, errors)
        return errors

"""What the Python tests share: the interface's methods as the XML
describes them, a private dbus-daemon, and service processes that say on
their first line of output that they are ready.

Every wait here is bounded by the timeout its caller gives."""

import os
import select
import subprocess
import tempfile
import time
import xml.etree.ElementTree

INTERFACE = "com.trel.AddonManager"
OBJECT_PATH = "/com/trel/AddonManager"

XML_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "data",
                        INTERFACE + ".xml")


def _interface_methods(path=XML_PATH):
    """(name, in-signature, out-signature) of each method, in the XML's order."""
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
                        "".join(a.get("type") for a in args if a.get("direction", "in") == "in"),
                        "".join(a.get("type") for a in args if a.get("direction") == "out")))
    return methods


METHOD_SIGNATURES = _interface_methods()
METHODS = [name for name, _, _ in METHOD_SIGNATURES]
# The methods that take one string and answer (is); formats is the other.
STRING_METHODS = [name for name, ins, outs in METHOD_SIGNATURES if ins == "s" and outs == "is"]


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


class PrivateBus:
    """A dbus-daemon of the test's own on a socket in @workdir (a temporary
    directory when None), which lets everyone own and call anything and
    eavesdrop. With @export, its address becomes DBUS_SESSION_BUS_ADDRESS
    of this process (set it before GIO first looks for the session bus)."""

    def __init__(self, workdir=None, export=False, timeout=30):
        self.timeout = timeout
        self._tmp = None
        if workdir is None:
            self._tmp = tempfile.TemporaryDirectory(prefix="bus-")
            workdir = self._tmp.name
        self.socket_path = os.path.join(workdir, "bus-socket")
        config = os.path.join(workdir, "bus.conf")
        with open(config, "w", encoding="utf-8") as f:
            f.write("""<busconfig>
  <type>session</type>
  <listen>unix:path=%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
""" % self.socket_path)
        self.proc = subprocess.Popen(
            ["dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile", "--print-address"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.address = read_line(self.proc.stdout, timeout)
        if not self.address:
            self.stop()
            raise RuntimeError("dbus-daemon did not start")
        if export:
            os.environ["DBUS_SESSION_BUS_ADDRESS"] = self.address

    def stop(self):
        stop_process(self.proc, self.timeout)
        self.proc.stdout.close()
        if self._tmp is not None:
            self._tmp.cleanup()
            self._tmp = None


class ReadyProcess:
    """A process whose first line on standard output says it is ready; its
    standard error is kept for errors(). @env is the whole environment."""

    def __init__(self, argv, env, timeout=30):
        self.timeout = timeout
        self.stderr = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=self.stderr, env=env)
        line = read_line(self.proc.stdout, timeout)
        if line is None:
            self.close()
            raise AssertionError("%s did not come up: %s" % (argv[0], self.errors()))
        self.first_line = line

    def errors(self):
        self.stderr.seek(0)
        return self.stderr.read().decode("utf-8", "replace")

    def alive(self):
        return self.proc.poll() is None

    def close(self):
        """Stops the process with SIGTERM; returns its exit status."""
        status = stop_process(self.proc, self.timeout)
        self.proc.stdout.close()
        self.stderr.close()
        return status

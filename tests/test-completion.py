#!/usr/bin/python3
# addonctl's bash completion (data/completion/addonctl) in a real
# interactive bash on a pseudo-terminal: readline splits each line and
# calls the completion on a Tab, as it does for a person, and the test reads
# back COMPREPLY and the line as readline left it. Commands, options and
# their values with no service; add-on names from addon-managerd on private
# buses and at a peer-to-peer address; names that need quoting from the
# python-dbusmock template's scripted list; and no service at all, or one
# that never answers.
#
# Environment: ADDONCTL, ADDON_MANAGERD (paths of the built programs),
# ADDONCTL_COMPLETION (the completion file).

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))

import bustest  # noqa: E402

ADDONCTL = os.environ.get("ADDONCTL", "")
COMPLETION = os.environ.get("ADDONCTL_COMPLETION", "")
BASH_COMPLETION = "/usr/share/bash-completion/bash_completion"
TEMPLATE = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "data", "dbusmock",
                        "addon_manager.py")
TIMEOUT = 30
# How long one Tab may take. Under the default time-out of the completion a
# service that never answers costs it about a second; without one it would
# wait GIO's 25 seconds, which this bound catches.
TAB_TIMEOUT = 20
# The time-out the completion passes to addonctl where a service answers:
# generous, so that a slow machine never loses the names.
ANSWERING = {"ADDONCTL_COMPLETION_TIMEOUT": "8"}

COMMANDS = sorted(bustest.METHODS)
OPTIONS = ["--address=", "--bus-address=", "--dest=", "--help", "--json", "--object-path=", "--session", "--system", "--timeout=",
           "--version"]

# The script the shell sources: bash-completion, the completion, then a
# wrapper that records what each Tab gave, and a key (C-x C-p) that
# records the line.
SETUP = r"""
source {bash_completion}
source {completion}
complete -p addonctl > {dir}/registration
_recorded_addonctl() {{
    _addonctl "$@" 2> {dir}/stderr
    printf '%s\0' "${{#COMPREPLY[@]}}" "${{COMPREPLY[@]}}" > {dir}/reply.part
    mv {dir}/reply.part {dir}/reply
}}
complete -F _recorded_addonctl addonctl
bind -x '"\C-x\C-p": printf "%s" "$READLINE_LINE" > {dir}/line.part; mv {dir}/line.part {dir}/line'
"""


def wait_for(path, timeout):
    deadline = time.monotonic() + timeout
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


class Shell:
    """bash --norc as an interactive shell on a pseudo-terminal in @workdir,
    with bash-completion and the completion loaded; @env is its whole
    environment."""

    def __init__(self, workdir, env):
        self.dir = tempfile.mkdtemp(prefix="shell-", dir=workdir)
        master, slave = os.openpty()
        self.master = master
        self.proc = subprocess.Popen(["bash", "--norc", "--noprofile", "-i"], stdin=slave, stdout=slave,
                                     stderr=slave, env=env, cwd=workdir, start_new_session=True)
        os.close(slave)
        # What the shell writes is read all along, so that it never blocks
        # on a full terminal; the tail is kept for failure messages.
        self.output = b""
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        setup = os.path.join(self.dir, "setup.sh")
        with open(setup, "w", encoding="utf-8") as f:
            f.write(SETUP.format(bash_completion=BASH_COMPLETION, completion=COMPLETION, dir=self.dir))
        self.run("source " + setup)
        with open(os.path.join(self.dir, "registration"), encoding="utf-8") as f:
            self.registration = f.read().strip()

    def _read(self):
        while True:
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                return
            if not chunk:
                return
            self.output = (self.output + chunk)[-4000:]

    def _type(self, text):
        os.write(self.master, text.encode("utf-8"))

    def _take(self, name):
        path = os.path.join(self.dir, name)
        if not wait_for(path, TAB_TIMEOUT):
            raise AssertionError("the shell wrote no %s; it showed: %r" % (name, self.output[-1000:]))
        with open(path, "rb") as f:
            data = f.read()
        os.unlink(path)
        return data

    def run(self, command):
        """Runs @command and waits until it is done."""
        self._type("%s; : > %s/done\n" % (command, self.dir))
        self._take("done")

    def complete(self, line):
        """(COMPREPLY, the line after the Tab, what the completion wrote on
        its standard error) for a Tab at the end of @line."""
        self._type(line + "\t")
        fields = self._take("reply").decode("utf-8", "surrogateescape").split("\0")
        reply = fields[1:1 + int(fields[0])]
        self._type("\x18\x10")
        after = self._take("line").decode("utf-8", "surrogateescape")
        with open(os.path.join(self.dir, "stderr"), encoding="utf-8", errors="replace") as f:
            errors = f.read()
        # Empties the line for the next one.
        self._type("\x15\x0b")
        return reply, after, errors

    def close(self):
        self._type("exit\n")
        try:
            self.proc.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        os.close(self.master)
        self._reader.join(TIMEOUT)


def address_escaped(path):
    """@path as a D-Bus address's value, as the completion writes it: each
    byte outside [-0-9A-Za-z_/.] as %XX."""
    safe = frozenset(b"-_/." + bytes(range(ord("0"), ord("9") + 1)) + bytes(range(ord("A"), ord("Z") + 1))
                     + bytes(range(ord("a"), ord("z") + 1)))
    return "".join(chr(b) if b in safe else "%%%02X" % b for b in path.encode("utf-8", "surrogateescape"))


def words_of(line, cwd):
    """The arguments that bash gives addonctl for @line, read by a bash of
    its own in @cwd in which addonctl prints them."""
    script = "addonctl() { printf '%s\\0' \"$@\"; }\n" + line + "\n"
    out = subprocess.run(["bash", "--norc", "--noprofile", "-c", script], capture_output=True, timeout=TIMEOUT,
                         check=True, cwd=cwd).stdout
    return out.decode("utf-8").split("\0")[:-1]


class CompletionTestCase(bustest.ServiceTestCase):

    PROCESS_TIMEOUT = TIMEOUT
    WORKDIR_PREFIX = "completion-test-"

    def setUp(self):
        if not ADDONCTL or not os.access(ADDONCTL, os.X_OK):
            self.skipTest("ADDONCTL does not name the built program")
        if not COMPLETION or not os.path.exists(BASH_COMPLETION) or shutil.which("bash") is None:
            self.skipTest("needs bash, bash-completion and ADDONCTL_COMPLETION")
        super().setUp()
        # The addonctl that the completion asks is the one on PATH: the
        # built one, alone in a folder.
        bindir = os.path.join(self.workdir, "bin")
        os.mkdir(bindir)
        os.symlink(ADDONCTL, os.path.join(bindir, "addonctl"))
        self.env = {
            "PATH": bindir + ":/usr/bin:/bin",
            "HOME": self.workdir,
            "TERM": "dumb",
            "LANG": "C.UTF-8",
            "PS1": "$ ",
            "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(self.workdir, "no-session-bus"),
            "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=" + os.path.join(self.workdir, "no-system-bus"),
        }
        # Where a name or a typed word that the completion ran would leave
        # its mark.
        self.mark = os.path.join(self.workdir, "ran")

    def new_state_dir(self):
        """A state folder of its own, for one more service."""
        return tempfile.mkdtemp(prefix="state-", dir=self.workdir)

    def addonctl(self, bus, *args):
        """Runs addonctl with @args, on @bus as the session bus."""
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=bus.address)
        subprocess.run([ADDONCTL] + list(args), env=env, check=True, capture_output=True, timeout=TIMEOUT)

    def shell(self, **env):
        shell = Shell(self.workdir, dict(self.env, **env))
        self.defer(shell.close)
        self.assertEqual(shell.registration, "complete -F _addonctl addonctl")
        return shell

    def check_table(self, shell, table):
        """Each row: the line before the Tab, COMPREPLY (in any order), and
        the line after it (None: not checked). Returns the lines after."""
        lines = []
        for line, expected, after in table:
            with self.subTest(line=line):
                reply, got_after, errors = shell.complete(line)
                lines.append(got_after)
                self.assertEqual(sorted(reply), sorted(expected))
                if after is not None:
                    self.assertEqual(got_after, after)
                self.assertEqual(errors, "")
        self.assertFalse(os.path.exists(self.mark), "the completion ran something it was given")
        return lines


class Static(CompletionTestCase):
    """Commands, options and their values; no service answers anywhere."""

    def test_commands_options_and_values(self):
        bus = self.start_bus()
        sockets = os.path.join(self.workdir, "sockets")
        os.mkdir(sockets)
        open(os.path.join(sockets, "socket"), "w").close()
        # A name that an address must escape: unescaped, its "," would end
        # the key=value pair, its "=" and "%" would make another.
        odd = "odd,x=1% \u00e9"
        open(os.path.join(sockets, odd), "w").close()
        self.assertEqual(address_escaped(odd), "odd%2Cx%3D1%25%20%C3%A9")
        folder = os.path.join(sockets, "my dir")
        os.mkdir(folder)
        # A server that takes connections and never says a word.
        silent = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        silent.bind(os.path.join(sockets, "silent"))
        silent.listen(8)
        self.defer(silent.close)
        held = []

        def hold():
            try:
                while True:
                    held.append(silent.accept()[0])
            except OSError:  # closed at the end of the test
                pass
        threading.Thread(target=hold, daemon=True).start()
        self.defer(lambda: [c.close() for c in held])

        shell = self.shell(DBUS_SESSION_BUS_ADDRESS=bus.address)
        peer = "--address=unix:path=%s/socket " % sockets
        without_transports = [o for o in OPTIONS if o not in ("--session", "--system", "--address=", "--bus-address=")]
        self.check_table(shell, [
            ("addonctl ", COMMANDS, "addonctl "),
            ("addonctl in", ["info", "install"], "addonctl in"),
            ("addonctl pre", ["preinstall"], "addonctl preinstall "),
            ("addonctl 'uni", ["uninstall"], "addonctl 'uninstall' "),
            ("addonctl --json st", ["start", "stop"], "addonctl --json st"),
            ("addonctl --timeout 5 for", ["formats"], "addonctl --timeout 5 formats "),
            ("addonctl --dest com.trel.AddonManager l", ["list"], None),
            # After "--" there are no options, and the command comes next.
            ("addonctl -- ", COMMANDS, None),
            ("addonctl -- -", [], "addonctl -- -"),
            ("addonctl --", OPTIONS, "addonctl --"),
            ("addonctl --s", ["--session", "--system"], "addonctl --s"),
            ("addonctl --ti", ["--timeout="], "addonctl --timeout="),
            ("addonctl install --j", ["--json"], "addonctl install --json "),
            ("addonctl --system --", without_transports, None),
            ("addonctl --json --", [o for o in OPTIONS if o != "--json"], None),
            ("addonctl " + peer + "--",
             sorted(o for o in without_transports if o != "--dest=") + ["--server-uid="], None),
            ("addonctl " + peer + "--server-uid=0", ["0"], None),
            ("addonctl --address=", ["unix:path=", "unix:abstract="], "addonctl --address=unix:"),
            ("addonctl --address=unix:p", ["path="], "addonctl --address=unix:path="),
            ("addonctl --address unix:a", ["abstract="], "addonctl --address unix:abstract="),
            ("addonctl --bus-address=", ["unix:path=", "unix:abstract="], "addonctl --bus-address=unix:"),
            ("addonctl --bus-address=unix:path=%s/so" % sockets, [address_escaped(sockets + "/socket")],
             "addonctl --bus-address=unix:path=%s " % address_escaped(sockets + "/socket")),
            ("addonctl --bus-address=unix:path=/x --", without_transports, None),
            ("addonctl --address=unix:path=%s/so" % sockets, [address_escaped(sockets + "/socket")],
             "addonctl --address=unix:path=%s " % address_escaped(sockets + "/socket")),
            # Found by its name, offered as the address writes it, also
            # from a part typed escaped.
            ("addonctl --address=unix:path=%s/od" % sockets, [address_escaped(sockets + "/" + odd)],
             "addonctl --address=unix:path=%s " % address_escaped(sockets + "/" + odd)),
            ("addonctl --address unix:path=%s/odd%%2Cx%%3d" % sockets, [address_escaped(sockets + "/" + odd)],
             "addonctl --address unix:path=%s " % address_escaped(sockets + "/" + odd)),
            ("addonctl --address=unix:path=%s/my" % sockets, [address_escaped(folder) + "/"],
             "addonctl --address=unix:path=%s/" % address_escaped(folder)),
            # Readline would replace only what follows the raw ":".
            ("addonctl --address=unix:path=%s/a:b" % sockets, [], None),
            ("addonctl --dest ", ["com.trel.AddonManager"], "addonctl --dest com.trel.AddonManager "),
            ("addonctl --object-path=", ["/com/trel/AddonManager"], "addonctl --object-path=/com/trel/AddonManager "),
            ("addonctl --timeout=", [], None),
            ("addonctl list ", ["all", "installed", "running"], None),
            ("addonctl list r", ["running"], "addonctl list running "),
            ("addonctl -- list i", ["installed"], "addonctl -- list installed "),
            ("addonctl formats ", [], None),
            ("addonctl install foo ", [], None),
            ("addonctl bogus ", [], None),
            # No service on the bus, no bus at all, a server that never
            # answers: no names, no message, and back within a bound.
            ("addonctl install ", [], "addonctl install "),
            ("addonctl --system info ", [], None),
            ("addonctl --address=unix:path=%s/silent stop " % sockets, [], None),
        ])


class Names(CompletionTestCase):
    """Names from addon-managerd: one on the session bus, one on the bus
    the shell has for the system bus, one at a peer-to-peer address; each
    has add-ons of its own."""

    def test_names_come_from_the_service_the_line_names(self):
        session_bus, system_bus = self.start_bus(), self.start_bus()
        self.start_service(bus=session_bus, state_dir=self.new_state_dir())
        self.start_service(bus=system_bus, state_dir=self.new_state_dir())
        peer_dir = tempfile.mkdtemp(prefix="peer-", dir=self.workdir)
        peer = self.start_service("--listen=unix:path=%s/socket" % peer_dir, state_dir=self.new_state_dir())
        self.assertTrue(peer.first_line.startswith("address: "), peer.first_line)
        peer_address = peer.first_line[len("address: "):]

        for name in ("alpha", "alpine", "beta+1", "c.d-e_f"):
            self.addonctl(session_bus, "install", name)
        self.addonctl(session_bus, "start", "alpha")
        self.addonctl(session_bus, "preinstall", "pre")
        self.addonctl(system_bus, "install", "sysonly")
        self.addonctl(session_bus, "--address=" + peer_address, "install", "peeronly")
        session_names = ["alpha", "alpine", "beta+1", "c.d-e_f", "pre"]

        # A program called addonctl in the current folder, which the
        # completion must not run for "./addonctl".
        planted = os.path.join(self.workdir, "addonctl")
        with open(planted, "w", encoding="utf-8") as f:
            f.write("#!/bin/sh\n: > %s\n" % self.mark)
        os.chmod(planted, 0o755)

        shell = self.shell(DBUS_SESSION_BUS_ADDRESS=session_bus.address, DBUS_SYSTEM_BUS_ADDRESS=system_bus.address,
                           PEER_DIR=peer_dir, **ANSWERING)
        run_mark = "touch " + self.mark
        self.check_table(shell, [
            ("addonctl start ", session_names, None),
            ("addonctl info al", ["alpha", "alpine"], "addonctl info alp"),
            ("addonctl stop b", ["beta+1"], "addonctl stop beta+1 "),
            ("addonctl uninstall c.d", ["c.d-e_f"], "addonctl uninstall c.d-e_f "),
            ("addonctl install p", ["pre"], None),
            ("addonctl -- info al", ["alpha", "alpine"], None),
            ("addonctl info -- al", ["alpha", "alpine"], None),
            ("addonctl --json -- preinstall ", session_names, None),
            ("addonctl --session uninstall al", ["alpha", "alpine"], None),
            ("addonctl info zzz", [], "addonctl info zzz"),
            # Options are not names, unless after "--".
            ("addonctl info --j", ["--json"], None),
            ("addonctl --system info ", ["sysonly"], "addonctl --system info sysonly "),
            ("addonctl info --system ", ["sysonly"], None),
            ("addonctl --address=%s info " % peer_address, ["peeronly"], None),
            ("addonctl --address '%s' info " % peer_address, ["peeronly"], None),
            ("addonctl --address=\"unix:path=$PEER_DIR/socket\" start ", ["peeronly"], None),
            ("addonctl --address=unix:path=${PEER_DIR}/socket start ", ["peeronly"], None),
            ("addonctl --bus-address=%s info " % system_bus.address, ["sysonly"], None),
            ("addonctl --bus-address '%s' info " % system_bus.address, ["sysonly"], None),
            ("addonctl --dest=com.trel.Nobody info ", [], None),
            ("addonctl --object-path=/nowhere info ", [], None),
            ("addonctl --system --session info ", [], None),
            # Words only the shell could tell the value of ask no one,
            # rather than the default bus.
            ("addonctl --dest=\"$(%s)\" info al" % run_mark, [], None),
            ("addonctl --address=unix:path=`%s` info al" % run_mark, [], None),
            ("addonctl --object-path=$((1+1)) info al", [], None),
            ("addonctl --dest=* info al", [], None),
            ("addonctl info \"$(%s)" % run_mark, [], None),
            # The addonctl on PATH answers, not the one the line names.
            ("./addonctl info al", ["alpha", "alpine"], None),
        ])


class Quoting(CompletionTestCase):
    """Names with characters that the shell would take for something else,
    from the dbusmock template's scripted list."""

    NAMES = ["my addon", "my other", "it's", "$(touch ran)", "`touch ran`", 'd"q', "semi;colon&amp", "bang!",
             "back\\slash", "star*", "tilde~", "ünïcode", "#hash", "a:b=c",
             "who!?"]
    # Names a terminal would act on, which are not offered.
    UNSAFE = ["esc\x1b[31mred", "bidi\u202eevil", "iso\u2067late", "c1\u0085x", "tab\tx", "del\x7fx",
              "line\u2028sep"]

    def test_names_are_quoted_so_that_the_line_keeps_them(self):
        import dbusmock
        bus = self.start_bus()
        # dbusmock starts the mock on the session bus of this process.
        previous = os.environ.get("DBUS_SESSION_BUS_ADDRESS")
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = bus.address
        self.defer(lambda: os.environ.pop("DBUS_SESSION_BUS_ADDRESS") if previous is None
                           else os.environ.update(DBUS_SESSION_BUS_ADDRESS=previous))
        log = tempfile.TemporaryFile()
        self.defer(log.close)
        proc, mock = dbusmock.DBusTestCase.spawn_server_template(TEMPLATE, {}, stdout=log)
        self.defer(lambda: bustest.stop_process(proc, TIMEOUT))
        # A name that begins with the home folder: "~" alone stands for it,
        # but "~" and the rest of the name would be another user's.
        homeish = self.workdir + "kit"
        listing = "".join("%s installed\n" % name for name in self.NAMES + self.UNSAFE + [homeish])
        listing += "nospace\n... and 3 more add-ons left out: ask for fewer with list installed or list running\n"
        mock.SetReply("list", 0, listing, dbus_interface=dbusmock.MOCK_IFACE)

        shell = self.shell(DBUS_SESSION_BUS_ADDRESS=bus.address, **ANSWERING)
        table = [
            ("addonctl info my", ["my\\ addon", "my\\ other"], "addonctl info my\\ "),
            ("addonctl info my\\ a", ["my\\ addon"], "addonctl info my\\ addon "),
            ("addonctl info 'my a", ["my addon"], "addonctl info 'my addon' "),
            ("addonctl info \"my o", ["my other"], "addonctl info \"my other\" "),
            ("addonctl info my' o", [" other"], "addonctl info my' other' "),
            ("addonctl info it", ["it\\'s"], "addonctl info it\\'s "),
            ("addonctl info 'it", ["it'\\''s"], "addonctl info 'it'\\''s' "),
            ("addonctl info \"it", ["it's"], "addonctl info \"it's\" "),
            ("addonctl info \\$", ["\\$\\(touch\\ ran\\)"], "addonctl info \\$\\(touch\\ ran\\) "),
            ("addonctl info '$", ["$(touch ran)"], "addonctl info '$(touch ran)' "),
            ("addonctl info \"\\$", ["\\$(touch ran)"], "addonctl info \"\\$(touch ran)\" "),
            ("addonctl info \\`", ["\\`touch\\ ran\\`"], "addonctl info \\`touch\\ ran\\` "),
            ("addonctl info \"\\`", ["\\`touch ran\\`"], "addonctl info \"\\`touch ran\\`\" "),
            ("addonctl info \"d", ["d\\\"q"], "addonctl info \"d\\\"q\" "),
            ("addonctl info se", ["semi\\;colon\\&amp"], "addonctl info semi\\;colon\\&amp "),
            ("addonctl info ban", ["bang\\!"], "addonctl info bang\\! "),
            ("addonctl info \"ban", ["bang\"\\!\"\""], "addonctl info \"bang\"\\!\"\" "),
            ("addonctl info \"wh", ["who\"\\!\\?\"\""], "addonctl info \"who\"\\!\\?\"\" "),
            ("addonctl info bac", ["back\\\\slash"], "addonctl info back\\\\slash "),
            ("addonctl info sta", ["star\\*"], "addonctl info star\\* "),
            ("addonctl info ti", ["tilde~"], "addonctl info tilde~ "),
            ("addonctl info ü", ["ünïcode"], "addonctl info ünïcode "),
            ("addonctl info \\#", ["\\#hash"], "addonctl info \\#hash "),
            ("addonctl info a:", ["b=c"], "addonctl info a:b=c "),
            ("addonctl info a", ["a:b=c"], "addonctl info a:b=c "),
            ("addonctl info ~", [], "addonctl info ~"),
        ]
        lines = self.check_table(shell, table)

        # Each completed line, read by bash, gives addonctl the name itself.
        for after in lines:
            if after.endswith(" ") and not after.endswith("\\ "):
                with self.subTest(line=after):
                    words = words_of(after, self.workdir)
                    self.assertEqual(words[0], "info")
                    self.assertIn(words[1], self.NAMES)
        self.assertFalse(os.path.exists(self.mark))

        # Everything at once: the quoted safe names, and neither the unsafe
        # ones nor the lines that are no names.
        reply, _, errors = shell.complete("addonctl info ")
        self.assertEqual(sorted(words_of("addonctl " + " ".join(reply), self.workdir)),
                         sorted(self.NAMES + [homeish]))
        self.assertEqual(errors, "")

        # A value other than 0 and an error reply give no names.
        mock.SetReply("list", 7, "alpha installed\n", dbus_interface=dbusmock.MOCK_IFACE)
        self.assertEqual(shell.complete("addonctl info al")[0], [])
        mock.SetError("list", "org.freedesktop.DBus.Error.AccessDenied", "no",
                      dbus_interface=dbusmock.MOCK_IFACE)
        self.assertEqual(shell.complete("addonctl info al")[:3:2], ([], ""))
        self.assertFalse(os.path.exists(self.mark))


if __name__ == "__main__":
    unittest.main(verbosity=2)

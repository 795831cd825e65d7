#!/usr/bin/python3
# addon-managerd's state folder as processes see it: one instance per
# folder, the hand-over of --replace under load, SIGKILL under pipelined
# load, a full disk, registry.db removed, moved or replaced under a running
# service, an empty registry.db beside its log, the take-over of a 0.1 key
# file, files that are not what they seem, a damaged database, --export and
# --import, and a list too long for one message. Each test runs its own
# private dbus-daemon (or none) and $ADDON_MANAGERD on a temporary state
# folder; what is on disk is read with Python's sqlite3, as another program
# would.

import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import threading
import time
import unittest

import dbus
import dbus.connection
from gi.repository import Gio, GLib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import bustest  # noqa: E402
from bustest import (BUS_NAME, CALL_TIMEOUT, INTERFACE, OBJECT_PATH, OK, STORAGE_FAILURE, call,  # noqa: E402
                     read_database, read_line)

PROCESS_TIMEOUT = 40   # a start with --replace may wait for the folder
TEST_TIMEOUT = 240


def listed(connection, bus_name=BUS_NAME):
    value, out = call(connection, "list", "all", bus_name=bus_name)
    assert value == OK, out
    return dict(line.split(" ") for line in out.splitlines())


class Pipeline(threading.Thread):
    """Sends install for each of @names to @address, keeping @depth calls in
    flight, each sent without waiting for the others; records the names
    whose install was acknowledged (value 0). A call that fails (the service
    went, or had stopped taking calls) is not acknowledged; the pipeline goes
    on with the next, so that it spans a hand-over. With @bus, the address is
    a message bus's and the calls go to the bus name."""

    def __init__(self, address, names, depth=100, bus=True):
        super().__init__(daemon=True)
        flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
        if bus:
            flags |= Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
        self.context = GLib.MainContext.new()
        self.context.push_thread_default()
        try:
            self.connection = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)
        finally:
            self.context.pop_thread_default()
        self.bus_name = BUS_NAME if bus else None
        self.names = list(names)
        self.depth = depth
        self.acknowledged = []
        self.refused = []
        self.failed = 0
        self.lock = threading.Lock()
        self.answered = 0
        self.loop = GLib.MainLoop.new(self.context, False)

    def run(self):
        self.context.push_thread_default()
        sent = [0]

        def send():
            name = self.names[sent[0]]
            sent[0] += 1
            self.connection.call(self.bus_name, OBJECT_PATH, INTERFACE, "install", GLib.Variant("(s)", (name,)),
                                 GLib.VariantType("(is)"), Gio.DBusCallFlags.NONE, CALL_TIMEOUT * 1000, None,
                                 done, name)

        def done(connection, result, name):
            try:
                value = connection.call_finish(result).unpack()[0]
            except GLib.Error:
                value = None
            with self.lock:
                self.answered += 1
                if value == OK:
                    self.acknowledged.append(name)
                elif value is None:
                    self.failed += 1
                else:
                    self.refused.append((name, value))
            if sent[0] < len(self.names):
                send()
            elif self.answered == len(self.names):
                self.loop.quit()

        while sent[0] < min(self.depth, len(self.names)):
            send()
        self.loop.run()
        self.context.pop_thread_default()

    def wait_answered(self, count, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                if self.answered >= count:
                    return True
            time.sleep(0.005)
        return False


class StoreTestCase(bustest.ServiceTestCase):

    TEST_TIMEOUT = TEST_TIMEOUT
    PROCESS_TIMEOUT = PROCESS_TIMEOUT
    WORKDIR_PREFIX = "managerd-store-test-"

    def snapshot(self, folder=None):
        """Every file of the folder but the lock (a start that is refused
        takes it for a moment) with its bytes and modification time."""
        folder = folder or self.state_dir
        found = {}
        for name in sorted(set(os.listdir(folder)) - {"lock"}):
            path = os.path.join(folder, name)
            info = os.lstat(path)
            data = b""
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as f:
                    data = f.read()
            found[name] = (info.st_mode, info.st_mtime_ns, data)
        return found


# ---------------------------------------------------------------------------
# One writer per folder

class OneWriter(StoreTestCase):

    def test_a_second_instance_on_the_folder_is_refused_and_touches_nothing(self):
        bus = self.start_bus()
        first = self.start_service(bus=bus)
        conn = dbus.bus.BusConnection(bus.address)
        self.assertEqual(call(conn, "install", "kept")[0], OK)
        other_bus = self.start_bus()
        sock = os.path.join(self.workdir, "p2p")
        # (label, arguments, bus): the same bus, another bus, peer to peer.
        cases = [("same bus", [], bus), ("other bus", [], other_bus), ("listen", ["--listen=unix:path=" + sock], None)]
        for label, args, on in cases:
            with self.subTest(label):
                before = self.snapshot()
                second = self.start_service(*args, bus=on, wait=False)
                errors = self.assertStartupFails(
                    second, "the state folder %s is in use by another instance (process %d holds %s/lock)"
                    % (self.state_dir, first.pid, self.state_dir))
                self.assertEqual(len(errors.splitlines()), 1, errors)
                self.assertEqual(self.snapshot(), before)
                self.assertFalse(os.path.exists(sock))
        self.assertEqual(call(conn, "install", "after")[0], OK)
        self.assertEqual(listed(conn), {"kept": "installed", "after": "installed"})

    def test_instances_starting_beside_a_busy_one_take_nothing_from_its_changes(self):
        # Starts that fail while the first one writes: none of its
        # acknowledged changes fails or goes missing.
        bus = self.start_bus()
        first = self.start_service(bus=bus)
        pipeline = Pipeline(bus.address, ["busy-%05d" % i for i in range(3000)])
        pipeline.start()
        for _ in range(10):
            second = self.start_service(bus=bus, wait=False)
            self.assertStartupFails(second, "is in use by another instance (process %d" % first.pid)
        pipeline.join(TEST_TIMEOUT / 2)
        self.assertFalse(pipeline.is_alive())
        self.assertEqual((pipeline.refused, pipeline.failed), ([], 0))
        self.assertEqual(set(listed(dbus.bus.BusConnection(bus.address))), set(pipeline.names))

    def test_two_listening_instances_on_one_folder_cannot_both_run(self):
        first = self.start_service("--listen=unix:path=" + os.path.join(self.workdir, "one"))
        second = self.start_service("--listen=unix:path=" + os.path.join(self.workdir, "two"), wait=False)
        self.assertStartupFails(second, "in use by another instance (process %d" % first.pid)
        peer = dbus.connection.Connection(first.first_line.removeprefix("address: "))
        self.assertEqual(call(peer, "install", "only", bus_name=None)[0], OK)
        peer.close()
        self.assertEqual(first.stop(), 0, first.errors())
        self.assertEqual(read_database(self.database), {"only": "installed"})


# ---------------------------------------------------------------------------
# The hand-over of --replace, and SIGKILL

class HandOver(StoreTestCase):

    def test_replace_under_pipelined_load_loses_no_acknowledged_install(self):
        bus = self.start_bus()
        first = self.start_service(bus=bus)
        pipeline = Pipeline(bus.address, ["r-%05d" % i for i in range(4000)])
        pipeline.start()
        # Bounded by the test's time, not a call's: under a sanitizer on a
        # busy machine the first thousand answers may take longer than one
        # call may.
        self.assertTrue(pipeline.wait_answered(1000, TEST_TIMEOUT / 4))
        second = self.start_service("--replace", bus=bus)
        self.assertEqual(second.first_line, "name: " + BUS_NAME)
        self.assertEqual(first.wait(), 0, first.errors())
        self.assertIn("handed the bus name", first.errors())
        pipeline.join(TEST_TIMEOUT / 2)
        self.assertFalse(pipeline.is_alive())
        self.assertEqual(pipeline.refused, [])
        acknowledged = set(pipeline.acknowledged)
        self.assertGreater(len(acknowledged), 1000)
        on_list = set(listed(dbus.bus.BusConnection(bus.address)))
        self.assertEqual(acknowledged - on_list, set())
        # The new instance took calls too, once its store was open.
        self.assertGreater(len(acknowledged), 1000 + 100, "the new instance answered nothing")
        print("\n%d of %d installs acknowledged across the hand-over, %d failed" %
              (len(acknowledged), len(pipeline.names), pipeline.failed), file=sys.stderr)

    def test_calls_that_reach_a_replacing_instance_early_wait_for_its_store(self):
        bus = self.start_bus()
        first = self.start_service(bus=bus)
        conn = dbus.bus.BusConnection(bus.address)
        self.assertEqual(call(conn, "install", "before")[0], OK)
        # SIGSTOP keeps the old instance from letting go of the folder: the
        # new one owns the name and holds the calls until it can open it.
        os.kill(first.pid, signal.SIGSTOP)
        second = self.start_service("--replace", bus=bus)
        early = Gio.DBusConnection.new_for_address_sync(
            bus.address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
            | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        self.defer(lambda: early.close_sync(None))
        results = {}

        def ask(method, name):
            def done(connection, result):
                try:
                    results[(method, name)] = tuple(connection.call_finish(result).unpack())
                except GLib.Error as e:
                    results[(method, name)] = e.message
            early.call(BUS_NAME, OBJECT_PATH, INTERFACE, method, GLib.Variant("(s)", (name,)),
                       GLib.VariantType("(is)"), Gio.DBusCallFlags.NONE, CALL_TIMEOUT * 1000, None, done)
        ask("install", "early")
        ask("info", "before")
        # The barrier: GIO hands the new instance the calls of one
        # connection in order, so once it has answered this one (which GIO
        # answers in its main loop, without the store) it has taken the two
        # before it. Their replies, had there been any, came first.
        barrier = early.call_sync(BUS_NAME, OBJECT_PATH, "org.freedesktop.DBus.Properties", "GetAll",
                                  GLib.Variant("(s)", (INTERFACE,)), None, Gio.DBusCallFlags.NONE,
                                  CALL_TIMEOUT * 1000, None)
        self.assertIsNotNone(barrier)
        while GLib.MainContext.default().iteration(False):
            pass
        self.assertEqual(results, {})  # held, not failed
        os.kill(first.pid, signal.SIGCONT)
        deadline = time.monotonic() + CALL_TIMEOUT
        while len(results) < 2 and time.monotonic() < deadline:
            GLib.MainContext.default().iteration(True)
        self.assertEqual(results, {("install", "early"): (OK, "installed: early\n"),
                                   ("info", "before"): (OK, "name: before\nstate: installed\n")})
        self.assertEqual(first.wait(), 0, first.errors())  # a hand-over, once it let go of the folder
        self.assertIsNone(second.proc.poll())

    # An instance started with --replace whose folder is never let go of
    # gives up after the hand-over wait, and says so. The test's wait is
    # short, through the time constants' knob; the slow suite tries the
    # shipped one.
    def test_a_folder_that_is_never_let_go_of_ends_the_replacing_instance(self):
        self.check_hand_over_gives_up(300, "0.3")

    @bustest.slow
    def test_a_folder_that_is_never_let_go_of_ends_the_replacing_instance_at_the_shipped_wait(self):
        self.check_hand_over_gives_up(None, "30")

    def check_hand_over_gives_up(self, hand_over_ms, seconds):
        os.makedirs(self.state_dir, mode=0o700)
        # Another holder of the folder's lock, in a process of its own as an
        # instance is, which never lets go.
        holder = subprocess.Popen([sys.executable, "-c", """
import fcntl, sys
lock = open(sys.argv[1], "a")
fcntl.flock(lock, fcntl.LOCK_EX)
print("held", flush=True)
sys.stdin.read()
""", os.path.join(self.state_dir, "lock")], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.defer(lambda: (holder.stdin.close(), holder.wait(PROCESS_TIMEOUT), holder.stdout.close()))
        self.assertEqual(read_line(holder.stdout, PROCESS_TIMEOUT), "held")
        bus = self.start_bus()
        knob = None if hand_over_ms is None else bustest.with_timeouts({}, hand_over=hand_over_ms)
        service = self.start_service("--replace", bus=bus, env_extra=knob)
        self.assertEqual(service.first_line, "name: " + BUS_NAME)
        errors = self.assertStartupFails(service, "still after %s s; it was not let go of" % seconds)
        self.assertEqual(len(bustest.unexpected_lines(errors).splitlines()), 1, errors)

    def test_sigkill_under_pipelined_load_loses_no_acknowledged_install(self):
        bus = self.start_bus()
        total = 0
        for round_ in range(3):
            service = self.start_service(bus=bus)
            names = ["k%d-%05d" % (round_, i) for i in range(3000)]
            pipeline = Pipeline(bus.address, names)
            pipeline.start()
            self.assertTrue(pipeline.wait_answered(300 + 500 * round_, TEST_TIMEOUT / 4))
            service.stop(signal.SIGKILL)
            pipeline.join(TEST_TIMEOUT / 4)
            self.assertFalse(pipeline.is_alive())
            service.close()
            after = self.start_service(bus=bus)
            on_list = set(listed(dbus.bus.BusConnection(bus.address)))
            self.assertEqual(set(pipeline.acknowledged) - on_list, set(), "round %d" % round_)
            total += len(pipeline.acknowledged)
            after.close()  # stop it for the next round
        print("\n%d pipelined installs acknowledged before SIGKILL, all there after" % total, file=sys.stderr)


# ---------------------------------------------------------------------------
# A full disk

@unittest.skipUnless(os.getuid() == 0 and shutil.which("mount"),
                     "needs root to mount a small tmpfs for the state folder")
class DiskFull(StoreTestCase):

    def test_a_full_disk_refuses_changes_until_there_is_room_again(self):
        mount_point = os.path.join(self.workdir, "small")
        os.mkdir(mount_point)
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", mount_point],
                              capture_output=True, text=True, timeout=PROCESS_TIMEOUT)
        if done.returncode != 0:
            self.skipTest("cannot mount a tmpfs here: " + done.stderr.strip())
        self.defer(lambda: subprocess.run(["umount", "-l", mount_point], timeout=PROCESS_TIMEOUT))
        state_dir = os.path.join(mount_point, "state")
        sock = os.path.join(self.workdir, "p2p")
        service = self.start_service("--listen=unix:path=" + sock, state_dir=state_dir)
        peer = dbus.connection.Connection("unix:path=" + sock)
        self.assertEqual(call(peer, "install", "first", bus_name=None)[0], OK)
        # Fill the disk, then install until the store cannot grow.
        filler = os.path.join(mount_point, "filler")
        fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            while os.write(fd, b"\0" * 4096) > 0:
                pass
        except OSError:
            pass
        finally:
            os.close(fd)
        acknowledged = {"first"}
        refusal = None
        for i in range(20000):
            name = "f%05d-%s" % (i, "x" * 50)
            value, out = call(peer, "install", name, bus_name=None)
            if value == OK:
                acknowledged.add(name)
                continue
            self.assertEqual(value, STORAGE_FAILURE, out)
            self.assertTrue(out.startswith("cannot save the registry: "), out)
            self.assertIn("full", out)
            refusal = name
            break
        self.assertIsNotNone(refusal, "the disk never filled")
        # Nothing of the refused change is there, and the service answers.
        value, out = call(peer, "info", refusal, bus_name=None)
        self.assertEqual(value, 9, out)
        self.assertEqual(set(listed(peer, None)), acknowledged)

        os.unlink(filler)
        self.assertEqual(call(peer, "install", refusal, bus_name=None)[0], OK)
        acknowledged.add(refusal)
        peer.close()
        self.assertEqual(service.stop(), 0, service.errors())
        self.assertEqual(set(read_database(os.path.join(state_dir, "registry.db"))), acknowledged)


# ---------------------------------------------------------------------------
# registry.db removed or replaced under a running service

class RegistryFile(StoreTestCase):

    def fresh_registry(self, names):
        """A registry.db of its own (made by --import in another folder),
        holding @names installed; its path."""
        folder = os.path.join(self.workdir, "fresh-%d" % len(os.listdir(self.workdir)))
        copy = os.path.join(self.workdir, "fresh.keyfile")
        with open(copy, "w", encoding="utf-8") as f:
            f.write("".join("[%s]\nstate=installed\n\n" % name for name in names))
        done = self.tool("--import=" + copy, state_dir=folder)
        self.assertEqual(done.returncode, 0, done.stderr)
        return os.path.join(folder, "registry.db")

    def test_no_change_is_acknowledged_once_registry_db_is_removed_or_replaced(self):
        # (label, what is done to registry.db, what the log says of it, what
        # a new start lists)
        cases = [
            ("removed", lambda: os.unlink(self.database), "was removed", {}),
            ("moved away", lambda: os.rename(self.database, self.database + ".old"), "was moved away", {}),
            ("replaced", lambda: os.rename(self.fresh_registry(["fresh"]), self.database),
             "was replaced by another file", {"fresh": "installed"}),
            # The file the service has is still linked, under another name:
            # only device and inode tell the two apart.
            ("moved away, another put in its place",
             lambda: (os.rename(self.database, self.database + ".old"),
                      os.rename(self.fresh_registry(["fresh"]), self.database)),
             "was replaced by another file", {"fresh": "installed"}),
        ]
        for label, act, said, after in cases:
            with self.subTest(label):
                shutil.rmtree(self.state_dir, ignore_errors=True)
                bus = self.start_bus()
                service = self.start_service(bus=bus)
                conn = dbus.bus.BusConnection(bus.address)
                self.assertEqual(call(conn, "install", "before")[0], OK)
                act()
                # The first change after it is refused with why, and the
                # service ends so that a supervisor starts it on the file
                # that is there now.
                with self.assertRaises(dbus.exceptions.DBusException) as refused:
                    call(conn, "install", "first")
                self.assertEqual(refused.exception.get_dbus_name(), "org.freedesktop.DBus.Error.Failed")
                message = refused.exception.get_dbus_message()
                self.assertIn("the registry %s %s while the service ran" % (self.database, said), message)
                self.assertIn("not acknowledged", message)
                # More changes, pipelined: none is acknowledged.
                pipeline = Pipeline(bus.address, ["after-%03d" % i for i in range(200)], depth=50)
                pipeline.start()
                self.assertEqual(service.wait(), 1, service.errors())
                pipeline.join(TEST_TIMEOUT / 4)
                self.assertFalse(pipeline.is_alive())
                self.assertEqual(pipeline.acknowledged, [])
                self.assertEqual(pipeline.refused, [])
                errors = service.errors()
                self.assertIn("the registry %s %s while the service ran" % (self.database, said), errors)
                self.assertRegex(errors, r"(?m)while the service ran; not acknowledged: .*; refused \d+ changes?$")
                self.assertIn("stopping: the registry %s is no longer the file the service opened" % self.database,
                              errors)
                # The log left beside registry.db holds nothing of the old
                # file; a file only moved away has all of its commits.
                self.assertEqual(os.path.getsize(self.database + "-wal"), 0)
                if os.path.exists(self.database + ".old"):
                    self.assertIn("before", read_database(self.database + ".old"))
                again = self.start_service(bus=bus)
                on_list = listed(dbus.bus.BusConnection(bus.address))
                self.assertEqual(on_list, after)
                self.assertEqual(bustest.unexpected_lines(again.errors()), "")
                again.close()
                print("\n%s: 0 of %d changes acknowledged after it, %d kept" %
                      (label, len(pipeline.names) + 1, len(set(on_list) - set(after))), file=sys.stderr)

    def test_an_empty_or_missing_registry_db_beside_a_log_of_commits_stops_the_start(self):
        bus = self.start_bus()
        service = self.start_service(bus=bus)
        pipeline = Pipeline(bus.address, ["w-%03d" % i for i in range(300)])
        pipeline.start()
        pipeline.join(TEST_TIMEOUT / 4)
        self.assertEqual(len(pipeline.acknowledged), 300)
        # Killed, so that the commits stay in the log, not checkpointed.
        service.stop(signal.SIGKILL)
        wal = self.database + "-wal"
        self.assertGreater(os.path.getsize(wal), 0)
        with open(self.database, "rb") as f:
            original = f.read()
        # (label, what is done to registry.db)
        cases = [("empty", lambda: os.truncate(self.database, 0)), ("missing", lambda: os.unlink(self.database))]
        for label, act in cases:
            with self.subTest(label):
                act()
                before = self.snapshot()
                started = self.start_service(bus=bus, wait=False)
                self.assertStartupFails(started, "cannot open the registry %s: it is %s, but its write-ahead log %s "
                                        "holds %d bytes of commits" % (self.database, label, wal,
                                                                       os.path.getsize(wal)),
                                        "damaged, not blank", "Nothing was changed")
                self.assertEqual(self.snapshot(), before)
                with open(self.database, "wb") as f:
                    f.write(original)
        # Put back, the file and its log hold every acknowledged change.
        self.start_service(bus=bus)
        self.assertEqual(set(listed(dbus.bus.BusConnection(bus.address))), set(pipeline.acknowledged))


# ---------------------------------------------------------------------------
# The take-over of 0.1, files that are not what they seem, damage

class Files(StoreTestCase):

    LEGACY = "[a]\nstate=installed\n\n[b]\nstate=running\n\n[c]\nstate=preinstalled\n"

    def test_the_key_file_of_zero_one_is_taken_over_once(self):
        os.mkdir(self.state_dir, 0o700)
        registry = os.path.join(self.state_dir, "registry")
        with open(registry, "w", encoding="utf-8") as f:
            f.write(self.LEGACY)
        bus = self.start_bus()
        service = self.start_service(bus=bus)
        conn = dbus.bus.BusConnection(bus.address)
        self.assertEqual(listed(conn), {"a": "installed", "b": "running", "c": "preinstalled"})
        self.assertIn("took over the registry %s (3 add-ons) into %s; the old file is kept as %s.imported"
                      % (registry, self.database, registry), service.errors())
        self.assertFalse(os.path.exists(registry))
        with open(registry + ".imported", encoding="utf-8") as f:
            self.assertEqual(f.read(), self.LEGACY)
        self.assertEqual(call(conn, "stop", "b")[0], OK)
        self.assertEqual(service.stop(), 0)
        again = self.start_service(bus=bus)
        self.assertEqual(listed(dbus.bus.BusConnection(bus.address)),
                         {"a": "installed", "b": "installed", "c": "preinstalled"})
        self.assertEqual(bustest.unexpected_lines(again.errors()), "")

    def test_files_that_are_not_what_they_seem_stop_the_start_and_show_nothing(self):
        secret = os.path.join(self.workdir, "shadow")
        with open(secret, "w", encoding="utf-8") as f:
            f.write("root:$6$secret:19000:0:99999:7:::\n")
        # (file, how it is made, what the message says of it)
        cases = [
            ("registry", os.mkfifo, "is a FIFO, not a regular file"),
            ("registry", lambda p: os.symlink(secret, p), "is a symbolic link"),
            ("registry.db", lambda p: os.symlink(secret, p), "is a symbolic link"),
            ("registry.db", os.mkfifo, "is a FIFO, not a regular file"),
            ("registry.db-wal", os.mkfifo, "is a FIFO, not a regular file"),
            ("lock", lambda p: os.symlink(secret, p), "is a symbolic link"),
        ]
        if bustest.other_user_available():
            import pwd
            uid = pwd.getpwnam(bustest.OTHER_USER).pw_uid

            def of_other_user(path):
                with open(path, "wb") as f:
                    f.write(b"root:$6$secret")
                os.chmod(path, 0o600)
                os.chown(path, uid, -1)
            owned = "belongs to uid %d, not to the service's user (uid 0)" % uid
            cases += [(name, of_other_user, owned) for name in ("lock", "registry.db", "registry.db-wal", "registry")]
        bus = self.start_bus()
        for name, make, what in cases:
            with self.subTest(name=name, what=what):
                shutil.rmtree(self.state_dir, ignore_errors=True)
                os.mkdir(self.state_dir, 0o700)
                path = os.path.join(self.state_dir, name)
                make(path)
                before = self.snapshot()
                service = self.start_service(bus=bus, wait=False)
                errors = self.assertStartupFails(service, path, what)
                self.assertNotIn("root:", errors)
                self.assertEqual(self.snapshot(), before)
        with open(secret, encoding="utf-8") as f:
            self.assertEqual(f.read(), "root:$6$secret:19000:0:99999:7:::\n")

    def test_a_damaged_database_stops_the_start_and_a_copy_restores_it(self):
        bus = self.start_bus()
        service = self.start_service(bus=bus)
        conn = dbus.bus.BusConnection(bus.address)
        for i in range(3000):
            self.assertEqual(call(conn, "install", "d%04d" % i)[0], OK) if i % 1000 == 0 else None
        self.assertEqual(call(conn, "start", "d1000")[0], OK)
        self.assertEqual(service.stop(), 0)
        # A clean stop leaves the marker that spares the next start its scan
        # of the whole file; the damage below is found without the scan.
        self.assertEqual(sorted(os.listdir(self.state_dir)), ["lock", "registry.db", "registry.db-closed"])
        copy = os.path.join(self.workdir, "copy")
        exported = self.tool("--export")
        self.assertEqual(exported.returncode, 0, exported.stderr)
        with open(copy, "w", encoding="utf-8") as f:
            f.write(exported.stdout)

        with open(self.database, "r+b") as f:
            f.seek(0)
            f.write(b"\x1b[31m this is no database \x1b[0m".ljust(100, b"\0"))
        before = self.snapshot()
        service = self.start_service(bus=bus, wait=False)
        errors = self.assertStartupFails(service, self.database, "Nothing was changed", ".recover",
                                         "the sqlite3 program: Debian's package sqlite3", "--import=")
        self.assertNotIn("\x1b", errors)
        self.assertEqual(self.snapshot(), before)

        # The advice: the damaged files aside, the copy imported.
        aside = self.state_dir + ".damaged"
        os.mkdir(aside)
        for name in os.listdir(self.state_dir):
            if name.startswith("registry.db"):
                os.rename(os.path.join(self.state_dir, name), os.path.join(aside, name))
        restored = self.tool("--import=" + copy)
        self.assertEqual(restored.returncode, 0, restored.stderr)
        self.start_service(bus=bus)
        self.assertEqual(listed(dbus.bus.BusConnection(bus.address)),
                         {"d0000": "installed", "d1000": "running", "d2000": "installed"})


# ---------------------------------------------------------------------------
# The operator's tools, and a list too long for one message

class Tools(StoreTestCase):

    def test_export_and_import_carry_the_registry_and_refuse_beside_a_service(self):
        sock = os.path.join(self.workdir, "p2p")
        service = self.start_service("--listen=unix:path=" + sock)
        peer = dbus.connection.Connection("unix:path=" + sock)
        for method, name in [("install", "x"), ("start", "x"), ("preinstall", "y"), ("install", "z")]:
            self.assertEqual(call(peer, method, name, bus_name=None)[0], OK)
        for args in (["--export"], ["--import=/dev/null"]):
            with self.subTest(args=args):
                done = self.tool(*args)
                self.assertEqual(done.returncode, 1)
                self.assertIn("in use by another instance (process %d" % service.pid, done.stderr)
                self.assertEqual(done.stdout, "")
        peer.close()
        self.assertEqual(service.stop(), 0)

        exported = self.tool("--export")
        self.assertEqual(exported.returncode, 0, exported.stderr)
        keyfile = GLib.KeyFile()
        keyfile.load_from_data(exported.stdout, len(exported.stdout.encode()), GLib.KeyFileFlags.NONE)
        self.assertEqual({g: keyfile.get_string(g, "state") for g in keyfile.get_groups()[0]},
                         {"x": "running", "y": "preinstalled", "z": "installed"})
        copy = os.path.join(self.workdir, "copy")
        with open(copy, "w", encoding="utf-8") as f:
            f.write(exported.stdout)

        other = os.path.join(self.workdir, "other")
        done = self.tool("--import=" + copy, state_dir=other)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(read_database(os.path.join(other, "registry.db")), read_database(self.database))
        # Only into an empty registry; a damaged file writes nothing.
        done = self.tool("--import=" + copy, state_dir=other)
        self.assertEqual(done.returncode, 1)
        self.assertIn("is not empty", done.stderr)
        bad = os.path.join(self.workdir, "bad")
        with open(bad, "w", encoding="utf-8") as f:
            f.write("[ok]\nstate=installed\n[a/b]\nstate=installed\n")
        fresh = os.path.join(self.workdir, "fresh")
        done = self.tool("--import=" + bad, state_dir=fresh)
        self.assertEqual(done.returncode, 1)
        self.assertIn("is not a valid add-on name", done.stderr)
        self.assertEqual(read_database(os.path.join(fresh, "registry.db")), {})
        done = self.tool("--export", state_dir=os.path.join(self.workdir, "none"))
        self.assertEqual(done.returncode, 1)
        self.assertFalse(os.path.exists(os.path.join(self.workdir, "none")))

    @bustest.slow
    def test_a_list_too_long_for_the_bus_is_cut_and_the_service_stays(self):
        # About 17 MiB of list: more than the 16 MiB a reply carries.
        count = 230000
        # The rows go in through SQLite itself, into the database that an
        # --import of nothing has made: an import of that many add-ons takes
        # a minute of CPU under AddressSanitizer (which unwinds the stack
        # at every allocation), and the import has tests of its own.
        empty = os.path.join(self.workdir, "empty")
        open(empty, "w", encoding="utf-8").close()
        done = self.tool("--import=" + empty)
        self.assertEqual(done.returncode, 0, done.stderr)
        connection = sqlite3.connect(self.database, timeout=CALL_TIMEOUT, isolation_level=None)
        try:
            connection.execute("BEGIN")
            connection.executemany("INSERT INTO addons (name, state) VALUES (?, ?)",
                                   (("n" * 57 + "%07d" % i, "running" if i % 1000 == 0 else "installed")
                                    for i in range(count)))
            connection.execute("COMMIT")
        finally:
            connection.close()
        bus = self.start_bus()
        service = self.start_service(bus=bus)
        conn = dbus.bus.BusConnection(bus.address)
        value, out = call(conn, "list", "all")
        self.assertEqual(value, OK)
        self.assertLessEqual(len(out.encode()), 16 << 20)
        lines = out.splitlines()
        kept = len(lines) - 1
        self.assertGreater(kept, 200000)
        self.assertEqual(lines[-1], "... and %d more add-ons left out: the list is too long for one reply; "
                         "ask for fewer with list installed or list running" % (count - kept))
        self.assertEqual(lines[kept - 1].split(" ")[0], "n" * 57 + "%07d" % (kept - 1))
        value, out = call(conn, "list", "running")
        self.assertEqual((value, len(out.splitlines())), (OK, count // 1000))
        self.assertEqual(call(conn, "install", "after")[0], OK)
        self.assertIsNone(service.proc.poll(), service.errors())


load_tests = bustest.load_tests

if __name__ == "__main__":
    unittest.main(verbosity=2)

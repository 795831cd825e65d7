#!/usr/bin/python3
"""addon-managerd beside a caller who never reads its replies.

  sudo bench/unread.py --daemon=PATH [--addons=10000,250000] [--calls=4x128]
                       [--seconds=10]

For each registry size N, on a private dbus-daemon of the system type with
dbus-daemon's built-in limits (those of a system bus), it fills a fresh
registry with N add-ons of 35-character names (`addon-managerd --import`),
starts `addon-managerd --system`, and then:

  - a flooder running as nobody opens C connections and sends K calls of
    `list all` on each (--calls=CxK), reading nothing, and keeps them open;
  - meanwhile a second client (root) calls `info` one call at a time for
    --seconds, each with a 5 s time-out, and the time of each is taken;
  - the service's VmRSS before the flood and VmHWM (its peak) after, and
    what the bus holds of the service's replies undelivered (IncomingBytes
    of its connection, from org.freedesktop.DBus.Debug.Stats), are read.

It needs root (the flooder runs as another user through
tests/support/bustest.py's as_other_user). Run it for two builds to
compare them; each figure goes to standard output as a line of JSON.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests", "support"))

import bustest  # noqa: E402

import dbus  # noqa: E402

BUS_NAME = "com.trel.AddonManager"
PREFIX = "an-add-on-whose-list-is-long-"


def memory(pid):
    with open("/proc/%d/status" % pid, encoding="ascii") as f:
        fields = dict(line.split(":", 1) for line in f if line.startswith(("VmRSS", "VmHWM")))
    return {key: int(fields[key].split()[0]) * 1024 for key in ("VmRSS", "VmHWM")}


def undelivered(conn, name):
    try:
        stats = conn.call_blocking("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus.Debug.Stats", "GetConnectionStats", "s", [name],
                                   timeout=5)
        return int(stats["IncomingBytes"])
    except dbus.DBusException:
        return None


def measure(daemon, addons, connections, calls, seconds):
    work = tempfile.mkdtemp(prefix="bench-unread-")
    os.chmod(work, 0o755)
    service = bus = flood = None
    try:
        state_dir = os.path.join(work, "state")
        keyfile = os.path.join(work, "seed")
        with open(keyfile, "w", encoding="utf-8") as f:
            for i in range(addons):
                f.write("[%s%06d]\nstate=installed\n" % (PREFIX, i))
        subprocess.run([daemon, "--state-dir=" + state_dir, "--import=" + keyfile], check=True,
                       capture_output=True, timeout=600)
        bus = bustest.PrivateBus(os.path.join(work), kind="system", other_users=True)
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=bus.address)
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        service = bustest.ReadyProcess([daemon, "--system", "--state-dir=" + state_dir], env)
        conn = dbus.bus.BusConnection(bus.address)
        owner = conn.get_name_owner(BUS_NAME)
        reply = conn.call_blocking(BUS_NAME, "/com/trel/AddonManager", BUS_NAME, "list", "s", ["all"],
                                   timeout=120)
        before = memory(service.pid)

        flood = subprocess.Popen(bustest.as_other_user([sys.executable, "-c", bustest.NON_READER, "bus", bus.socket_path,
                                                        str(connections), str(calls)]),
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, cwd="/")
        if flood.stdout.readline().strip() != "sent":
            raise RuntimeError("the flooder did not send")
        latencies, failures = [], 0
        end = time.monotonic() + seconds
        i = 0
        while time.monotonic() < end:
            name = "%s%06d" % (PREFIX, i % addons)
            i += 1
            start = time.monotonic()
            try:
                conn.call_blocking(BUS_NAME, "/com/trel/AddonManager", BUS_NAME, "info", "s", [name], timeout=5)
                latencies.append(time.monotonic() - start)
            except dbus.DBusException:
                failures += 1
        after = memory(service.pid)
        held = undelivered(conn, owner)
        flood.stdin.close()
        flood.wait(60)
        return {
            "addons": addons,
            "flood": "%dx%d" % (connections, calls),
            "list_bytes": len(str(reply[1]).encode()),
            "rss_before_mib": round(before["VmRSS"] / 2**20, 1),
            "peak_rss_mib": round(after["VmHWM"] / 2**20, 1),
            "info_answered": len(latencies),
            "info_failed": failures,
            "info_median_s": round(statistics.median(latencies), 4) if latencies else None,
            "info_max_s": round(max(latencies), 4) if latencies else None,
            "undelivered_at_bus_mib": round(held / 2**20, 1) if held is not None else None,
            "refusals_logged": service.errors().count("of list and info replies within"),
        }
    finally:
        if flood is not None and flood.poll() is None:
            flood.kill()
            flood.wait()
        if service is not None:
            service.close()
        if bus is not None:
            bus.stop()
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--addons", default="10000,250000")
    parser.add_argument("--calls", default="4x128")
    parser.add_argument("--seconds", type=float, default=10)
    args = parser.parse_args()
    if not bustest.other_user_available():
        sys.exit("unread.py: needs root, setpriv and the user nobody")
    connections, calls = (int(x) for x in args.calls.split("x"))
    for addons in (int(n) for n in args.addons.split(",")):
        print(json.dumps(measure(args.daemon, addons, connections, calls, args.seconds)), flush=True)


if __name__ == "__main__":
    main()

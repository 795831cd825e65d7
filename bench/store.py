#!/usr/bin/python3
"""The registry's figures: addon-managerd with 10^2 to 10^5 add-ons.

  bench/store.py --builddir=BUILDDIR [--daemon=PATH] [--baseline=PATH]
                 [--sizes=100,1000,10000,100000] [--smoke | --quick] [--out=FILE]
                 [--report=FILE]

For each size N, on a private dbus-daemon of its own and with a fresh state
directory under $TMPDIR (the file system the tests use), it fills a
registry with N add-ons and measures addon-managerd --session beside the
minimal service (bench-service --mode=register on a second private bus:
every method answered at once with a fixed reply of the size of the
daemon's, nothing stored), the two in alternating runs:

  - the start-up: from the spawn to the answer of a first info call;
  - one call at a time, timed by the caller (bench/store-drive.cpp):
    installs of new names, `list all` and `info NAME`; beside them, in the
    registry's own folder, the floors of a change that reaches the disk
    (bench/store-floor.c: a SQLite commit with the store's settings, and
    fdatasync);
  - the pipelined throughput: installs of new names with 256 calls in
    flight, answered calls per second;
  - memory: VmRSS (and VmHWM, the peak) from /proc/PID/status once the
    registry is filled and at the end, and the minimal service's.

measure_instructions() counts, under callgrind, the instructions of a list
and of an info call in the daemon's process and in the minimal service's.

The registry is filled with `addon-managerd --import=FILE` (a key file with
one [name] group and state=installed per add-on) when the daemon's --help
offers it, and otherwise with pipelined installs. Each phase has a time
cap, so that a store whose writes grow with the registry cuts its phase
short instead of the whole run; the results say when that happened.

--baseline measures a second daemon (say, a build of an older store) the
same way, for the comparison. bench/run.py takes its registry figures from
measure(), its rows of the Targets table from targets() and its report
section from report_lines(); with --smoke (two
small sizes, a few calls) this checks that all of it works, and judges no
figure.
"""

import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

from benchbus import Failure, PrivateBus, read_line, stop_process
from targets import Target, paired
import targets as targets_module

BUS_NAME = "com.trel.AddonManager"
OBJECT_PATH = "/com/trel/AddonManager"
INTERFACE = "com.trel.AddonManager"

SIZES = [100, 1000, 10000, 100000]
QUICK_SIZES = [100, 10000]
SMOKE_SIZES = [10, 100]

IN_FLIGHT = 256

# The first call of a start-up and the argument of the timed info calls:
# an add-on that every filled registry holds.
STARTUP_ARGUMENT = "fill-0"
# Of the 32 MiB of list and info replies a minute that addon-managerd gives
# one caller, what the timed list calls may take.
REPLY_BUDGET = 30 << 20

# What one size's run makes and how long each phase may take, in seconds.
# The timed calls are split into batches, the daemon's and the minimal
# service's (and the floors) in turn, so that each ratio is taken once per
# batch; start-ups alternate too, one of each per round.
FULL = {"latency_calls": 200, "latency_cap": 20.0, "flow_calls": 6144, "flow_cap": 20.0,
        "fill_in_flight": 2048, "fill_timeout": 900.0, "batches": 5, "flow_batches": 3, "startup_rounds": 7}
QUICK = {"latency_calls": 60, "latency_cap": 5.0, "flow_calls": 2400, "flow_cap": 5.0,
         "fill_in_flight": 2048, "fill_timeout": 300.0, "batches": 3, "flow_batches": 3, "startup_rounds": 3}
SMOKE = {"latency_calls": 4, "latency_cap": 10.0, "flow_calls": 64, "flow_cap": 10.0,
         "fill_in_flight": 16, "fill_timeout": 60.0, "batches": 2, "flow_batches": 2, "startup_rounds": 2}

START_TIMEOUT = 120.0  # a start-up reads the whole registry
STOP_TIMEOUT = 60.0


def log(message):
    print(f"bench-store: {message}", flush=True)


# ---------------------------------------------------------------------------
# Processes

class Daemon:
    """addon-managerd --session on @bus with @state_dir, once it owns its
    name (its first line of output says so)."""

    def __init__(self, program, bus, state_dir, workdir, extra=(), serve=True, argv=None):
        """@argv, when given, is the whole command line (e.g. under valgrind)."""
        self.stderr_path = os.path.join(workdir, "managerd.err")
        self.stderr = open(self.stderr_path, "ab")
        argv = argv or [program, *(["--session"] if serve else []), "--state-dir=" + state_dir, *extra]
        self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=self.stderr, env=bus_env(bus))
        self.first_line = read_line(self.process.stdout, START_TIMEOUT)

    @property
    def pid(self):
        return self.process.pid

    def serving(self):
        return self.first_line is not None and self.first_line.startswith("name:")

    def errors(self):
        if not self.stderr.closed:
            self.stderr.flush()
        with open(self.stderr_path, errors="replace") as f:
            return f.read()[-3000:]

    def memory(self):
        """(VmRSS, VmHWM) in bytes."""
        return memory_of(self.pid)

    def stop(self):
        status = stop_process(self.process, STOP_TIMEOUT)
        self.process.stdout.close()
        self.stderr.close()
        return status


def offers_import(program):
    result = subprocess.run([program, "--help"], capture_output=True, text=True, timeout=30)
    return "--import" in result.stdout


def source_of(program):
    """The last commit of the daemon's sources in this tree, when @program
    lies in a build directory of it, with "+ local changes" when they
    differ from that commit; None otherwise."""
    srcdir = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    if not os.path.realpath(program).startswith(os.path.realpath(srcdir) + os.sep):
        return None
    head = subprocess.run(["git", "-C", srcdir, "log", "-1", "--format=%h %s", "--", "tools/managerd"],
                          capture_output=True, text=True)
    if head.returncode != 0:
        return None
    dirty = subprocess.run(["git", "-C", srcdir, "diff", "--quiet", "HEAD", "--", "tools/managerd"])
    return head.stdout.strip()[:90] + (" + local changes in tools/managerd" if dirty.returncode != 0 else "")


def file_system_of(path):
    result = subprocess.run(["stat", "-f", "-c", "%T", path], capture_output=True, text=True)
    return result.stdout.strip() or "unknown"


# ---------------------------------------------------------------------------
# One size

def drive(driver, bus, prefix, calls, timeout, in_flight=0, max_seconds=0):
    args = [driver, "--bus-address=" + bus.address, "--prefix=" + prefix, f"--calls={calls}",
            f"--in-flight={in_flight}", f"--max-seconds={max_seconds}"]
    try:
        result = subprocess.run(args, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        raise Failure(f"store-drive {prefix}: no end within {timeout:.0f} s")
    if result.returncode != 0:
        raise Failure(f"store-drive {prefix}: status {result.returncode}: {result.stderr.strip()[-2000:]}")
    return json.loads(result.stdout)


def count_addons(bus):
    """The add-ons the service lists, through its list method."""
    import dbus
    connection = dbus.bus.BusConnection(bus.address)
    try:
        reply = connection.call_blocking(BUS_NAME, OBJECT_PATH, INTERFACE, "list", "s", ["all"], timeout=120)
    finally:
        connection.close()
    value, text = int(reply[0]), str(reply[1])
    if value != 0:
        raise Failure(f"list all answered {value}: {text}")
    return text.count("\n")


def write_import_file(path, count, prefix):
    with open(path, "w") as f:
        for i in range(count):
            f.write(f"[{prefix}{i}]\nstate=installed\n")


def import_registry(program, bus, state_dir, workdir, count, timeout):
    """Imports @count add-ons with --import. Returns the daemon when the
    import left one serving, or None when it ran and exited."""
    path = os.path.join(workdir, "import.keyfile")
    write_import_file(path, count, "fill-")
    # --import takes no bus: it fills the folder and exits (a daemon that
    # also serves after it would say so on its first line).
    daemon = Daemon(program, bus, state_dir, workdir, extra=["--import=" + path], serve=False)
    if daemon.serving():
        return daemon
    try:
        status = daemon.process.wait(timeout)
    except subprocess.TimeoutExpired:
        daemon.stop()
        raise Failure(f"addon-managerd --import did not end within {timeout:.0f} s")
    errors = daemon.errors()
    daemon.stop()
    if status != 0:
        raise Failure(f"addon-managerd --import failed with status {status}: {errors}")
    return None


def summary(values):
    """(median, min, max) of @values."""
    return statistics.median(values), min(values), max(values)


def memory_of(pid):
    """(VmRSS, VmHWM) of process @pid in bytes."""
    figures = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                figures[key] = int(value.split()[0]) * 1024
    return figures["VmRSS"], figures["VmHWM"]


def bus_env(bus):
    env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=bus.address)
    for name in ("DBUS_STARTER_ADDRESS", "DBUS_STARTER_BUS_TYPE", "DBUS_SYSTEM_BUS_ADDRESS"):
        env.pop(name, None)
    return env


def minimal_argv(service, bus, replies):
    """bench-service as the minimal service: register_object, every method
    answered at once with a reply of the size @replies gives ({method:
    bytes}), nothing stored."""
    return [service, "--mode=register", "--address=" + bus.address, "--name=" + BUS_NAME,
            *(f"--reply={method}:{size}" for method, size in sorted(replies.items()))]


class Minimal:
    """The minimal service on @bus, once it answers."""

    def __init__(self, service, bus, replies, wrapper=()):
        self.process = subprocess.Popen([*wrapper, *minimal_argv(service, bus, replies)], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=bus_env(bus))
        if read_line(self.process.stdout, START_TIMEOUT) != "ready":
            self.stop()
            raise Failure("bench-service did not start")

    def memory(self):
        return memory_of(self.process.pid)

    def stop(self):
        """Closes its standard input, which ends it; its exit status."""
        self.process.stdin.close()
        try:
            status = self.process.wait(60)
        except subprocess.TimeoutExpired:
            self.process.kill()
            status = self.process.wait()
        self.process.stdout.close()
        return status


def call_method(driver, bus, method, argument, calls, cap):
    """@calls one-at-a-time calls of @method with @argument: (latencies in
    µs, the last reply's stdout bytes)."""
    args = [driver, "--bus-address=" + bus.address, "--method=" + method, "--argument=" + argument,
            f"--calls={calls}", f"--max-seconds={cap}"]
    result = subprocess.run(args, capture_output=True, text=True, timeout=cap + 300)
    if result.returncode != 0:
        raise Failure(f"store-drive {method} {argument}: status {result.returncode}: "
                      f"{result.stderr.strip()[-2000:]}")
    figures = json.loads(result.stdout)
    return figures["latencies_us"], figures["reply_bytes"]


def startup_time(driver, bus, argv):
    """From the spawn of @argv to the answer of its first call, in µs."""
    args = [driver, "--bus-address=" + bus.address, "--method=info", "--argument=" + STARTUP_ARGUMENT,
            "--startup", "--", *argv]
    result = subprocess.run(args, capture_output=True, text=True, timeout=START_TIMEOUT + 60, env=bus_env(bus))
    if result.returncode != 0:
        raise Failure(f"start-up of {argv[0]}: {result.stderr.strip()[-2000:]}")
    return json.loads(result.stdout)["startup_us"]


def floors(floor, folder, calls):
    """(median fdatasync, median SQLite commit) in µs, in @folder."""
    result = subprocess.run([floor, folder, f"--calls={calls}"], capture_output=True, text=True, timeout=600)
    if result.returncode != 0:
        raise Failure(f"store-floor: {result.stderr.strip()[-2000:]}")
    figures = json.loads(result.stdout)
    return statistics.median(figures["fdatasync_us"]), statistics.median(figures["commit_us"])


def list_calls(reply_bytes, settings):
    """How many `list all` calls of @reply_bytes each one batch may make:
    the daemon answers a caller at most reply_budget bytes of list and info
    replies a minute, and the count of the registry takes two of them."""
    budget = REPLY_BUDGET // (reply_bytes + 128) - 4
    return max(1, min(settings["latency_calls"] // settings["batches"], budget // settings["batches"]))


def measure_size(program, driver, size, settings, workroot, use_import, service, floor):
    """One size: the daemon and, on a bus of its own beside it, the minimal
    service, in alternating runs."""
    workdir = tempfile.mkdtemp(prefix=f"size-{size}-", dir=workroot)
    state_dir = os.path.join(workdir, "state")
    bus = PrivateBus(workdir)
    minimal_bus = PrivateBus(workdir)
    daemon = minimal = None
    result = {"size": size}
    try:
        started = time.monotonic()
        if use_import:
            daemon = import_registry(program, bus, state_dir, workdir, size, settings["fill_timeout"])
            result["fill"] = "import"
        if daemon is None and use_import:
            # Start-up until the first answer, the daemon's and the minimal
            # service's in turn; a start of the daemon after a clean stop,
            # as every start but the first after a crash.
            startup = {"daemon": [], "minimal": []}
            daemon_argv = [program, "--session", "--state-dir=" + state_dir]
            for _ in range(settings["startup_rounds"]):
                startup["daemon"].append(startup_time(driver, bus, daemon_argv))
                startup["minimal"].append(startup_time(driver, minimal_bus, minimal_argv(service, minimal_bus, {})))
            result["startup"] = startup
        if daemon is None:
            daemon = Daemon(program, bus, state_dir, workdir)
            if not daemon.serving():
                raise Failure(f"addon-managerd did not come up: {daemon.errors()}")
        if not use_import:
            drive(driver, bus, "fill-", size, settings["fill_timeout"], in_flight=settings["fill_in_flight"])
            result["fill"] = f"installs, {settings['fill_in_flight']} in flight"
        result["fill_seconds"] = time.monotonic() - started
        listed = count_addons(bus)
        if listed != size:
            raise Failure(f"{size} add-ons filled in, {listed} listed")
        result["rss"], result["hwm"] = daemon.memory()

        # The sizes of the daemon's replies, which the minimal service's
        # replies then have too.
        cap = settings["latency_cap"]
        arguments = {"install": None, "list": "all", "info": STARTUP_ARGUMENT}
        replies = {}
        for method, argument in arguments.items():
            _, replies[method] = call_method(driver, bus, method, argument or "size-probe", 1, cap)
        result["reply_bytes"] = replies
        minimal = Minimal(service, minimal_bus, replies)
        calls = {"install": max(1, settings["latency_calls"] // settings["batches"]),
                 "list": list_calls(replies["list"], settings),
                 "info": max(1, settings["latency_calls"] // settings["batches"])}

        batches, samples = [], []
        for batch in range(settings["batches"]):
            figures = {}
            for method, argument in arguments.items():
                figures[method] = {}
                for who, on in (("daemon", bus), ("minimal", minimal_bus)):
                    if method == "install":
                        latencies = drive(driver, on, f"probe-{batch}-", calls[method], cap + 120,
                                          max_seconds=cap)["latencies_us"]
                        if who == "daemon":
                            samples.extend(latencies)
                    else:
                        latencies, _ = call_method(driver, on, method, argument, calls[method], cap)
                    figures[method][who] = statistics.median(latencies)
            figures["fdatasync"], figures["commit"] = floors(floor, state_dir, calls["install"])
            batches.append(figures)
        result["batches"] = batches
        result["calls"] = calls
        result["latency"] = {
            "samples": len(samples),
            "asked": calls["install"] * settings["batches"],
            "median_us": statistics.median(samples),
            "p90_us": statistics.quantiles(samples, n=10)[8] if len(samples) > 1 else samples[0],
            "cut_short": len(samples) < calls["install"] * settings["batches"],
        }

        flow_start = size + 1 + len(samples)
        flows = {"daemon": [], "minimal": []}
        answered = 0
        per_batch = settings["flow_calls"] // settings["flow_batches"]
        for batch in range(settings["flow_batches"]):
            for who, on in (("daemon", bus), ("minimal", minimal_bus)):
                flow = drive(driver, on, f"flow-{batch}-", per_batch, settings["flow_cap"] + 120,
                             in_flight=IN_FLIGHT, max_seconds=settings["flow_cap"])
                flows[who].append(flow["steady_calls"] / flow["steady_seconds"])
                if who == "daemon":
                    answered += flow["calls"]
        result["throughput"] = {
            "batches": flows,
            "calls": answered,
            "asked": per_batch * settings["flow_batches"],
            "per_s": statistics.median(flows["daemon"]),
            "from_size": flow_start,
            "to_size": flow_start + answered,
            "cut_short": answered < per_batch * settings["flow_batches"],
        }
        result["rss_end"], result["hwm_end"] = daemon.memory()
        result["minimal_rss"], result["minimal_hwm"] = minimal.memory()
        listed = count_addons(bus)
        if listed != result["throughput"]["to_size"]:
            raise Failure(f"{result['throughput']['to_size']} add-ons expected at the end, {listed} listed")
        result["store_files"] = sorted(os.listdir(state_dir))
    finally:
        if minimal is not None:
            minimal.stop()
        if daemon is not None:
            status = daemon.stop()
            if status not in (0, -signal.SIGTERM):
                log(f"addon-managerd ended with status {status}: {daemon.errors()}")
        bus.stop()
        minimal_bus.stop()
        shutil.rmtree(workdir, ignore_errors=True)
    return result


def callgrind_total(path):
    """The instructions of a callgrind output file, all threads."""
    totals = None
    with open(path, errors="replace") as f:
        for line in f:
            if line.startswith("totals:") or (totals is None and line.startswith("summary:")):
                totals = int(line.split()[1])
    if totals is None:
        raise Failure(f"no totals in {path}")
    return totals


# What measure_instructions counts.
COUNTED_METHODS = ["list", "info", "install"]


def measure_instructions(program, driver, service, size, calls, outdir, jobs=3):
    """Instructions per list, info and install call in the daemon's process
    with @size add-ons, and in the minimal service's with replies of the
    same sizes (callgrind, all threads): a run of W warm-up calls plus
    @calls of a method, minus a run of the W warm-up calls alone, divided
    by @calls; installs are of new names. Returns {"daemon": {method: Ir},
    "minimal": {...}, "reply_bytes", "runs": {who: {method: (path of the
    run with the calls, path of the one without)}}, ...}."""
    os.makedirs(outdir, exist_ok=True)
    workroot = tempfile.mkdtemp(prefix="bench-store-callgrind-")
    warm = 5

    def path_of(who, method, count):
        return os.path.join(outdir, f"{who}-{size}-{method}-{count}.out")

    try:
        template = os.path.join(workroot, "template")
        bus = PrivateBus(workroot)
        try:
            daemon = import_registry(program, bus, template, workroot, size, 300)
            if daemon is None:
                daemon = Daemon(program, bus, template, workroot)
            replies = {}
            for method, argument in (("list", "all"), ("info", STARTUP_ARGUMENT), ("install", "size-probe")):
                _, replies[method] = call_method(driver, bus, method, argument, 1, 60)
            # The probe's add-on out again, so that the runs start from @size.
            call_method(driver, bus, "uninstall", "size-probe", 1, 60)
            daemon.stop()
        finally:
            bus.stop()

        def run(job):
            who, method, count = job
            tag = f"{who}-{size}-{method}-{count}"
            path = path_of(who, method, count)
            wrapper = ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + path]
            work = tempfile.mkdtemp(prefix=tag + "-", dir=workroot)
            bus = PrivateBus(work)
            try:
                if who == "daemon":
                    state = os.path.join(work, "state")
                    shutil.copytree(template, state)
                    process = Daemon(wrapper[0], bus, state, work, extra=[], serve=False,
                                     argv=[*wrapper, program, "--session", "--state-dir=" + state])
                    if not process.serving():
                        raise Failure(f"addon-managerd under callgrind did not come up: {process.errors()}")
                else:
                    process = Minimal(service, bus, replies, wrapper=wrapper)
                if method == "install":
                    drive(driver, bus, "counted-", warm + count, 600)
                else:
                    call_method(driver, bus, method, "all" if method == "list" else STARTUP_ARGUMENT, warm + count,
                                600)
                status = process.stop()
                if status not in (0, -signal.SIGTERM):
                    raise Failure(f"{who} under callgrind ended with status {status}")
            finally:
                bus.stop()
            return job, callgrind_total(path)

        jobs_list = [(who, method, count) for who in ("daemon", "minimal") for method in COUNTED_METHODS
                     for count in (0, calls)]
        with ThreadPoolExecutor(max_workers=jobs) as pool:
            totals = dict(pool.map(run, jobs_list))
    finally:
        shutil.rmtree(workroot, ignore_errors=True)
    result = {"size": size, "calls": calls, "reply_bytes": replies, "methods": COUNTED_METHODS, "runs": {}}
    for who in ("daemon", "minimal"):
        result[who] = {method: (totals[(who, method, calls)] - totals[(who, method, 0)]) / calls
                       for method in COUNTED_METHODS}
        result["runs"][who] = {method: (path_of(who, method, calls), path_of(who, method, 0))
                               for method in COUNTED_METHODS}
    return result


def measure(daemons, driver, sizes, settings, service, floor, log=log):
    """The figures of each of @daemons, [(label, program)], at each of
    @sizes: one dict per daemon with "label", "daemon", "import",
    "file_system", "tmpdir" and "sizes" (one dict per size). The daemons
    take turns at each size, so that a change in the machine's load
    between sizes falls on all of them alike; at each size each runs beside
    the minimal service (@service, bench-service), and the floors of its
    folder are taken by @floor (store-floor)."""
    workroot = tempfile.mkdtemp(prefix="bench-store-")
    runs = [{"label": label, "daemon": program, "import": offers_import(program), "source": source_of(program),
             "file_system": file_system_of(workroot), "tmpdir": os.path.dirname(workroot), "sizes": []}
            for label, program in daemons]
    try:
        for size in sizes:
            for run in runs:
                label = run["label"]
                log(f"{label}: {size:,} add-ons ({'import' if run['import'] else 'pipelined installs'})")
                figures = measure_size(run["daemon"], driver, size, settings, workroot, run["import"], service,
                                       floor)
                figures["load"] = os.getloadavg()[0]
                lat, flow = figures["latency"], figures["throughput"]
                start = (f"start-up {statistics.median(figures['startup']['daemon']) / 1000:.1f} ms "
                         f"(minimal {statistics.median(figures['startup']['minimal']) / 1000:.1f} ms); "
                         if "startup" in figures else "")
                log(f"{label}: {size:,}: filled in {figures['fill_seconds']:.1f} s; {start}install latency "
                    f"median {lat['median_us'] / 1000:.3f} ms ({lat['samples']} calls); {flow['per_s']:,.0f} "
                    f"installs/s; RSS {figures['rss'] / 2**20:.1f} MiB (minimal "
                    f"{figures['minimal_rss'] / 2**20:.1f} MiB); load {figures['load']:.2f}")
                run["sizes"].append(figures)
    finally:
        shutil.rmtree(workroot, ignore_errors=True)
    return runs


# ---------------------------------------------------------------------------
# The report

def store_kind(run):
    files = set()
    for figures in run["sizes"]:
        files.update(figures.get("store_files", []))
    return ", ".join(sorted(files)) or "nothing"


# Targets, as ratios to the floor measured beside each figure.
STARTUP_MAX = 2.0          # start-up until the first answer, against the minimal service's
STARTUP_GROWTH_MAX = 1.2   # the daemon's start-up at the largest size against the smallest
CHANGE_MAX = 1.1           # one install against a SQLite commit + the minimal service's round trip
PIPELINED_MIN = 0.95       # installs per second, 256 in flight, against the minimal service's
READ_MAX = 1.15            # list and info: instructions at the smallest size, wall time at the largest
RSS_MAX = 2.0              # VmRSS at the largest size against the minimal service's


def spread(values, show):
    median, low, high = summary(values)
    return f"{show(median)} ({show(low)}–{show(high)})"


def ms(us):
    return f"{us / 1000:.3f} ms"


def mib(nbytes):
    return f"{nbytes / 2**20:.1f} MiB"


def per_s(rate):
    return f"{rate:,.0f}/s"


def targets(run, instructions=None):
    """The rows of the Targets table that the registry's figures give: the
    largest size of @run against the smallest, and @instructions (of
    measure_instructions) when there."""
    sizes = run["sizes"]
    if not sizes:
        return []
    small, large = sizes[0], sizes[-1]
    at = f"{large['size']:,} add-ons"
    rows = []
    if "startup" in large:
        d, m = large["startup"]["daemon"], large["startup"]["minimal"]
        rows.append(Target(f"start-up until the first answer, {at}", spread(d, ms), spread(m, ms),
                           paired(d, m), STARTUP_MAX, note="floor: the minimal service"))
        if small is not large and "startup" in small:
            d0, m0 = small["startup"]["daemon"], small["startup"]["minimal"]
            growth = statistics.median(m) / statistics.median(m0)
            rows.append(Target(f"start-up growth, {small['size']:,} → {large['size']:,} add-ons", spread(d, ms),
                               spread(d0, ms) + f" at {small['size']:,}", paired(d, d0), STARTUP_GROWTH_MAX,
                               note=f"the daemon at the smallest size; the minimal service's own growth "
                                    f"{growth:.2f}×"))
    batches = large["batches"]
    d = [b["install"]["daemon"] for b in batches]
    f = [b["commit"] + b["install"]["minimal"] for b in batches]
    commit = [b["commit"] for b in batches]
    sync = [b["fdatasync"] for b in batches]
    rows.append(Target(f"one-at-a-time change (install), {at}", spread(d, ms), spread(f, ms), paired(d, f),
                       CHANGE_MAX, note=f"floor: SQLite commit {ms(statistics.median(commit))} + the minimal "
                                        f"service's round trip; fdatasync alone {ms(statistics.median(sync))}"))
    flows = large["throughput"]["batches"]
    rows.append(Target(f"pipelined changes, {IN_FLIGHT} in flight, {at}", spread(flows["daemon"], per_s),
                       spread(flows["minimal"], per_s), paired(flows["daemon"], flows["minimal"]), PIPELINED_MIN,
                       better="higher", note="floor: the minimal service"))
    if instructions:
        for method in ("list", "info"):  # install's instructions are in the details
            dm, mm = instructions["daemon"][method], instructions["minimal"][method]
            rows.append(Target(f"`{method}`, instructions per call, {instructions['size']:,} add-ons",
                               f"{dm:,.0f} Ir", f"{mm:,.0f} Ir", [dm / mm], READ_MAX,
                               note=f"the daemon's process; floor: the minimal service's, "
                                    f"replies of {instructions['reply_bytes'][method]:,} B"))
    for method in ("list", "info"):
        d = [b[method]["daemon"] for b in batches]
        m = [b[method]["minimal"] for b in batches]
        rows.append(Target(f"`{method}`, wall time per call, {at}", spread(d, ms), spread(m, ms), paired(d, m),
                           READ_MAX, note=f"floor: the minimal service, replies of {large['reply_bytes'][method]:,} B"))
    rows.append(Target(f"RSS, {at}", mib(large["rss_end"]), mib(large["minimal_rss"]),
                       [large["rss_end"] / large["minimal_rss"]], RSS_MAX,
                       note="VmRSS after the run's calls; floor: the minimal service's", single="one reading"))
    return rows


def both(figures, key, show):
    """"daemon / minimal" medians of a batched figure."""
    d = statistics.median(b[key]["daemon"] for b in figures["batches"])
    m = statistics.median(b[key]["minimal"] for b in figures["batches"])
    return f"{show(d)} / {show(m)}"


def table_lines(run):
    lines = ["| Add-ons | Filled by | Start-up: daemon / minimal | Install: daemon / minimal | SQLite commit / "
             "fdatasync | list: daemon / minimal | info: daemon / minimal | "
             f"Installs/s, {IN_FLIGHT} in flight: daemon / minimal | VmRSS filled, end (peak) / minimal | Note |",
             "|---:|---|---:|---:|---:|---:|---:|---:|---:|---|"]
    for figures in run["sizes"]:
        lat, flow = figures["latency"], figures["throughput"]
        notes = []
        if lat["cut_short"]:
            notes.append(f"latency cut short at {lat['samples']} of {lat['asked']} calls")
        if flow["cut_short"]:
            notes.append(f"throughput cut short at {flow['calls']} of {flow['asked']} calls")
        notes.append(f"the throughput runs took the registry from {flow['from_size']:,} to {flow['to_size']:,}; "
                     f"calls per batch: {figures['calls']['install']} install, {figures['calls']['list']} list, "
                     f"{figures['calls']['info']} info; install p90 {ms(lat['p90_us'])}; load average "
                     f"{figures['load']:.2f}")
        startup = "—"
        if "startup" in figures:
            startup = (f"{ms(statistics.median(figures['startup']['daemon']))} / "
                       f"{ms(statistics.median(figures['startup']['minimal']))}")
        floor = (f"{ms(statistics.median(b['commit'] for b in figures['batches']))} / "
                 f"{ms(statistics.median(b['fdatasync'] for b in figures['batches']))}")
        flows = flow["batches"]
        lines.append(f"| {figures['size']:,} | {figures['fill']} ({figures['fill_seconds']:.1f} s) | {startup} | "
                     f"{both(figures, 'install', ms)} | {floor} | {both(figures, 'list', ms)} | "
                     f"{both(figures, 'info', ms)} | {per_s(statistics.median(flows['daemon']))} / "
                     f"{per_s(statistics.median(flows['minimal']))} | {mib(figures['rss'])}, "
                     f"{mib(figures['rss_end'])} ({mib(figures['hwm_end'])}) / {mib(figures['minimal_rss'])} | "
                     f"{'; '.join(notes)} |")
    return lines


def report_lines(runs, settings, instructions=None):
    """The report's registry section for @runs (the first is the one the
    Targets table judges; the others are for comparison)."""
    lines = ["", "## The registry: addon-managerd with 10^2 to 10^5 add-ons, beside the minimal service", ""]
    if not runs:
        return lines
    first = runs[0]
    lines.append(f"Per size: a private dbus-daemon for `addon-managerd --session`, its state directory fresh "
                 f"under {first['tmpdir']} ({first['file_system']}, the file system the tests use), and a "
                 f"second one for the minimal service (bench-service --mode=register: every method of the "
                 f"interface answered at once with a fixed reply of the size of the daemon's, nothing stored); "
                 f"{os.cpu_count()} CPUs. Start-up: from the spawn to the answer of a first `info`, "
                 f"{settings['startup_rounds']} rounds of one start of each. Latencies: one call at a time, "
                 f"timed by the caller, in {settings['batches']} batches that alternate between the two "
                 f"services and the floors (store-floor in the registry's own folder: a SQLite commit with the "
                 f"store's settings, and fdatasync); at most {settings['latency_cap']:g} s a batch. Throughput: "
                 f"{settings['flow_batches']} alternating runs of {settings['flow_calls'] // settings['flow_batches']:,} "
                 f"installs of new names with {IN_FLIGHT} in flight, answered calls per second leaving out "
                 f"the first and last {IN_FLIGHT} replies. Memory: VmRSS once filled and at the end (VmHWM, "
                 f"the peak, in brackets), and the minimal service's at the end. Medians; the Targets table "
                 f"has the spreads.")
    for index, run in enumerate(runs):
        lines.append("")
        lines.append(f"### {run['label']}: {run['daemon']}")
        lines.append("")
        if run.get("source"):
            lines.append(f"Built from: {run['source']}.")
            lines.append("")
        lines.append(f"Files of the state directory: {store_kind(run)}. Filled "
                     f"{'by --import' if run['import'] else 'by pipelined installs (no --import)'}."
                     + ("" if index == 0 else " For comparison: not judged."))
        lines.append("")
        lines.extend(table_lines(run))
    if instructions:
        lines += ["", f"Instructions per call at {instructions['size']:,} add-ons (callgrind, the whole process, "
                      f"{instructions['calls']} calls minus none):", "",
                  "| Method | addon-managerd | minimal service | ratio | reply |", "|---|---:|---:|---:|---:|"]
        for method in instructions["methods"]:
            d, m = instructions["daemon"][method], instructions["minimal"][method]
            lines.append(f"| {method} | {d:,.0f} Ir | {m:,.0f} Ir | {d / m:.3f} | "
                         f"{instructions['reply_bytes'][method]:,} B |")
    lines.append("")
    lines.append("Plot: [the registry and its floors against its size](registry.png) (when matplotlib is there).")
    return lines


def plot(runs, path):
    """registry.png: each figure and its floor against the size; False
    when matplotlib is not there."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return False
    figure, axes = plt.subplots(2, 3, figsize=(16, 9))
    axes = axes.flatten()
    for run in runs:
        figures = run["sizes"]
        sizes = [f["size"] for f in figures]
        label = run["label"]

        def batched(key, who):
            return [statistics.median(b[key][who] for b in f["batches"]) / 1000 for f in figures]

        if all("startup" in f for f in figures):
            axes[0].plot(sizes, [statistics.median(f["startup"]["daemon"]) / 1000 for f in figures], "o-",
                         label=label)
            axes[0].plot(sizes, [statistics.median(f["startup"]["minimal"]) / 1000 for f in figures], "x--",
                         label=f"{label}: minimal service")
        axes[1].plot(sizes, batched("install", "daemon"), "o-", label=label)
        axes[1].plot(sizes, [statistics.median(b["commit"] + b["install"]["minimal"] for b in f["batches"]) / 1000
                             for f in figures], "x--", label=f"{label}: SQLite commit + minimal round trip")
        axes[1].plot(sizes, [statistics.median(b["fdatasync"] for b in f["batches"]) / 1000 for f in figures],
                     ":", label=f"{label}: fdatasync")
        axes[2].plot(sizes, [statistics.median(f["throughput"]["batches"]["daemon"]) for f in figures], "o-",
                     label=label)
        axes[2].plot(sizes, [statistics.median(f["throughput"]["batches"]["minimal"]) for f in figures], "x--",
                     label=f"{label}: minimal service")
        for axis, method in ((axes[3], "list"), (axes[4], "info")):
            axis.plot(sizes, batched(method, "daemon"), "o-", label=label)
            axis.plot(sizes, batched(method, "minimal"), "x--", label=f"{label}: minimal service")
        axes[5].plot(sizes, [f["rss_end"] / 2**20 for f in figures], "o-", label=label)
        axes[5].plot(sizes, [f["minimal_rss"] / 2**20 for f in figures], "x--", label=f"{label}: minimal service")
    titles = ["start-up until the first answer (ms)", "install, one at a time (ms)",
              f"installs per second, {IN_FLIGHT} in flight", "list all, one at a time (ms)",
              "info NAME, one at a time (ms)", "VmRSS at the end (MiB)"]
    for index, (axis, title) in enumerate(zip(axes, titles)):
        axis.set_xscale("log")
        axis.set_xlabel("add-ons in the registry")
        axis.set_title(title)
        axis.grid(True, which="both", alpha=0.3)
        axis.legend(fontsize=8)
        if index in (0, 1, 3, 4):
            axis.set_yscale("log")
        else:
            axis.set_ylim(bottom=0)
    figure.tight_layout()
    figure.savefig(path, dpi=100)
    plt.close(figure)
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--builddir", required=True)
    parser.add_argument("--daemon", help="the addon-managerd to measure (default: the build's)")
    parser.add_argument("--baseline", help="another addon-managerd to measure the same way, for comparison")
    parser.add_argument("--sizes", help="comma-separated sizes (default 100,1000,10000,100000)")
    parser.add_argument("--smoke", action="store_true", help="two small sizes, a few calls: does it work")
    parser.add_argument("--quick", action="store_true", help="two sizes, fewer calls: a trial run")
    parser.add_argument("--out", help="write the figures here (JSON)")
    parser.add_argument("--report", help="write the report section here (Markdown), and the plot beside it")
    options = parser.parse_args()

    builddir = os.path.abspath(options.builddir)
    program = options.daemon or os.path.join(builddir, "tools", "managerd", "addon-managerd")
    driver = os.path.join(builddir, "bench", "store-drive")
    service = os.path.join(builddir, "bench", "bench-service")
    floor = os.path.join(builddir, "bench", "store-floor")
    for path in [program, driver, service, floor] + ([options.baseline] if options.baseline else []):
        if not os.access(path, os.X_OK):
            raise Failure(f"{path} is not built")
    settings = SMOKE if options.smoke else QUICK if options.quick else FULL
    sizes = ([int(s) for s in options.sizes.split(",")] if options.sizes
             else SMOKE_SIZES if options.smoke else QUICK_SIZES if options.quick else SIZES)

    daemons = [("this build", program)]
    if options.baseline:
        daemons.append(("baseline", os.path.abspath(options.baseline)))
    runs = measure(daemons, driver, sizes, settings, service, floor)
    if options.out:
        with open(options.out, "w") as f:
            json.dump({"settings": settings, "runs": runs}, f, indent=1)
    lines = report_lines(runs, settings)
    if not options.smoke:
        lines = ["", "## Targets of the registry", ""] + targets_module.markdown(targets(runs[0])) + lines
    if options.report:
        with open(options.report, "w") as f:
            f.write("\n".join(lines) + "\n")
        plot(runs, os.path.join(os.path.dirname(os.path.abspath(options.report)), "registry.png"))
    print("\n".join(lines))
    # The smoke run judges no figure: having measured is the pass.


if __name__ == "__main__":
    try:
        main()
    except Failure as e:
        print(f"bench-store: {e}", file=sys.stderr)
        sys.exit(1)

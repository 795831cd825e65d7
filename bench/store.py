#!/usr/bin/python3
"""The registry's figures: addon-managerd with 10^2 to 10^5 add-ons.

  bench/store.py --builddir=BUILDDIR [--daemon=PATH] [--baseline=PATH]
                 [--sizes=100,1000,10000,100000] [--smoke | --quick] [--out=FILE]
                 [--report=FILE]

For each size N, on a private dbus-daemon of its own and with a fresh state
directory under $TMPDIR (the file system the tests use), it starts
addon-managerd --session, fills its registry with N add-ons and measures:

  - the install latency: one install call of a new name at a time, timed
    by the caller (bench/store-drive.cpp), median and p90;
  - the pipelined throughput: installs of new names with 256 calls in
    flight, answered calls per second over the run;
  - the daemon's memory: VmRSS (and VmHWM, the peak) from /proc/PID/status
    once the registry is filled, and again at the end.

The registry is filled with `addon-managerd --import=FILE` (a key file with
one [name] group and state=installed per add-on) when the daemon's --help
offers it, and otherwise with pipelined installs. Each phase has a time
cap, so that a store whose writes grow with the registry cuts its phase
short instead of the whole run; the results say when that happened.

--baseline measures a second daemon (say, a build of an older store) the
same way, for the comparison. bench/run.py takes its registry figures from
measure() and its report section from report_lines(); with --smoke (two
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

from benchbus import Failure, PrivateBus, read_line, stop_process

BUS_NAME = "com.trel.AddonManager"
OBJECT_PATH = "/com/trel/AddonManager"
INTERFACE = "com.trel.AddonManager"

SIZES = [100, 1000, 10000, 100000]
QUICK_SIZES = [100, 10000]
SMOKE_SIZES = [10, 100]

# Targets. The latency at the largest size against the smallest, the
# throughput at 256 in flight at every size.
LATENCY_GROWTH_MAX = 1.5
THROUGHPUT_MIN = 21000.0
IN_FLIGHT = 256

# What one size's run makes and how long each phase may take, in seconds.
FULL = {"latency_calls": 200, "latency_cap": 20.0, "flow_calls": 4096, "flow_cap": 20.0,
        "fill_in_flight": 2048, "fill_timeout": 900.0}
QUICK = {"latency_calls": 50, "latency_cap": 5.0, "flow_calls": 2048, "flow_cap": 5.0,
         "fill_in_flight": 2048, "fill_timeout": 300.0}
SMOKE = {"latency_calls": 5, "latency_cap": 10.0, "flow_calls": 64, "flow_cap": 10.0,
         "fill_in_flight": 16, "fill_timeout": 60.0}

START_TIMEOUT = 120.0  # a start-up reads the whole registry
STOP_TIMEOUT = 60.0


def log(message):
    print(f"bench-store: {message}", flush=True)


# ---------------------------------------------------------------------------
# Processes

class Daemon:
    """addon-managerd --session on @bus with @state_dir, once it owns its
    name (its first line of output says so)."""

    def __init__(self, program, bus, state_dir, workdir, extra=(), serve=True):
        self.stderr_path = os.path.join(workdir, "managerd.err")
        self.stderr = open(self.stderr_path, "ab")
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=bus.address)
        for name in ("DBUS_STARTER_ADDRESS", "DBUS_STARTER_BUS_TYPE", "DBUS_SYSTEM_BUS_ADDRESS"):
            env.pop(name, None)
        self.process = subprocess.Popen([program, *(["--session"] if serve else []), "--state-dir=" + state_dir,
                                         *extra],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self.stderr,
                                        env=env)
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
        figures = {}
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                key, _, value = line.partition(":")
                if key in ("VmRSS", "VmHWM"):
                    figures[key] = int(value.split()[0]) * 1024
        return figures["VmRSS"], figures["VmHWM"]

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


def measure_size(program, driver, size, settings, workroot, use_import):
    workdir = tempfile.mkdtemp(prefix=f"size-{size}-", dir=workroot)
    state_dir = os.path.join(workdir, "state")
    bus = PrivateBus(workdir)
    daemon = None
    result = {"size": size}
    try:
        started = time.monotonic()
        if use_import:
            daemon = import_registry(program, bus, state_dir, workdir, size, settings["fill_timeout"])
            result["fill"] = "import"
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

        one = drive(driver, bus, "probe-", settings["latency_calls"], settings["latency_cap"] + 120,
                    max_seconds=settings["latency_cap"])
        latencies = one["latencies_us"]
        result["latency"] = {
            "samples": len(latencies),
            "asked": settings["latency_calls"],
            "median_us": statistics.median(latencies),
            "p90_us": statistics.quantiles(latencies, n=10)[8] if len(latencies) > 1 else latencies[0],
            "cut_short": len(latencies) < settings["latency_calls"],
        }

        flow_start = size + len(latencies)
        flow = drive(driver, bus, "flow-", settings["flow_calls"], settings["flow_cap"] + 120,
                     in_flight=IN_FLIGHT, max_seconds=settings["flow_cap"])
        result["throughput"] = {
            "calls": flow["calls"],
            "asked": settings["flow_calls"],
            "seconds": flow["seconds"],
            "per_s": flow["steady_calls"] / flow["steady_seconds"],
            "whole_run_per_s": flow["calls"] / flow["seconds"],
            "from_size": flow_start,
            "to_size": flow_start + flow["calls"],
            "cut_short": flow["calls"] < settings["flow_calls"],
        }
        result["rss_end"], result["hwm_end"] = daemon.memory()
        listed = count_addons(bus)
        if listed != result["throughput"]["to_size"]:
            raise Failure(f"{result['throughput']['to_size']} add-ons expected at the end, {listed} listed")
        result["store_files"] = sorted(os.listdir(state_dir))
    finally:
        if daemon is not None:
            status = daemon.stop()
            if status not in (0, -signal.SIGTERM):
                log(f"addon-managerd ended with status {status}: {daemon.errors()}")
        bus.stop()
        shutil.rmtree(workdir, ignore_errors=True)
    return result


def measure_ceiling(service, driver, settings, latency=True):
    """The same calls against bench-service, which answers each at once and
    keeps nothing: what the bus, the driver and this machine allow."""
    workdir = tempfile.mkdtemp(prefix="bench-store-ceiling-")
    bus = PrivateBus(workdir)
    server = subprocess.Popen([service, "--mode=skeleton", "--address=" + bus.address, "--name=" + BUS_NAME],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        if read_line(server.stdout, START_TIMEOUT) != "ready":
            raise Failure("bench-service did not start")
        one = drive(driver, bus, "probe-", settings["latency_calls"] if latency else 1,
                    settings["latency_cap"] + 120, max_seconds=settings["latency_cap"])
        flow = drive(driver, bus, "flow-", settings["flow_calls"], settings["flow_cap"] + 120,
                     in_flight=IN_FLIGHT, max_seconds=settings["flow_cap"])
    finally:
        server.stdin.close()
        try:
            server.wait(30)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
        server.stdout.close()
        bus.stop()
        shutil.rmtree(workdir, ignore_errors=True)
    latencies = one["latencies_us"]
    return {"median_us": statistics.median(latencies),
            "p90_us": statistics.quantiles(latencies, n=10)[8] if len(latencies) > 1 else latencies[0],
            "samples": len(latencies), "per_s": flow["steady_calls"] / flow["steady_seconds"],
            "whole_run_per_s": flow["calls"] / flow["seconds"], "calls": flow["calls"]}


def measure(daemons, driver, sizes, settings, log=log, ceiling_service=None):
    """The figures of each of @daemons, [(label, program)], at each of
    @sizes: one dict per daemon with "label", "daemon", "import",
    "file_system", "tmpdir" and "sizes" (one dict per size). The daemons
    take turns at each size, so that a change in the machine's load
    between sizes falls on all of them alike. With @ceiling_service
    (bench-service), the rig's pipelined throughput is taken again before
    each size's turns, as "ceiling_per_s" of each size's figures."""
    workroot = tempfile.mkdtemp(prefix="bench-store-")
    runs = [{"label": label, "daemon": program, "import": offers_import(program), "source": source_of(program),
             "file_system": file_system_of(workroot), "tmpdir": os.path.dirname(workroot), "sizes": []}
            for label, program in daemons]
    try:
        for size in sizes:
            ceiling = None
            if ceiling_service:
                ceiling = measure_ceiling(ceiling_service, driver, settings, latency=False)["per_s"]
            for run in runs:
                label = run["label"]
                log(f"{label}: {size:,} add-ons ({'import' if run['import'] else 'pipelined installs'})")
                figures = measure_size(run["daemon"], driver, size, settings, workroot, run["import"])
                figures["load"] = os.getloadavg()[0]
                figures["ceiling_per_s"] = ceiling
                lat, flow = figures["latency"], figures["throughput"]
                log(f"{label}: {size:,}: filled in {figures['fill_seconds']:.1f} s; latency median "
                    f"{lat['median_us'] / 1000:.3f} ms, p90 {lat['p90_us'] / 1000:.3f} ms ({lat['samples']} "
                    f"calls); {flow['per_s']:,.0f} installs/s ({flow['calls']} calls); RSS "
                    f"{figures['rss'] / 2**20:.1f} MiB; load {figures['load']:.2f}")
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


def verdicts(run):
    """[(figure, verdict, value, bound)] of the targets, from @run."""
    out = []
    sizes = run["sizes"]
    if len(sizes) >= 2:
        small, large = sizes[0], sizes[-1]
        ratio = large["latency"]["median_us"] / small["latency"]["median_us"]
        out.append((f"registry: median install latency at {large['size']:,} ÷ at {small['size']:,}",
                    "met" if ratio <= LATENCY_GROWTH_MAX else "MISSED", ratio, f"≤ {LATENCY_GROWTH_MAX}x"))
    for figures in sizes:
        rate = figures["throughput"]["per_s"]
        out.append((f"registry: installs per second at {figures['size']:,}, {IN_FLIGHT} in flight",
                    "met" if rate >= THROUGHPUT_MIN else "MISSED", rate, f"≥ {THROUGHPUT_MIN:,.0f}/s"))
    return out


def ms(us):
    return f"{us / 1000:.3f} ms"


def mib(nbytes):
    return f"{nbytes / 2**20:.1f} MiB"


def ceiling_lines(ceiling):
    return ["", f"The rig's ceiling: the same driver against bench-service (the library's skeleton answering "
                f"each call at once, no store) on a bus like these: latency median {ms(ceiling['median_us'])}, "
                f"p90 {ms(ceiling['p90_us'])} ({ceiling['samples']} calls); {ceiling['per_s']:,.0f} installs "
                f"per second with {IN_FLIGHT} in flight ({ceiling['calls']:,} calls): what the bus, the driver and "
                f"the skeleton allow on this machine, whatever the store behind it. Its throughput is "
                f"taken again before each size (the column \"Rig's ceiling then\"), as other work on the "
                f"machine moves it."]


def table_lines(run, judged):
    sizes = run["sizes"]
    smallest = sizes[0]["latency"]["median_us"] if sizes else None
    lines = ["| Add-ons | Filled by | Latency median | p90 | vs smallest | Samples | "
             f"Installs/s, {IN_FLIGHT} in flight | Rig's ceiling then | Calls | VmRSS filled | "
             "VmRSS end (peak) | Note |",
             "|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|"]
    for figures in sizes:
        lat, flow = figures["latency"], figures["throughput"]
        notes = []
        if lat["cut_short"]:
            notes.append(f"latency cut short at {lat['samples']} of {lat['asked']} calls")
        if flow["cut_short"]:
            notes.append(f"throughput cut short at {flow['calls']} of {flow['asked']} calls")
        notes.append(f"the throughput run took the registry from {flow['from_size']:,} to {flow['to_size']:,}; "
                     f"{flow['whole_run_per_s']:,.0f}/s over the whole run; load average {figures['load']:.2f}")
        rate = f"{flow['per_s']:,.0f}/s"
        ceiling = f"{figures['ceiling_per_s']:,.0f}/s" if figures.get("ceiling_per_s") else "—"
        if judged:
            rate += " (met)" if flow["per_s"] >= THROUGHPUT_MIN else " (MISSED)"
        lines.append(f"| {figures['size']:,} | {figures['fill']} ({figures['fill_seconds']:.1f} s) | "
                     f"{ms(lat['median_us'])} | {ms(lat['p90_us'])} | {lat['median_us'] / smallest:.2f}x | "
                     f"{lat['samples']} | {rate} | {ceiling} | {flow['calls']:,} | {mib(figures['rss'])} | "
                     f"{mib(figures['rss_end'])} ({mib(figures['hwm_end'])}) | {'; '.join(notes)} |")
    return lines


def report_lines(runs, settings, ceiling=None, judge=True):
    """The report's registry section for @runs (the first is the one
    judged, unless not @judge; the others are for comparison)."""
    lines = ["", "## The registry: addon-managerd with 10^2 to 10^5 add-ons", ""]
    if not runs:
        return lines
    first = runs[0]
    lines.append(f"A private dbus-daemon and `addon-managerd --session` per size, its state directory fresh "
                 f"under {first['tmpdir']} ({first['file_system']}, the file system the tests use); "
                 f"{os.cpu_count()} CPUs. Latency: {settings['latency_calls']} one-at-a-time installs of new "
                 f"names (`install_sync`, timed by the caller), at most {settings['latency_cap']:g} s; "
                 f"throughput: {settings['flow_calls']:,} installs of new names with {IN_FLIGHT} in flight, "
                 f"at most {settings['flow_cap']:g} s, answered calls per second leaving out the first and last "
                 f"{IN_FLIGHT} replies (the pipeline filling and draining); memory: VmRSS "
                 f"of the daemon once filled and at the end (VmHWM, the peak, in brackets). Targets: median "
                 f"latency at the largest size at most {LATENCY_GROWTH_MAX}x the one at the smallest; at "
                 f"least {THROUGHPUT_MIN:,.0f} installs per second with {IN_FLIGHT} in flight; RSS at "
                 f"100,000 reported.")
    if ceiling:
        lines.extend(ceiling_lines(ceiling))
    for index, run in enumerate(runs):
        judged = judge and index == 0
        lines.append("")
        lines.append(f"### {run['label']}: {run['daemon']}")
        lines.append("")
        if run.get("source"):
            lines.append(f"Built from: {run['source']}.")
            lines.append("")
        lines.append(f"Files of the state directory: {store_kind(run)}. Filled "
                     f"{'by --import' if run['import'] else 'by pipelined installs (no --import)'}."
                     + ("" if judged else " Not judged." if not judge else " For comparison: not judged."))
        lines.append("")
        lines.extend(table_lines(run, judged))
        if judged:
            lines.append("")
            for figure, verdict, value, bound in verdicts(run):
                shown = f"{value:.2f}x" if bound.endswith("x") else f"{value:,.0f}/s"
                lines.append(f"- {verdict}: {figure}: {shown} (target {bound})")
    lines.append("")
    lines.append("Plot: [the registry against its size](registry.png) (when matplotlib is there).")
    return lines


def plot(runs, path):
    """registry.png: latency, throughput and RSS against the size; False
    when matplotlib is not there."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return False
    figure, axes = plt.subplots(1, 3, figsize=(15, 4.8))
    for run in runs:
        sizes = [f["size"] for f in run["sizes"]]
        axes[0].plot(sizes, [f["latency"]["median_us"] / 1000 for f in run["sizes"]], "o-",
                     label=f"{run['label']}: median")
        axes[0].plot(sizes, [f["latency"]["p90_us"] / 1000 for f in run["sizes"]], "x--",
                     label=f"{run['label']}: p90")
        axes[1].plot(sizes, [f["throughput"]["per_s"] for f in run["sizes"]], "o-", label=run["label"])
        axes[2].plot(sizes, [f["rss"] / 2**20 for f in run["sizes"]], "o-", label=run["label"])
    if runs and runs[0]["sizes"]:
        smallest = runs[0]["sizes"][0]["latency"]["median_us"] / 1000
        axes[0].axhline(smallest * LATENCY_GROWTH_MAX, color="grey", linestyle=":",
                        label=f"target: {LATENCY_GROWTH_MAX}x the smallest")
    axes[1].axhline(THROUGHPUT_MIN, color="grey", linestyle=":", label=f"target: {THROUGHPUT_MIN:,.0f}/s")
    titles = ["install latency, one at a time (ms)", f"installs per second, {IN_FLIGHT} in flight",
              "daemon VmRSS once filled (MiB)"]
    for axis, title in zip(axes, titles):
        axis.set_xscale("log")
        axis.set_xlabel("add-ons in the registry")
        axis.set_title(title)
        axis.grid(True, which="both", alpha=0.3)
        axis.legend(fontsize=8)
    axes[0].set_yscale("log")
    axes[1].set_ylim(bottom=0)
    axes[2].set_ylim(bottom=0)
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
    for path in [program, driver] + ([options.baseline] if options.baseline else []):
        if not os.access(path, os.X_OK):
            raise Failure(f"{path} is not built")
    settings = SMOKE if options.smoke else QUICK if options.quick else FULL
    sizes = ([int(s) for s in options.sizes.split(",")] if options.sizes
             else SMOKE_SIZES if options.smoke else QUICK_SIZES if options.quick else SIZES)

    ceiling = None
    if os.access(service, os.X_OK):
        ceiling = measure_ceiling(service, driver, settings)
    daemons = [("this build", program)]
    if options.baseline:
        daemons.append(("baseline", os.path.abspath(options.baseline)))
    runs = measure(daemons, driver, sizes, settings,
                   ceiling_service=service if os.access(service, os.X_OK) else None)
    if options.out:
        with open(options.out, "w") as f:
            json.dump({"settings": settings, "ceiling": ceiling, "runs": runs}, f, indent=1)
    lines = report_lines(runs, settings, ceiling, judge=not options.smoke)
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

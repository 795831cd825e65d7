#!/usr/bin/python3
"""Runs the benchmark suite and writes BUILDDIR/bench-report/.

  bench/run.py BUILDDIR [--quick] [--skip-callgrind] [--skip-cli] [--skip-store] [--skip-wall]
                        [--store-baseline=ADDON_MANAGERD]

What it runs, in this order (the wall-time figures last, so that they are
taken after the long callgrind runs have left the machine):

  1. instructions per call: bench-drive under callgrind, N calls and none,
     for the client process (sync, and async by the library's C call,
     g_dbus_proxy_call, g_dbus_connection_call and a coroutine) and,
     separately, for the service process;
  2. the command line: addonctl, `gdbus call`, busctl and two minimal
     clients (GIO through a GDBusProxy, sd-bus), each making one install
     call as a whole process, timed in alternating runs on a private bus
     (bench/cli.py);
  3. memory: bench-addonmanager's memory/ benchmarks (G_SLICE=always-malloc,
     so that every object's bytes show up in the heap figure);
  4. the registry: addon-managerd filled with 10^2 to 10^5 add-ons beside
     the minimal service and the SQLite-commit and fdatasync floors of its
     folder, in alternating runs: start-up, one-at-a-time and pipelined
     installs, list, info, memory; then list, info and install under
     callgrind at the smallest size (bench/store.py); with
     --store-baseline, another addon-managerd measured the same way beside
     it;
  5. wall time: the rest of bench-addonmanager, repeated with random
     interleaving; medians.

The report opens with the Targets table (bench/targets.py): each target's
figure beside its floor from the same run, the ratio's median with its
min–max over the alternating rounds, and the verdict. The report
(report.md), the plots (latency.png, throughput.png, registry.png when
python3-matplotlib is there), the raw results (*.json, callgrind/) and the
data behind the plots all go into BUILDDIR/bench-report/, which is emptied
first.

Environment: BENCH_REPETITIONS (default 9), BENCH_MIN_TIME (seconds per
repetition, default 0.2), BENCH_CALLGRIND_CALLS (default 2000).
"""

import argparse
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import cli as cli_module
import store as store_module
from cli import Failure, PrivateBus
from store import callgrind_total
from targets import Target
import targets as targets_module

OBJECT_PATH = "/com/trel/AddonManager"
INTERFACE = "com.trel.AddonManager"
CLI_BUS_NAME = "com.trel.AddonManager"  # what addonctl calls by default

# Targets of the Targets table that come from this file's own figures, as
# ratios to their floors (the registry's are in bench/store.py).
CLI_MAX = 1.03        # addonctl against the minimal GIO client through a GDBusProxy
C_ASYNC_MAX = 1.01    # addon_manager_call_install against g_dbus_connection_call, instructions
COROUTINE_MAX = 1.02  # a co_awaited Client::install_async against addon_manager_call_install
# Payload cost per byte, above 256 KiB against below it: reported.
CLI_BATCHES = 10      # the command-line rounds are split into this many for the spread

# One callgrind job per (process, transport, what): the client process with
# each client kind against the library's skeleton, and the service process
# of each mode under the raw connection client.
CLIENT_KINDS = ["library", "proxy", "connection"]
SERVICE_MODES = ["skeleton", "thin", "register"]
TRANSPORTS = ["peer", "bus"]
PAYLOAD_ARGUMENT = "#262144"  # the payload whose instructions are counted
ASYNC_DEPTHS = [1, 16, 256]


def log(message):
    print(f"bench: {message}", flush=True)


# ---------------------------------------------------------------------------
# Callgrind

class Callgrind:
    def __init__(self, drive, outdir, bus, calls, jobs):
        self.drive = drive
        self.outdir = outdir
        self.bus = bus
        self.calls = calls
        self.jobs = jobs
        os.makedirs(outdir, exist_ok=True)

    def _drive_args(self, client, mode, transport, calls, argument, in_flight=0):
        args = [self.drive, f"--client={client}", f"--service={mode}", f"--transport={transport}",
                f"--calls={calls}", f"--argument={argument}", f"--in-flight={in_flight}"]
        if transport == "bus":
            args.append(f"--bus-address={self.bus.address}")
        return args

    def _run(self, args, tag):
        result = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=1800)
        if result.returncode != 0:
            raise Failure(f"callgrind run {tag} failed:\n{result.stderr[-3000:]}")

    def client_run(self, client, transport, calls, argument="foo", in_flight=0):
        tag = f"client-{transport}-{client}-{argument.strip('#') or 'x'}-inflight{in_flight}-{calls}"
        pattern = os.path.join(self.outdir, tag + ".%p")
        args = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={pattern}"]
        args += self._drive_args(client, "skeleton", transport, calls, argument, in_flight)
        process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
        out, err = process.communicate(timeout=1800)
        if process.returncode != 0:
            raise Failure(f"callgrind run {tag} failed:\n{err[-3000:]}")
        # valgrind runs the program in its own process: the pid is the client's.
        path = pattern.replace("%p", str(process.pid))
        final = os.path.join(self.outdir, tag + ".out")
        os.replace(path, final)
        return final

    def service_run(self, mode, transport, calls):
        tag = f"service-{transport}-{mode}-{calls}"
        path = os.path.join(self.outdir, tag + ".out")
        wrapper = f"valgrind --tool=callgrind --callgrind-out-file={shlex.quote(path)}"
        args = self._drive_args("connection", mode, transport, calls, "foo")
        args.append(f"--service-wrapper={wrapper}")
        self._run(args, tag)
        return path

    def measure(self):
        """Returns {key: {"ir_per_call", "runs": (path_n, path_0), "calls"}}."""
        jobs = []
        for transport in TRANSPORTS:
            for client in CLIENT_KINDS:
                jobs.append((("client", transport, client), "client", (client, transport), self.calls))
            for mode in SERVICE_MODES:
                jobs.append((("service", transport, mode), "service", (mode, transport), self.calls))
        payload_calls = max(10, self.calls // 20)
        for client in CLIENT_KINDS:
            jobs.append((("payload", "peer", client), "payload", (client, "peer"), payload_calls))
        for depth in ASYNC_DEPTHS:
            for client in ("library", "proxy", "connection", "coroutine"):
                jobs.append((("async", str(depth), client), "async", (client, "peer", depth), self.calls))

        def run(job):
            key, kind, params, calls = job
            if kind == "service":
                paths = [self.service_run(*params, n) for n in (calls, 0)]
            elif kind == "client":
                paths = [self.client_run(*params, n) for n in (calls, 0)]
            elif kind == "async":
                client, transport, depth = params
                paths = [self.client_run(client, transport, n, "foo", depth) for n in (calls, 0)]
            else:
                paths = [self.client_run(*params, n, PAYLOAD_ARGUMENT) for n in (calls, 0)]
            with_calls, without = (callgrind_total(p) for p in paths)
            return key, {"ir_per_call": (with_calls - without) / calls, "runs": paths, "calls": calls}

        results = {}
        with ThreadPoolExecutor(max_workers=self.jobs) as pool:
            for key, value in pool.map(run, jobs):
                log(f"callgrind {'/'.join(key)}: {value['ir_per_call']:.0f} Ir/call")
                results[key] = value
        return results


def short_name(name):
    """A function's name as callgrind_annotate prints it, without its file,
    its object, its arguments and anonymous namespaces."""
    name = re.sub(r"\s*\[[^\]]*\]\s*$", "", name)
    name = re.sub(r"^(\?\?\?|[^:]*):", "", name, count=1)
    name = name.replace("(anonymous namespace)::", "")
    if "(" in name and not name.startswith("("):
        name = name[:name.index("(")]
    return name


def own_costs(path):
    """{function: its own (exclusive) instructions} of a callgrind file."""
    result = subprocess.run(["callgrind_annotate", "--auto=no", "--threshold=100", path],
                            capture_output=True, text=True)
    costs = {}
    for line in result.stdout.splitlines():
        m = re.match(r"^\s*([\d,]+)\s+(?:\([^)]*\)\s+)?(\S.*:.*)$", line)
        if m:
            name = short_name(m.group(2))
            costs[name] = costs.get(name, 0) + int(m.group(1).replace(",", ""))
    return costs


def differences(figure_runs, floor_runs, calls, top=12):
    """The functions whose own instructions per call differ most between a
    figure and its floor, each given as (run of @calls calls, run of none):
    [(function, figure Ir, floor Ir)], the largest differences first."""
    def per_call(runs):
        with_calls, without = (own_costs(path) for path in runs)
        return {name: (with_calls.get(name, 0) - without.get(name, 0)) / calls
                for name in set(with_calls) | set(without)}
    figure, floor = per_call(figure_runs), per_call(floor_runs)
    rows = [(name, figure.get(name, 0.0), floor.get(name, 0.0)) for name in set(figure) | set(floor)]
    return sorted(rows, key=lambda r: -abs(r[1] - r[2]))[:top]


def difference_lines(instructions, store):
    """The report's section on where each instruction target's figure and
    its floor differ."""
    pairs = []
    if ("async", "1", "connection") in instructions:
        lib, raw = instructions[("async", "1", "library")], instructions[("async", "1", "connection")]
        coroutine, proxy = instructions[("async", "1", "coroutine")], instructions[("async", "1", "proxy")]
        pairs.append((f"C async call against g_dbus_connection_call (g_dbus_proxy_call by hand: "
                      f"{proxy['ir_per_call']:,.0f} Ir)", lib, raw))
        pairs.append(("C++ coroutine call against the C async call", coroutine, lib))
    if store and store.get("instructions"):
        counted = store["instructions"]
        for method in counted["methods"]:
            pairs.append((f"addon-managerd's `{method}` at {counted['size']:,} add-ons against the minimal service",
                          {"runs": counted["runs"]["daemon"][method], "calls": counted["calls"]},
                          {"runs": counted["runs"]["minimal"][method], "calls": counted["calls"]}))
    if not pairs:
        return []
    lines = ["", "## Where each figure and its floor differ (callgrind, own instructions per call)", "",
             "The functions whose own (exclusive) instructions per call differ most between the figure's "
             "process and its floor's, from the callgrind runs in callgrind/."]
    for title, figure, floor in pairs:
        rows = differences(figure["runs"], floor["runs"], figure["calls"])
        lines += ["", f"### {title}", "", "| function | figure, Ir per call | floor, Ir per call | difference |",
                  "|---|---:|---:|---:|"]
        lines += [f"| `{name}` | {a:,.0f} | {b:,.0f} | {a - b:+,.0f} |" for name, a, b in rows]
    return lines


def callee_tree(path, function_pattern, calls):
    """The callees of the functions matching function_pattern, per call."""
    result = subprocess.run(
        ["callgrind_annotate", "--inclusive=yes", "--tree=calling", "--auto=no", "--threshold=100", path],
        capture_output=True, text=True)
    trees = []
    current = None
    line_re = re.compile(r"^\s*([\d,]+)\s+\([^)]*\)\s+([*>])\s+(.*)$")
    for line in result.stdout.splitlines():
        m = line_re.match(line)
        if not m:
            current = None
            continue
        ir = int(m.group(1).replace(",", ""))
        name = re.sub(r"\s*\[[^\]]*\]\s*$", "", m.group(3))
        count = None
        cm = re.search(r"\(([\d,]+)x\)\s*$", name)
        if cm:
            count = int(cm.group(1).replace(",", ""))
            name = name[:cm.start()].rstrip()
        name = short_name(name)
        if m.group(2) == "*":
            current = None
            if re.search(function_pattern, name):
                current = {"function": name, "ir": ir / calls, "callees": []}
                trees.append(current)
        elif current is not None:
            current["callees"].append((name, ir / calls, (count or 0) / calls))
    # Callgrind lists a function once per source file that code of it came
    # from (inlined headers), sometimes under two spellings of the path:
    # one entry per name, the largest figure, the callees of all of them.
    merged = {}
    for tree in trees:
        into = merged.setdefault(tree["function"], {"function": tree["function"], "ir": 0.0, "callees": {}})
        into["ir"] = max(into["ir"], tree["ir"])
        for name, ir, count in tree["callees"]:
            if name not in into["callees"] or into["callees"][name][0] < ir:
                into["callees"][name] = (ir, count)
    return [{"function": t["function"], "ir": t["ir"],
             "callees": sorted(((n, ir, c) for n, (ir, c) in t["callees"].items()), key=lambda x: -x[1])}
            for t in sorted(merged.values(), key=lambda t: -t["ir"])]


# ---------------------------------------------------------------------------
# Command line

# ---------------------------------------------------------------------------
# Google Benchmark runs

def run_benchmarks(program, outfile, benchmark_filter, repetitions, min_time, env_extra=None):
    env = dict(os.environ)
    env.update(env_extra or {})
    args = [program, f"--benchmark_filter={benchmark_filter}", f"--benchmark_out={outfile}",
            "--benchmark_out_format=json", f"--benchmark_min_time={min_time}"]
    if repetitions > 1:
        args += [f"--benchmark_repetitions={repetitions}", "--benchmark_report_aggregates_only=true",
                 "--benchmark_enable_random_interleaving=true"]
    subprocess.run(args, check=True, env=env, stdin=subprocess.DEVNULL)
    with open(outfile) as f:
        data = json.load(f)
    results = {}
    spread = {}
    for b in data["benchmarks"]:
        name = b["run_name"]
        name = name.replace("/real_time", "")
        name = re.sub(r"/iterations:\d+|/repeats:\d+", "", name)
        if b.get("error_occurred"):
            raise Failure(f"{name}: {b.get('error_message')}")
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") == "cv":
            spread[name] = b["real_time"]  # a fraction, whatever the unit
        elif b.get("run_type") != "aggregate" or b.get("aggregate_name") == "median":
            results[name] = b
    for name, cv in spread.items():
        if name in results:
            results[name]["cv"] = cv
    return results


def noise_of(settings, *benchmarks):
    return tuple(b.get("cv", 0.0) for b in benchmarks) + (settings["repetitions"],)


def per_call_us(b):
    scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[b["time_unit"]]
    return b["real_time"] * scale


# ---------------------------------------------------------------------------
# The report

class Table:
    def __init__(self):
        self.rows = []

    def section(self, title):
        self.rows.append(("section", title))

    def row(self, figure, library, raw, unit, note="", noise=None):
        """noise: (cv_library, cv_raw, repetitions) of wall-time figures,
        shown beside the ratio."""
        ratio = library / raw if raw else float("nan")
        if noise is not None:
            cv_lib, cv_raw, _ = noise
            note = (note + "; " if note else "") + f"CV {cv_lib * 100:.0f}% / {cv_raw * 100:.0f}%"
        self.rows.append(("row", figure, fmt(library, unit), fmt(raw, unit), f"{ratio:.3f}", note))
        return ratio

    def absolute(self, figure, value, unit, note=""):
        self.rows.append(("row", figure, fmt(value, unit), "", "", note))

    def markdown(self):
        out = []
        header = "| Figure | Library | Raw GIO | Library/raw | Note |\n|---|---:|---:|---:|---|"
        open_table = False
        for r in self.rows:
            if r[0] == "section":
                out.append("")
                out.append(f"### {r[1]}")
                out.append("")
                out.append(header)
                open_table = True
            else:
                assert open_table
                out.append("| " + " | ".join(r[1:]) + " |")
        return "\n".join(out)


def fmt(value, unit):
    if value is None:
        return "—"
    if unit == "us":
        return f"{value:.1f} µs" if value < 1000 else f"{value / 1000:.2f} ms"
    if unit == "ms":
        return f"{value:.2f} ms"
    if unit == "Ir":
        return f"{value:,.0f} Ir"
    if unit == "calls/s":
        return f"{value:,.0f}/s"
    if unit == "B":
        return f"{value:,.1f} B"
    if unit == "B/call":
        return f"{value:.3f} B/call"
    return f"{value:g} {unit}"


def plot(outdir, wall):
    sizes = [16, 4096, 262144, 4194304]
    with open(os.path.join(outdir, "latency.dat"), "w") as f:
        f.write("# bytes library_us proxy_us connection_us\n")
        for size in sizes:
            values = [per_call_us(wall[f"payload/{c}/bytes:{size}"]) for c in CLIENT_KINDS]
            f.write(f"{size} " + " ".join(f"{v:.3f}" for v in values) + "\n")
    depths = [1, 16, 256]
    with open(os.path.join(outdir, "throughput.dat"), "w") as f:
        f.write("# in_flight library_per_s proxy_per_s\n")
        for depth in depths:
            values = [wall[f"async/{c}/inflight:{depth}"]["items_per_second"] for c in ("library", "proxy")]
            f.write(f"{depth} " + " ".join(f"{v:.1f}" for v in values) + "\n")
    script = f"""
set terminal pngcairo noenhanced size 900,600 font ",11"
set grid
set key top left
set output "{outdir}/latency.png"
set title "install: latency against stdout size (peer-to-peer, median)"
set logscale xy
set xlabel "stdout bytes"
set ylabel "µs per call"
set xrange [8:8e6]
set xtics ("16 B" 16, "4 KiB" 4096, "256 KiB" 262144, "4 MiB" 4194304)
plot "{outdir}/latency.dat" using 1:2 with linespoints lw 2 title "library (addon_manager_call_install_sync)", \\
     "" using 1:3 with linespoints lw 2 title "g_dbus_proxy_call_sync", \\
     "" using 1:4 with linespoints lw 2 title "g_dbus_connection_call_sync"
set output "{outdir}/throughput.png"
set title "install: async throughput against calls in flight (peer-to-peer, median)"
set logscale x 2
unset logscale y
set yrange [0:*]
set xlabel "calls in flight"
set ylabel "calls per second"
set xrange [0.7:370]
set xtics (1, 16, 256)
set key bottom right
plot "{outdir}/throughput.dat" using 1:2 with linespoints lw 2 title "library (addon_manager_call_install)", \\
     "" using 1:3 with linespoints lw 2 title "g_dbus_proxy_call"
"""
    with open(os.path.join(outdir, "plots.gp"), "w") as f:
        f.write(script)
    subprocess.run(["gnuplot", os.path.join(outdir, "plots.gp")], check=True)


def cost_summary(instructions, trees):
    """What the library adds per call, from the callee trees."""
    def find(title_part, function):
        for title, entries in trees:
            if title_part in title:
                for tree in entries:
                    if tree["function"] == function:
                        return tree
        return None

    def callee(tree, name):
        for n, ir, _ in (tree["callees"] if tree else []):
            if n == name:
                return ir
        return 0.0

    out = []
    sync = find("Client process, library", "addon_manager_call_install_sync")
    if sync:
        gio = sum(ir for n, ir, _ in sync["callees"]
                  if n in ("g_dbus_proxy_call_sync", "g_variant_new", "g_variant_get", "g_variant_unref"))
        out.append(f"- Client: `addon_manager_call_install_sync` costs {sync['ir']:,.0f} Ir per call, of which "
                   f"{gio:,.0f} are the GIO calls that the hand-written client makes too (g_dbus_proxy_call_sync, "
                   f"g_variant_new, g_variant_get, g_variant_unref): the library's own part is "
                   f"{sync['ir'] - gio:,.0f} Ir (type checks).")
    dispatcher = find("library skeleton", "_addon_manager_skeleton_handle_method_call")
    marshal = find("library skeleton", "g_cclosure_marshal_generic")
    complete = find("library skeleton", "addon_manager_complete_install")
    direct = find("thin skeleton", "bench::direct_method_call")
    if dispatcher and marshal and complete and direct and instructions:
        emit = callee(dispatcher, "g_signal_emitv")
        handler = callee(marshal, "ffi_call")
        extra = (instructions[("service", "peer", "skeleton")]["ir_per_call"]
                 - instructions[("service", "peer", "thin")]["ir_per_call"])
        out.append(f"- Service: the skeleton process spends {extra:,.0f} Ir per call more than the thin skeleton's. "
                   f"`_addon_manager_skeleton_handle_method_call` costs {dispatcher['ir']:,.0f} Ir against "
                   f"{direct['ir']:,.0f} for the thin vtable's whole answer; the answer itself "
                   f"(`addon_manager_complete_install`: g_variant_new + g_dbus_method_invocation_return_value) is "
                   f"{complete['ir']:,.0f} against the thin one's {callee(direct, 'g_dbus_method_invocation_return_value') + callee(direct, 'g_variant_new'):,.0f}. "
                   f"What lies between: the dispatcher's argument vector (GValues, conversion, lookup, outside "
                   f"the emission) {dispatcher['ir'] - emit:,.0f} Ir; g_signal_emitv's own work {emit - marshal['ir']:,.0f} Ir; "
                   f"the generic marshaller g_cclosure_marshal_generic with libffi, without the handler it calls, "
                   f"about {marshal['ir'] - handler + (handler - complete['ir']):,.0f} Ir (ffi_call {handler:,.0f} Ir "
                   f"includes the handler, whose answer is {complete['ir']:,.0f}). The signal emission with the "
                   f"generic marshaller and the per-call argument vector are how the library's dispatcher is laid "
                   f"down to work; no step of it is optional.")
    if out:
        out.append("")
    out.append("Inclusive instructions of the library's functions in the callgrind runs above, and of the "
               "functions they call, divided by the calls made.")
    return out


def target_rows(instructions, cli, store):
    """The rows of the Targets table, in the order of the targets."""
    rows = store_module.targets(store["runs"][0], store.get("instructions")) if store else []
    last = [r for r in rows if r.what.startswith("RSS")]
    rows = [r for r in rows if r not in last]
    if cli and "gio" in cli:
        def seconds(value):
            return f"{value * 1e3:.2f} ms"
        floor = cli["gio"]["times"]
        for name, label, bound in (("gio", "the minimal GIO client through a GDBusProxy (bench-cli-gio)", CLI_MAX),
                                   ("busctl", "`busctl call`", None), ("gdbus", "`gdbus call`", None)):
            if name not in cli:
                continue
            rows.append(Target(f"`addonctl install`, spawn to exit, against {label}",
                               store_module.spread(cli["addonctl"]["times"], seconds),
                               store_module.spread(cli[name]["times"], seconds),
                               cli_module.batch_ratios(cli["addonctl"]["times"], cli[name]["times"], CLI_BATCHES),
                               bound, note=f"{len(floor)} alternating runs in {CLI_BATCHES} batches"))
    if instructions and ("async", "1", "connection") in instructions:
        lib = instructions[("async", "1", "library")]["ir_per_call"]
        raw = instructions[("async", "1", "connection")]["ir_per_call"]
        coroutine = instructions[("async", "1", "coroutine")]["ir_per_call"]
        proxy = instructions[("async", "1", "proxy")]["ir_per_call"]
        rows.append(Target("C async call (`addon_manager_call_install` + `_finish`), instructions per call",
                           f"{lib:,.0f} Ir", f"{raw:,.0f} Ir", [lib / raw], C_ASYNC_MAX,
                           note="floor: g_dbus_connection_call async; client process, peer-to-peer, one in flight"))
        # The C functions make their calls through g_dbus_proxy_call, whose
        # own path (a GTask of its own around the connection's) lies between
        # the two: what the library adds to it, beside.
        rows.append(Target("C async call against g_dbus_proxy_call async by hand, the call it is made of, "
                           "instructions per call",
                           f"{lib:,.0f} Ir", f"{proxy:,.0f} Ir", [lib / proxy], None,
                           note="client process, peer-to-peer, one in flight"))
        rows.append(Target("C++ coroutine call (co_await `Client::install_async`), instructions per call",
                           f"{coroutine:,.0f} Ir", f"{lib:,.0f} Ir", [coroutine / lib], COROUTINE_MAX,
                           note="floor: the C async call; client process, peer-to-peer, one in flight"))
    return rows + last


def build_type(builddir):
    """The build directory's buildtype, as meson has it."""
    result = subprocess.run(["meson", "introspect", "--buildoptions", builddir], capture_output=True, text=True)
    if result.returncode != 0:
        return "unknown"
    for option in json.loads(result.stdout):
        if option["name"] == "buildtype":
            return option["value"]
    return "unknown"


def write_report(outdir, settings, wall, memory, instructions, cli, trees, store=None, buildtype="unknown"):
    t = Table()
    cli_ref = cli_module.REFERENCE

    if wall:
        t.section("Client: sync install, wall time per call (skeleton service in another process)")
        for transport in TRANSPORTS:
            lib = per_call_us(wall[f"client/{transport}/library"])
            for raw in ("proxy", "connection"):
                t.row(f"{transport}: library vs g_dbus_{raw}_call_sync", lib,
                      per_call_us(wall[f"client/{transport}/{raw}"]), "us",
                      noise=noise_of(settings, wall[f"client/{transport}/library"], wall[f"client/{transport}/{raw}"]))
    if instructions:
        t.section("Client: instructions per install call, client process (callgrind, N calls minus none)")
        for transport in TRANSPORTS:
            lib = instructions[("client", transport, "library")]["ir_per_call"]
            for raw in ("proxy", "connection"):
                t.row(f"{transport}: library vs g_dbus_{raw}_call_sync", lib,
                      instructions[("client", transport, raw)]["ir_per_call"], "Ir")

    if wall:
        t.section("Service: wall time per call, raw g_dbus_connection_call_sync client")
        for transport in TRANSPORTS:
            lib = per_call_us(wall[f"service/{transport}/skeleton"])
            for raw in ("thin", "register"):
                what = "thinnest GDBusInterfaceSkeleton" if raw == "thin" else "g_dbus_connection_register_object"
                t.row(f"{transport}: skeleton vs {what}", lib, per_call_us(wall[f"service/{transport}/{raw}"]), "us",
                      noise=noise_of(settings, wall[f"service/{transport}/skeleton"],
                                             wall[f"service/{transport}/{raw}"]))
    if instructions:
        t.section("Service: instructions per install call, service process (callgrind)")
        for transport in TRANSPORTS:
            lib = instructions[("service", transport, "skeleton")]["ir_per_call"]
            t.row(f"{transport}: skeleton vs thinnest GDBusInterfaceSkeleton", lib,
                  instructions[("service", transport, "thin")]["ir_per_call"], "Ir")
            t.row(f"{transport}: skeleton vs g_dbus_connection_register_object", lib,
                  instructions[("service", transport, "register")]["ir_per_call"], "Ir")

    if wall:
        t.section("Async pipelined throughput (peer-to-peer): library vs g_dbus_proxy_call")
        for depth in (1, 16, 256):
            lib_b, raw_b = wall[f"async/library/inflight:{depth}"], wall[f"async/proxy/inflight:{depth}"]
            t.row(f"{depth} in flight", lib_b["items_per_second"], raw_b["items_per_second"], "calls/s",
                  noise=noise_of(settings, lib_b, raw_b))

    if instructions:
        t.section("Async pipelined: instructions per call, client process (callgrind; ≤ 1.02x is ≥ 0.98x throughput)")
        for depth in ASYNC_DEPTHS:
            t.row(f"{depth} in flight: library vs g_dbus_proxy_call",
                  instructions[("async", str(depth), "library")]["ir_per_call"],
                  instructions[("async", str(depth), "proxy")]["ir_per_call"], "Ir")

    if wall:
        t.section("Payload: install with a stdout of N bytes, wall time per call (peer-to-peer)")
        for size in (16, 4096, 262144, 4194304):
            lib = per_call_us(wall[f"payload/library/bytes:{size}"])
            for raw in ("proxy", "connection"):
                t.row(f"{size:,} B: library vs g_dbus_{raw}_call_sync", lib,
                      per_call_us(wall[f"payload/{raw}/bytes:{size}"]), "us",
                      noise=noise_of(settings, wall[f"payload/library/bytes:{size}"], wall[f"payload/{raw}/bytes:{size}"]))
        # Marginal cost per byte over the two upper spans: linear when they agree.
        for client in ("library", "proxy", "connection"):
            t4k, t256k, t4m = (per_call_us(wall[f"payload/{client}/bytes:{s}"]) for s in (4096, 262144, 4194304))
            low = (t256k - t4k) / (262144 - 4096) * 1e3
            high = (t4m - t256k) / (4194304 - 262144) * 1e3
            settings.setdefault("slopes", {})[client] = (low, high)
        lib_low, lib_high = settings["slopes"]["library"]
        for raw in ("proxy", "connection"):
            raw_low, raw_high = settings["slopes"][raw]
            t.row(f"ns per stdout byte, 256 KiB→4 MiB: library vs {raw}", lib_high, raw_high, "ns",
                  note=f"4 KiB→256 KiB: {lib_low:.3f} vs {raw_low:.3f} ns/B")
        # Linear: the cost of a further byte is the same above 256 KiB as
        # below it, within the band (a copy too many would not bend the
        # line but raise it: see the instruction counts at 256 KiB).
        linearity = lib_high / lib_low if lib_low > 0 else float("nan")
        raw_linearity = settings["slopes"]["proxy"][1] / settings["slopes"]["proxy"][0]
        t.rows.append(("row", "linearity: ns/B above 256 KiB ÷ ns/B below it", f"{linearity:.2f}",
                       f"{raw_linearity:.2f}", "", "raw column: g_dbus_proxy_call_sync"))
    if instructions:
        t.section("Payload: instructions per call with a 256 KiB stdout, client process (callgrind)")
        lib = instructions[("payload", "peer", "library")]["ir_per_call"]
        for raw in ("proxy", "connection"):
            t.row(f"256 KiB: library vs g_dbus_{raw}_call_sync (no copy beyond the caller's own)", lib,
                  instructions[("payload", "peer", raw)]["ir_per_call"], "Ir")

    if wall:
        t.section("formats with N entries per list, wall time per call (peer-to-peer)")
        for entries in (0, 10, 1000):
            lib = per_call_us(wall[f"formats/library/entries:{entries}"])
            for raw in ("proxy", "connection"):
                t.row(f"{entries} entries: library vs g_dbus_{raw}_call_sync", lib,
                      per_call_us(wall[f"formats/{raw}/entries:{entries}"]), "us",
                      noise=noise_of(settings, wall[f"formats/library/entries:{entries}"],
                                     wall[f"formats/{raw}/entries:{entries}"]))

        t.section("Client threads on one proxy: total throughput (peer-to-peer, sync install)")
        for threads in (1, 2, 4, 8):
            lib_b, raw_b = wall[f"threads/library/threads:{threads}"], wall[f"threads/proxy/threads:{threads}"]
            t.row(f"{threads} thread(s): library vs g_dbus_proxy_call_sync", lib_b["items_per_second"],
                  raw_b["items_per_second"], "calls/s", noise=noise_of(settings, lib_b, raw_b))

    if memory:
        t.section("Memory growth per call (heap: mallinfo2 uordblks; RSS: /proc/self/statm; "
                  "library: proxy → skeleton; raw: g_dbus_connection_call_sync → register_object)")
        lib, raw = memory["memory/calls/library"], memory["memory/calls/raw"]
        for proc in ("client", "service"):
            for what in ("heap", "rss"):
                key = f"{proc}_{what}_per_call"
                t.absolute(f"{proc} {what}, 10^3 → 10^5 calls: library (raw {raw[key]:.3f} B/call)", lib[key],
                           "B/call",
                           note=f"{fmt(lib[f'{proc}_{what}_1e3'], 'B')} → {fmt(lib[f'{proc}_{what}_1e5'], 'B')}")
                t.absolute(f"{proc} {what}, 10^5 → 2x10^5 calls: library (raw {raw[key + '_late']:.3f} B/call)",
                           lib[key + "_late"], "B/call",
                           note=f"→ {fmt(lib[f'{proc}_{what}_2e5'], 'B')}")
        t.section("Bytes per object (10^4 made, difference divided; G_SLICE=always-malloc)")
        pairs = [("proxy: AddonManagerProxy vs plain GDBusProxy", "proxy-library", "proxy-plain"),
                 ("skeleton: AddonManagerSkeleton vs thin skeleton", "skeleton-library", "skeleton-thin"),
                 ("skeleton exported: AddonManagerSkeleton vs thin skeleton", "skeleton-library-exported",
                  "skeleton-thin-exported")]
        for figure, lib_key, raw_key in pairs:
            lib_b, raw_b = memory[f"memory/objects/{lib_key}"], memory[f"memory/objects/{raw_key}"]
            t.row(figure + " (heap)", lib_b["heap_per_object"], raw_b["heap_per_object"], "B",
                  note=f"RSS {lib_b['rss_per_object']:.0f} vs {raw_b['rss_per_object']:.0f} B")

    if cli:
        runs = len(cli[cli_ref]["times"])
        t.section(f"Command line: one install call as a whole process, spawn to exit (private bus, "
                  f"median of {runs} alternating runs; the raw column is `gdbus call`)")
        reference = cli[cli_ref]["median"] * 1e3
        labels = {"addonctl": "addonctl install foo", "busctl": "busctl call",
                  "gio": "minimal GIO client (bench-cli-gio)", "sd-bus": "minimal sd-bus client (bench-cli-sdbus)"}
        for name, label in labels.items():
            if name not in cli:
                continue
            figure = cli[name]
            t.row(f"{label} vs gdbus call", figure["median"] * 1e3, reference, "ms",
                  note=f"mean {figure['mean'] * 1e3:.2f} vs {cli[cli_ref]['mean'] * 1e3:.2f} ms; "
                       f"paired per round {figure['paired_ratio']:.3f}x")

    lines = ["# libaddonmanager benchmark report", ""]
    lines.append(f"Taken {time.strftime('%Y-%m-%d %H:%M:%S %Z')} on {os.uname().nodename}, "
                 f"{os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.2f} at the end.")
    lines.append("")
    lines.append("Wall times are medians over "
                 f"{settings['repetitions']} repetitions (random interleaving, ≥ {settings['min_time']} s each); "
                 f"instructions are callgrind counts of the whole process (all threads), a run of "
                 f"{settings['calls']} calls minus a run of none, divided by the calls. "
                 "Every service runs in a process of its own; proxies are made with "
                 "DO_NOT_LOAD_PROPERTIES | DO_NOT_CONNECT_SIGNALS and carry the interface description. "
                 "`raw` is GIO doing the same work by hand, unpacking and freeing the reply as the library does.")
    lines.append("")
    targets = target_rows(instructions, cli, store)
    tally = targets_module.counts(targets)
    lines.append("## Targets")
    lines.append("")
    if buildtype != "release":
        lines.append(f"**This build is `{buildtype}`, not the release build that packagers ship "
                     f"(`meson setup --buildtype=release`): its figures are not the ones the targets are "
                     f"about.**")
        lines.append("")
    lines.append(f"Build type: {buildtype}. Each figure beside its floor, measured in this run; the ratio is "
                 f"the median over the run's alternating rounds with their minimum and maximum. Verdict: met "
                 f"when every round is within the target, not met when none is, hidden by noise when the "
                 f"target lies between the rounds' smallest and largest ratio. "
                 + ", ".join(f"{n} {v}" for v, n in sorted(tally.items())) + ".")
    lines.append("")
    lines.extend(targets_module.markdown(targets))
    lines.append("")
    lines.append("## Details")
    lines.append(t.markdown())
    if store:
        lines.extend(store_module.report_lines(store["runs"], store["settings"], store.get("instructions")))

    lines.extend(difference_lines(instructions, store))
    if trees:
        lines.append("")
        lines.append("## Where the instructions go (callgrind, per call)")
        lines.append("")
        lines.extend(cost_summary(instructions, trees))
        for title, entries in trees:
            lines.append("")
            lines.append(f"### {title}")
            for tree in entries:
                lines.append("")
                lines.append(f"`{tree['function']}`: {tree['ir']:,.0f} Ir per call")
                lines.append("")
                lines.append("| callee | Ir per call | calls per call |")
                lines.append("|---|---:|---:|")
                for name, ir, count in tree["callees"]:
                    if ir >= 1:
                        lines.append(f"| `{name}` | {ir:,.0f} | {count:.2f} |")
    lines.append("")
    lines.append("Plots: [latency against payload](latency.png), [throughput against calls in flight](throughput.png).")
    lines.append("")
    with open(os.path.join(outdir, "report.md"), "w") as f:
        f.write("\n".join(lines))
    return targets


def measure_store(builddir, outdir, options):
    """The registry's figures (bench/store.py): {"settings", "runs"}, the
    build's addon-managerd first; registry.png beside the report."""
    daemon = os.path.join(builddir, "tools", "managerd", "addon-managerd")
    driver = os.path.join(builddir, "bench", "store-drive")
    for path in [daemon, driver, os.path.join(builddir, "bench", "store-floor")] + (
            [options.store_baseline] if options.store_baseline else []):
        if not os.access(path, os.X_OK):
            raise Failure(f"{path} is not there: no registry figures (--skip-store leaves them out)")
    store_settings = store_module.QUICK if options.quick else store_module.FULL
    sizes = store_module.QUICK_SIZES if options.quick else store_module.SIZES
    log(f"the registry (bench/store.py): {', '.join(f'{n:,}' for n in sizes)} add-ons")
    service = os.path.join(builddir, "bench", "bench-service")
    floor = os.path.join(builddir, "bench", "store-floor")
    daemons = [("this build", daemon)]
    if options.store_baseline:
        daemons.append(("baseline", os.path.abspath(options.store_baseline)))
    runs = store_module.measure(daemons, driver, sizes, store_settings, service, floor, log=log)
    store = {"settings": store_settings, "runs": runs}
    if not options.skip_callgrind:
        log(f"instructions per list and info call at {sizes[0]:,} add-ons (callgrind)")
        store["instructions"] = store_module.measure_instructions(
            daemon, driver, service, sizes[0], 20 if options.quick else 200, os.path.join(outdir, "callgrind"))
    with open(os.path.join(outdir, "registry.json"), "w") as f:
        json.dump(store, f, indent=1)
    if not store_module.plot(runs, os.path.join(outdir, "registry.png")):
        log("no python3-matplotlib: the registry's figures as a table only")
    return store


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("builddir")
    parser.add_argument("--quick", action="store_true", help="fewer repetitions and calls: a trial run")
    parser.add_argument("--skip-callgrind", action="store_true")
    parser.add_argument("--skip-cli", action="store_true")
    parser.add_argument("--skip-store", action="store_true")
    parser.add_argument("--skip-wall", action="store_true")
    parser.add_argument("--store-baseline", metavar="ADDON_MANAGERD",
                        help="another addon-managerd (say, an older store) to measure beside the build's")
    options = parser.parse_args()

    builddir = os.path.abspath(options.builddir)
    benchdir = os.path.join(builddir, "bench")
    program = os.path.join(benchdir, "bench-addonmanager")
    drive = os.path.join(benchdir, "bench-drive")
    service = os.path.join(benchdir, "bench-service")
    addonctl = os.path.join(builddir, "tools", "addonctl")
    for path in (program, drive, service):
        if not os.access(path, os.X_OK):
            raise Failure(f"{path} is not built")
    outdir = os.path.join(builddir, "bench-report")
    shutil.rmtree(outdir, ignore_errors=True)
    os.makedirs(outdir)
    os.environ["BENCH_SERVICE"] = service

    settings = {
        "repetitions": int(os.environ.get("BENCH_REPETITIONS", "3" if options.quick else "9")),
        "min_time": float(os.environ.get("BENCH_MIN_TIME", "0.05" if options.quick else "0.2")),
        "calls": int(os.environ.get("BENCH_CALLGRIND_CALLS", "200" if options.quick else "2000")),
    }

    bus = PrivateBus(outdir)
    instructions, cli, memory, wall, trees = {}, {}, {}, {}, []
    try:
        if not options.skip_callgrind:
            log("instructions per call (callgrind)")
            # Instruction counts do not mind a crowded CPU: as many jobs as CPUs to run on.
            jobs = max(1, len(os.sched_getaffinity(0)))
            cg = Callgrind(drive, os.path.join(outdir, "callgrind"), bus, settings["calls"], jobs)
            instructions = cg.measure()
            client_run = instructions[("client", "peer", "library")]
            service_run = instructions[("service", "peer", "skeleton")]
            thin_run = instructions[("service", "peer", "thin")]
            proxy_run = instructions[("client", "peer", "proxy")]
            warm = 20  # bench-drive's warm-up calls, counted in the run too
            trees = [
                ("Client process, library, peer-to-peer",
                 callee_tree(client_run["runs"][0], r"^addon_manager_call_install_sync$",
                             client_run["calls"] + warm)),
                ("Client process, g_dbus_proxy_call_sync by hand, peer-to-peer",
                 callee_tree(proxy_run["runs"][0], r"^bench::call_proxy$|^g_dbus_proxy_call_sync$",
                             proxy_run["calls"] + warm)),
                # The service also answers bench-drive's one "quit".
                ("Service process, library skeleton, peer-to-peer",
                 callee_tree(service_run["runs"][0],
                             r"_addon_manager_skeleton_handle_method_call$|^g_cclosure_marshal_generic$|"
                             r"^addon_manager_complete_install$|on_handle_string$|^fill_args$",
                             service_run["calls"] + warm + 1)),
                ("Service process, thin skeleton, peer-to-peer",
                 callee_tree(thin_run["runs"][0], r"direct_method_call$", thin_run["calls"] + warm + 1)),
            ]
        if not options.skip_cli:
            if os.access(addonctl, os.X_OK):
                log("command line (bench-cli-time)")
                cli = cli_module.measure(builddir, bus, 30 if options.quick else 300, 10, log=log)
                with open(os.path.join(outdir, "cli.json"), "w") as f:
                    json.dump(cli, f, indent=1)
            else:
                log(f"{addonctl} is not built: no command-line figures")
    finally:
        bus.stop()

    log("memory")
    memory = run_benchmarks(program, os.path.join(outdir, "memory.json"), "^memory/", 1, settings["min_time"],
                            {"G_SLICE": "always-malloc"})
    store = None
    if not options.skip_store:
        store = measure_store(builddir, outdir, options)
    if not options.skip_wall:
        log("wall time")
        wall = run_benchmarks(program, os.path.join(outdir, "wall.json"), "^(client|service|async|payload|formats|threads)/",
                              settings["repetitions"], settings["min_time"])
        plot(outdir, wall)

    targets = write_report(outdir, settings, wall, memory, instructions, cli, trees, store, build_type(builddir))
    tally = targets_module.counts(targets)
    log(f"report: {os.path.join(outdir, 'report.md')} ("
        + ", ".join(f"{n} {v}" for v, n in sorted(tally.items())) + ")")


if __name__ == "__main__":
    try:
        main()
    except (Failure, subprocess.CalledProcessError) as e:
        print(f"bench: {e}", file=sys.stderr)
        sys.exit(1)

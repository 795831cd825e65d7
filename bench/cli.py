#!/usr/bin/python3
"""Whole-process figures: one install call made by a program that starts,
connects, calls and exits, each on the same private bus with bench-service
answering.

  bench/cli.py --builddir=BUILDDIR [--runs=N] [--warmup=W] [--out=FILE] [--addonctl=PATH]

The programs: addonctl; `gdbus call`; busctl; bench-cli-gio, the least a
GIO client does through a GDBusProxy (connect, make the proxy, call, exit),
the floor of addonctl's figure; bench-cli-sdbus, the same call with
sd-bus. bench-cli-time runs them in alternation (each round runs each
once, in an order that rotates) and times every run from spawn to exit.
Prints each program's median and its ratio to `gdbus call`, and writes the
raw times to FILE (JSON) when asked. bench/run.py takes its command-line
figures from here; `meson test --suite bench` runs it with a few runs to
see that it works, judging no figure.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys

from benchbus import Failure, PrivateBus

BUS_NAME = "com.trel.AddonManager"  # what addonctl calls by default
OBJECT_PATH = "/com/trel/AddonManager"
INTERFACE = "com.trel.AddonManager"

# The reference every other program is compared with.
REFERENCE = "gdbus"


def programs(builddir, addonctl=None):
    """name -> argv of one install call on the session bus."""
    bench = os.path.join(builddir, "bench")
    return {
        "addonctl": [addonctl or os.path.join(builddir, "tools", "addonctl"), "--session", "install", "foo"],
        "gdbus": ["gdbus", "call", "--session", "--dest", BUS_NAME, "--object-path", OBJECT_PATH,
                  "--method", f"{INTERFACE}.install", "foo"],
        "busctl": ["busctl", "--user", "call", BUS_NAME, OBJECT_PATH, INTERFACE, "install", "s", "foo"],
        "gio": [os.path.join(bench, "bench-cli-gio"), BUS_NAME, OBJECT_PATH, "foo"],
        "sd-bus": [os.path.join(bench, "bench-cli-sdbus"), BUS_NAME, OBJECT_PATH, "foo"],
    }


def measure(builddir, bus, runs, warmup, log=print, addonctl=None):
    """Returns {name: {"median", "mean", "times", "ratio", "paired_ratio"}}
    in seconds; ratios against REFERENCE."""
    env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=bus.address)
    for name in ("DBUS_STARTER_ADDRESS", "DBUS_STARTER_BUS_TYPE"):
        env.pop(name, None)
    service = os.path.join(builddir, "bench", "bench-service")
    timer = os.path.join(builddir, "bench", "bench-cli-time")
    server = subprocess.Popen([service, "--mode=register", f"--address={bus.address}", f"--name={BUS_NAME}"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
    try:
        if server.stdout.readline().strip() != "ready":
            raise Failure("bench-service did not start for the command-line figures")
        # The sd-bus client is built only where libsystemd is there.
        commands = {name: argv for name, argv in programs(builddir, addonctl).items()
                    if os.path.dirname(argv[0]) == "" or os.access(argv[0], os.X_OK)}
        # Each program once on its own first, so that a failure shows its message.
        for name, argv in commands.items():
            check = subprocess.run(argv, capture_output=True, text=True, env=env, timeout=30)
            if check.returncode != 0:
                raise Failure(f"{name} failed with status {check.returncode}: {check.stderr.strip()}")
            log(f"{name}: {check.stdout.strip()}")
        args = [timer, f"--runs={runs}", f"--warmup={warmup}"]
        for name, argv in commands.items():
            args += [name, *argv, ";"]
        result = subprocess.run(args, capture_output=True, text=True, env=env, timeout=60 + runs * 5)
        if result.returncode != 0:
            raise Failure(f"bench-cli-time failed: {result.stderr.strip()}")
    finally:
        server.stdin.close()
        server.wait(timeout=30)

    times = {name: {} for name in commands}
    for line in result.stdout.splitlines():
        round_, name, ns = line.split()
        times[name][int(round_)] = int(ns) * 1e-9
    figures = {}
    reference = times[REFERENCE]
    for name, by_round in times.items():
        if len(by_round) != runs:
            raise Failure(f"{name}: {len(by_round)} timed runs, not {runs}")
        values = list(by_round.values())
        figures[name] = {"median": statistics.median(values), "mean": statistics.fmean(values),
                         "times": values}
    for name, figure in figures.items():
        figure["ratio"] = figure["median"] / figures[REFERENCE]["median"]
        # The same ratio taken round by round, where both ran close together.
        figure["paired_ratio"] = statistics.median(times[name][r] / reference[r] for r in reference)
    return figures


def batch_ratios(times, floor_times, batches):
    """The ratio of the medians of @times and @floor_times (runs in the
    same rounds, in round order), taken over each of @batches runs of
    consecutive rounds."""
    size = max(1, len(times) // batches)
    return [statistics.median(times[i:i + size]) / statistics.median(floor_times[i:i + size])
            for i in range(0, len(times) - size + 1, size)]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--builddir", required=True)
    parser.add_argument("--runs", type=int, default=150)
    parser.add_argument("--warmup", type=int, default=10)
    parser.add_argument("--out")
    parser.add_argument("--addonctl", help="another addonctl than the build's, e.g. an older one")
    options = parser.parse_args()
    bus = PrivateBus()
    try:
        figures = measure(os.path.abspath(options.builddir), bus, options.runs, options.warmup,
                          log=lambda m: print(f"bench-cli: {m}", flush=True), addonctl=options.addonctl)
    finally:
        bus.stop()
    for name, figure in figures.items():
        print(f"{name:10} median {figure['median'] * 1e3:7.3f} ms  mean {figure['mean'] * 1e3:7.3f} ms  "
              f"{figure['ratio']:.3f}x {REFERENCE} (paired {figure['paired_ratio']:.3f}x)")
    if options.out:
        with open(options.out, "w") as f:
            json.dump(figures, f, indent=1)


if __name__ == "__main__":
    try:
        main()
    except (Failure, subprocess.SubprocessError, OSError) as e:
        print(f"bench-cli: {e}", file=sys.stderr)
        sys.exit(1)

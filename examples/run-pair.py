#!/usr/bin/python3
"""Runs one example pair end to end on a private session bus of its own.

Starts dbus-daemon, then the service; waits until the service owns its
name; runs the client and checks what it printed and how it exited; asks
the service for its formats with gdbus; stops the service with SIGTERM and
checks that it exits cleanly. Every step is bounded in time, and whatever
was started is stopped again.

usage: run-pair.py SERVICE CLIENT
       run-pair.py --expire SERVICE   (the service must quit by itself)
"""

import os
import select
import signal
import subprocess
import sys
import time

NAME = "com.trel.AddonManager"
PATH = "/com/trel/AddonManager"
ADDON = "sample-add-on \u00fc"
STEP = 20  # seconds any one step may take

EXPECTED_CLIENT_OUTPUT = f"value: 0\nstdout: installed {ADDON}\n"
EXPECTED_FORMATS = "(0, ['1', '2'], ['1'], ['sha256-rsa'], 'noarch')"


class Failed(Exception):
    pass


def start_bus():
    daemon = subprocess.Popen(
        ["dbus-daemon", "--session", "--print-address", "--nofork"],
        stdout=subprocess.PIPE,
        text=True,
    )
    ready, _, _ = select.select([daemon.stdout], [], [], STEP)
    address = daemon.stdout.readline().strip() if ready else ""
    if not address:
        stop(daemon)
        raise Failed("dbus-daemon printed no address")
    return daemon, address


def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=STEP)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def wait_for_name(env, service):
    deadline = time.monotonic() + STEP
    while time.monotonic() < deadline:
        if service.poll() is not None:
            raise Failed(f"the service exited early with status {service.returncode}")
        done = subprocess.run(
            ["gdbus", "wait", "--session", "--timeout", "1", NAME],
            env=env,
            capture_output=True,
            timeout=STEP,
        )
        if done.returncode == 0:
            return
    raise Failed(f"the service did not own {NAME} within {STEP} s")


def check_client(env, client):
    done = subprocess.run([client, ADDON], env=env, capture_output=True, text=True, timeout=STEP)
    if done.returncode != 0:
        raise Failed(f"the client exited with status {done.returncode}: {done.stderr.strip()}")
    if done.stdout != EXPECTED_CLIENT_OUTPUT:
        raise Failed(f"the client printed {done.stdout!r}, not {EXPECTED_CLIENT_OUTPUT!r}")


def check_formats(env):
    done = subprocess.run(
        ["gdbus", "call", "--session", "--dest", NAME, "--object-path", PATH,
         "--method", NAME + ".formats"],
        env=env,
        capture_output=True,
        text=True,
        timeout=STEP,
    )
    if done.returncode != 0 or done.stdout.strip() != EXPECTED_FORMATS:
        raise Failed(f"formats answered {done.stdout.strip()!r} {done.stderr.strip()!r}, "
                     f"not {EXPECTED_FORMATS!r}")


def wait_for_exit(service, what):
    try:
        status = service.wait(timeout=STEP)
    except subprocess.TimeoutExpired:
        raise Failed(f"the service did not exit {what}")
    if status != 0:
        raise Failed(f"the service exited {what} with status {status}")


def run(argv):
    expire = argv[:1] == ["--expire"]
    if expire and len(argv) == 2:
        service_exe, client_exe = argv[1], None
    elif not expire and len(argv) == 2:
        service_exe, client_exe = argv
    else:
        raise Failed("usage: run-pair.py SERVICE CLIENT | run-pair.py --expire SERVICE")

    daemon, address = start_bus()
    service = None
    try:
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address)
        # Bounded either way: the service quits by itself after this long.
        lifetime = 2 if expire else STEP * 4
        service = subprocess.Popen([service_exe, str(lifetime)], env=env)
        wait_for_name(env, service)
        if expire:
            wait_for_exit(service, "after its time ran out")
            return
        check_client(env, client_exe)
        check_formats(env)
        service.send_signal(signal.SIGTERM)
        wait_for_exit(service, "on SIGTERM")
    finally:
        if service is not None:
            stop(service)
        stop(daemon)


def main():
    try:
        run(sys.argv[1:])
    except (Failed, subprocess.TimeoutExpired) as e:
        print(f"run-pair: {e}", file=sys.stderr)
        return 1
    print("run-pair: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())

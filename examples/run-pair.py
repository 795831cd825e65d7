#!/usr/bin/python3
"""Runs one example pair end to end on a private session bus of its own.

Starts dbus-daemon, then the service; waits until the service owns its
name; runs the client and checks what it printed and how it exited; asks
the service for its formats with gdbus; stops the service with SIGTERM and
checks that it exits cleanly. Every step is bounded in time, and whatever
was started is stopped again.

With --peer there is no bus: the service listens on a socket in a
temporary folder (SERVICE ADDRESS SECONDS) and prints the address to
connect to on its first line; the client gets that address (CLIENT ADDRESS
NAME) and dbus-send asks for the formats there.

A client written in Python, in a build with AddressSanitizer, gets the
sanitizer's runtime (ADDON_MANAGER_ASAN_RUNTIME) preloaded, as the library
it loads needs it.

With --stop-while-pending, gdbus calls install on a service that answers
later and prints "taken: install NAME" when it has taken the call; the
service is stopped then, and the call must still get its answer.

With --no-service, the client runs on a bus where nothing owns the name:
it must fail with status 1 and say that install (failed), with the D-Bus
error's name and its message apart (no "GDBus.Error:" left in it).

usage: run-pair.py SERVICE CLIENT
       run-pair.py --peer SERVICE CLIENT
       run-pair.py --stop-while-pending SERVICE
       run-pair.py --expire SERVICE   (the service must quit by itself)
       run-pair.py --no-service CLIENT
"""

import os
import re
import select
import signal
import subprocess
import sys
import tempfile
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


def client_env(env, client):
    runtime = env.get("ADDON_MANAGER_ASAN_RUNTIME")
    if not runtime or not client.endswith((".py", ".js")):
        return env
    # Python and GJS are not built with the sanitizer, so it leaks as far as
    # the sanitizer can tell; the library's leaks are the C tests' to find.
    preload = env.get("LD_PRELOAD")
    return dict(env, LD_PRELOAD=runtime + (":" + preload if preload else ""),
                ASAN_OPTIONS=env.get("ASAN_OPTIONS", "") + ":detect_leaks=0")


def check_client(env, client, *args):
    done = subprocess.run([client, *args, ADDON], env=client_env(env, client), capture_output=True,
                          text=True, timeout=STEP)
    if done.returncode != 0:
        raise Failed(f"the client exited with status {done.returncode}: {done.stderr.strip()}")
    if done.stdout != EXPECTED_CLIENT_OUTPUT:
        raise Failed(f"the client printed {done.stdout!r}, not {EXPECTED_CLIENT_OUTPUT!r}")


def parse_dbus_send(text):
    """The body of a reply that dbus-send --print-reply printed, as gdbus
    would print it: its header line dropped, int32 and string values, and
    arrays of them."""
    stack = [[]]
    for line in text.splitlines()[1:]:
        word, _, rest = line.strip().partition(" ")
        if word == "int32":
            stack[-1].append(int(rest))
        elif word == "string":
            stack[-1].append(rest[1:-1])
        elif word == "array":
            stack.append([])
        elif word == "]":
            done = stack.pop()
            stack[-1].append(done)
    return repr(tuple(stack[0]))


def check_peer_formats(address):
    # gdbus --address expects a message bus at the other end; dbus-send
    # --peer does not.
    done = subprocess.run(
        ["dbus-send", "--peer=" + address, "--print-reply", PATH, NAME + ".formats"],
        capture_output=True,
        text=True,
        timeout=STEP,
    )
    answer = parse_dbus_send(done.stdout) if done.returncode == 0 else ""
    if answer != EXPECTED_FORMATS:
        raise Failed(f"formats answered {answer!r} {done.stderr.strip()!r}, not {EXPECTED_FORMATS!r}")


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


def read_address(service):
    ready, _, _ = select.select([service.stdout], [], [], STEP)
    address = service.stdout.readline().strip() if ready else ""
    if not address:
        raise Failed(f"the service printed no address within {STEP} s "
                     f"(status {service.poll()})")
    return address


def run_peer(service_exe, client_exe):
    with tempfile.TemporaryDirectory(prefix="run-pair-") as folder:
        listen = "unix:path=" + os.path.join(folder, "socket")
        service = subprocess.Popen([service_exe, listen, str(STEP * 4)], stdout=subprocess.PIPE, text=True)
        try:
            address = read_address(service)
            check_client(dict(os.environ), client_exe, address)
            check_peer_formats(address)
            service.send_signal(signal.SIGTERM)
            wait_for_exit(service, "on SIGTERM")
        finally:
            stop(service)


def run_stop_while_pending(service_exe):
    daemon, address = start_bus()
    service = call = None
    try:
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address)
        service = subprocess.Popen([service_exe, str(STEP * 4)], env=env, stdout=subprocess.PIPE, text=True)
        wait_for_name(env, service)
        call = subprocess.Popen(
            ["gdbus", "call", "--session", "--dest", NAME, "--object-path", PATH,
             "--method", NAME + ".install", ADDON],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        ready, _, _ = select.select([service.stdout], [], [], STEP)
        line = service.stdout.readline().strip() if ready else ""
        if line != f"taken: install {ADDON}":
            raise Failed(f"the service printed {line!r}, not that it took the call")
        service.send_signal(signal.SIGTERM)
        wait_for_exit(service, "on SIGTERM with a call taken")
        out, err = call.communicate(timeout=STEP)
        expected = f"(0, 'installed {ADDON}')"
        if call.returncode != 0 or out.strip() != expected:
            raise Failed(f"the call taken before SIGTERM got {out.strip()!r} {err.strip()!r}, "
                         f"not {expected!r}")
    finally:
        for process in (call, service):
            if process is not None:
                stop(process)
        stop(daemon)


def run_no_service(client_exe):
    daemon, address = start_bus()
    try:
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address)
        done = subprocess.run([client_exe, ADDON], env=client_env(env, client_exe), capture_output=True,
                              text=True, timeout=STEP)
        expected = r": install( failed)?: org\.freedesktop\.DBus\.Error\.ServiceUnknown: The name " + re.escape(NAME)
        if done.returncode != 1 or not re.search(expected, done.stderr) or "GDBus.Error:" in done.stderr:
            raise Failed(f"with no service the client exited with status {done.returncode} and said "
                         f"{done.stderr.strip()!r}, not status 1 and {expected!r}")
    finally:
        stop(daemon)


def run(argv):
    if argv[:1] == ["--no-service"] and len(argv) == 2:
        return run_no_service(argv[1])
    if argv[:1] == ["--peer"] and len(argv) == 3:
        return run_peer(argv[1], argv[2])
    if argv[:1] == ["--stop-while-pending"] and len(argv) == 2:
        return run_stop_while_pending(argv[1])
    expire = argv[:1] == ["--expire"]
    if expire and len(argv) == 2:
        service_exe, client_exe = argv[1], None
    elif not expire and len(argv) == 2:
        service_exe, client_exe = argv
    else:
        raise Failed("usage: run-pair.py SERVICE CLIENT | run-pair.py --peer SERVICE CLIENT | "
                     "run-pair.py --stop-while-pending SERVICE | run-pair.py --expire SERVICE | "
                     "run-pair.py --no-service CLIENT")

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

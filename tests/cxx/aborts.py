#!/usr/bin/python3
"""Runs PROGRAM value-on-error, built without exceptions, and expects it to
abort (SIGABRT) after printing each TEXT given on its standard error."""

import signal
import subprocess
import sys


def main():
    program, texts = sys.argv[1], sys.argv[2:]
    done = subprocess.run([program, "value-on-error"], capture_output=True, text=True, timeout=60)
    failures = []
    if done.returncode != -signal.SIGABRT:
        failures.append("ended with %d, not SIGABRT" % done.returncode)
    for text in texts:
        if text not in done.stderr:
            failures.append("stderr lacks %r" % text)
    for failure in failures:
        print("FAILED:", failure)
    if failures:
        print("stdout:", done.stdout, "stderr:", done.stderr, sep="\n")
    print("%d passed, %d failed" % (1 if not failures else 0, 1 if failures else 0))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

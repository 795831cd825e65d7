#!/usr/bin/python3
"""Compiles cxx17.cpp as C++17 once for addonmanager.hpp and once for each
of its parts that needs C++20, and expects each compile to fail with one
error line, saying that C++20 is needed.

Usage: cxx17.py SOURCE --part=HEADER... -- COMPILER [ARGS...]"""

import subprocess
import sys


def main():
    args = sys.argv[1:]
    split = args.index("--")
    source, parts, compiler = args[0], [], args[split + 1:]
    for arg in args[1:split]:
        parts.append(arg[len("--part="):])
    failures = 0
    for part in parts:
        flags = ["-std=c++17", "-fsyntax-only", "-fdiagnostics-color=never", "-fno-diagnostics-show-caret",
                 "-DADDON_MANAGER_PART=<%s>" % part]
        done = subprocess.run(compiler + flags + [source], capture_output=True, text=True, timeout=120)
        errors = [line for line in done.stderr.splitlines() if "error:" in line]
        problems = []
        if done.returncode == 0:
            problems.append("compiled")
        if len(errors) != 1:
            problems.append("%d error lines, not 1" % len(errors))
        elif "needs C++20" not in errors[0]:
            problems.append("the error does not say that C++20 is needed")
        if problems:
            failures += 1
            print("FAILED: %s: %s" % (part, "; ".join(problems)))
            print(done.stderr)
        else:
            print("ok: %s: %s" % (part, errors[0]))
    print("%d passed, %d failed" % (len(parts) - failures, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

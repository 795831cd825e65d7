#!/usr/bin/python3
# The library's ABI against the committed baseline libaddonmanager.abi.
#
#   abi.py check  ABIDW ABIDIFF LIBRARY HEADERS-DIR BASELINE
#   abi.py update ABIDW ABIDIFF LIBRARY HEADERS-DIR BASELINE
#
# check describes the built library with abidw and compares it with the
# baseline with abidiff; any difference abidiff reports fails (an added
# function too: the baseline is updated in the commit that changes the ABI).
# update writes the baseline from the built library.
#
# Both sides are abidw output made with the same options, so nothing but the
# ABI is compared: no architecture, no paths, no source locations, no
# DT_NEEDED entries, only the types reachable from the exported functions
# of the public headers.

import os
import re
import subprocess
import sys
import tempfile

SKIP = 77


def describe(abidw, library, headers_dir, out):
    subprocess.run([abidw, "--no-corpus-path", "--no-architecture", "--no-comp-dir-path", "--no-elf-needed",
                    "--no-show-locs", "--type-id-style", "hash", "--headers-dir", headers_dir,
                    "--drop-private-types", "--exported-interfaces-only", "--out-file", out, library],
                   check=True, timeout=120)
    # The translation unit's name is the path the compiler was given, which
    # depends on where the build directory is.
    with open(out, encoding="utf-8") as f:
        text = f.read()
    text = re.sub(r"(<abi-instr [^>]*path=')[^']*?(src/[^'/]+')", r"\1\2", text)
    with open(out, "w", encoding="utf-8") as f:
        f.write(text)


def has_debug_info(library):
    sections = subprocess.run(["readelf", "--section-headers", "--wide", library], check=True,
                              stdout=subprocess.PIPE, text=True, timeout=60).stdout
    return ".debug_info" in sections


def main():
    mode, abidw, abidiff, library, headers_dir, baseline = sys.argv[1:7]
    if not has_debug_info(library):
        print("%s has no debug information (a build without -g): nothing to compare" % library)
        return SKIP if mode == "check" else 1

    if mode == "update":
        describe(abidw, library, headers_dir, baseline)
        print("wrote " + baseline)
        return 0

    with tempfile.TemporaryDirectory(prefix="abi-") as tmp:
        current = os.path.join(tmp, "current.abi")
        describe(abidw, library, headers_dir, current)
        done = subprocess.run([abidiff, "--no-show-locs", baseline, current], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, timeout=120)
    if done.returncode == 0:
        print("the ABI matches " + baseline)
        return 0
    print(done.stdout)
    print("abidiff exited with %d: the library's ABI differs from %s." % (done.returncode, baseline))
    print("If the change is meant, update the baseline in the same commit:")
    print("  meson compile -C BUILDDIR abi-update")
    return 1


if __name__ == "__main__":
    sys.exit(main())

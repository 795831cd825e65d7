#!/usr/bin/python3
# Makes the C++ reference: runs Doxygen on DOXYFILE, whose HTML goes to
# OUTPUT, and fails as Doxygen does (on any warning, as the Doxyfile asks).
#
# OUTPUT is emptied first: Doxygen adds to its output folder and removes
# nothing, so the page of a symbol that is gone would stay installed.
#
# Doxygen 1.9.4 gives a class page whose nested types are all private (so
# not shown) a "Classes" link in its summary to a section it leaves out;
# the link is dropped from such pages.
#
# usage: run-doxygen.py DOXYGEN DOXYFILE OUTPUT

import os
import shutil
import subprocess
import sys

SUMMARY_LINK = '<a href="#nested-classes">Classes</a> &#124;\n'
SECTION = 'id="nested-classes"'


def drop_dangling_summary_links(folder):
    for name in os.listdir(folder):
        if not name.endswith(".html"):
            continue
        path = os.path.join(folder, name)
        with open(path, encoding="utf-8") as f:
            text = f.read()
        if SUMMARY_LINK in text and SECTION not in text:
            with open(path, "w", encoding="utf-8") as f:
                f.write(text.replace(SUMMARY_LINK, "", 1))


def main():
    if len(sys.argv) != 4:
        print("usage: run-doxygen.py DOXYGEN DOXYFILE OUTPUT", file=sys.stderr)
        return 2
    doxygen, doxyfile, output = sys.argv[1:]
    shutil.rmtree(output, ignore_errors=True)
    status = subprocess.run([doxygen, doxyfile]).returncode
    if status != 0:
        return status
    drop_dangling_summary_links(output)
    return 0


if __name__ == "__main__":
    sys.exit(main())

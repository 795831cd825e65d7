#!/usr/bin/python3
# Runs gi-docgen's generate, then tidies two things its basic theme leaves
# in the reference:
#
# - the index's "Website" and "Source" rows, which it writes with an empty
#   link (href="") when the configuration has no website_url or browse_url,
#   as this project's has none yet (docs/addonmanager.toml.in): the rows go;
# - the summaries of the search index (index.json), which it copies from
#   the docs' first sentences with their Markdown: `code` and gi-docgen's
#   links ([class@Gio.DBusProxy]) show raw in the search results, so they
#   become plain text (code, Gio.DBusProxy).
#
# With --check it changes nothing and fails when either is in FOLDER: the
# docs-tidy test.
#
# usage: tidy-reference.py OUTPUT-FOLDER -- GI-DOCGEN-COMMAND...
#        tidy-reference.py --check FOLDER

import json
import os
import re
import subprocess
import sys

EMPTY_ROW = re.compile(r'[ \t]*<tr><td><em>[^<]*</em></td><td><a href="" class="external"></a></td></tr>\n?')
CODE = re.compile(r"`([^`]*)`")
LINK = re.compile(r"\[[a-z_]+@([^\]]+)\]")


def plain(summary):
    return LINK.sub(lambda m: m.group(1), CODE.sub(lambda m: m.group(1), summary))


def paths(folder):
    return os.path.join(folder, "index.html"), os.path.join(folder, "index.json")


def tidy(folder):
    index, search = paths(folder)
    with open(index, encoding="utf-8") as f:
        text = f.read()
    with open(index, "w", encoding="utf-8") as f:
        f.write(EMPTY_ROW.sub("", text))
    with open(search, encoding="utf-8") as f:
        data = json.load(f)
    for symbol in data.get("symbols", []):
        if "summary" in symbol:
            symbol["summary"] = plain(symbol["summary"])
    with open(search, "w", encoding="utf-8") as f:
        json.dump(data, f, ensure_ascii=False, separators=(",", ":"))


def check(folder):
    index, search = paths(folder)
    problems = []
    with open(index, encoding="utf-8") as f:
        if 'href=""' in f.read():
            problems.append('%s has a link that leads nowhere (href="")' % index)
    with open(search, encoding="utf-8") as f:
        symbols = json.load(f)["symbols"]
    if not symbols:
        problems.append("%s has no symbols" % search)
    for symbol in symbols:
        summary = symbol.get("summary", "")
        if summary != plain(summary):
            problems.append("the search summary of %s has markup: %s" % (symbol.get("name"), summary))
    for problem in problems:
        print(problem)
    print("%d search summaries checked, %d problems" % (len(symbols), len(problems)))
    return 1 if problems else 0


def main(argv):
    if argv[:1] == ["--check"] and len(argv) == 2:
        return check(argv[1])
    if len(argv) < 3 or argv[1] != "--":
        sys.exit("usage: tidy-reference.py OUTPUT-FOLDER -- GI-DOCGEN-COMMAND... | tidy-reference.py --check FOLDER")
    done = subprocess.run(argv[2:])
    if done.returncode != 0:
        return done.returncode
    tidy(argv[0])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

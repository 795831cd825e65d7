#!/usr/bin/python3
# Checks that every relative link of an HTML reference resolves: each
# href and src of every page (and each link of a Devhelp index) names a
# file that is there, and its #fragment an id or name in that page.
# Absolute URLs (https:, mailto:, ...) are not followed.
#
# A link that leaves FOLDER is checked where it leads on disk, unless a
# --map PATH=DIR says where that part of the installed layout lies in a
# build tree: with --map ../addonmanager-cxx-1=build/docs/cxx/addonmanager-cxx-1
# a link to ../addonmanager-cxx-1/index.html is looked up in the built
# C++ reference. --unchecked PATH leaves links below PATH alone (a part
# that this build does not make), and says how many there were.
#
# With --install-from BUILD-DIR, FOLDER is a path as installed: the build
# is installed first (meson install --no-rebuild) into a temporary DESTDIR,
# and FOLDER is checked there, with nothing mapped.
#
# usage: check-links.py [--map PATH=DIR]... [--unchecked PATH]...
#                       [--install-from BUILD-DIR [--meson MESON]] FOLDER

import argparse
import html.parser
import os
import subprocess
import sys
import tempfile
import urllib.parse
import xml.etree.ElementTree as ET

PAGES = (".html", ".htm", ".xhtml")
LINK_ATTRIBUTES = {"href", "src"}


class Page(html.parser.HTMLParser):
    """The links and the anchors of one page."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.links = []
        self.anchors = set()

    def handle_starttag(self, tag, attrs):
        for name, value in attrs:
            if value is None:
                continue
            if name in LINK_ATTRIBUTES:
                self.links.append((self.getpos()[0], value))
            elif name == "id" or (name == "name" and tag == "a"):
                self.anchors.add(value)

    handle_startendtag = handle_starttag


def devhelp_links(path):
    """The links of a Devhelp index (.devhelp2): the link attribute of its
    book, chapters and keywords."""
    links = []
    for element in ET.parse(path).iter():
        if "link" in element.attrib:
            links.append((0, element.attrib["link"]))
    return links


class Checker:
    def __init__(self, root, maps, unchecked):
        self.root = os.path.realpath(root)
        self.maps = [(os.path.normpath(os.path.join(self.root, p)), d) for p, d in maps]
        self.unchecked = {os.path.normpath(os.path.join(self.root, p)): 0 for p in unchecked}
        self.pages = {}
        self.problems = []
        self.checked = 0

    def parse(self, path):
        if path not in self.pages:
            page = Page()
            with open(path, encoding="utf-8", errors="replace") as f:
                page.feed(f.read())
            self.pages[path] = page
        return self.pages[path]

    def locate(self, path):
        """The file on disk for @path, a normalised path as the installed
        layout has it; None when it is left unchecked."""
        for prefix in self.unchecked:
            if path == prefix or path.startswith(prefix + os.sep):
                self.unchecked[prefix] += 1
                return None
        for prefix, folder in self.maps:
            if path == prefix or path.startswith(prefix + os.sep):
                return os.path.join(folder, os.path.relpath(path, prefix))
        return path

    def check_link(self, page_path, line, link):
        parts = urllib.parse.urlsplit(link)
        if parts.scheme or parts.netloc:
            return  # absolute: https:, mailto:, javascript:, //host
        where = "%s:%d" % (os.path.relpath(page_path, self.root), line)
        self.checked += 1
        if parts.path:
            target = os.path.normpath(os.path.join(os.path.dirname(page_path),
                                                   urllib.parse.unquote(parts.path)))
        else:
            target = page_path  # "#fragment" or "": this page
        found = self.locate(target)
        if found is None:
            return
        if os.path.isdir(found):
            found = os.path.join(found, "index.html")
        if not os.path.isfile(found):
            self.problems.append("%s: %s: no such file %s" % (where, link, found))
            return
        fragment = urllib.parse.unquote(parts.fragment)
        if fragment and found.endswith(PAGES) and fragment not in self.parse(found).anchors:
            self.problems.append("%s: %s: no anchor #%s in %s" % (where, link, fragment, found))

    def run(self):
        files = 0
        for folder, _, names in os.walk(self.root):
            for name in sorted(names):
                path = os.path.join(folder, name)
                if name.endswith(PAGES):
                    links = self.parse(path).links
                elif name.endswith(".devhelp2"):
                    links = devhelp_links(path)
                else:
                    continue
                files += 1
                for line, link in links:
                    self.check_link(path, line, link)
        return files


def main():
    parser = argparse.ArgumentParser(description="Checks the relative links of an HTML reference.")
    parser.add_argument("--map", action="append", default=[], metavar="PATH=DIR",
                        help="look up links to PATH (relative to FOLDER) in DIR")
    parser.add_argument("--unchecked", action="append", default=[], metavar="PATH",
                        help="leave links to PATH (relative to FOLDER) unchecked")
    parser.add_argument("--install-from", metavar="BUILD-DIR",
                        help="install this build into a temporary DESTDIR and check FOLDER there")
    parser.add_argument("--meson", default="meson", help="the meson to install with")
    parser.add_argument("folder")
    args = parser.parse_args()
    if args.install_from:
        with tempfile.TemporaryDirectory(prefix="check-links-") as destdir:
            done = subprocess.run([args.meson, "install", "-C", args.install_from, "--no-rebuild", "--quiet",
                                   "--destdir", destdir], stdout=subprocess.DEVNULL, timeout=600)
            if done.returncode != 0:
                print("check-links: meson install failed with status %d" % done.returncode)
                return 1
            return check(args, parser, os.path.join(destdir, os.path.relpath(args.folder, "/")))
    return check(args, parser, args.folder)


def check(args, parser, folder):
    maps = []
    for item in args.map:
        path, sep, target = item.partition("=")
        if not sep or not path or not target:
            parser.error("--map takes PATH=DIR, not %r" % item)
        maps.append((path, os.path.realpath(target)))
    if not os.path.isdir(folder):
        print("check-links: %s is not a folder" % folder)
        return 1

    checker = Checker(folder, maps, args.unchecked)
    files = checker.run()
    for problem in checker.problems:
        print(problem)
    for prefix, count in checker.unchecked.items():
        if count:
            print("left unchecked: %d links to %s" % (count, os.path.relpath(prefix, checker.root)))
    print("%d pages, %d relative links checked, %d broken" % (files, checker.checked, len(checker.problems)))
    # A folder without pages is a broken build, not a clean reference.
    return 1 if checker.problems or files == 0 else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
# Writes a copy of the GIR for the API reference in which each handler
# slot of a class structure carries the doc of its virtual method.
#
# g-ir-scanner writes no doc for a field whose type is a function pointer
# declared in place (the slots of AddonManagerIface), so gi-docgen's table
# of the interface structure says "No description available" for each; it
# files the doc comment of the slot (AddonManagerIface::handle_install)
# under the virtual method instead. The installed GIR stays as the scanner
# made it. A slot without a documented virtual method fails the build.
#
# usage: slot-docs.py GIR-IN GIR-OUT

import re
import sys
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape, quoteattr

CORE = "{http://www.gtk.org/introspection/core/1.0}"
GLIB = "{http://www.gtk.org/introspection/glib/1.0}"


def main():
    source, target = sys.argv[1], sys.argv[2]
    with open(source, encoding="utf-8") as f:
        text = f.read()
    namespace = ET.fromstring(text).find(CORE + "namespace")

    # The docs of the virtual methods, by class structure: a type's
    # glib:type-struct names the record whose slots they are.
    docs = {}
    for kind in ("class", "interface"):
        for element in namespace.findall(CORE + kind):
            struct = element.get(GLIB + "type-struct")
            for vfunc in element.findall(CORE + "virtual-method"):
                doc = vfunc.find(CORE + "doc")
                if struct and doc is not None and doc.text:
                    link = "[vfunc@%s.%s.%s]" % (namespace.get("name"), element.get("name"), vfunc.get("name"))
                    docs[(struct, vfunc.get("name"))] = (doc.get("filename"), doc.get("line"),
                                                         "%s\n\nSee %s." % (doc.text.strip(), link))

    problems = []

    def fill(record_match):
        record = record_match.group(0)
        struct = record_match.group("name")

        def field(match):
            name = match.group("field")
            found = docs.get((struct, name))
            if found is None:
                problems.append("%s.%s: a slot without a documented virtual method" % (struct, name))
                return match.group(0)
            filename, line, doc = found
            return '%s\n        <doc xml:space="preserve" filename=%s line=%s>%s</doc>' % (
                match.group(0), quoteattr(filename), quoteattr(line), escape(doc))

        # A slot is a field whose first child is its callback.
        return re.sub(r'<field name="(?P<field>\w+)">(?=\s*<callback)', field, record)

    out = re.sub(r'<record name="(?P<name>\w+)".*?</record>', fill, text, flags=re.S)
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        return 1
    with open(target, "w", encoding="utf-8") as f:
        f.write(out)
    return 0


if __name__ == "__main__":
    sys.exit(main())

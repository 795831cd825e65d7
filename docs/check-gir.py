#!/usr/bin/python3
# Checks the GIR against the public header: every function the header
# exports is in the GIR (as a function, or as the get-type function of a
# type), introspectable, with a doc for itself, each of its parameters and
# its return value; so are the types, their fields, the signals, the class
# slots and the cast and check macros. Each of them says since which
# version it is there (a Since: tag). gi-docgen's own check covers less (no class slots) and needs
# gi-docgen; this one needs Python alone.
#
# usage: check-gir.py GIR-FILE HEADER

import re
import sys
import xml.etree.ElementTree as ET

CORE = "{http://www.gtk.org/introspection/core/1.0}"
C = "{http://www.gtk.org/introspection/c/1.0}"
GLIB = "{http://www.gtk.org/introspection/glib/1.0}"

CALLABLES = ["function", "method", "constructor", "virtual-method", GLIB + "signal"]
TYPES = ["class", "interface", "record"]


def has_doc(element):
    doc = element.find(CORE + "doc")
    return doc is not None and doc.text and doc.text.strip()


def exported_functions(header):
    with open(header, encoding="utf-8") as f:
        text = f.read()
    # Every prototype follows the export macro: ADDON_MANAGER_EXPORT, then
    # the return type and the name before the opening parenthesis.
    return set(re.findall(r"^ADDON_MANAGER_EXPORT\s*\n[^(;]*?\b(addon_manager_\w+)\s*\(", text, re.M))


def main():
    gir, header = sys.argv[1], sys.argv[2]
    namespace = ET.parse(gir).getroot().find(CORE + "namespace")
    problems = []

    def where(element, parent):
        name = element.get("name")
        owner = parent.get("name") if parent is not None else namespace.get("name")
        return "%s.%s" % (owner, name)

    def check_since(element, what):
        if not element.get("version"):
            problems.append("%s has no Since: tag" % what)

    def check_callable(element, parent, macro=False):
        what = where(element, parent)
        if element.get("moved-to"):
            return
        if element.get("introspectable") == "0" and not macro:
            problems.append("%s is not introspectable" % what)
        if not has_doc(element):
            problems.append("%s has no doc" % what)
        check_since(element, what)
        params = element.find(CORE + "parameters")
        for param in params if params is not None else []:
            if not has_doc(param):
                problems.append("parameter %s of %s has no doc" % (param.get("name"), what))
        ret = element.find(CORE + "return-value")
        if ret is not None and ret.find(CORE + "type") is not None \
                and ret.find(CORE + "type").get("name") != "none" and not has_doc(ret):
            problems.append("the return value of %s has no doc" % what)

    found = set()
    vfuncs = {v.get("name") for v in namespace.iter(CORE + "virtual-method")}
    for kind in CALLABLES:
        for element in namespace.findall(CORE + kind):
            check_callable(element, None)
            found.add(element.get(C + "identifier"))
    # The scanner keeps a macro only when it has arguments: the cast and
    # check macros, not the ADDON_TYPE_ ones.
    macros = namespace.findall(CORE + "function-macro")
    if not macros:
        problems.append("no function macros in the GIR: are the cast and check macros gone?")
    for element in macros:
        check_callable(element, None, macro=True)
    for kind in TYPES:
        for type_element in namespace.findall(CORE + kind):
            private = type_element.get("name").endswith("Private")
            if not private and not has_doc(type_element):
                problems.append("%s has no doc" % where(type_element, None))
            if not private:
                check_since(type_element, where(type_element, None))
            for kind2 in CALLABLES:
                for element in type_element.findall(CORE + kind2):
                    check_callable(element, type_element)
                    found.add(element.get(C + "identifier"))
            if type_element.get(GLIB + "get-type"):
                found.add(type_element.get(GLIB + "get-type"))
            for field in type_element.findall(CORE + "field"):
                if private or field.get("private") == "1" or has_doc(field):
                    continue
                # The scanner files the doc of a class slot under the virtual
                # method it makes of it, which check_callable checks.
                if field.find(CORE + "callback") is not None and field.get("name") in vfuncs:
                    continue
                problems.append("field %s of %s has no doc" % (field.get("name"), type_element.get("name")))

    exported = exported_functions(header)
    if len(exported) < 40:
        problems.append("found only %d exported functions in %s: is the pattern stale?" % (len(exported), header))
    for name in sorted(exported - found):
        problems.append("%s is exported but not in the GIR" % name)

    for problem in problems:
        print(problem)
    print("%d exported functions checked, %d problems" % (len(exported), len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

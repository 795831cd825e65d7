#!/usr/bin/python3
# Checks the library's dynamic symbol table against its public API: every
# exported symbol is one of the addon_manager_ functions below, each of them
# is declared with ADDON_MANAGER_EXPORT in the public header, and (while
# HOLD_ALL is set) each of them is exported.
#
# usage: exported-symbols.py LIBADDONMANAGER.so ADDONMANAGER.h

import re
import subprocess
import sys

# Every function is exported: a missing one fails as surely as an extra one.
HOLD_ALL = True

PUBLIC = {
    "type functions": [
        "addon_manager_get_type",
        "addon_manager_proxy_get_type",
        "addon_manager_skeleton_get_type",
    ],
    "interface description": [
        "addon_manager_interface_info",
        "addon_manager_override_properties",
    ],
    "proxy constructors": [
        "addon_manager_proxy_new",
        "addon_manager_proxy_new_finish",
        "addon_manager_proxy_new_sync",
        "addon_manager_proxy_new_for_bus",
        "addon_manager_proxy_new_for_bus_finish",
        "addon_manager_proxy_new_for_bus_sync",
    ],
    "skeleton constructor": [
        "addon_manager_skeleton_new",
    ],
    "client calls": [
        "addon_manager_call_install",
        "addon_manager_call_install_finish",
        "addon_manager_call_install_sync",
        "addon_manager_call_preinstall",
        "addon_manager_call_preinstall_finish",
        "addon_manager_call_preinstall_sync",
        "addon_manager_call_uninstall",
        "addon_manager_call_uninstall_finish",
        "addon_manager_call_uninstall_sync",
        "addon_manager_call_start",
        "addon_manager_call_start_finish",
        "addon_manager_call_start_sync",
        "addon_manager_call_stop",
        "addon_manager_call_stop_finish",
        "addon_manager_call_stop_sync",
        "addon_manager_call_list",
        "addon_manager_call_list_finish",
        "addon_manager_call_list_sync",
        "addon_manager_call_info",
        "addon_manager_call_info_finish",
        "addon_manager_call_info_sync",
        "addon_manager_call_formats",
        "addon_manager_call_formats_finish",
        "addon_manager_call_formats_sync",
    ],
    "completions": [
        "addon_manager_complete_install",
        "addon_manager_complete_preinstall",
        "addon_manager_complete_uninstall",
        "addon_manager_complete_start",
        "addon_manager_complete_stop",
        "addon_manager_complete_list",
        "addon_manager_complete_info",
        "addon_manager_complete_formats",
    ],
}

NAMES = {name for family in PUBLIC.values() for name in family}
assert len(NAMES) == 44 == sum(len(family) for family in PUBLIC.values())

# nm letters of symbols that a program can reach: text, data, read-only
# data, bss, weak, indirect functions, unique globals.
REACHABLE = set("TtDdRrBbVvWwiuGgSs")


def run(*argv):
    return subprocess.run(argv, check=True, capture_output=True, text=True).stdout


def version_nodes(library):
    """Names of the version nodes the library defines (its own and the
    soname's base node): the linker lists them as absolute symbols."""
    nodes = set()
    lines = iter(run("objdump", "-p", library).splitlines())
    for line in lines:
        if line.startswith("Version definitions:"):
            break
    for line in lines:
        fields = line.split()
        if not fields:
            break
        if fields[0].isdigit():
            nodes.add(fields[-1])
    return nodes


def exported_symbols(library):
    """(name, nm letter) of every defined dynamic symbol, version suffix
    (@@NODE) dropped."""
    symbols = []
    for line in run("nm", "-D", "--defined-only", library).splitlines():
        fields = line.split()
        if len(fields) < 2:
            continue
        kind, name = fields[-2], fields[-1]
        symbols.append((name.split("@", 1)[0], kind))
    return symbols


def declared_functions(header):
    """Functions the header declares with ADDON_MANAGER_EXPORT, comments
    removed first so a name in a doc comment does not count."""
    with open(header, encoding="utf-8") as f:
        text = f.read()
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.DOTALL)
    text = re.sub(r"//[^\n]*", " ", text)
    # ADDON_MANAGER_EXPORT, a return type without parentheses or statement
    # ends, then the name and its parameter list.
    found = re.findall(r"\bADDON_MANAGER_EXPORT\s+[^;{}()#]*?\b(addon_manager_\w+)\s*\(", text)
    return set(found)


def main():
    if len(sys.argv) != 3:
        print("usage: exported-symbols.py LIBADDONMANAGER.so ADDONMANAGER.h", file=sys.stderr)
        return 2
    library, header = sys.argv[1], sys.argv[2]
    failures = []

    nodes = version_nodes(library)
    exported = set()
    for name, kind in exported_symbols(library):
        if kind == "A" and name in nodes:
            continue  # a version node, not a symbol of the library's own
        if kind not in REACHABLE and kind != "A":
            failures.append(f"symbol of unknown kind {kind!r}: {name}")
            continue
        if name not in NAMES:
            failures.append(f"exported but not public: {name} ({kind})")
            continue
        if kind not in "Tti":
            failures.append(f"public name exported as something other than a function: {name} ({kind})")
        exported.add(name)

    declared = declared_functions(header)
    for family, names in PUBLIC.items():
        for name in names:
            if name not in declared:
                failures.append(f"not declared with ADDON_MANAGER_EXPORT in {header}: {name} ({family})")
            if HOLD_ALL and name not in exported:
                failures.append(f"public but not exported: {name} ({family})")
    for name in sorted(declared - NAMES):
        failures.append(f"declared in the header but not in the public list: {name}")

    for failure in failures:
        print("FAIL:", failure)
    print(f"{len(exported)} of {len(NAMES)} public functions exported, "
          f"{len(declared & NAMES)} declared, {len(failures)} problems")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Fails when a folder of the core includes a folder above it, or the core includes Qt.

Layer order, lowest first: base <- net, oshelpers, store <- pyruntime <- p2t <- app <- shell <- program.
Usage: check_layers.py SOURCE_DIR
"""

import os
import re
import sys

ALLOWED = {
    "base": {"base"},
    "net": {"base", "net"},
    "oshelpers": {"base", "oshelpers"},
    "store": {"base", "store"},
    "pyruntime": {"base", "net", "oshelpers", "store", "pyruntime"},
    "p2t": {"base", "net", "oshelpers", "store", "pyruntime", "p2t"},
    "app": {"base", "net", "oshelpers", "store", "pyruntime", "p2t", "app"},
    "shell": {"base", "net", "oshelpers", "store", "pyruntime", "p2t", "app", "shell"},
    "program": {"base", "net", "oshelpers", "store", "pyruntime", "p2t", "app", "shell", "program"},
}
CORE = {"base", "net", "oshelpers", "store", "pyruntime", "p2t", "app"}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def problems(root):
    found = []
    for folder, allowed in ALLOWED.items():
        top = os.path.join(root, folder)
        for dirpath, _, files in os.walk(top):
            for name in sorted(files):
                if not name.endswith((".h", ".cpp")):
                    continue
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, root)
                with open(path, encoding="utf-8") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        target = m.group(2)
                        first = target.split("/", 1)[0]
                        if m.group(1) == '"' and first in ALLOWED and first not in allowed:
                            found.append(f"{rel}:{number}: {folder}/ includes {target}, a layer above it")
                        if folder in CORE and m.group(1) == "<" and re.match(r"Q[A-Z]|Qt", first):
                            found.append(f"{rel}:{number}: the core includes Qt ({target})")
    return found


def main():
    found = problems(sys.argv[1] if len(sys.argv) > 1 else ".")
    for p in found:
        print(p)
    print(f"layer order: {len(found)} problem(s)")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Lays out a package index (the "simple" pages pip reads) over the wheels and archives in
ROOT/files, for a plain static file server:  simple_index.py ROOT
"""

import html
import os
import re
import sys


def project_of(filename):
    # A distribution file's name starts with its project's name, up to the first "-<digit>".
    return re.sub(r"[-_.]+", "-", re.split(r"-(?=\d)", filename, maxsplit=1)[0]).lower()


def main(root):
    projects = {}
    for name in sorted(os.listdir(os.path.join(root, "files"))):
        projects.setdefault(project_of(name), []).append(name)
    for project, names in projects.items():
        os.makedirs(os.path.join(root, "simple", project), exist_ok=True)
        links = "".join(f'<a href="../../files/{html.escape(n)}">{html.escape(n)}</a>\n' for n in names)
        with open(os.path.join(root, "simple", project, "index.html"), "w", encoding="utf-8") as f:
            f.write(f"<!DOCTYPE html>\n<html><body>\n{links}</body></html>\n")
    with open(os.path.join(root, "simple", "index.html"), "w", encoding="utf-8") as f:
        f.write("<!DOCTYPE html>\n<html><body>\n"
                + "".join(f'<a href="{p}/">{p}</a>\n' for p in sorted(projects)) + "</body></html>\n")


if __name__ == "__main__":
    main(sys.argv[1])

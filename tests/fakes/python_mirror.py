#!/usr/bin/env python3
"""A loopback installer mirror for whole-program tests (standard library only).

It builds the Linux standalone-style archive that holds the fake interpreter (python/bin/python3,
a wrapper around fake_python.py beside this file) and serves it where the client looks for it:
  <base>/20250409/cpython-3.12.10+20250409-x86_64-unknown-linux-gnu-install_only.tar.gz

Usage: python_mirror.py [--port N] [--mode ok|404|nolength|cut|stall] [--initial-state FILE]
It prints one JSON line when it listens:
  {"mirror": "<base>", "sha256": "<archive digest>"}
Give those to the test host as VELLUMO_PYTHON_MIRROR and VELLUMO_PYTHON_SHA256.
--initial-state puts a fake_state.json into the archive's bin folder (see fake_python.py).
"""

import argparse
import gzip
import hashlib
import http.server
import io
import json
import os
import sys
import tarfile
import time

RELEASE = "20250409"
FILE = "cpython-3.12.10+20250409-x86_64-unknown-linux-gnu-install_only.tar.gz"
HERE = os.path.dirname(os.path.abspath(__file__))


def build_archive(initial_state):
    wrapper = ('#!/bin/sh\nVELLUMO_FAKE_PYTHON_HOME="$(dirname "$0")" exec python3 -S "%s" "$@"\n'
               % os.path.join(HERE, "fake_python.py")).encode()
    entries = [("python", None, 0o755), ("python/bin", None, 0o755), ("python/bin/python3", wrapper, 0o755)]
    if initial_state is not None:
        entries.append(("python/bin/fake_state.json", initial_state, 0o644))
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w") as tar:
        for name, data, mode in entries:
            info = tarfile.TarInfo(name)
            info.mode, info.mtime = mode, 0
            if data is None:
                info.type = tarfile.DIRTYPE
                tar.addfile(info)
            else:
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
    out = io.BytesIO()
    with gzip.GzipFile(fileobj=out, mode="wb", mtime=0) as gz:
        gz.write(raw.getvalue())
    return out.getvalue()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--mode", default="ok", choices=["ok", "404", "nolength", "cut", "stall"])
    ap.add_argument("--initial-state")
    args = ap.parse_args()
    state = open(args.initial_state, "rb").read() if args.initial_state else None
    archive = build_archive(state)
    path = "/mirror/%s/%s" % (RELEASE, FILE)

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *a):
            sys.stderr.write("mirror: " + (fmt % a) + "\n")

        def do_GET(self):
            if self.path != path or args.mode == "404":
                self.send_response(404, "Not Found")
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if args.mode == "stall":
                time.sleep(3600)
                return
            self.send_response(200, "OK")
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Connection", "close")
            if args.mode != "nolength":
                self.send_header("Content-Length", str(len(archive)))
            self.end_headers()
            self.wfile.write(archive[: len(archive) // 2] if args.mode == "cut" else archive)
            self.close_connection = True

    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    base = "http://127.0.0.1:%d/mirror" % server.server_address[1]
    print(json.dumps({"mirror": base, "sha256": hashlib.sha256(archive).hexdigest()}), flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()

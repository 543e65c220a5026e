#!/usr/bin/env python3
"""A loopback stand-in for a model hub, for tests and benchmarks only (standard library only).

It answers the calls huggingface_hub 0.x makes for a listing and a file download:
  GET  /api/models/<repo>[/revision/<rev>][?blobs=true]   the model info; with blobs=true every
                                                           sibling has size, blobId and lfs
  HEAD /<repo>/resolve/<rev>/<path>   regular file: 200 with ETag (git blob id), X-Repo-Commit,
                                      Content-Length; LFS file: 302 with Location (an absolute
                                      address under /lfs/), X-Repo-Commit, X-Linked-Etag (sha256),
                                      X-Linked-Size
  GET  the same, and GET/HEAD /lfs/<sha256>: the bytes, with Range (206) for resumes

Usage: hub_standin.py --content FILE [--port N] [--fault MODE] [--rate BYTES_PER_S] [--log FILE]
The content file is JSON: {"repos": {"<owner>/<name>": {"files": [{"path": "a/b.onnx", "size": 1000,
"lfs": true}]}}, "fault": "<mode>"}; "lfs" defaults to size >= 10000. The content of each file is
made from its repo and path, so two stand-ins given the same content file serve the same bytes; a file with
"from": "<local file>" (and no size) serves that file's bytes.
It prints its base address ("http://127.0.0.1:<port>") as its first stdout line.

Fault modes (--fault wins over the content file's "fault"):
  none            everything answers
  404             every request answers 404
  stall           every connection is accepted and never answered
  stall-mid       file bodies stop after half of what was asked and then nothing more comes
  cut-once        the first body of each file is cut (connection closed) half way
  wrong-bytes     file bodies have one byte changed (sizes and the listing stay right)
  unsafe-listing  the listing also names "../outside.bin" and "/abs.bin"
--log writes one JSON line per body sent: {"path", "start", "sent", "status"}.
"""

import argparse
import hashlib
import http.server
import json
import random
import socketserver
import sys
import threading
import time
import urllib.parse

BLOCK = 1_000_003  # a prime length, so a resume at a wrong offset shows in the digest
CHUNK = 1 << 20
STOP = threading.Event()


class File:
    def __init__(self, repo, path, size, lfs, data=None):
        self.repo, self.path, self.size, self.lfs = repo, path, size, lfs
        if data is not None:  # served as given; the block is the whole file
            self.size, self.block = len(data), data
        else:
            seed = hashlib.sha256(f"{repo}/{path}".encode()).digest()
            self.block = random.Random(seed).randbytes(min(BLOCK, max(size, 1)))
        self.sha256 = self._digest(hashlib.sha256())
        blob = hashlib.sha1(b"blob %d\0" % size)
        self.blob_id = self._digest(blob)

    def _digest(self, h):
        for start in range(0, self.size, CHUNK):
            h.update(self.bytes(start, min(self.size, start + CHUNK)))
        return h.hexdigest()

    def bytes(self, start, end):
        if len(self.block) >= self.size:
            return self.block[start:end]
        out = bytearray()
        n = len(self.block)
        while start < end:
            at = start % n
            take = min(end - start, n - at)
            out += self.block[at:at + take]
            start += take
        return bytes(out)


class Hub:
    def __init__(self, content, fault, rate, log_path):
        self.repos = {}
        self.by_sha = {}
        for repo, info in content["repos"].items():
            files = {}
            for f in info["files"]:
                data = None
                if "from" in f:
                    with open(f["from"], "rb") as fh:
                        data = fh.read()
                size = len(data) if data is not None else int(f["size"])
                item = File(repo, f["path"], size, bool(f.get("lfs", size >= 10000)), data)
                files[item.path] = item
                self.by_sha[item.sha256] = item
            commit = hashlib.sha1(json.dumps([repo, sorted((p, x.sha256) for p, x in files.items())]).encode())
            self.repos[repo] = (commit.hexdigest(), files)
        self.fault = fault
        self.rate = rate
        self.log_path = log_path
        self.cut_done = set()
        self.lock = threading.Lock()

    def log(self, entry):
        if not self.log_path:
            return
        with self.lock, open(self.log_path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "hub-standin"

    def log_message(self, fmt, *args):
        pass

    @property
    def hub(self):
        return self.server.hub

    def do_HEAD(self):
        self.route(head=True)

    def do_GET(self):
        self.route(head=False)

    def route(self, head):
        hub = self.hub
        if hub.fault == "stall":
            STOP.wait()
            return
        if hub.fault == "404":
            return self.plain(404, "not found", head, {"X-Error-Code": "RepoNotFound"})
        url = urllib.parse.urlsplit(self.path)
        parts = [urllib.parse.unquote(p) for p in url.path.split("/")[1:]]
        query = urllib.parse.parse_qs(url.query)
        if len(parts) >= 4 and parts[0] == "api" and parts[1] == "models":
            return self.model_info("/".join(parts[2:4]), parts[4:], query, head)
        if len(parts) == 2 and parts[0] == "lfs" and parts[1] in hub.by_sha:
            return self.body(hub.by_sha[parts[1]], head, {})
        if len(parts) >= 5 and parts[2] == "resolve":
            return self.resolve("/".join(parts[:2]), parts[3], "/".join(parts[4:]), head)
        return self.plain(404, "not found", head, {"X-Error-Code": "EntryNotFound"})

    def plain(self, status, text, head, headers):
        data = text.encode()
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if not head:
            self.wfile.write(data)

    def model_info(self, repo, rest, query, head):
        if repo not in self.hub.repos or (rest and (len(rest) != 2 or rest[0] != "revision")):
            return self.plain(404, "repository not found", head, {"X-Error-Code": "RepoNotFound"})
        commit, files = self.hub.repos[repo]
        blobs = query.get("blobs", ["false"])[0].lower() in ("1", "true")
        siblings = []
        names = list(files.values())
        for f in names:
            s = {"rfilename": f.path}
            if blobs:
                s["size"] = f.size
                s["blobId"] = f.blob_id
                if f.lfs:
                    s["lfs"] = {"sha256": f.sha256, "size": f.size, "pointerSize": 134}
            siblings.append(s)
        if self.hub.fault == "unsafe-listing":
            for bad in ("../outside.bin", "/abs.bin"):
                s = {"rfilename": bad}
                if blobs:
                    s.update({"size": 4, "blobId": "0" * 40})
                siblings.append(s)
        data = json.dumps({"_id": commit[:24], "id": repo, "modelId": repo, "sha": commit, "private": False,
                           "disabled": False, "gated": False, "tags": [], "siblings": siblings}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if not head:
            self.wfile.write(data)

    def resolve(self, repo, rev, path, head):
        if repo not in self.hub.repos:
            return self.plain(404, "repository not found", head, {"X-Error-Code": "RepoNotFound"})
        commit, files = self.hub.repos[repo]
        if rev not in ("main", commit):
            return self.plain(404, "revision not found", head, {"X-Error-Code": "RevisionNotFound"})
        f = files.get(path)
        if f is None:
            return self.plain(404, "entry not found", head, {"X-Error-Code": "EntryNotFound"})
        common = {"X-Repo-Commit": commit}
        if f.lfs:
            host = self.headers.get("Host", "127.0.0.1:%d" % self.server.server_address[1])
            common.update({"Location": f"http://{host}/lfs/{f.sha256}", "X-Linked-Etag": f'"{f.sha256}"',
                           "X-Linked-Size": str(f.size), "ETag": f'"{f.blob_id}"'})
            return self.plain(302, "Found", head, common)
        common["ETag"] = f'"{f.blob_id}"'
        return self.body(f, head, common)

    def body(self, f, head, headers):
        hub = self.hub
        start, end, status = 0, f.size, 200
        rng = self.headers.get("Range")
        if rng and rng.startswith("bytes="):
            first, _, last = rng[6:].partition("-")
            start = int(first or 0)
            end = min(f.size, int(last) + 1) if last else f.size
            if start >= f.size:
                return self.plain(416, "range not satisfiable", head, {"Content-Range": f"bytes */{f.size}"})
            status = 206
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("ETag", headers.get("ETag", f'"{f.sha256 if f.lfs else f.blob_id}"'))
        if status == 206:
            self.send_header("Content-Range", f"bytes {start}-{end - 1}/{f.size}")
        self.send_header("Content-Length", str(end - start))
        self.end_headers()
        if head:
            return
        key = (f.repo, f.path)
        stop_at = end
        cut = False
        if hub.fault in ("stall-mid", "cut-once"):
            with hub.lock:
                first_time = key not in hub.cut_done
                hub.cut_done.add(key)
            if hub.fault == "stall-mid" or first_time:
                stop_at = start + (end - start) // 2
                cut = True
        sent = 0
        began = time.monotonic()
        at = start
        try:
            while at < stop_at:
                n = min(CHUNK if not hub.rate else max(1, hub.rate // 20), stop_at - at)
                data = f.bytes(at, at + n)
                if hub.fault == "wrong-bytes" and at <= f.size // 2 < at + n:
                    i = f.size // 2 - at
                    data = data[:i] + bytes([data[i] ^ 0xFF]) + data[i + 1:]
                self.wfile.write(data)
                at += n
                sent += n
                if hub.rate:
                    lag = sent / hub.rate - (time.monotonic() - began)
                    if lag > 0:
                        time.sleep(lag)
            if cut:
                self.wfile.flush()
                if hub.fault == "stall-mid":
                    STOP.wait()
                self.close_connection = True
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True
        finally:
            hub.log({"path": f"{f.repo}/{f.path}", "start": start, "sent": sent, "status": status})
        if cut:
            try:
                import socket
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class Started:
    """A stand-in run as a process of its own, for tests: `url` is its address; close() ends it."""

    def __init__(self, content, *args):
        import os
        import select
        import subprocess
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--content", content, *args],
                                     stdout=subprocess.PIPE, text=True)
        ready, _, _ = select.select([self.proc.stdout], [], [], 30)
        if not ready:
            self.proc.kill()
            raise AssertionError("the hub stand-in did not print its address within 30 s")
        self.url = self.proc.stdout.readline().strip()

    def close(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--content", required=True)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--fault", choices=["none", "404", "stall", "stall-mid", "cut-once", "wrong-bytes",
                                        "unsafe-listing"])
    ap.add_argument("--rate", type=int, default=0, help="bytes per second per transfer (0: no limit)")
    ap.add_argument("--log")
    args = ap.parse_args()
    with open(args.content, encoding="utf-8") as f:
        content = json.load(f)
    fault = args.fault or content.get("fault", "none")
    server = Server(("127.0.0.1", args.port), Handler)
    server.hub = Hub(content, fault, args.rate, args.log)
    print(f"http://127.0.0.1:{server.server_address[1]}", flush=True)
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass
    finally:
        STOP.set()


if __name__ == "__main__":
    sys.exit(main())

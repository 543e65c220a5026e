"""Stand-in for `python -m pix2text.cli` in the tests.

The fake interpreter calls main(argv, state, state_path) with the arguments after `-m pix2text.cli`.
Behaviour comes from state["pix2text"] (re-read from state_path on every request, so a test can change
the answers of a running service):

  serve:   {"mode": "ok" | "never_ready" | "exit_early",
            "ready_delay": seconds before the port is listened on,
            "root": "welcome" | "other_message" | "not_json" | "error"   (answer of GET /),
            "busy_root_delay": seconds GET / waits while a POST is being answered (a busy service),
            "root_delay": seconds every GET / waits before answering,
            "root_seen": path that every GET / appends a line to when it arrives,
            "root_answered": path that every GET / appends a line to just before it answers,
            "exit_code": exit status for exit_early, "exit_lines": lines printed before exiting,
            "fail_first": N  -- the first N serve runs behave as exit_early (counted in fail_count_file),
            "fail_count_file": path,
            "child": true  -- the parent spawns a child that serves, like the real package,
            "parent_stays": true  -- with child: the parent lives on after its child has ended,
            "pid_file": path  -- every serving process appends "<role> <pid>"}
  answer:  {"status": 200, "reason": "OK", "body": text, "body_hex": bytes as hex (instead of body),
            "content_type": ..., "delay": seconds,
            "crash": "before_head" | "mid_body"  -- the whole service dies while answering a POST}
  record:  path where POST /pix2text writes the received request as JSON
  predict: {"exit_code": 0, "lines": [...], "markdown": text or null (null: no output.md),
            "sleep": seconds after printing the lines, "args_file": path,
            "calls_file": path  -- every run appends {"argv", "cwd", "pid"} as one JSON line,
            "per_input": [{"match": substring of the -i path, any of the keys above}]
                         -- the first rule that matches overrides those keys for that run}

Without an interpreter fake: python3 fake_pix2text_cli.py STATE_PATH ARGS...
"""

import json
import os
import re
import signal
import subprocess
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

WELCOME = {"message": "Welcome to Pix2Text Server!"}


def _load(state_path):
    try:
        with open(state_path, encoding="utf-8") as f:
            return json.load(f).get("pix2text", {})
    except (OSError, ValueError):
        return {}


def _option(argv, flag, default=None):
    if flag in argv:
        i = argv.index(flag)
        if i + 1 < len(argv):
            return argv[i + 1]
    return default


def _say(line, stream=sys.stdout):
    stream.write(line + "\n")
    stream.flush()


def _append(path, line):
    if path:
        with open(path, "a", encoding="utf-8") as f:
            f.write(line + "\n")


def parse_multipart(content_type, body):
    m = re.search(r'boundary=("?)([^";]+)\1', content_type)
    if not m:
        return None, []
    boundary = m.group(2).encode()
    fields = []
    chunks = body.split(b"--" + boundary)
    for chunk in chunks[1:]:
        if chunk.startswith(b"--"):
            break
        if chunk.startswith(b"\r\n"):
            chunk = chunk[2:]
        head, _, content = chunk.partition(b"\r\n\r\n")
        if content.endswith(b"\r\n"):
            content = content[:-2]
        headers = {}
        for line in head.decode("utf-8", "replace").split("\r\n"):
            k, _, v = line.partition(":")
            headers[k.strip().lower()] = v.strip()
        disp = headers.get("content-disposition", "")
        name = re.search(r'\bname="([^"]*)"', disp)
        filename = re.search(r'\bfilename="([^"]*)"', disp)
        field = {"name": name.group(1) if name else None}
        if filename:
            field["filename"] = filename.group(1)
            field["content_type"] = headers.get("content-type")
            field["hex"] = content.hex()
        else:
            field["value"] = content.decode("utf-8", "replace")
            if "content-type" in headers:
                field["content_type"] = headers["content-type"]
        fields.append(field)
    return boundary.decode(), fields


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    state_path = ""

    busy = 0  # POSTs being answered right now

    def log_message(self, fmt, *args):  # keep the service's output to what the tests choose
        pass

    def _send(self, status, body, content_type="application/json", reason=None):
        data = body.encode("utf-8") if isinstance(body, str) else body
        self.send_response(status, reason)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        serve = _load(self.state_path).get("serve", {})
        if serve.get("root_seen"):
            with open(serve["root_seen"], "a", encoding="utf-8") as f:
                f.write("GET /\n")
        if Handler.busy and serve.get("busy_root_delay"):
            time.sleep(serve["busy_root_delay"])
        time.sleep(serve.get("root_delay", 0))
        if serve.get("root_answered"):
            with open(serve["root_answered"], "a", encoding="utf-8") as f:
                f.write("GET /\n")
        root = serve.get("root", "welcome")
        if root == "welcome":
            self._send(200, json.dumps(WELCOME))
        elif root == "other_message":
            self._send(200, json.dumps({"message": "Hello"}))
        elif root == "not_json":
            self._send(200, "Welcome to Pix2Text Server!", "text/plain")
        else:
            self._send(500, json.dumps(WELCOME))

    def _read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().strip(), 16)
                if size == 0:
                    self.rfile.readline()
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length", "0")))

    def do_POST(self):
        state = _load(self.state_path)
        if self.path != "/pix2text":
            self._send(404, "not found", "text/plain")
            return
        content_type = self.headers.get("Content-Type", "")
        body = self._read_body()
        boundary, fields = parse_multipart(content_type, body)
        record = state.get("record")
        if record:
            with open(record, "w", encoding="utf-8") as f:
                json.dump({"content_type": content_type, "boundary": boundary, "fields": fields,
                           "headers": dict(self.headers.items())}, f)
        answer = state.get("answer", {})
        crash = answer.get("crash")
        if crash == "mid_body":
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n"
                             b'{"results": "cut')
            self.wfile.flush()
        if crash:
            os._exit(3)
        Handler.busy += 1
        try:
            time.sleep(answer.get("delay", 0))
        finally:
            Handler.busy -= 1
        body = bytes.fromhex(answer["body_hex"]) if "body_hex" in answer else answer.get("body", json.dumps({"results": "x"}))
        self._send(answer.get("status", 200), body,
                   answer.get("content_type", "application/json"), answer.get("reason"))


def _serve_here(port, state_path, role):
    serve = _load(state_path).get("serve", {})
    _append(serve.get("pid_file"), f"{role} {os.getpid()}")
    time.sleep(serve.get("ready_delay", 0))
    Handler.state_path = state_path
    server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
    _say(f"INFO:     Uvicorn running on http://127.0.0.1:{port}", sys.stderr)
    if serve.get("mode") == "never_ready":
        time.sleep(3600)
        return 0
    server.serve_forever()
    return 0


def _serve(argv, state_path):
    serve = _load(state_path).get("serve", {})
    port = int(_option(argv, "-p", "8503"))
    _say(f"serve -l {_option(argv, '-l')} -H {_option(argv, '-H')} -p {port}")

    failing = serve.get("mode") == "exit_early"
    count_file = serve.get("fail_count_file")
    if serve.get("fail_first") and count_file:
        runs = 0
        if os.path.exists(count_file):
            with open(count_file, encoding="utf-8") as f:
                runs = len(f.read().split())
        _append(count_file, str(os.getpid()))
        failing = runs < serve["fail_first"]
    if failing:
        for line in serve.get("exit_lines", []):
            _say(line, sys.stderr)
        return serve.get("exit_code", 0)

    if serve.get("child"):
        _append(serve.get("pid_file"), f"parent {os.getpid()}")
        child = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--serve-child",
                                  str(port), state_path])
        code = child.wait()
        if serve.get("parent_stays"):
            time.sleep(3600)
        return code
    return _serve_here(port, state_path, "server")


def _predict(argv, state_path):
    predict = dict(_load(state_path).get("predict", {}))
    source = _option(argv, "-i", "")
    for rule in predict.get("per_input", []):
        if rule.get("match", "") in source:
            predict.update({k: v for k, v in rule.items() if k != "match"})
            break
    if predict.get("calls_file"):
        _append(predict["calls_file"], json.dumps({"argv": argv, "cwd": os.getcwd(), "pid": os.getpid()},
                                                  ensure_ascii=False))
    if predict.get("args_file"):
        with open(predict["args_file"], "w", encoding="utf-8") as f:
            json.dump(argv, f)
    for line in predict.get("lines", ["predict started"]):
        _say(line)
    time.sleep(predict.get("sleep", 0))
    markdown = predict.get("markdown", "# Result\n\n$\\mathbfit{x}\\textle 1$\n")
    out = _option(argv, "-o")
    if markdown is not None and out:
        with open(os.path.join(out, "output.md"), "w", encoding="utf-8") as f:
            f.write(markdown)
    return predict.get("exit_code", 0)


def main(argv, state, state_path):
    del state  # re-read on demand: the tests change it while a service runs
    if argv and argv[0] == "serve":
        return _serve(argv[1:], state_path)
    if argv and argv[0] == "predict":
        return _predict(argv[1:], state_path)
    _say(f"fake pix2text.cli: unknown command {argv}", sys.stderr)
    return 2


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    if len(sys.argv) > 1 and sys.argv[1] == "--serve-child":
        sys.exit(_serve_here(int(sys.argv[2]), sys.argv[3], "child"))
    path = sys.argv[1]
    sys.exit(main(sys.argv[2:], {}, path))

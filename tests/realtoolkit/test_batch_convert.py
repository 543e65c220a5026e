#!/usr/bin/env python3
"""The batch conversion script against the real toolkit on the stand-in models: every file of one
batch comes out as `python -m pix2text.cli predict` (run as the client runs it) writes it, byte for
byte, from a single toolkit process. Run with the real-toolkit venv's python:

    VELLUMO_STANDIN_SET=SET python tests/realtoolkit/test_batch_convert.py

SET: a folder printed by standin_models/make_standins.py (made in the scratch folder when unset). It
puts itself in a network namespace with loopback alone (tests/realtoolkit/sealed.sh) when it is not
in one already: importing the toolkit probes public DNS servers.
"""

import json
import os
import queue
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from concurrent.futures import ThreadPoolExecutor


def _sealed():
    return [name for _, name in socket.if_nameindex()] == ["lo"]


if __name__ == "__main__" and not _sealed():
    _sealer = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sealed.sh")
    os.execv(_sealer, [_sealer, sys.executable, os.path.abspath(__file__), *sys.argv[1:]])

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
SCRIPT = os.path.join(REPO, "pyruntime", "batch_convert.py")
GENERATOR = os.path.join(HERE, "standin_models", "make_standins.py")
LANGUAGES = "en,ch_sim"  # the stand-in set holds the models of the client's default
LIMIT = 300  # seconds any one toolkit run may take
WORK = tempfile.mkdtemp(prefix="vellumo-batch-test-")
S = {}  # what setUpModule learnt

# What each page shows: table cells with ink ((row, column) of the stand-in's 2x2 grid), text lines.
DOCUMENTS = {
    "three-pages.pdf": [({(0, 0)}, 1), ({(0, 1), (1, 0)}, 0), ({(1, 1)}, 2)],
    "one-page.pdf": [({(1, 0)}, 1)],
}
GARBAGE = "garbage.pdf"  # bytes that are no PDF, under a PDF's name

# The batch, in the order it is fed. file: a name above (or a path that is not there); raw: a line
# sent as it is; a blank line goes before "one page", and takes no index.
ITEMS = [
    {"name": "three pages", "file": "three-pages.pdf", "outcome": "done"},
    {"name": "garbage bytes", "file": GARBAGE, "outcome": "failed"},
    {"name": "a page range", "file": "three-pages.pdf", "pages": [2, 0, 9], "outcome": "done"},
    {"name": "not JSON", "raw": b'{"pdf": "three-pages.pdf", \n', "outcome": "bad line"},
    {"name": "page numbers as text", "file": "one-page.pdf", "pages": "1-2", "outcome": "bad line"},
    {"name": "no such file", "file": "absent.pdf", "outcome": "failed"},
    {"name": "one page", "file": "one-page.pdf", "outcome": "done"},
]


def homes_env(root):
    env = dict(os.environ)
    for var, name in (("PIX2TEXT_HOME", "pix2text"), ("CNOCR_HOME", "cnocr"), ("CNSTD_HOME", "cnstd")):
        env[var] = os.path.join(root, name)
    env["HF_HUB_DISABLE_XET"] = "1"
    env["HF_HOME"] = os.path.join(WORK, "hf-home")  # never the user's token or cache
    env["MPLCONFIGDIR"] = os.path.join(WORK, "mpl")
    env["YOLO_CONFIG_DIR"] = os.path.join(WORK, "yolo")
    return env


def standin_set():
    if os.environ.get("VELLUMO_STANDIN_SET"):
        return os.environ["VELLUMO_STANDIN_SET"]
    out = subprocess.run([sys.executable, GENERATOR, os.path.join(WORK, "sets")], env=homes_env(WORK),
                         capture_output=True, text=True, timeout=LIMIT)
    if out.returncode != 0:
        raise AssertionError(f"the generator failed:\n{out.stdout}\n{out.stderr}")
    return out.stdout.strip().splitlines()[-1]


def write_pdf(path, pages, answers):
    import pymupdf as fitz
    size = 600  # square pages: the layout stand-in's 1024-pixel frame maps onto them unpadded
    s = size / 1024
    tx1, ty1, tx2, ty2 = [v * s for v in answers["layout_box_1024"]]
    cw, ch = (tx2 - tx1) / 2, (ty2 - ty1) / 2
    doc = fitz.open()
    for cells, lines in pages:
        page = doc.new_page(width=size, height=size)
        for r, c in cells:
            cx, cy = tx1 + (c + 0.5) * cw, ty1 + (r + 0.5) * ch
            page.draw_rect(fitz.Rect(cx - 30, cy - 6, cx + 30, cy + 6), color=(0, 0, 0), fill=(0, 0, 0))
        for n in range(lines):  # below the formula box, left of the table
            y = 440 + 40 * n
            page.draw_rect(fitz.Rect(60, y, 240, y + 14), color=(0, 0, 0), fill=(0, 0, 0))
    doc.save(path)
    doc.close()


def tree(folder):
    """{relative path: bytes} of every file below folder; None when there is no folder."""
    if not os.path.isdir(folder):
        return None
    found = {}
    for d, _, files in os.walk(folder):
        for f in files:
            with open(os.path.join(d, f), "rb") as fh:
                found[os.path.relpath(os.path.join(d, f), folder)] = fh.read()
    return found


def expected_pages(item):
    pages = DOCUMENTS[item["file"]]
    return sum(1 for k in range(len(pages)) if item.get("pages") is None or k in item["pages"])


def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    # the command may hold spaces and parentheses: the fields follow the last ')'
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                        found.append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
    return found


def peak_rss_now_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM in /proc status")


def predict(name, pdf, out_dir, pages=None, log_level="INFO"):
    """The client's own command for one PDF (it makes the output folder first)."""
    os.makedirs(out_dir)
    args = [sys.executable, "-m", "pix2text.cli", "predict", "-l", LANGUAGES, "--file-type", "pdf", "-i", pdf,
            "-o", out_dir, "--log-level", log_level]
    if pages is not None:
        args += ["--rec-kwargs", json.dumps({"page_numbers": pages}, separators=(",", ":"))]
    out = subprocess.run(args, env=homes_env(S["root"]), capture_output=True, text=True, timeout=LIMIT)
    return name, out.returncode, out.stderr


class Batch:
    """One script run fed an item at a time: a line goes in only once the one before has its done or
    failed line, so a script that waited for the end of its input would never answer."""

    def __init__(self, items, *args):
        self.events, self.other_stdout, self.children = [], [], set()
        fd, self.stderr_path = tempfile.mkstemp(dir=WORK, prefix="batch-", suffix=".log")
        started = time.monotonic()
        with os.fdopen(fd, "w") as err:
            self.proc = subprocess.Popen([sys.executable, SCRIPT, *args], env=homes_env(S["root"]),
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err)
        lines = queue.Queue()

        def read():
            for line in self.proc.stdout:
                lines.put(line)
            lines.put(None)
        threading.Thread(target=read, daemon=True).start()
        timer = threading.Timer(LIMIT, self.proc.kill)
        timer.start()
        self.times = {}
        try:
            if self._until(lines, lambda e: e["event"] in ("loaded", "loadFailed")) and \
                    self.events[-1]["event"] == "loaded":
                for index, line in enumerate(items):
                    self.proc.stdin.write(line)
                    self.proc.stdin.flush()
                    sent = time.monotonic()
                    if not self._until(lines, lambda e: e["event"] in ("done", "failed") and e.get("index") == index):
                        raise AssertionError(f"item {index} got no done or failed line:\n{self.events}\n"
                                             + self.stderr()[-5000:])
                    self.times[index] = time.monotonic() - sent
                self.peak_before_end = peak_rss_now_kb(self.proc.pid)
                self.proc.stdin.close()
            self._until(lines, lambda e: False)
            self.code = self.proc.wait()
        finally:
            timer.cancel()
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            for stream in (self.proc.stdin, self.proc.stdout):
                stream.close()
        self.seconds = time.monotonic() - started

    def _until(self, lines, wanted):
        """Takes lines until an event that is wanted (True) or the end of the output (False)."""
        while True:
            line = lines.get()
            if line is None:
                return False
            try:
                event = json.loads(line)
            except ValueError:
                self.other_stdout.append(line)
                continue
            self.events.append(event)
            self.children.update(children_of(self.proc.pid))
            if wanted(event):
                return True

    def stderr(self):
        with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def of(self, kind):
        return [e for e in self.events if e["event"] == kind]

    def for_index(self, index):
        return [e for e in self.events if e.get("index") == index]


def request_line(item):
    if "raw" in item:
        return item["raw"]
    request = {"pdf": os.path.join(WORK, item["file"]), "output_dir": item["out"]}
    if "pages" in item:
        request["page_numbers"] = item["pages"]
    return (json.dumps(request, ensure_ascii=False) + "\n").encode("utf-8")


def setUpModule():
    started = time.monotonic()
    set_dir = standin_set()
    with open(os.path.join(set_dir, "answers.json"), encoding="utf-8") as f:
        answers = json.load(f)
    S["root"] = os.path.join(WORK, "models")  # a copy: the toolkit never writes into the shared set
    shutil.copytree(os.path.join(set_dir, "models"), S["root"])
    for name, pages in DOCUMENTS.items():
        write_pdf(os.path.join(WORK, name), pages, answers)
    with open(os.path.join(WORK, GARBAGE), "wb") as f:
        f.write(bytes(range(256)) * 16)
    lines = []
    for i, item in enumerate(ITEMS):
        item["out"] = os.path.join(WORK, "batch", str(i))
        if "file" in item:
            os.makedirs(item["out"])  # as the client makes it before a conversion
        lines.append((b"\n" if item["name"] == "one page" else b"") + request_line(item))

    with ThreadPoolExecutor(2) as pool:  # two toolkit processes at a time
        batch = pool.submit(Batch, lines, "--languages", LANGUAGES, "--log-level", "INFO")
        runs = {item["name"]: (pool.submit(predict, item["name"], os.path.join(WORK, item["file"]),
                                           os.path.join(WORK, "predict", str(i)), item.get("pages")),
                               os.path.join(WORK, "predict", str(i)))
                for i, item in enumerate(ITEMS) if item["outcome"] in ("done", "failed")}
        unloadable = pool.submit(Batch, [], "--languages", LANGUAGES, "--log-level", "NO-SUCH-LEVEL")
        unloadable_predict = pool.submit(predict, "bad log level", os.path.join(WORK, "one-page.pdf"),
                                         os.path.join(WORK, "predict", "bad-log-level"), None, "NO-SUCH-LEVEL")
        S["batch"] = batch.result()
        S["predict"] = {name: (*run.result()[1:], folder) for name, (run, folder) in runs.items()}
        S["unloadable"], S["unloadable_predict"] = unloadable.result(), unloadable_predict.result()
    b = S["batch"]
    loaded = b.of("loaded")
    sys.stderr.write(f"\nbatch: {b.seconds:.1f} s in all, toolkit loaded in "
                     f"{loaded[0]['seconds'] if loaded else '?'} s; per item (s): "
                     + ", ".join(f"{ITEMS[i]['name']} {t:.1f}" for i, t in b.times.items())
                     + f"; the whole set-up {time.monotonic() - started:.0f} s\n")


def tearDownModule():
    if os.environ.get("VELLUMO_BATCH_KEEP"):
        sys.stderr.write(f"scratch kept: {WORK}\n")
    else:
        shutil.rmtree(WORK, ignore_errors=True)


def indexed(outcome):
    """(index in the batch, item) of the items with that outcome."""
    return [(i, item) for i, item in enumerate(ITEMS) if item["outcome"] == outcome]


class OutputTest(unittest.TestCase):
    def test_each_files_folder_is_what_predict_writes(self):
        b = S["batch"]
        self.assertEqual(b.code, 0, b.stderr()[-5000:])
        for i, item in indexed("done"):
            with self.subTest(item["name"]):
                code, stderr, predict_dir = S["predict"][item["name"]]
                self.assertEqual(code, 0, stderr[-5000:])
                expected, got = tree(predict_dir), tree(item["out"])
                self.assertIn("output.md", expected)
                self.assertTrue(any(p.endswith(".png") for p in expected), sorted(expected))
                self.assertEqual(sorted(got), sorted(expected))
                for path in expected:
                    self.assertEqual(got[path], expected[path], path)
        # The range is not the whole document: the comparison above tells them apart.
        whole, ranged = (tree(item["out"])["output.md"] for item in (ITEMS[0], ITEMS[2]))
        self.assertNotEqual(whole, ranged)

    def test_a_failing_file_gets_the_toolkits_words_and_the_batch_goes_on(self):
        b = S["batch"]
        for i, item in indexed("failed"):
            with self.subTest(item["name"]):
                code, stderr, predict_dir = S["predict"][item["name"]]
                self.assertNotEqual(code, 0)
                events = b.for_index(i)
                self.assertEqual([e["event"] for e in events], ["file", "failed"], events)
                self.assertIsNone(events[0]["pages"])
                error = events[1]["error"]
                self.assertTrue(error.strip(), events)
                self.assertIn(error, stderr, "not predict's own words")
                self.assertEqual(tree(item["out"]), tree(predict_dir))
        later = [i for i, item in indexed("done") if i > indexed("failed")[0][0]]
        self.assertTrue(later)
        for i in later:
            self.assertEqual(b.for_index(i)[-1]["event"], "done", b.for_index(i))

    def test_a_line_that_is_no_request_fails_alone(self):
        b = S["batch"]
        for i, item in indexed("bad line"):
            with self.subTest(item["name"]):
                events = b.for_index(i)
                self.assertEqual([e["event"] for e in events], ["failed"], events)
                self.assertTrue(events[0]["error"].startswith("bad request line: "), events)
                self.assertFalse(tree(item["out"]), "something was written for it")


class ProtocolTest(unittest.TestCase):
    def test_events_run_file_pages_then_done_for_each_item_in_order(self):
        b = S["batch"]
        self.assertEqual(b.other_stdout, [], "stdout holds JSON lines only")
        self.assertEqual(b.events[0]["event"], "loaded")
        self.assertIsInstance(b.events[0]["seconds"], (int, float))
        self.assertEqual(b.events[-1]["event"], "end")
        self.assertEqual([e.get("index") for e in b.events[1:-1]],
                         sorted(e.get("index") for e in b.events[1:-1]), "items interleaved")
        self.assertEqual(sorted({e["index"] for e in b.events[1:-1]}), list(range(len(ITEMS))),
                         "a blank line took an index, or an item was lost")
        for i, item in indexed("done"):
            with self.subTest(item["name"]):
                n = expected_pages(item)
                pdf = os.path.join(WORK, item["file"])
                self.assertEqual(b.for_index(i), [
                    {"event": "file", "index": i, "pdf": pdf, "pages": n},
                    *({"event": "page", "index": i, "page": k, "pages": n} for k in range(1, n + 1)),
                    {"event": "done", "index": i, "markdown": os.path.join(item["out"], "output.md")},
                ])

    def test_the_toolkit_is_loaded_once_in_one_process(self):
        b = S["batch"]
        self.assertEqual(len(b.of("loaded")), 1)
        self.assertEqual(b.children, set(), "the script started other processes")
        # Each load logs the layout model's path: once in a predict run, so once for the whole batch.
        layout = next(os.path.join(d, f) for d, _, fs in os.walk(S["root"]) for f in fs if f.endswith(".pt"))
        for name, (code, stderr, _) in S["predict"].items():
            self.assertEqual(stderr.count(layout), 1, name)
        self.assertEqual(b.stderr().count(layout), 1)

    def test_the_end_gives_the_peak_resident_size_in_kib(self):
        b = S["batch"]
        ends = b.of("end")
        self.assertEqual(len(ends), 1)
        peak = ends[0]["peak_rss_kb"]
        self.assertIsInstance(peak, int)
        self.assertGreaterEqual(peak, b.peak_before_end)
        self.assertLess(peak, 2 * b.peak_before_end)

    def test_a_toolkit_that_cannot_be_made_is_reported_in_its_words(self):
        b = S["unloadable"]
        _, code, stderr = S["unloadable_predict"]
        self.assertNotEqual(code, 0)
        self.assertEqual(b.code, 1, b.stderr()[-3000:])
        self.assertEqual([e["event"] for e in b.events], ["loadFailed"], b.events)
        self.assertIn(b.events[0]["error"], stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)

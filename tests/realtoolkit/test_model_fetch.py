#!/usr/bin/env python3
"""The model fetch script against the real toolkit (pix2text, huggingface_hub) and loopback hub
stand-ins. Run with the real-toolkit venv's python:  python tests/realtoolkit/test_model_fetch.py

The toolkit's plan is read once (it imports torch) and handed to the fetch and import runs with
--plan; `check` always reads the toolkit itself.
"""

import hashlib
import json
import os
import re
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
SCRIPT = os.path.join(REPO, "pyruntime", "model_fetch.py")
sys.path.insert(0, os.path.join(REPO, "tests", "fakes"))
import hub_standin  # noqa: E402  (the stand-in's content, to compare bytes)

SCRIPT_LIMIT = 240  # seconds any one script run may take
WORK = tempfile.mkdtemp(prefix="vellumo-fetch-test-")
PLAN = {}
CONTENT = {}


def homes_env(root):
    env = dict(os.environ)
    for var, name in (("PIX2TEXT_HOME", "pix2text"), ("CNOCR_HOME", "cnocr"), ("CNSTD_HOME", "cnstd")):
        env[var] = os.path.join(root, name)
    env["HF_HUB_DISABLE_XET"] = "1"
    env["HF_HOME"] = os.path.join(WORK, "hf-home")  # never the user's token or cache
    return env


# Runs the script with one step of its install made to fail, or its process killed there, as a virus
# scanner holding a file or a user quitting the client would:
#   rename-fails:N      the Nth rename of a new model folder into place fails (Windows: access denied)
#   killed-at-rename:N  the process is killed at that rename
#   killed-after-record the process is killed right after the new record is written
WITH_FAULT = r"""
import os, runpy, signal, sys
kind, _, n = os.environ["MODEL_FETCH_FAULT"].partition(":")
at, count, plain_rename, plain_replace = int(n or 0), [0], os.rename, os.replace

def rename(src, dst, *args, **kwargs):
    if os.path.isdir(src) and any(os.sep + s + os.sep in str(src) for s in (".importing", ".fetching")):
        count[0] += 1
        if count[0] == at:
            if kind == "killed-at-rename":
                os.kill(os.getpid(), signal.SIGKILL)
            raise PermissionError(13, "Access is denied", str(src))
    return plain_rename(src, dst, *args, **kwargs)

def replace(src, dst, *args, **kwargs):
    plain_replace(src, dst, *args, **kwargs)
    if kind == "killed-after-record" and str(dst).endswith("vellumo-models.json"):
        os.kill(os.getpid(), signal.SIGKILL)

os.rename, os.replace = rename, replace
sys.argv = sys.argv[1:]
runpy.run_path(sys.argv[0], run_name="__main__")
"""


# Runs the script with some of its module constants set (MODEL_FETCH_TUNED: JSON of name -> value), and
# with "free" the free bytes its disk reports: limits small enough for a test to reach.
TUNED = r"""
import importlib.util, json, os, shutil, sys
spec = importlib.util.spec_from_file_location("model_fetch", sys.argv[1])
script = importlib.util.module_from_spec(spec)
spec.loader.exec_module(script)
for name, value in json.loads(os.environ["MODEL_FETCH_TUNED"]).items():
    if name == "free":
        usage = shutil.disk_usage
        shutil.disk_usage = lambda path, free=value: usage(path)._replace(free=free)
    else:
        setattr(script, name, value)
sys.exit(script.main(sys.argv[2:]))
"""


class Run:
    """One script run: its JSON lines with the time each arrived, the rest of its output, its exit."""

    def __init__(self, args, root, kill_after_bytes=None, fault=None, tuned=None, limit=SCRIPT_LIMIT):
        self.events, self.times, self.text = [], [], []
        env = homes_env(root)
        command = [sys.executable, SCRIPT, *args]
        if fault:
            env["MODEL_FETCH_FAULT"] = fault
            command[1:1] = ["-c", WITH_FAULT]
        elif tuned:
            env["MODEL_FETCH_TUNED"] = json.dumps(tuned)
            command[1:1] = ["-c", TUNED]
        proc = subprocess.Popen(command, env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, bufsize=1)
        deadline = time.monotonic() + limit
        killed = False

        def watchdog():
            if proc.poll() is None:
                proc.kill()
        timer = threading.Timer(limit, watchdog)
        timer.start()
        try:
            for line in proc.stdout:
                if line.startswith("{"):
                    self.events.append(json.loads(line))
                    self.times.append(time.monotonic())
                    e = self.events[-1]
                    if kill_after_bytes is not None and e["event"] == "progress" and e["doneBytes"] > kill_after_bytes \
                            and not killed:
                        proc.send_signal(signal.SIGKILL)
                        killed = True
                else:
                    self.text.append(line)
            self.code = proc.wait()
        finally:
            timer.cancel()
            proc.stdout.close()
        if time.monotonic() > deadline:
            raise AssertionError(f"model_fetch.py {' '.join(args)} did not end within {limit} s")

    def kinds(self):
        return [e["event"] for e in self.events]

    def of(self, kind):
        return [e for e in self.events if e["event"] == kind]

    def log(self):
        return "".join(self.text) + "\n" + "\n".join(json.dumps(e) for e in self.events)


class StandIn(hub_standin.Started):
    def __init__(self, fault="none", rate=0, content=None):
        self.log_path = tempfile.mktemp(dir=WORK, suffix=".jsonl")
        super().__init__(content or CONTENT["path"], "--fault", fault, "--rate", str(rate), "--log", self.log_path)

    def bodies(self):
        if not os.path.exists(self.log_path):
            return []
        with open(self.log_path, encoding="utf-8") as f:
            return [json.loads(line) for line in f]


class LocalStandIn:
    """A stand-in in this process, its handler made to misbehave by a subclass."""

    def __init__(self):
        with open(CONTENT["path"], encoding="utf-8") as f:
            content = json.load(f)
        self.server = hub_standin.Server(("127.0.0.1", 0), self.handler(hub_standin.Handler))
        self.server.hub = hub_standin.Hub(content, "none", 0, None)
        threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True).start()
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"

    def handler(self, base):
        return base

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class OverlongStandIn(LocalStandIn):
    """File bodies run EXTRA bytes past the size the listing and the stand-in's own headers give (a
    broken mirror or proxy)."""
    EXTRA = 4096

    def handler(self, base):
        extra = self.EXTRA

        class Handler(base):
            def body(self, f, head, headers):
                if not head:
                    f = hub_standin.File(f.repo, f.path, f.size + extra, f.lfs)
                return super().body(f, head, headers)
        return Handler


class SlowStartStandIn(LocalStandIn):
    """Every file body waits until STALL seconds after the first one was asked for, then comes at full
    speed: a source slow to get going."""

    def __init__(self, stall):
        self.stall, self.first, self.lock = stall, [], threading.Lock()
        super().__init__()

    def handler(self, base):
        outer = self

        class Handler(base):
            def body(self, f, head, headers):
                if not head:
                    with outer.lock:
                        outer.first = outer.first or [time.monotonic()]
                    time.sleep(max(0.0, outer.first[0] + outer.stall - time.monotonic()))
                return super().body(f, head, headers)
        return Handler


def closed_port_url():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return f"http://127.0.0.1:{port}"


def served_files():
    """Every stand-in File the script fetches: each snapshot file, and each model zip."""
    out = []
    for m in PLAN["models"]:
        for f in CONTENT["repos"][m["repo"]]["files"]:
            if m.get("zip") and f["path"] != m["zip"]:
                continue
            data = None
            if "from" in f:
                with open(f["from"], "rb") as fh:
                    data = fh.read()
            size = len(data) if data is not None else f["size"]
            out.append(hub_standin.File(m["repo"], f["path"], size, size >= 10000, data))
    return out


def installed_files():
    """{relative path under the models root: bytes} of the complete set once installed."""
    return dict(CONTENT["installed"])


def partials(root):
    """The hub library's unfinished transfers anywhere below the models root."""
    return [os.path.join(folder, f) for folder, _, files in os.walk(root) for f in files if f.endswith(".incomplete")]


def model_files(root):
    """Every file under the three model folders (what the toolkit could take for a model)."""
    found = []
    for name in ("pix2text", "cnocr", "cnstd"):
        for folder, _, files in os.walk(os.path.join(root, name)):
            found += [os.path.relpath(os.path.join(folder, f), root) for f in files]
    return found


def setUpModule():
    root = os.path.join(WORK, "plan-root")
    started = time.monotonic()
    run = Run(["plan"], root)
    PLAN["seconds"] = time.monotonic() - started
    plans = run.of("toolkitPlan")
    if run.code != 0 or not plans:
        raise AssertionError("model_fetch.py plan failed:\n" + run.log())
    PLAN.update(plans[0])
    PLAN["path"] = os.path.join(WORK, "plan.json")
    with open(PLAN["path"], "w", encoding="utf-8") as f:
        f.write(json.dumps(plans[0]) + "\n")
    # Stand-in content: the files the toolkit looks for, a model file, and a small regular file; a
    # model the toolkit takes as a zip gets a zip of its folder.
    repos, installed = {}, {}
    for i, m in enumerate(PLAN["models"]):
        wanted = [e[len(m["dir"]) + 1:] for e in m["expects"]]
        wanted += [p[len(m["dir"]) + 1:].replace("*", "-standin") for p in m.get("patterns", [])]
        wanted = wanted or [m["repo"].split("/")[-1] + ".onnx"]
        content = {"config.json": 700, "README.md": 90}
        content.update({p: 300_000 + 7919 * (i + j) for j, p in enumerate(wanted)})
        if m.get("zip"):
            parent, base = m["dir"].rsplit("/", 1)
            zpath = os.path.join(WORK, f"model-{i}.zip")
            with zipfile.ZipFile(zpath, "w") as zf:
                for p, n in content.items():
                    data = hub_standin.File(m["repo"], p, n, True).bytes(0, n)
                    zf.writestr(f"{base}/{p}", data)
                    installed[f"{m['dir']}/{p}"] = data
            repos[m["repo"]] = {"files": [{"path": m["zip"], "from": zpath}, {"path": "README.md", "size": 90}]}
        else:
            repos[m["repo"]] = {"files": [{"path": p, "size": n} for p, n in content.items()]}
            for p, n in content.items():
                installed[f"{m['dir']}/{p}"] = hub_standin.File(m["repo"], p, n, n >= 10000).bytes(0, n)
    CONTENT.update({"repos": repos, "path": os.path.join(WORK, "content.json"), "installed": installed})
    with open(CONTENT["path"], "w", encoding="utf-8") as f:
        json.dump({"repos": repos}, f)
    sys.stderr.write(f"\nplan read in {PLAN['seconds']:.1f} s: "
                     + ", ".join(f"{m['name']} -> {m['dir']}" for m in PLAN["models"]) + "\n")


def tearDownModule():
    shutil.rmtree(WORK, ignore_errors=True)


class PlanTest(unittest.TestCase):
    def test_plan_names_the_services_models_in_the_three_folders(self):
        self.assertTrue(PLAN["toolkit"].startswith("pix2text "))
        self.assertGreaterEqual(len(PLAN["models"]), 4, PLAN["models"])
        for m in PLAN["models"]:
            self.assertIn(m["dir"].split("/")[0], ("pix2text", "cnocr", "cnstd"), m)
            self.assertRegex(m["repo"], r"^[\w.-]+/[\w.-]+$")
            for e in m["expects"]:
                self.assertTrue(e.startswith(m["dir"] + "/"), m)
        labels = " ".join(m["name"] for m in PLAN["models"])
        for part in ("layout", "formula detection", "formula recognition", "text detection", "text recognition",
                     "table"):
            self.assertIn(part + ":", labels)


class FetchCase(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(dir=WORK)
        self.hubs = []

    def tearDown(self):
        for h in self.hubs:
            h.close()

    def hub(self, fault="none", rate=0):
        h = StandIn(fault, rate)
        self.hubs.append(h)
        return h

    def fetch(self, *hubs_or_urls, read_toolkit=False, **kw):
        args = ["fetch"] if read_toolkit else ["fetch", "--plan", PLAN["path"]]
        for h in hubs_or_urls:
            args += ["--source", h if isinstance(h, str) else h.url]
        return Run(args, self.root, **kw)

    def assertComplete(self, run):
        self.assertEqual(run.code, 0, run.log())
        self.assertEqual(run.kinds()[-1], "done", run.log())
        with open(os.path.join(self.root, "vellumo-models.json"), encoding="utf-8") as f:
            record = json.load(f)
        self.assertEqual(record["version"], 1)
        self.assertEqual(record["toolkit"], PLAN["toolkit"])
        expected = installed_files()
        self.assertEqual(sorted((e["path"], e["size"]) for e in record["files"]),
                         sorted((p, len(d)) for p, d in expected.items()))
        self.assertEqual(sorted(model_files(self.root)), sorted(expected))
        for path, data in expected.items():
            with open(os.path.join(self.root, path), "rb") as fh:
                self.assertTrue(fh.read() == data, f"{path} holds other bytes")
        self.assertFalse(os.path.exists(os.path.join(self.root, ".fetching")))

    def assertNothingTaken(self, run):
        self.assertNotEqual(run.code, 0, run.log())
        self.assertEqual(run.kinds()[-1], "failed", run.log())
        self.assertFalse(os.path.exists(os.path.join(self.root, "vellumo-models.json")))
        self.assertEqual(model_files(self.root), [])



class FetchTest(FetchCase):
    def test_whole_set_with_progress_then_a_second_run_fetches_nothing(self):
        hub = self.hub(rate=1_500_000)
        run = self.fetch(hub, read_toolkit=True)  # as the client runs it: the plan from the toolkit
        self.assertComplete(run)
        total = sum(f.size for f in served_files())
        self.assertEqual(run.kinds()[:2], ["source", "plan"], run.log())
        plan = run.of("plan")[0]
        self.assertEqual(list(plan), ["event", "files", "bytes", "missingFiles", "missingBytes", "models"])
        self.assertEqual((plan["files"], plan["bytes"], plan["missingFiles"], plan["missingBytes"]),
                         (len(served_files()), total, len(served_files()), total))
        self.assertEqual(plan["models"], [m["name"] for m in PLAN["models"]])
        progress = run.of("progress")
        self.assertGreater(len(progress), 3, run.log())
        self.assertEqual(list(progress[0]), ["event", "file", "files", "name", "doneBytes", "totalBytes",
                                             "bytesPerSecond"])
        self.assertEqual((progress[-1]["doneBytes"], progress[-1]["totalBytes"]), (total, total))
        self.assertEqual([p["doneBytes"] for p in progress], sorted(p["doneBytes"] for p in progress))
        times = [t for t, e in zip(run.times, run.events) if e["event"] == "progress"]
        busiest = max(sum(1 for u in times if t <= u < t + 1.0) for t in times)
        self.assertLessEqual(busiest, 10, "progress lines in one second")
        self.assertEqual(run.of("done")[0], {"event": "done", "files": len(served_files()), "bytes": total})

        served = len(hub.bodies())
        again = self.fetch(hub)
        self.assertEqual(again.code, 0, again.log())
        self.assertEqual(again.kinds(), ["plan", "done"], again.log())
        self.assertEqual(again.of("plan")[0]["missingFiles"], 0)
        self.assertEqual(len(hub.bodies()), served, "a second run fetched again")

    def test_a_cut_transfer_resumes_without_fetching_again_what_arrived(self):
        hub = self.hub("cut-once")
        self.assertComplete(self.fetch(hub))
        sent = {}
        for b in hub.bodies():
            sent[b["path"]] = sent.get(b["path"], 0) + b["sent"]
        for f in served_files():
            # What arrived stays; the library only loses the read it was in the middle of (64 KiB).
            self.assertLessEqual(sent.get(f"{f.repo}/{f.path}"), f.size + 65536, f"{f.repo}/{f.path} sent again")
        self.assertTrue(any(b["start"] > 0 for b in hub.bodies()), "no transfer resumed")

    def test_a_failing_first_source_falls_through_to_the_second(self):
        cases = [
            ("404", "404", False),
            ("stall", "timed out", False),
            ("stall-mid", "timed out", True),
            ("wrong-bytes", "do not match", False),
            ("unsafe-listing", "unsafe file", False),
        ]
        for fault, reason, resumes in cases:
            with self.subTest(fault=fault):
                self.root = tempfile.mkdtemp(dir=WORK)
                bad, good = self.hub(fault), self.hub()
                run = self.fetch(bad, good)
                self.assertComplete(run)
                kinds = run.kinds()
                self.assertEqual(kinds[0], "source")
                self.assertEqual(kinds.count("sourceFailed"), 1, run.log())
                self.assertLess(kinds.index("sourceFailed"), kinds.index("source", 1))
                failed = run.of("sourceFailed")[0]
                self.assertEqual(failed["url"], bad.url)
                self.assertIn(reason, failed["reason"].lower() if reason.islower() else failed["reason"])
                self.assertEqual(run.of("source")[1]["url"], good.url)
                if resumes:  # the good source sent only what the stalled one had not
                    got = {}
                    for b in good.bodies():
                        got[b["path"]] = got.get(b["path"], 0) + b["sent"]
                    lfs = [f for f in served_files() if f.lfs]
                    self.assertTrue(any(got.get(f"{f.repo}/{f.path}", 0) < f.size for f in lfs), got)

    def test_a_source_too_slow_gives_way_to_the_next(self):
        # A window a test can wait out; a stall of half of it at the start must still not trip it (the
        # script's own window is four times the longest stall TIMEOUT lets by).
        window = 6

        def slow_start():
            h = SlowStartStandIn(window / 2)
            self.hubs.append(h)
            return [h]
        cases = [
            # Never silent for TIMEOUT, so only the rate can end it.
            ("a byte every half second, then a good source", lambda: [self.hub(rate=2), self.hub()], True),
            ("a stall at the start, then full speed", slow_start, False),
        ]
        for name, sources, given_up in cases:
            with self.subTest(name):
                self.root = tempfile.mkdtemp(dir=WORK)
                hubs = sources()
                run = self.fetch(*hubs, tuned={"RATE_WINDOW": window}, limit=120)
                self.assertComplete(run)
                failed = run.of("sourceFailed")
                if given_up:
                    self.assertEqual([f["url"] for f in failed], [hubs[0].url], run.log())
                    self.assertIn(f"{hubs[0].url} is too slow", failed[0]["reason"])
                    self.assertRegex(failed[0]["reason"], r"\d bytes/s over the last \d+ s", run.log())
                    self.assertEqual(run.of("source")[-1]["url"], hubs[1].url)
                else:
                    self.assertEqual((failed, len(run.of("source"))), ([], 1), run.log())

    def test_a_damaged_record_is_said_and_never_carried_into_the_next(self):
        hub = self.hub()
        self.assertComplete(self.fetch(hub))
        record_path = os.path.join(self.root, "vellumo-models.json")
        with open(record_path, encoding="utf-8") as f:
            sound = f.read()
        outside = json.loads(sound)
        outside["files"].append({"path": "../outside.bin", "size": 3})
        cases = [
            ("cut short", sound[: len(sound) // 2], "cannot be read"),
            ("a path outside the models", json.dumps(outside), "a path outside the models: '../outside.bin'"),
        ]
        for name, damaged, said in cases:
            with self.subTest(name):
                with open(record_path, "w", encoding="utf-8") as f:
                    f.write(damaged)
                # No source reachable: every model is in place, and the run says what it cannot trust.
                run = self.fetch(closed_port_url())
                self.assertEqual(run.kinds()[0], "recordDamaged", run.log())
                self.assertIn(said, run.of("recordDamaged")[0]["reason"])
                self.assertEqual(run.of("failed")[0]["reason"], "all sources failed")
                # With a source, the set is checked again and the new record is sound.
                run = self.fetch(hub)
                self.assertComplete(run)
                with open(record_path, encoding="utf-8") as f:
                    self.assertNotIn("..", f.read())

    def test_every_source_failing_leaves_nothing_taken_for_a_model(self):
        cases = [("404 and a closed port", ["404", None]), ("wrong bytes only", ["wrong-bytes"])]
        for name, faults in cases:
            with self.subTest(name):
                self.root = tempfile.mkdtemp(dir=WORK)
                sources = [self.hub(f) if f else closed_port_url() for f in faults]
                run = self.fetch(*sources)
                self.assertNothingTaken(run)
                self.assertEqual(run.kinds().count("sourceFailed"), len(sources))
                self.assertEqual(run.of("failed")[0]["reason"], "all sources failed")

    def test_a_killed_fetch_leaves_no_model_and_the_next_one_resumes(self):
        hub = self.hub(rate=400_000)
        killed = self.fetch(hub, kill_after_bytes=200_000)
        self.assertEqual(killed.code, -signal.SIGKILL, killed.log())
        self.assertFalse(os.path.exists(os.path.join(self.root, "vellumo-models.json")))
        self.assertEqual(model_files(self.root), [])
        self.assertComplete(self.fetch(hub))
        time.sleep(0.5)  # the stand-in notes a body cut by the kill only when its next write fails
        total = sum(f.size for f in served_files())
        sent = sum(b["sent"] for b in hub.bodies())
        # What arrived before the kill is not fetched again, but for the read each transfer was in.
        self.assertLessEqual(sent, total + 4 * 65536, "the second run fetched again what had arrived")
        self.assertTrue(any(b["start"] > 0 for b in hub.bodies()), "no transfer resumed")

    def test_bytes_past_a_files_end_poison_no_later_fetch(self):
        def overlong():
            h = OverlongStandIn()
            self.hubs.append(h)
            return h

        def an_earlier_run_from_it():
            run = self.fetch(overlong())
            self.assertNothingTaken(run)
            self.assertEqual(partials(self.root), [], "files that failed on every try kept their partial transfers")
            return [self.hub()]

        def partials_past_the_end():
            # As left by a run killed before they were dropped.
            killed = self.fetch(self.hub(rate=400_000), kill_after_bytes=200_000)
            self.assertEqual(killed.code, -signal.SIGKILL, killed.log())
            left = partials(self.root)
            self.assertTrue(left, "the killed run left no partial transfer")
            longest = max(f.size for f in served_files())
            for path in left:
                with open(path, "ab") as f:
                    f.write(bytes(longest))
            return [self.hub()]

        cases = [
            ("an over-long source, then a good one", lambda: [overlong(), self.hub()], 1),
            ("an over-long source in the run before", an_earlier_run_from_it, 0),
            ("partial transfers longer than their files", partials_past_the_end, 0),
        ]
        for name, sources, failures in cases:
            with self.subTest(name):
                self.root = tempfile.mkdtemp(dir=WORK)
                run = self.fetch(*sources())
                self.assertComplete(run)
                self.assertEqual(run.kinds().count("sourceFailed"), failures, run.log())

    def test_the_hub_librarys_cache_notes_are_left_out_of_the_set(self):
        def notes(folder):  # what the library's own download tool leaves in a folder it fetched into
            return {f"{folder}/.cache/huggingface/.gitignore": b"*\n",
                    f"{folder}/.cache/huggingface/download/config.json.metadata": b"0" * 40 + b"\n"}

        def in_a_pack():
            content = pack_content()
            for m in PLAN["models"]:
                content.update(notes(m["dir"]))
            pack = build_pack(os.path.join(WORK, "with-notes.zip"), content)
            return Run(["import-pack", pack, "--plan", PLAN["path"]], self.root)

        def in_a_model_zip():
            with open(CONTENT["path"], encoding="utf-8") as f:
                content = json.load(f)
            zipped = [m for m in PLAN["models"] if m.get("zip")]
            self.assertTrue(zipped, "the toolkit takes no model as a zip")
            for m in zipped:
                entry = next(e for e in content["repos"][m["repo"]]["files"] if e["path"] == m["zip"])
                path = os.path.join(WORK, "with-notes-" + os.path.basename(entry["from"]))
                shutil.copy(entry["from"], path)
                with zipfile.ZipFile(path, "a") as zf:
                    for name, data in notes(m["dir"].rsplit("/", 1)[1]).items():
                        zf.writestr(name, data)
                entry["from"] = path
            content_path = os.path.join(WORK, "content-with-notes.json")
            with open(content_path, "w", encoding="utf-8") as f:
                json.dump(content, f)
            hub = StandIn(content=content_path)
            self.hubs.append(hub)
            return self.fetch(hub)

        for name, install in (("in a pack", in_a_pack), ("in a model zip from a source", in_a_model_zip)):
            with self.subTest(name):
                self.root = tempfile.mkdtemp(dir=WORK)
                self.assertComplete(install())  # the record lists no note
                again = self.fetch(closed_port_url())
                self.assertEqual((again.code, again.kinds()), (0, ["plan", "done"]), again.log())

    def test_sources_that_share_one_parent_only(self):
        env_root = tempfile.mkdtemp(dir=WORK)
        env = homes_env(env_root)
        env["CNSTD_HOME"] = os.path.join(env_root, "elsewhere", "cnstd")
        out = subprocess.run([sys.executable, SCRIPT, "fetch", "--plan", PLAN["path"], "--source", "http://x"],
                             env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(out.returncode, 1)
        last = json.loads(out.stdout.strip().splitlines()[-1])
        self.assertEqual(last["event"], "failed")
        self.assertIn("one parent", last["reason"])


def build_pack(path, content, extra=()):
    """content: relative path -> bytes; extra: (ZipInfo, bytes) added as they are."""
    with zipfile.ZipFile(path, "w") as zf:
        for name, data in content.items():
            zf.writestr(name, data)
        for info, data in extra:
            zf.writestr(info, data)
    return path


def pack_content():
    return installed_files()


class PackTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(dir=WORK)

    def test_a_complete_pack_is_imported(self):
        pack = build_pack(os.path.join(WORK, "good.zip"), pack_content())
        run = Run(["import-pack", pack, "--plan", PLAN["path"]], self.root)
        self.assertEqual(run.code, 0, run.log())
        self.assertEqual(run.kinds()[0], "plan")
        self.assertEqual(run.kinds()[-1], "done")
        self.assertTrue(run.of("progress"))
        with open(os.path.join(self.root, "vellumo-models.json"), encoding="utf-8") as f:
            record = json.load(f)
        self.assertEqual(sorted((e["path"], e["size"]) for e in record["files"]),
                         sorted((p, len(d)) for p, d in installed_files().items()))
        self.assertEqual(sorted(model_files(self.root)), sorted(installed_files()))
        self.assertFalse(os.path.exists(os.path.join(self.root, ".importing")))

    def test_unsafe_or_incomplete_packs_are_refused_before_anything_is_written(self):
        def link(name):
            info = zipfile.ZipInfo(name)
            info.external_attr = (stat.S_IFLNK | 0o777) << 16
            return info

        def fifo(name):
            info = zipfile.ZipInfo(name)
            info.external_attr = (stat.S_IFIFO | 0o644) << 16
            return info
        full = pack_content()
        first = sorted(full)[0]
        folder, file = first.rsplit("/", 1)
        parent, leaf = folder.rsplit("/", 1)
        incomplete = {p: d for p, d in full.items() if not p.startswith(PLAN["models"][0]["dir"] + "/")}

        def named(name):
            return [(zipfile.ZipInfo(name), b"x")]
        cases = [
            ("dot-dot", full, [(zipfile.ZipInfo("pix2text/../../escape.txt"), b"x")], "unsafe name"),
            ("absolute", full, [(zipfile.ZipInfo("/pix2text/abs.txt"), b"x")], "unsafe name"),
            ("link", full, [(link("pix2text/link"), b"/etc/passwd")], "link"),
            ("special file", full, [(fifo("cnocr/fifo"), b"")], "special file"),
            ("outside the model folders", full, [(zipfile.ZipInfo("other/x.bin"), b"x")], "outside"),
            ("a file at the top", full, [(zipfile.ZipInfo("pix2text"), b"x")], "outside"),
            ("incomplete", incomplete, [], "lacks"),
            # Names Windows would store under another name, or not at all.
            ("only the case differs", full, named(f"{folder}/{file.swapcase()}"),
             ("differ only in case", first, f"{folder}/{file.swapcase()}")),
            ("only the case of a folder differs", full, named(f"{parent}/{leaf.swapcase()}/extra.bin"),
             ("differ only in case", folder, f"{parent}/{leaf.swapcase()}")),
            ("a file and a folder of one name", full, named(f"{first}/inside.bin"),
             ("both as a file and as a folder", first)),
            ("a trailing dot", full, named(f"{folder}/model."), ("ending in a dot or a space", f"{folder}/model.")),
            ("a trailing space", full, named("pix2text/notes /a.txt"),
             ("ending in a dot or a space", "pix2text/notes /a.txt")),
            ("a device name", full, named("cnocr/CON"), ("device", "cnocr/CON")),
            ("a device name with an extension", full, named(f"{folder}/nul.txt"), ("device", f"{folder}/nul.txt")),
            ("a device name as a folder", full, named("cnstd/com1/a.bin"), ("device", "cnstd/com1/a.bin")),
            ("a numbered device in lower case", full, named("pix2text/lpt9.onnx"), ("device", "pix2text/lpt9.onnx")),
            ("a character Windows refuses", full, named(f"{folder}/a?b.onnx"), ("character", f"{folder}/a?b.onnx")),
        ]
        for name, content, extra, reason in cases:
            with self.subTest(name):
                pack = build_pack(os.path.join(WORK, "bad.zip"), content, extra)
                run = Run(["import-pack", pack, "--plan", PLAN["path"]], self.root)
                self.assertEqual(run.code, 1, run.log())
                self.assertEqual(run.kinds(), ["failed"], run.log())
                for part in (reason if isinstance(reason, tuple) else (reason,)):
                    self.assertIn(part, run.of("failed")[0]["reason"])
                self.assertEqual(os.listdir(self.root), [".model-fetch.lock"] if os.listdir(self.root) else [])
                self.assertEqual(model_files(self.root), [])
        with self.subTest("not a zip"):
            junk = os.path.join(WORK, "junk.zip")
            with open(junk, "wb") as f:
                f.write(full[first][:1000])
            run = Run(["import-pack", junk, "--plan", PLAN["path"]], self.root)
            self.assertEqual((run.code, run.kinds()), (1, ["failed"]), run.log())


def zip_records(data):
    """(offset, name) of each record of a zip's directory."""
    end = data.rfind(b"PK\x05\x06")
    at, out = struct.unpack_from("<I", data, end + 16)[0], []
    while data[at:at + 4] == b"PK\x01\x02":
        n, m, k = struct.unpack_from("<HHH", data, at + 28)
        out.append((at, data[at + 46:at + 46 + n].decode()))
        at += 46 + n + m + k
    return out


def patch_zip(path, declare=None, entries=None, break_last=False):
    """Makes a zip lie: declare=(name, size) gives an entry's headers that size; entries sets the
    count its end gives; break_last spoils the last directory record (zipfile fails on reading it,
    so a refusal naming the count shows the directory was never read)."""
    with open(path, "rb") as f:
        data = bytearray(f.read())
    records = zip_records(data)
    if declare:
        name, size = declare
        at = next(a for a, n in records if n == name)
        struct.pack_into("<I", data, at + 24, size)
        struct.pack_into("<I", data, struct.unpack_from("<I", data, at + 42)[0] + 22, size)
    if entries is not None:
        struct.pack_into("<HH", data, data.rfind(b"PK\x05\x06") + 8, entries, entries)
    if break_last:
        data[records[-1][0]:records[-1][0] + 4] = b"XXXX"
    with open(path, "wb") as f:
        f.write(data)
    return path


def deflated(name):
    info = zipfile.ZipInfo(name)
    info.compress_type = zipfile.ZIP_DEFLATED
    return info


def sizes_in(reason):
    """The needed and the free bytes a refusal for lack of space gives, as numbers, and the unit each
    was given in."""
    units = {"bytes": 1, "KB": 1 << 10, "MB": 1 << 20, "GB": 1 << 30}
    m = re.search(r"needs ([\d.]+) (\w+), ([\d.]+) (\w+) is free", reason)
    if not m:
        raise AssertionError(f"no needed and free sizes in: {reason}")
    return [(float(m[i]) * units[m[i + 1]], units[m[i + 1]]) for i in (1, 3)]


class ZipBoundsTest(FetchCase):
    """Zips, packs and model zips from a source alike, unpack to no more than they can bear."""
    BOMB = 20 << 20  # zeros: 20 KB packed

    def zipped_models(self):
        zipped = [m for m in PLAN["models"] if m.get("zip")]
        self.assertTrue(zipped, "the toolkit takes no model as a zip")
        return zipped

    def model_zip_source(self, label, rewrite):
        """A stand-in serving every model zip changed by rewrite(zip path, the model's folder name)."""
        with open(CONTENT["path"], encoding="utf-8") as f:
            content = json.load(f)
        for m in self.zipped_models():
            entry = next(e for e in content["repos"][m["repo"]]["files"] if e["path"] == m["zip"])
            path = os.path.join(WORK, f"{label}-{os.path.basename(entry['from'])}")
            shutil.copy(entry["from"], path)
            rewrite(path, m["dir"].rsplit("/", 1)[1])
            entry["from"] = path
        content_path = os.path.join(WORK, f"content-{label}.json")
        with open(content_path, "w", encoding="utf-8") as f:
            json.dump(content, f)
        hub = StandIn(content=content_path)
        self.hubs.append(hub)
        return hub

    def assertRefusedPack(self, run, *parts, early=True):
        """early: before a byte is unpacked."""
        self.assertEqual((run.code, run.kinds()[-1]), (1, "failed"), run.log())
        if early:
            self.assertEqual(run.kinds(), ["failed"], run.log())
        for part in parts:
            self.assertIn(part, run.of("failed")[0]["reason"])
        self.assertEqual(set(os.listdir(self.root)) - {".model-fetch.lock"}, set())

    def assertSourceRefused(self, run, bad, *parts):
        self.assertComplete(run)
        failed = run.of("sourceFailed")
        self.assertEqual([f["url"] for f in failed], [bad.url], run.log())
        for part in parts:
            self.assertIn(part, failed[0]["reason"])

    def test_zip_bombs_are_refused(self):
        bomb_dir = PLAN["models"][0]["dir"]

        def bomb(path, base, declared=None):
            with zipfile.ZipFile(path, "a") as zf:
                zf.writestr(deflated(f"{base}/bomb.bin"), bytes(self.BOMB))
            if declared:
                patch_zip(path, declare=(f"{base}/bomb.bin", declared))

        def pack(declared=None):
            path = build_pack(os.path.join(WORK, "bomb.zip"), pack_content())
            bomb(path, bomb_dir, declared)
            return Run(["import-pack", path, "--plan", PLAN["path"]], self.root)

        def floor_sized():  # each entry small enough to pass alone
            n = 1 << 20
            path = build_pack(os.path.join(WORK, "floor.zip"), {},
                              [(deflated(f"{bomb_dir}/part-{i}.bin"), bytes(n)) for i in range(40)])
            return Run(["import-pack", path, "--plan", PLAN["path"]], self.root)

        def from_a_source(declared=None):
            bad = self.model_zip_source("bomb", lambda path, base: bomb(path, base, declared))
            return self.fetch(bad, self.hub()), bad

        cases = [
            ("a pack, the entry's header giving its real size", lambda: pack(), "holds an entry that unpacks to"),
            # Found when the entry runs past its header, so after others were unpacked.
            ("a pack, the entry's header giving less", lambda: pack(4096), "bomb.bin"),
            ("a pack of many entries each within bounds", floor_sized, "the pack unpacks to"),
            ("a model zip, the entry's header giving its real size", lambda: from_a_source(),
             "holds an entry that unpacks to"),
            ("a model zip, the entry's header giving less", lambda: from_a_source(4096), "bomb.bin"),
        ]
        for name, run, reason in cases:
            with self.subTest(name):
                self.root = tempfile.mkdtemp(dir=WORK)
                got = run()
                if isinstance(got, tuple):
                    self.assertSourceRefused(*got, reason)
                else:
                    self.assertRefusedPack(got, reason, early="giving less" not in name)

    def test_too_many_entries_are_refused_from_the_zips_end(self):
        content = pack_content()
        limit = len(content)

        def pack(extra, tuned, **patch):
            path = build_pack(os.path.join(WORK, "many.zip"), content,
                              [(zipfile.ZipInfo(f"pix2text/extra/{i}"), b"") for i in range(extra)])
            patch_zip(path, **patch)
            return Run(["import-pack", path, "--plan", PLAN["path"]], self.root, tuned=tuned)

        def model_zips():
            most = 0
            for m in self.zipped_models():
                entry = next(e for e in CONTENT["repos"][m["repo"]]["files"] if e["path"] == m["zip"])
                with zipfile.ZipFile(entry["from"]) as zf:
                    most = max(most, len(zf.infolist()))

            def pad(path, base):
                with zipfile.ZipFile(path, "a") as zf:
                    for i in range(most + 1 - len(zf.infolist())):
                        zf.writestr(f"{base}/extra-{i}.txt", b"x")
            bad = self.model_zip_source("many", pad)
            return (self.fetch(bad, self.hub(), tuned={"MODEL_ZIP_MAX_MEMBERS": most}), bad), most

        cases = [
            ("a pack", lambda: (pack(1, {"PACK_MAX_MEMBERS": limit}, break_last=True), limit)),
            # Past 65535 entries the count is in the zip64 end record; the plain one holds 65535.
            ("a zip64 pack", lambda: (pack(70_001 - limit, {"PACK_MAX_MEMBERS": 70_000}, break_last=True), 70_000)),
            ("a model zip from a source", model_zips),
        ]
        for name, run in cases:
            with self.subTest(name):
                self.root = tempfile.mkdtemp(dir=WORK)
                got, most = run()
                reason = f"has more than {most} entries"
                if isinstance(got, tuple):
                    self.assertSourceRefused(*got, reason)
                else:
                    self.assertRefusedPack(got, reason)
        with self.subTest("a pack whose end understates a long directory"):
            self.root = tempfile.mkdtemp(dir=WORK)
            run = pack(5000, {"PACK_MAX_MEMBERS": limit}, entries=1, break_last=True)
            self.assertRefusedPack(run, "directory is longer than its end says")

    def test_unpacking_needs_free_space_on_the_models_disk(self):
        margin = 1 << 20
        need = sum(len(d) for d in pack_content().values()) + margin
        pack = build_pack(os.path.join(WORK, "room.zip"), pack_content())

        def import_pack(free):
            return Run(["import-pack", pack, "--plan", PLAN["path"]], self.root,
                       tuned={"DISK_MARGIN": margin, "free": free})
        cases = [("one byte short", need - 1, False), ("just enough", need, True)]
        for name, free, fits in cases:
            with self.subTest(name):
                self.root = tempfile.mkdtemp(dir=WORK)
                run = import_pack(free)
                if fits:
                    self.assertEqual((run.code, run.kinds()[-1]), (0, "done"), run.log())
                    continue
                self.assertRefusedPack(run, "not enough free space", self.root)
                for (got, unit), want in zip(sizes_in(run.of("failed")[0]["reason"]), (need, free)):
                    self.assertLessEqual(abs(got - want), unit * 0.05 + 1, run.log())
        with self.subTest("a model zip from a source"):
            self.root = tempfile.mkdtemp(dir=WORK)
            run = self.fetch(self.hub(), tuned={"DISK_MARGIN": margin, "free": margin})
            self.assertNothingTaken(run)
            self.assertEqual(run.of("sourceFailed"), [], "no other source would have more room")
            reason = run.of("failed")[0]["reason"]
            self.assertIn("not enough free space", reason)
            self.assertIn(self.zipped_models()[0]["zip"], reason)
            needed, free = sizes_in(reason)
            self.assertGreater(needed[0], margin)
            self.assertLessEqual(abs(free[0] - margin), free[1] * 0.05)


class InstallTest(unittest.TestCase):
    """Replacing an installed set: the old one stays whole until the new one is recorded."""

    def install_old_set(self):
        self.root = tempfile.mkdtemp(dir=WORK)
        old = build_pack(os.path.join(WORK, "old.zip"), {p: b"old " + d for p, d in pack_content().items()})
        run = Run(["import-pack", old, "--plan", PLAN["path"]], self.root)
        self.assertEqual(run.code, 0, run.log())

    def state(self):
        """The model files and the record, as bytes."""
        out = {}
        for path in model_files(self.root) + ["vellumo-models.json"]:
            full = os.path.join(self.root, path)
            if os.path.exists(full):
                with open(full, "rb") as f:
                    out[path] = f.read()
        return out

    def assertNewSet(self, run):
        self.assertEqual((run.code, run.kinds()[-1]), (0, "done"), run.log())
        state = self.state()
        record = json.loads(state.pop("vellumo-models.json"))
        self.assertTrue(state == installed_files(), "the new set is not in place")
        self.assertEqual(sorted((e["path"], e["size"]) for e in record["files"]),
                         sorted((p, len(d)) for p, d in installed_files().items()))

    def assertNoLeftovers(self):
        known = {".model-fetch.lock", ".fetching", "vellumo-models.json", "pix2text", "cnocr", "cnstd"}
        self.assertEqual(sorted(set(os.listdir(self.root)) - known), [])

    def test_a_set_that_cannot_move_in_leaves_the_old_one_as_it_was(self):
        new_pack = build_pack(os.path.join(WORK, "new.zip"), pack_content())
        hub = StandIn()
        self.addCleanup(hub.close)

        def import_pack(fault=None):
            return Run(["import-pack", new_pack, "--plan", PLAN["path"]], self.root, fault=fault)

        def fetch(fault=None):
            return Run(["fetch", "--plan", PLAN["path"], "--source", hub.url], self.root, fault=fault)

        def a_file_went_missing():  # or the fetch would find the old set complete
            os.remove(os.path.join(self.root, sorted(model_files(self.root))[0]))
        cases = [
            ("import, the first folder", import_pack, None, "rename-fails:1"),
            ("import, a folder after others moved in", import_pack, None, "rename-fails:3"),
            ("fetch, a folder after others moved in", fetch, a_file_went_missing, "rename-fails:3"),
        ]
        for name, run, prepare, fault in cases:
            with self.subTest(name):
                self.install_old_set()
                if prepare:
                    prepare()
                before = self.state()
                failed = run(fault)
                self.assertEqual((failed.code, failed.kinds()[-1]), (1, "failed"), failed.log())
                reason = failed.of("failed")[0]["reason"]
                self.assertIn("could not be moved into place", reason)
                self.assertIn("Access is denied", reason)
                self.assertTrue(self.state() == before, "the old set was not left as it was:\n" + failed.log())
                self.assertNoLeftovers()
                served = len(hub.bodies())
                self.assertNewSet(run())
                # A fetched set waits for the retry: nothing is fetched again.
                self.assertEqual(len(hub.bodies()), served, "the retry fetched again what had arrived")

    def test_a_run_killed_while_moving_in_is_settled_by_the_next(self):
        new_pack = build_pack(os.path.join(WORK, "new.zip"), pack_content())
        cases = [
            # Before the new record: the old set goes back, with its record.
            ("killed between two folders", "killed-at-rename:3", False),
            # After it: the new set is whole and stays.
            ("killed right after the new record", "killed-after-record", True),
        ]
        for name, fault, stays in cases:
            with self.subTest(name):
                self.install_old_set()
                before = self.state()
                killed = Run(["import-pack", new_pack, "--plan", PLAN["path"]], self.root, fault=fault)
                self.assertEqual(killed.code, -signal.SIGKILL, killed.log())
                # The next run finds a complete set without reaching a source.
                after = Run(["fetch", "--plan", PLAN["path"], "--source", closed_port_url()], self.root)
                self.assertEqual((after.code, after.kinds()), (0, ["plan", "done"]), after.log())
                if stays:
                    self.assertNewSet(after)
                else:
                    self.assertTrue(self.state() == before, "the old set did not go back as it was:\n" + after.log())
                self.assertNoLeftovers()


class CheckTest(unittest.TestCase):
    def test_check_goes_from_all_missing_to_none_missing(self):
        root = tempfile.mkdtemp(dir=WORK)
        before = Run(["check"], root)
        self.assertEqual(before.code, 1, before.log())
        self.assertEqual(before.kinds(), ["check"], before.log())
        self.assertEqual(sorted(before.of("check")[0]["missing"]), sorted(m["name"] for m in PLAN["models"]))
        self.assertEqual(model_files(root), [], "check wrote into the model folders")
        pack = build_pack(os.path.join(WORK, "check.zip"), pack_content())
        self.assertEqual(Run(["import-pack", pack, "--plan", PLAN["path"]], root).code, 0)
        after = Run(["check"], root)
        self.assertEqual((after.code, after.kinds()), (0, ["check"]), after.log())
        self.assertEqual(after.of("check")[0]["missing"], [])


if __name__ == "__main__":
    unittest.main(verbosity=2)

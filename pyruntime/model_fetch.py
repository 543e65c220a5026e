#!/usr/bin/env python3
"""Fetches the models the Pix2Text service loads, as a visible step of its own.

Run by the private Python where pix2text is installed, with PIX2TEXT_HOME, CNOCR_HOME and CNSTD_HOME
set to three folders of one parent, the models root.

Commands:
  model_fetch.py fetch --source URL [--source URL ...] [--plan FILE]
      fetches every missing model file from the sources, tried in order
  model_fetch.py import-pack ZIP [--plan FILE]
      installs a model pack: a zip holding the folders pix2text/, cnocr/, cnstd/ at its top, laid out
      as in the models root
  model_fetch.py check
      asks the toolkit whether it finds every model (that it would download nothing when it starts)
  model_fetch.py plan
      prints the models the toolkit loads as one JSON line; --plan FILE takes that line back instead
      of reading the toolkit again (reading it imports torch: half a minute or more)

Which models: learnt from the installed toolkit. Its service's start (`p2t serve` with the client's
arguments, through the toolkit's own command line) runs in scratch folders with every download call
replaced by a recorder; a toolkit object whose construction asked for a download is left hollow, so
the next part still runs. A model is a repository snapshot into a folder, or a zip file from a
repository unpacked into a folder's parent; "expects" and "patterns" are the files the toolkit then
looks for, checked in what a source lists and in packs.

Output: one JSON object per line on stdout, keys in this order; any other line is log text.
  {"event":"source","url":"…"}                          before a source is tried
  {"event":"plan","files":n,"bytes":B,"missingFiles":m,"missingBytes":MB,"models":["layout: <repo>", …]}
      files/bytes: what the source lists for the set (a model zip counts as one file); when nothing
      is missing (no source tried) the installed files of the record
  {"event":"progress","file":k,"files":m,"name":"<repo>/<path>","doneBytes":d,"totalBytes":MB,
   "bytesPerSecond":s}     over the missing files; k counts from 1; at most 8 lines a second
  {"event":"sourceFailed","url":"…","reason":"<one line>"}
  {"event":"done","files":n,"bytes":B}
  {"event":"failed","reason":"<one line>"}              exit code 1
  {"event":"check","missing":["<model>", …]}            exit 0 when nothing is missing, else 1
  {"event":"toolkitPlan","toolkit":"pix2text <v>","models":[{"name","repo","dir","zip","expects",
   "patterns","allow","ignore"}, …]}                    the plan command
import-pack prints plan (files/bytes: the pack's model files), progress, done.

Files arrive in <root>/.fetching/ (a cut transfer resumes there, also from the next source when it
serves the same bytes); each is checked against the listing's size and sha256 (LFS) or git blob id.
Only a complete set is moved in, one model folder at a time by rename, after the record
<root>/vellumo-models.json is moved aside with the old folders (<root>/.replaced/); the new record is
written last (temp file + os.replace), and only then are the old folders deleted:
  {"version": 1, "toolkit": "pix2text <v>", "files": [{"path": "<relative, />", "size": n}, …]}
A failed install puts the old folders and record back; so does the next fetch or import when a run
was killed before the new record was written (after it, the new set is whole and the old one goes).
"""

import argparse
import base64
import fnmatch
import hashlib
import inspect
import json
import os
import shutil
import socket
import stat
import struct
import sys
import tempfile
import threading
import time
import zipfile
from collections import deque
from concurrent.futures import ThreadPoolExecutor
from urllib.parse import quote, unquote

TIMEOUT = 15  # seconds a source may stay silent
PARALLEL = 4
CHUNK = 64 << 10  # the library's read size: what a cut transfer may lose
PROGRESS_GAP = 0.125  # at most 8 progress lines a second
RECORD = "vellumo-models.json"
STAGING = ".fetching"
STAGING_ZIPS = ".zips"  # under STAGING: model zips before they are unpacked
IMPORTING = ".importing"
ASIDE = ".replaced"  # the old model folders and record while the new ones move in
HOME_VARS = ("PIX2TEXT_HOME", "CNOCR_HOME", "CNSTD_HOME")
TOOLKIT_PACKAGES = ("pix2text", "cnocr", "cnstd")
PACK_MAX_BYTES = 32 << 30
PACK_MAX_MEMBERS = 100_000
MODEL_ZIP_MAX_BYTES = 8 << 30
MODEL_ZIP_MAX_MEMBERS = 10_000
# An entry may unpack to ZIP_MAX_RATIO times what it holds, or to ZIP_RATIO_FLOOR (small text files
# pack well): model weights barely compress, a zip bomb packs a thousand to one.
ZIP_MAX_RATIO = 100
ZIP_RATIO_FLOOR = 1 << 20
DISK_MARGIN = 64 << 20  # left free on the models' disk after unpacking
# A source that averages less than MIN_RATE bytes a second over RATE_WINDOW seconds is given up: one
# trickling a byte now and then is never silent for TIMEOUT. The window is four times TIMEOUT, so a
# stall at the start of a transfer (longer ones fail on TIMEOUT) cannot trip it alone.
MIN_RATE = 8 << 10
RATE_WINDOW = 60
WINDOWS_DEVICES = {"CON", "PRN", "AUX", "NUL", *(f"{p}{i}" for p in ("COM", "LPT") for i in range(1, 10))}
PART_LABELS = {
    "DocYoloLayoutParser": "layout", "DocXLayoutParser": "layout", "MathFormulaDetector": "formula detection",
    "LatexOCR": "formula recognition", "TableOCR": "table", "RapidDetector": "text detection",
    "RapidRecognizer": "text recognition", "Recognizer": "text recognition", "PPRecognizer": "text recognition",
}

_out_lock = threading.Lock()


class Failure(Exception):
    """Ends the command with a "failed" line."""


class SourceError(Exception):
    """One source could not give the set; the next one is tried."""


def emit(event, **fields):
    line = json.dumps({"event": event, **fields}, ensure_ascii=False, separators=(",", ":"))
    with _out_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def log(text):
    with _out_lock:
        sys.stderr.write(text + "\n")
        sys.stderr.flush()


def one_line(text, limit=300):
    text = " ".join(str(text).split())
    return text if len(text) <= limit else text[:limit - 1] + "…"


def size_text(n):
    for unit, scale in (("GB", 1 << 30), ("MB", 1 << 20), ("KB", 1 << 10)):
        if n >= scale:
            return f"{n / scale:.1f} {unit}"
    return f"{n} bytes"


def models_root():
    homes = []
    for var in HOME_VARS:
        value = os.environ.get(var, "")
        if not value:
            raise Failure(f"{var} is not set")
        homes.append(os.path.abspath(value))
    parents = {os.path.dirname(h) for h in homes}
    names = {os.path.basename(h) for h in homes}
    if len(parents) != 1 or len(names) != 3:
        raise Failure("PIX2TEXT_HOME, CNOCR_HOME and CNSTD_HOME are not three folders of one parent")
    return parents.pop(), [os.path.basename(h) for h in homes]


def rel(path, root):
    return os.path.relpath(path, root).replace(os.sep, "/")


# ---- learning the plan from the toolkit ----------------------------------------------------------

class _Recorded(BaseException):
    """Raised by the download recorder: unwinds to the toolkit object that wanted the model."""


def _toolkit_modules():
    return [m for name, m in list(sys.modules.items())
            if m is not None and name.split(".")[0] in TOOLKIT_PACKAGES]


def learn_plan(mirror_of=None):
    """Runs the toolkit's service start in scratch homes. Returns (plan, asked): asked holds the
    names of the models the toolkit asked to download (with mirror_of: homes holding empty copies
    of what lies in those folders, so the toolkit's own presence checks decide)."""
    _, names = models_root()
    scratch = tempfile.mkdtemp(prefix="vellumo-plan-")
    saved = {k: os.environ.get(k) for k in HOME_VARS}
    try:
        for var, name in zip(HOME_VARS, names):
            os.environ[var] = os.path.join(scratch, name)
            os.makedirs(os.environ[var])
            if mirror_of:
                _mirror_empty(os.path.join(mirror_of, name), os.environ[var])
        print("Reading the toolkit's model configuration (it imports torch; this takes a while)...", flush=True)
        started = time.monotonic()
        models = _run_toolkit(scratch, tolerate_failures=bool(mirror_of))
        print(f"Toolkit configuration read in {time.monotonic() - started:.1f} s", flush=True)
    finally:
        for k, v in saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v
        shutil.rmtree(scratch, ignore_errors=True)
    from importlib.metadata import version
    unique = {}
    for m in models:  # two parts sharing one model
        unique.setdefault((m["repo"], m["dir"], m["zip"]), m)
    models = list(unique.values())
    plan = {"toolkit": f"pix2text {version('pix2text')}", "models": models}
    if not mirror_of:  # a check of a complete set rightly records nothing
        _check_plan(plan)
    return plan, [m["name"] for m in models]


def _mirror_empty(src, dst):
    for folder, dirs, files in os.walk(src):
        target = os.path.join(dst, os.path.relpath(folder, src))
        os.makedirs(target, exist_ok=True)
        for f in files:
            open(os.path.join(target, f), "wb").close()


def _run_toolkit(scratch, tolerate_failures):
    import socket
    import pix2text.cli as cli  # imports torch and the toolkit's parts
    from pix2text import Pix2Text

    records, stack, restore = [], [], []

    def patch(owner, attr, value):
        restore.append((owner, attr, getattr(owner, attr)))
        setattr(owner, attr, value)

    def recorder(kind, method=False):
        def record(*args, **kwargs):
            if kind == "file download":
                raise _Recorded(("unsupported", one_line(f"single-file download {args} {kwargs}")))
            bound = dict(zip(("repo_id", "local_dir"), args[1:] if method else args), **kwargs)
            if "local_dir" not in bound:
                raise _Recorded(("unsupported", one_line(f"download into the library's cache {args} {kwargs}")))
            local_dir = os.path.abspath(str(bound["local_dir"]))
            if not local_dir.startswith(scratch + os.sep):
                raise _Recorded(("unsupported", f"download outside the model folders: {local_dir}"))
            raise _Recorded(("snapshot", {"repo": bound["repo_id"], "dir": rel(local_dir, scratch),
                                          "allow": bound.get("allow_patterns"),
                                          "ignore": bound.get("ignore_patterns")}))
        return record

    def zip_recorder(fn):
        sig = inspect.signature(fn)

        def record(*args, **kwargs):
            a = sig.bind(*args, **kwargs).arguments
            url, model_dir = a["url"], os.path.abspath(os.path.expanduser(str(a["model_dir"])))
            member = "/".join(p for p in (url.get("subfolder"), url["filename"]) if p)
            if not model_dir.startswith(scratch + os.sep):
                raise _Recorded(("unsupported", f"download outside the model folders: {model_dir}"))
            raise _Recorded(("zip", {"repo": url["repo_id"], "dir": rel(model_dir, scratch), "zip": member,
                                     "allow": None, "ignore": None}))
        record._vellumo_patch = True
        return record

    def glob_watcher(fn):
        def watched(pattern, *args, **kwargs):
            path = os.path.abspath(str(pattern))
            if stack and path.startswith(scratch + os.sep):
                stack[-1]["patterns"].append(rel(path, scratch))
            return fn(pattern, *args, **kwargs)
        watched._vellumo_patch = True
        return watched

    def prepare_watcher(fn):
        sig = inspect.signature(fn)

        def watched(*args, **kwargs):
            try:
                b = sig.bind(*args, **kwargs)
                b.apply_defaults()
                a = b.arguments
                path = None
                if a.get("file_or_dir") == "file":
                    path = a.get("model_fp_or_dir")
                elif "model_fp" in a:
                    path = a.get("model_fp")
                if path and stack:
                    stack[-1]["expects"].append(os.path.abspath(str(path)))
            except TypeError:
                pass
            return fn(*args, **kwargs)
        watched._vellumo_patch = True
        return watched

    def hollowing(cls, init):
        def wrapped(self, *args, **kwargs):
            frame = {"cls": cls.__name__, "expects": [], "patterns": []}
            stack.append(frame)
            try:
                init(self, *args, **kwargs)
            except _Recorded as rec:
                kind, what = rec.args[0]
                if kind not in ("snapshot", "zip"):
                    raise Failure(f"the toolkit's {cls.__name__} downloads in a way not handled here: {what}")
                label = PART_LABELS.get(cls.__name__, cls.__name__)
                expects = [rel(p, scratch) for p in frame["expects"]]
                patterns = sorted({p for p in frame["patterns"] if p.startswith(what["dir"] + "/")})
                records.append(dict(name=f"{label}: {what['repo']}", repo=what["repo"], dir=what["dir"],
                                    zip=what.get("zip"), expects=expects, patterns=patterns,
                                    allow=what["allow"], ignore=what["ignore"]))
                _hollow(self)
            except Exception as exc:
                if not tolerate_failures:
                    raise
                log(f"{cls.__name__} did not load (expected in a check): {one_line(exc, 160)}")
                _hollow(self)
            finally:
                stack.pop()
        wrapped._vellumo_patch = True
        return wrapped

    def refuse_network(*args, **kwargs):
        raise OSError("no network while reading the toolkit's configuration")

    try:
        patch(socket.socket, "connect", refuse_network)
        seen, done_modules, pending = set(), set(), set()

        def patch_toolkit(names):
            """Patches toolkit modules not seen yet (the toolkit imports some parts only when used);
            one still running its own imports is looked at again later."""
            for name in names:
                mod = sys.modules.get(name)
                if name in done_modules or mod is None:
                    continue
                if getattr(getattr(mod, "__spec__", None), "_initializing", False):
                    pending.add(name)
                    continue
                pending.discard(name)
                done_modules.add(name)
                for attr, value in list(vars(mod).items()):
                    if getattr(value, "_vellumo_patch", False):
                        continue
                    if inspect.isclass(value) and value.__module__.split(".")[0] in TOOLKIT_PACKAGES:
                        if value in seen:
                            continue
                        seen.add(value)
                        dl = value.__dict__.get("download")
                        if inspect.isfunction(dl) and {"repo_id", "local_dir"} <= set(inspect.signature(dl).parameters):
                            patch(value, "download", recorder("snapshot", method=True))
                        init = value.__dict__.get("__init__")
                        if inspect.isfunction(init) and init.__module__.split(".")[0] in TOOLKIT_PACKAGES:
                            patch(value, "__init__", hollowing(value, init))
                    elif inspect.isfunction(value):
                        if attr in ("snapshot_download", "hf_hub_download"):
                            patch(mod, attr, recorder("file download" if attr == "hf_hub_download" else "snapshot"))
                        elif attr.startswith("prepare_model_files"):
                            patch(mod, attr, prepare_watcher(value))
                        elif attr == "get_model_file":
                            patch(mod, attr, zip_recorder(value))
                        elif attr == "glob" and value.__module__ == "glob":
                            patch(mod, attr, glob_watcher(value))

        import builtins
        import itertools
        plain_import = builtins.__import__
        known = [len(sys.modules)]

        def importing(*args, **kwargs):
            module = plain_import(*args, **kwargs)
            if len(sys.modules) != known[0]:
                new = [n for n in itertools.islice(sys.modules, known[0], None)
                       if n.split(".")[0] in TOOLKIT_PACKAGES]
                known[0] = len(sys.modules)
                patch_toolkit(new + list(pending))
            elif pending:
                patch_toolkit(list(pending))
            return module
        patch(builtins, "__import__", importing)
        patch_toolkit([m.__name__ for m in _toolkit_modules()])
        captured = {}

        class Capture:
            def __init__(self, target=None, kwargs=None, **_):
                captured.update(kwargs or {})

            def start(self):
                pass

            def join(self):
                pass

        patch(cli, "Process", Capture)
        # The client's service arguments; the toolkit's own defaults fill in the rest.
        cli.cli.main(args=["serve", "-l", "en,ch_sim", "-H", "127.0.0.1", "-p", "8503"], standalone_mode=False)
        if "p2t_config" not in captured:
            raise Failure("the toolkit's serve command did not hand over its configuration")
        try:
            Pix2Text.from_config(**captured["p2t_config"])
        except _Recorded as rec:
            raise Failure(f"a toolkit part outside a model object asked for a download: {rec.args[0][1]}")
    finally:
        for owner, attr, value in reversed(restore):
            setattr(owner, attr, value)
    return records


def _hollow(obj):
    """Lets the toolkit go on past an object whose model is missing: its attributes answer anything."""
    from unittest import mock
    base = type(obj)
    obj.__class__ = type("Hollow" + base.__name__, (base,), {"__getattr__": lambda self, name: mock.MagicMock()})


def _check_plan(plan):
    dirs = [m["dir"] for m in plan["models"]]
    if not dirs:
        raise Failure("the toolkit asked for no model at all; its configuration could not be read")
    for a in dirs:
        for b in dirs:
            if a != b and (b + "/").startswith(a + "/"):
                raise Failure(f"model folders inside each other: {a}, {b}")


def load_plan(args):
    if args.plan:
        with open(args.plan, encoding="utf-8") as f:
            plan = json.loads(f.read().strip().splitlines()[-1])
        plan.pop("event", None)
        _check_plan(plan)
        return plan
    return learn_plan()[0]


# ---- the record -----------------------------------------------------------------------------------

def record_problem(root):
    """What is wrong with the record of the models in place: None when it is sound or absent."""
    try:
        with open(os.path.join(root, RECORD), encoding="utf-8") as f:
            record = json.load(f)
    except FileNotFoundError:
        return None
    except (OSError, ValueError) as exc:
        return f"{RECORD} cannot be read: {one_line(exc, 120)}"
    files = record.get("files") if isinstance(record, dict) else None
    if not isinstance(files, list):
        return f"{RECORD} lists no files"
    for e in files:
        path = e.get("path") if isinstance(e, dict) else None
        size = e.get("size") if isinstance(e, dict) else None
        # The client reads the record by the same rule: an entry one side refuses would keep the
        # models missing for the one and complete for the other.
        if not isinstance(path, str) or not safe_name(path):
            return f"{RECORD} lists a path outside the models: {path!r}"
        if not isinstance(size, int) or isinstance(size, bool) or size < 0:
            return f"{RECORD} lists no size for {path}"
    return None


def read_record(root):
    """The sound record's files and toolkit; nothing from a damaged one (record_problem says why)."""
    if record_problem(root):
        return {}, None
    try:
        with open(os.path.join(root, RECORD), encoding="utf-8") as f:
            record = json.load(f)
        return {e["path"]: int(e["size"]) for e in record["files"]}, record.get("toolkit")
    except (OSError, ValueError, KeyError, TypeError):
        return {}, None


def record_complete(root, plan):
    files, toolkit = read_record(root)
    if not files or toolkit != plan["toolkit"]:
        return None
    for path, size in files.items():
        p = os.path.join(root, *path.split("/"))
        if not os.path.isfile(p) or os.path.getsize(p) != size:
            return None
    for m in plan["models"]:
        if not any(p.startswith(m["dir"] + "/") for p in files) or missing_in(m, files):
            return None
    return files


def write_record(root, toolkit, files):
    body = {"version": 1, "toolkit": toolkit,
            "files": [{"path": p, "size": s} for p, s in sorted(files.items())]}
    fd, tmp = tempfile.mkstemp(prefix=RECORD + ".", dir=root)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        json.dump(body, f, ensure_ascii=False, indent=1)
        f.flush()
        os.fsync(f.fileno())
    os.chmod(tmp, 0o644)
    os.replace(tmp, os.path.join(root, RECORD))


def install_dirs(root, scratch, model_dirs, toolkit, files):
    """Moves each complete model folder from scratch into place by rename, then writes the record; a
    folder is either the old one, absent, or the new one, never half of one. The old folders and
    record wait in ASIDE until the new record is written: a failure here puts them back (and the new
    folders back into scratch, for a retry), a kill is undone by put_back_aside at the next start."""
    aside = os.path.join(root, ASIDE)
    os.makedirs(aside)
    installed, writing = [], False
    try:
        if os.path.lexists(os.path.join(root, RECORD)):
            os.rename(os.path.join(root, RECORD), os.path.join(aside, RECORD))
        for d in model_dirs:
            src = os.path.join(scratch, *d.split("/"))
            dst = os.path.join(root, *d.split("/"))
            if not os.path.isdir(src):
                continue
            shutil.rmtree(os.path.join(src, ".cache"), ignore_errors=True)
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            if os.path.lexists(dst):
                os.rename(dst, os.path.join(aside, quote(d, safe="")))
            os.rename(src, dst)
            installed.append((src, dst))
        writing = True
        write_record(root, toolkit, files)
    except BaseException as exc:
        try:
            if writing and os.path.lexists(os.path.join(root, RECORD)):  # the new one, or the new set would stay
                os.remove(os.path.join(root, RECORD))
            for src, dst in reversed(installed):
                os.rename(dst, src)
            put_back_aside(root)
        except OSError as undo:
            raise Failure(f"the models could not be moved into place ({one_line(exc, 120)}) nor the previous "
                          f"ones back ({one_line(undo, 120)}); they go back at the next fetch or import") from exc
        if isinstance(exc, Exception):
            raise Failure(f"the models could not be moved into place, the previous ones are kept: "
                          f"{one_line(exc, 160)}") from exc
        raise
    shutil.rmtree(aside, ignore_errors=True)


def put_back_aside(root):
    """Ends an install that stopped part way. Once the new record is written the new set is whole and
    the old folders can go; before that the old folders and record go back, the record last, as it
    marks the end of the put back."""
    aside = os.path.join(root, ASIDE)
    if not os.path.isdir(aside):
        return
    if not os.path.exists(os.path.join(root, RECORD)):
        for name in sorted(os.listdir(aside)):
            if name == RECORD:
                continue
            dst = os.path.join(root, *unquote(name).split("/"))
            if os.path.lexists(dst):  # a new folder the record never listed
                shutil.rmtree(dst)
            log(f"putting back the previous {rel(dst, root)}")
            os.rename(os.path.join(aside, name), dst)
        if os.path.lexists(os.path.join(aside, RECORD)):
            os.rename(os.path.join(aside, RECORD), os.path.join(root, RECORD))
    shutil.rmtree(aside)


class Lock:
    """One fetch or import at a time per models root."""

    def __init__(self, root):
        os.makedirs(root, exist_ok=True)
        self.f = open(os.path.join(root, ".model-fetch.lock"), "a+b")
        try:
            if os.name == "nt":
                import msvcrt
                msvcrt.locking(self.f.fileno(), msvcrt.LK_NBLCK, 1)
            else:
                import fcntl
                fcntl.flock(self.f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            raise Failure("another model fetch is running")


# ---- progress -------------------------------------------------------------------------------------

class Progress:
    def __init__(self, files, total):
        self.files, self.total = files, total
        self.last = 0.0
        self.samples = []
        self.lock = threading.Lock()

    def report(self, k, name, done, final=False):
        with self.lock:
            now = time.monotonic()
            if not final and self.samples and self.samples[-1][1] == done and now - self.last < 1.0:
                return
            wait = self.last + PROGRESS_GAP - now
            if wait > 0:
                if not final:
                    return
                time.sleep(wait)
                now = time.monotonic()
            self.last = now
            self.samples = [(t, d) for t, d in self.samples if now - t <= 2.0] + [(now, done)]
            t0, d0 = self.samples[0]
            rate = int((done - d0) / (now - t0)) if now > t0 else 0
            emit("progress", file=k, files=self.files, name=name, doneBytes=done, totalBytes=self.total,
                 bytesPerSecond=max(rate, 0))


# ---- fetching -------------------------------------------------------------------------------------

def git_blob_id(path):
    h = hashlib.sha1(b"blob %d\0" % os.path.getsize(path))
    return _hash_file(path, h)


def _hash_file(path, h):
    with open(path, "rb") as f:
        while chunk := f.read(1 << 20):
            h.update(chunk)
    return h.hexdigest()


def file_ok(path, item, tail=None):
    if not os.path.isfile(path) or os.path.getsize(path) != item["size"]:
        return False
    if item["sha256"]:
        if tail is not None and tail.digest(path) == item["sha256"]:
            return True
        return _hash_file(path, hashlib.sha256()) == item["sha256"]
    return not item["blob"] or git_blob_id(path) == item["blob"]


class TailHash:
    """Hashes a partial file while it grows, so the check after the transfer has little left to read.
    A mismatch is never trusted from it alone: file_ok then hashes the whole file."""

    def __init__(self):
        self.lock = threading.Lock()
        self.h, self.n = hashlib.sha256(), 0

    def feed(self, path):
        with self.lock:
            try:
                with open(path, "rb") as f:
                    size = os.fstat(f.fileno()).st_size
                    if size < self.n:
                        self.h, self.n = hashlib.sha256(), 0
                    f.seek(self.n)
                    while chunk := f.read(min(1 << 20, size - self.n)):
                        self.h.update(chunk)
                        self.n += len(chunk)
            except OSError:
                pass

    def digest(self, path):
        self.feed(path)
        with self.lock:
            return self.h.hexdigest()


def safe_name(name):
    parts = name.split("/")
    return (name and not name.startswith("/") and "\\" not in name and "\0" not in name and ":" not in name
            and all(p not in ("", ".", "..") for p in parts) and parts[0].casefold() != ".cache")


def in_cache(name):
    """Below a .cache folder, as the hub library's download notes are: never a model file, and the
    install deletes the one at a model folder's top."""
    return any(p.casefold() == ".cache" for p in name.split("/"))


def windows_name_problem(name):
    """What keeps Windows from storing a file under name (it would store it under another or not at
    all), or None."""
    for part in name.split("/"):
        if part.endswith((".", " ")):
            return "a name ending in a dot or a space"
        if part.split(".")[0].rstrip(" ").upper() in WINDOWS_DEVICES:
            return "a name Windows keeps for a device"
        if any(c in '<>"|?*' or ord(c) < 32 for c in part):
            return "a character Windows does not allow in names"
    return None


def check_case(names, what):
    """Refuses names one Windows folder cannot hold side by side: two that differ only in case, or one
    used both for a file and for a folder. names: (name, is a file)."""
    seen = {}
    for name, is_file in names:
        parts = name.split("/")
        for i in range(1, len(parts) + 1):
            path, file = "/".join(parts[:i]), is_file and i == len(parts)
            other, other_file = seen.setdefault(path.casefold(), (path, file))
            if other != path:
                raise Failure(f"{what} holds names that differ only in case: {other}, {path}")
            if other_file != file:
                raise Failure(f"{what} holds {path} both as a file and as a folder")


def list_source(api, plan, source):
    from huggingface_hub.utils import filter_repo_objects
    items = []
    for m in plan["models"]:
        try:
            info = api.model_info(m["repo"], files_metadata=True, timeout=TIMEOUT, token=False)
        except Exception as exc:
            raise SourceError(f"listing {m['repo']}: {one_line(exc, 200)}")
        siblings = {s.rfilename: s for s in (info.siblings or [])}
        for name in siblings:
            if not safe_name(name):
                raise SourceError(f"listing {m['repo']} names an unsafe file: {name!r}")
        if m.get("zip"):
            chosen, local = [m["zip"]], f"{STAGING_ZIPS}/{m['dir']}"
        else:
            chosen = list(filter_repo_objects(siblings, allow_patterns=m["allow"], ignore_patterns=m["ignore"]))
            local = m["dir"]
        for name in chosen:
            s = siblings.get(name)
            if s is None:
                raise SourceError(f"listing {m['repo']} lacks {name}, which the toolkit loads")
            if s.size is None:
                raise SourceError(f"listing {m['repo']} gives no size for {name}")
            items.append({"model": m["dir"], "repo": m["repo"], "commit": info.sha, "path": name,
                          "size": int(s.size), "sha256": s.lfs.sha256 if s.lfs else None, "blob": s.blob_id,
                          "local": local, "staged": f"{local}/{name}",
                          "dest": None if m.get("zip") else f"{m['dir']}/{name}"})
        if not chosen:
            raise SourceError(f"listing {m['repo']} holds no files")
        if not m.get("zip"):
            lacking = missing_in(m, [f"{m['dir']}/{n}" for n in chosen])
            if lacking:
                raise SourceError(f"listing {m['repo']} lacks {lacking}, which the toolkit loads")
    return items


def missing_in(model, paths):
    """The first file the toolkit looks for in this model that paths do not hold, or None."""
    have = set(paths)
    for e in model["expects"]:
        if e not in have:
            return e
    for pattern in model.get("patterns", []):
        if not any(fnmatch.fnmatchcase(p, pattern) for p in have):
            return pattern
    return None


def unpack_model_zip(zip_path, staging, model):
    """Unpacks a model zip as the toolkit does (into the model folder's parent), refusing any entry
    outside the model folder and a zip that unpacks to far more than it holds. Returns {relative
    path: size}."""
    parent, base = model["dir"].rsplit("/", 1)
    folder = os.path.join(staging, *model["dir"].split("/"))
    out = {}
    try:
        check_zip_end(zip_path, MODEL_ZIP_MAX_MEMBERS, "the zip")
        with zipfile.ZipFile(zip_path) as zf:
            infos = zf.infolist()
            if len(infos) > MODEL_ZIP_MAX_MEMBERS:
                raise Failure(f"the zip has more than {MODEL_ZIP_MAX_MEMBERS} entries")
            total = 0
            for info in infos:
                check_member(info, (base,))
                check_unpacked_size(info, "the zip")
                total += info.file_size
            if total > MODEL_ZIP_MAX_BYTES:
                raise Failure(f"the zip unpacks to more than {size_text(MODEL_ZIP_MAX_BYTES)}")
            check_total(total, zip_path, "the zip")
            check_case(((i.filename.rstrip("/"), not i.is_dir()) for i in infos), "the zip")
            wanted = [i for i in infos if not i.is_dir() and not in_cache(i.filename)]
            check_room(os.path.dirname(staging), sum(i.file_size for i in wanted),
                       f"{model['repo']}/{model['zip']}")
            shutil.rmtree(folder, ignore_errors=True)
            for info in wanted:
                target = os.path.join(staging, *parent.split("/"), *info.filename.split("/"))
                os.makedirs(os.path.dirname(target), exist_ok=True)
                unpack_member(zf, info, target, "the zip")
                out[f"{parent}/{info.filename}"] = info.file_size
    except NoRoom:
        raise
    except (zipfile.BadZipFile, Failure, OSError, EOFError) as exc:
        shutil.rmtree(folder, ignore_errors=True)  # what a refused zip left must not wait for the next
        raise SourceError(f"{model['repo']}/{model['zip']}: {one_line(exc, 200)}")
    lacking = missing_in(model, out)
    if lacking:
        raise SourceError(f"{model['repo']}/{model['zip']} lacks {lacking}, which the toolkit loads")
    return out


class _Transfers:
    """The connections one source's transfers opened, so that a source given up can be cut off: a
    read blocked on a trickle ends only when its socket is shut down. Kept as descriptor and peer,
    as TLS takes the socket object over."""
    current = threading.local()  # the transfers of the source a worker thread fetches from

    def __init__(self):
        self.lock = threading.Lock()
        self.conns, self.stopped = [], False

    def add(self, sock):
        """False once stopped: the connection must not be used."""
        try:
            peer = sock.getpeername()
        except OSError:
            peer = None
        with self.lock:
            if not self.stopped:
                self.conns.append((sock.fileno(), peer))
            return not self.stopped

    def stop(self):
        with self.lock:
            self.stopped = True
            conns, self.conns = self.conns, []
        for fd, peer in conns:
            try:
                s = socket.socket(fileno=fd)
            except OSError:  # closed since
                continue
            try:
                if s.getpeername() == peer:  # not a later socket under the same number
                    s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            finally:
                s.detach()


class _Interrupted(Exception):
    """A transfer the library would have retried itself; the error it met is the __context__."""


def _tune_library():
    """The library retries a silent or cut transfer itself, up to five times with waits, counting
    again from five whenever a byte arrives: a source that stalls part way would hold the fetch for
    minutes. Here it tries once; fetch_file decides about a second try."""
    import huggingface_hub.constants as hc
    import huggingface_hub.file_download as fd
    # It reads 10 MB before writing any: progress would move, and a cut lose, 10 MB at a time.
    hc.DOWNLOAD_CHUNK_SIZE = min(getattr(hc, "DOWNLOAD_CHUNK_SIZE", CHUNK), CHUNK)
    inside = threading.local()
    if hasattr(fd, "http_get"):
        plain_get = fd.http_get

        def http_get_once(*args, **kwargs):
            if getattr(inside, "active", False):
                raise _Interrupted("transfer interrupted")
            inside.active = True
            try:
                return plain_get(*args, **{**kwargs, "_nb_retries": 0})
            finally:
                inside.active = False
        fd.http_get = http_get_once
    if hasattr(fd, "http_backoff"):
        plain_backoff = fd.http_backoff
        fd.http_backoff = lambda *a, **k: plain_backoff(*a, **{**k, "max_retries": 0})
    try:
        import urllib3.util.connection as conn
    except ImportError:
        return
    plain_connect = conn.create_connection

    def create_connection(*args, **kwargs):
        sock = plain_connect(*args, **kwargs)
        transfers = getattr(_Transfers.current, "transfers", None)
        if transfers is not None and not transfers.add(sock):
            sock.close()
            raise ConnectionAbortedError("the source was given up")
        return sock
    conn.create_connection = create_connection


def _timed_out(exc):
    seen = set()
    while exc is not None and id(exc) not in seen:
        seen.add(id(exc))
        if "timeout" in type(exc).__name__.lower() or "timed out" in str(exc).lower():
            return True
        exc = exc.__cause__ or exc.__context__
    return False


def _partials(staging, item):
    """The library's unfinished transfers of one file: <download folder>/<key>.<etag>.incomplete, the
    key being a hash of the file's metadata name (older releases: the file name itself)."""
    meta = os.path.join(staging, *item["local"].split("/"), ".cache", "huggingface", "download",
                        *item["path"].split("/")) + ".metadata"
    folder, name = os.path.split(meta)
    keys = (base64.urlsafe_b64encode(hashlib.sha1(name.encode()).digest()).decode() + ".",
            name[:-len(".metadata")] + ".")
    try:
        return [os.path.join(folder, f) for f in os.listdir(folder)
                if f.endswith(".incomplete") and f.startswith(keys)], meta
    except OSError:
        return [], meta


def staged_bytes(staging, item):
    path = os.path.join(staging, *item["staged"].split("/"))
    if os.path.isfile(path):
        return os.path.getsize(path)
    sizes = [0]
    for p in _partials(staging, item)[0]:
        try:
            sizes.append(os.path.getsize(p))
        except OSError:
            pass
    return max(sizes)


def drop_overlong(staging, item):
    """A partial longer than the listed file is never resumed: the library would ask every source for
    a range past the file's end."""
    for p in _partials(staging, item)[0]:
        try:
            if os.path.getsize(p) > item["size"]:
                log(f"{item['repo']}/{item['path']}: dropping a partial transfer longer than the file")
                os.remove(p)
        except OSError:
            pass


def forget_staged(staging, item):
    partials, meta = _partials(staging, item)
    for p in partials + [os.path.join(staging, *item["staged"].split("/")), meta]:
        try:
            os.remove(p)
        except FileNotFoundError:
            pass


def fetch_file(staging, item, source, abort, tail):
    from huggingface_hub import hf_hub_download
    local_dir = os.path.join(staging, *item["local"].split("/"))
    path = os.path.join(staging, *item["staged"].split("/"))
    for attempt in (1, 2):
        drop_overlong(staging, item)
        if abort.is_set():
            raise SourceError("stopped")
        before = staged_bytes(staging, item)
        try:
            hf_hub_download(item["repo"], item["path"], revision=item["commit"], local_dir=local_dir,
                            endpoint=source, token=False, etag_timeout=TIMEOUT)
        except Exception as exc:
            if abort.is_set():  # cut off with the rest: what arrived may serve the next source
                raise SourceError("stopped")
            if attempt == 1 and not _timed_out(exc):
                log(f"{item['repo']}/{item['path']}: transfer cut ({one_line(exc, 120)}); resuming")
                continue
            if attempt == 2:  # what it resumed from may be what fails it: the next source starts afresh
                forget_staged(staging, item)
            cause = exc.__context__ if isinstance(exc, _Interrupted) else exc
            raise SourceError(f"{item['repo']}/{item['path']}: {one_line(cause, 200)}")
        if file_ok(path, item, tail):
            return
        forget_staged(staging, item)
        if attempt == 1 and before > 0:
            log(f"{item['repo']}/{item['path']}: resumed bytes did not match; fetching it whole")
            continue
        raise SourceError(f"{item['repo']}/{item['path']}: the bytes do not match the listing "
                          f"({'sha256' if item['sha256'] else 'git blob id'})")


def fetch_from(source, plan, root, staging, record_files):
    from huggingface_hub import HfApi
    items = list_source(HfApi(endpoint=source), plan, source)
    models = {m["dir"]: m for m in plan["models"]}
    present, missing, record = [], [], {}
    for it in items:
        if it["dest"] is None:  # a zip: its unpacked files are known from the record only
            old = {p: n for p, n in record_files.items() if p.startswith(it["model"] + "/")}
            if old and all(_has_size(root, p, n) for p, n in old.items()):
                record.update(old)
                present.append(it)
            else:
                missing.append(it)
            continue
        record[it["dest"]] = it["size"]
        trusted = record_files.get(it["dest"]) == it["size"] and _has_size(root, it["dest"], it["size"])
        (present if trusted or file_ok(os.path.join(root, *it["dest"].split("/")), it) else missing).append(it)
    total = sum(it["size"] for it in items)
    missing_bytes = sum(it["size"] for it in missing)
    emit("plan", files=len(items), bytes=total, missingFiles=len(missing), missingBytes=missing_bytes,
         models=[m["name"] for m in plan["models"]])
    if missing:
        download_all(source, staging, missing, missing_bytes)
        for it in (i for i in missing if i["dest"] is None):
            record.update(unpack_model_zip(os.path.join(staging, *it["staged"].split("/")), staging,
                                           models[it["model"]]))
        moving = {it["model"] for it in missing}
        for it in (p for p in present if p["model"] in moving):  # folders move whole: take the rest along
            staged = os.path.join(staging, *it["staged"].split("/"))
            if not os.path.isfile(staged):
                os.makedirs(os.path.dirname(staged), exist_ok=True)
                try:
                    os.link(os.path.join(root, *it["dest"].split("/")), staged)
                except OSError:
                    shutil.copy2(os.path.join(root, *it["dest"].split("/")), staged)
        install_dirs(root, staging, sorted(moving), plan["toolkit"], record)
    else:
        write_record(root, plan["toolkit"], record)
    shutil.rmtree(staging, ignore_errors=True)
    emit("done", files=len(items), bytes=total)


def _has_size(root, path, size):
    p = os.path.join(root, *path.split("/"))
    return os.path.isfile(p) and os.path.getsize(p) == size


def download_all(source, staging, missing, missing_bytes):
    """Fetches the missing files into staging, a few at a time, with progress lines."""
    progress = Progress(len(missing), missing_bytes)
    done_files, done_bytes, started, errors = set(), [0], {}, []
    lock = threading.Lock()
    abort = threading.Event()
    tails = {k: TailHash() for k in range(1, len(missing) + 1)}
    transfers, too_slow = _Transfers(), []
    try:  # a pooled connection of an earlier source would be out of reach of transfers.stop()
        from huggingface_hub.utils import reset_sessions
        reset_sessions()
    except ImportError:
        pass
    # The source's rate: bytes each file gained over what it had (high marks, as a partial briefly
    # vanishes when it is renamed), sampled over the last RATE_WINDOW seconds.
    marks, gained, window = {}, 0, deque([(time.monotonic(), 0)])

    def work(k, it):
        _Transfers.current.transfers = transfers
        had = staged_bytes(staging, it)
        with lock:
            started[k] = it
            marks[k] = had
        try:
            if not file_ok(os.path.join(staging, *it["staged"].split("/")), it):
                fetch_file(staging, it, source, abort, tails[k])
            with lock:
                done_files.add(k)
                done_bytes[0] += it["size"]
        except SourceError as exc:
            abort.set()
            errors.append(str(exc))
        finally:
            with lock:
                started.pop(k, None)

    with ThreadPoolExecutor(PARALLEL) as pool:
        futures = [pool.submit(work, k, it) for k, it in enumerate(missing, 1)]
        while not all(f.done() for f in futures):
            with lock:
                live = [(k, it) for k, it in started.items() if k not in done_files]
                done = done_bytes[0]
                finished = [k for k in done_files if marks.get(k, -1) < missing[k - 1]["size"]]
            for k in finished:
                gained += max(0, missing[k - 1]["size"] - marks[k])
                marks[k] = missing[k - 1]["size"]
            for k, it in live:
                partials = _partials(staging, it)[0]
                if it["sha256"] and len(partials) == 1:
                    tails[k].feed(partials[0])
                now_bytes = staged_bytes(staging, it)
                done += now_bytes
                gained += max(0, now_bytes - marks[k])
                marks[k] = max(marks[k], now_bytes)
            if live:
                k, it = max(live, key=lambda x: x[0])
                progress.report(k, f"{it['repo']}/{it['path']}", done)
            now = time.monotonic()
            window.append((now, gained))
            while len(window) > 1 and window[1][0] <= now - RATE_WINDOW:
                window.popleft()
            since, before = window[0]
            if not abort.is_set() and now - since >= RATE_WINDOW and gained - before < MIN_RATE * (now - since):
                rate = size_text(int((gained - before) / (now - since)))
                too_slow.append(f"{source} is too slow: {rate}/s over the last {now - since:.0f} s, "
                                f"less than {size_text(MIN_RATE)}/s")
                log(too_slow[0])
                abort.set()
                transfers.stop()
            time.sleep(0.05)
    if too_slow:
        errors.insert(0, too_slow[0])
    if errors:
        for it in missing:  # nor may the next run resume past a file's end
            drop_overlong(staging, it)
        raise SourceError(errors[0])
    last = missing[-1]
    progress.report(len(missing), f"{last['repo']}/{last['path']}", missing_bytes, final=True)


def settle(root):
    """Cleans up after a run that was killed (the lock is ours: none is running)."""
    shutil.rmtree(os.path.join(root, IMPORTING), ignore_errors=True)
    try:
        put_back_aside(root)
    except OSError as exc:
        raise Failure(f"the previous models, set aside by a run that was stopped, cannot be put back: "
                      f"{one_line(exc, 160)}")


def cmd_fetch(args):
    if not args.source:
        raise Failure("no source given")
    root, _ = models_root()
    os.environ.setdefault("HF_HUB_DISABLE_XET", "1")
    os.environ["HF_HUB_DOWNLOAD_TIMEOUT"] = str(TIMEOUT)
    os.environ["HF_HUB_ETAG_TIMEOUT"] = str(TIMEOUT)
    os.environ["HF_HUB_DISABLE_PROGRESS_BARS"] = "1"
    os.environ["HF_HUB_ENABLE_HF_TRANSFER"] = "0"
    plan = load_plan(args)
    _lock = Lock(root)
    settle(root)
    damaged = record_problem(root)
    if damaged:
        # Said before the sources are asked: with none reachable, this is why models that are all
        # in place still count as missing.
        emit("recordDamaged", reason=damaged)
    files = record_complete(root, plan)
    if files is not None:
        total = sum(files.values())
        emit("plan", files=len(files), bytes=total, missingFiles=0, missingBytes=0,
             models=[m["name"] for m in plan["models"]])
        emit("done", files=len(files), bytes=total)
        return 0
    _tune_library()
    record_files, _ = read_record(root)
    staging = os.path.join(root, STAGING)
    for source in args.source:
        emit("source", url=source)
        try:
            fetch_from(source.rstrip("/"), plan, root, staging, record_files)
            return 0
        except SourceError as exc:
            emit("sourceFailed", url=source, reason=one_line(exc))
    raise Failure("all sources failed")


# ---- model packs ----------------------------------------------------------------------------------

def check_member(info, tops, what="the zip"):
    """Refuses an entry that is not a plain file or folder below one of the top folders."""
    name = info.filename
    mode = info.external_attr >> 16
    if info.flag_bits & 0x1:
        raise Failure(f"{what} holds an encrypted entry: {name}")
    if stat.S_ISLNK(mode):
        raise Failure(f"{what} holds a link: {name}")
    if stat.S_IFMT(mode) not in (0, stat.S_IFREG, stat.S_IFDIR):  # 0: made without Unix file types
        raise Failure(f"{what} holds a special file: {name}")
    bare = name[:-1] if info.is_dir() else name
    if not safe_name(bare):
        raise Failure(f"{what} holds an unsafe name: {name}")
    problem = windows_name_problem(bare)
    if problem:
        raise Failure(f"{what} holds {problem}: {name}")
    if bare.split("/")[0] not in tops or (not info.is_dir() and "/" not in bare):
        raise Failure(f"{what} holds something outside {', '.join(t + '/' for t in tops)}: {name}")
    return bare


def check_pack(zf, tops):
    members = zf.infolist()
    if len(members) > PACK_MAX_MEMBERS:
        raise Failure(f"the pack has more than {PACK_MAX_MEMBERS} entries")
    total, seen = 0, set()
    for info in members:
        bare = check_member(info, tops, "the pack")
        if bare in seen:
            raise Failure(f"the pack names {info.filename} twice")
        seen.add(bare)
        check_unpacked_size(info, "the pack")
        total += info.file_size
        if total > PACK_MAX_BYTES:
            raise Failure("the pack unpacks to more than 32 GiB")
    check_total(total, zf.filename, "the pack")
    check_case(((m.filename.rstrip("/"), not m.is_dir()) for m in members), "the pack")
    return [m for m in members if not m.is_dir()], total


class NoRoom(Failure):
    """The models' disk cannot take what a zip unpacks to: no other source would help."""


def zip_end_counts(path):
    """(entries, directory bytes) as the end of a zip gives them, found the way zipfile finds them;
    None without such an end (zipfile then says what is wrong)."""
    with open(path, "rb") as f:
        size = f.seek(0, os.SEEK_END)
        f.seek(max(0, size - (22 + 0xFFFF)))  # the end record and the longest comment
        tail = f.read()
    at = len(tail) - 22
    if at < 0 or tail[at:at + 4] != b"PK\x05\x06" or tail[-2:] != b"\0\0":
        at = tail.rfind(b"PK\x05\x06")
        if at < 0 or len(tail) - at < 22:
            return None
    entries, directory = struct.unpack("<HI", tail[at + 10:at + 16])
    # Zip64: its end record (56 bytes), then a locator (20), right before the plain one.
    if at >= 76 and tail[at - 20:at - 16] == b"PK\x06\x07" and tail[at - 76:at - 72] == b"PK\x06\x06":
        entries, directory = struct.unpack("<QQ", tail[at - 44:at - 28])
    return entries, directory


def check_zip_end(path, limit, what):
    """Refuses a zip with more than limit entries from what its end says, before zipfile reads the
    whole directory into memory; a directory longer than its entries could fill understates them."""
    counts = zip_end_counts(path)
    if counts is None:
        return
    entries, directory = counts
    if entries > limit:
        raise Failure(f"{what} has more than {limit} entries")
    if directory > max(entries, 1) * (46 + 3 * 0xFFFF):  # a record: 46 bytes, three fields of 64 KiB at most
        raise Failure(f"{what}'s directory is longer than its end says ({entries} entries)")


def check_unpacked_size(info, what):
    if info.file_size > max(info.compress_size * ZIP_MAX_RATIO, ZIP_RATIO_FLOOR):
        raise Failure(f"{what} holds an entry that unpacks to {size_text(info.file_size)} from "
                      f"{size_text(info.compress_size)}: {info.filename}")


def check_total(total, zip_path, what):
    """Entries each within the ratio still add up: many at the floor would."""
    held = os.path.getsize(zip_path)
    if total > max(held * ZIP_MAX_RATIO, ZIP_RATIO_FLOOR):
        raise Failure(f"{what} unpacks to {size_text(total)} from {size_text(held)}")


def check_room(root, need, what):
    free = shutil.disk_usage(root).free
    if need + DISK_MARGIN > free:
        raise NoRoom(f"not enough free space on the disk of {root}: unpacking {what} needs "
                     f"{size_text(need + DISK_MARGIN)}, {size_text(free)} is free")


def unpack_member(zf, info, target, what, step=None):
    """Writes one entry out, never past the size its header gives (zipfile stops there too, but the
    bound is not left to it)."""
    written = 0
    with zf.open(info) as src, open(target, "wb") as dst:
        while chunk := src.read(1 << 20):
            written += len(chunk)
            if written > info.file_size:
                raise Failure(f"{what}'s entry {info.filename} unpacks to more than its header says")
            dst.write(chunk)
            if step:
                step(len(chunk))
    if written != info.file_size:
        raise Failure(f"{what}'s entry {info.filename} has the wrong size")


def cmd_import_pack(args):
    root, tops = models_root()
    plan = load_plan(args)
    _lock = Lock(root)
    settle(root)
    try:
        check_zip_end(args.zip, PACK_MAX_MEMBERS, "the pack")
        zf = zipfile.ZipFile(args.zip)
    except (OSError, zipfile.BadZipFile) as exc:
        raise Failure(f"the pack cannot be read as a zip file: {one_line(exc, 160)}")
    with zf:
        members, total = check_pack(zf, tops)
        wanted = [i for i in members if not in_cache(i.filename)
                  and any(i.filename.startswith(m["dir"] + "/") for m in plan["models"])]
        names = {i.filename for i in wanted}
        for m in plan["models"]:
            if not any(n.startswith(m["dir"] + "/") for n in names):
                raise Failure(f"the pack lacks the model {m['name']} ({m['dir']}/)")
            lacking = missing_in(m, names)
            if lacking:
                raise Failure(f"the pack lacks {lacking}, which the toolkit loads")
        for i in members:
            if in_cache(i.filename):
                log(f"the hub library's download notes, left out: {i.filename}")
            elif i.filename not in names:
                log(f"not a model the toolkit loads, left out: {i.filename}")
        size = sum(i.file_size for i in wanted)
        check_room(root, size, "the pack")
        emit("plan", files=len(wanted), bytes=size, missingFiles=len(wanted), missingBytes=size,
             models=[m["name"] for m in plan["models"]])
        scratch = os.path.join(root, IMPORTING)
        shutil.rmtree(scratch, ignore_errors=True)
        progress = Progress(len(wanted), size)
        done = [0]
        try:
            try:
                for k, info in enumerate(wanted, 1):
                    target = os.path.join(scratch, *info.filename.split("/"))
                    os.makedirs(os.path.dirname(target), exist_ok=True)

                    def step(n, k=k, name=info.filename):
                        done[0] += n
                        progress.report(k, name, done[0])
                    unpack_member(zf, info, target, "the pack", step)
                if wanted:
                    progress.report(len(wanted), wanted[-1].filename, done[0], final=True)
            except (zipfile.BadZipFile, OSError, EOFError) as exc:
                raise Failure(f"the pack could not be unpacked: {one_line(exc, 160)}")
            install_dirs(root, scratch, sorted({m["dir"] for m in plan["models"]}), plan["toolkit"],
                         {i.filename: i.file_size for i in wanted})
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
    emit("done", files=len(wanted), bytes=size)
    return 0


# ---- check and plan -------------------------------------------------------------------------------

def cmd_check(args):
    root, _ = models_root()
    _, missing = learn_plan(mirror_of=root)
    emit("check", missing=missing)
    return 0 if not missing else 1


def cmd_plan(args):
    plan, _ = learn_plan()
    emit("toolkitPlan", **plan)
    return 0


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        raise Failure(f"bad arguments: {message}")


def main(argv=None):
    ap = _Parser(prog="model_fetch.py")
    sub = ap.add_subparsers(dest="command", required=True)
    f = sub.add_parser("fetch")
    f.add_argument("--source", action="append", default=[])
    f.add_argument("--plan")
    p = sub.add_parser("import-pack")
    p.add_argument("zip")
    p.add_argument("--plan")
    sub.add_parser("check")
    sub.add_parser("plan")
    commands = {"fetch": cmd_fetch, "import-pack": cmd_import_pack, "check": cmd_check, "plan": cmd_plan}
    try:
        args = ap.parse_args(argv)
        return commands[args.command](args)
    except Failure as exc:
        emit("failed", reason=one_line(exc))
    except Exception as exc:  # one line for the client, the whole story in the log
        import traceback
        log(traceback.format_exc())
        emit("failed", reason=one_line(f"{type(exc).__name__}: {exc}"))
    return 1


if __name__ == "__main__":
    sys.exit(main())

"""The fake interpreter's answer to `python <data>/scripts/model_fetch.py ...` (tests only).

It speaks the script's JSON-line protocol (see pyruntime/model_fetch.py) about a small made-up model
set, without a toolkit or a network: the real script is held against the real toolkit and a loopback
hub in the real-toolkit phase. The models root is the parent of PIX2TEXT_HOME, as for the script.

State key "models" (all optional):
  files          [{"path": "<relative to the models root>", "size": n}]   (DEFAULT_FILES)
  fail_sources   {"<source url>": "<reason>"}: those sources fail           ({})
  plan_error     a reason: the plan cannot be made                          (none)
  crash          text printed to stderr before exiting 3 with no "failed" line (none)
  steps          progress lines per file                                    (2)
  step_seconds   sleep before each progress line                            (0)
  progress_lines extra progress lines for the first file, with no sleep (a flood)   (0)
"""

import json
import os
import sys
import time
import zipfile

DEFAULT_FILES = [
    {"path": "pix2text/1.1/mfd-1.5/model.onnx", "size": 4096},
    {"path": "cnocr/2.3/densenet_lite_136-gru/model.onnx", "size": 2048},
    {"path": "cnstd/1.2/ppocr/model.onnx", "size": 1024},
]
RECORD = "vellumo-models.json"


def emit(**fields):
    sys.stdout.write(json.dumps(fields, ensure_ascii=False) + "\n")
    sys.stdout.flush()


def models_root():
    homes = [os.environ.get(k, "") for k in ("PIX2TEXT_HOME", "CNOCR_HOME", "CNSTD_HOME")]
    parents = {os.path.dirname(h.rstrip("/")) for h in homes}
    if "" in homes or len(parents) != 1:
        return None
    return parents.pop()


def present(root, f):
    p = os.path.join(root, f["path"])
    return os.path.isfile(p) and os.path.getsize(p) == f["size"]


def write_record(root, files):
    tmp = os.path.join(root, RECORD + ".tmp")
    with open(tmp, "w", encoding="utf-8") as out:
        json.dump({"version": 1, "toolkit": "pix2text 1.1.7", "files": files}, out)
    os.replace(tmp, os.path.join(root, RECORD))


def progress(cfg, index, count, name, done, total, speed):
    if cfg.get("step_seconds"):
        time.sleep(float(cfg["step_seconds"]))
    emit(event="progress", file=index, files=count, name=name, doneBytes=done, totalBytes=total,
         bytesPerSecond=speed)


def place(root, files, cfg, source_bytes=None):
    """Writes the missing files with progress lines; source_bytes(name) gives a pack's content."""
    missing = [f for f in files if not present(root, f)]
    total = sum(f["size"] for f in missing)
    done = 0
    steps = max(1, int(cfg.get("steps", 2)))
    for i, f in enumerate(missing, 1):
        for _ in range(int(cfg.get("progress_lines", 0)) if i == 1 else 0):
            emit(event="progress", file=i, files=len(missing), name=f["path"], doneBytes=done, totalBytes=total,
                 bytesPerSecond=1048576)
        for s in range(1, steps + 1):
            progress(cfg, i, len(missing), f["path"], done + f["size"] * s // steps, total, 1048576)
        path = os.path.join(root, f["path"])
        os.makedirs(os.path.dirname(path), exist_ok=True)
        data = source_bytes(f["path"]) if source_bytes else b"m" * f["size"]
        with open(path, "wb") as out:
            out.write(data)
        done += f["size"]
    write_record(root, files)
    emit(event="done", files=len(files), bytes=sum(f["size"] for f in files))


def fetch(cfg, files, root, sources):
    if cfg.get("plan_error"):
        emit(event="failed", reason=cfg["plan_error"])
        return 1
    fail = cfg.get("fail_sources", {})
    for url in sources:
        emit(event="source", url=url)
        if url in fail:
            emit(event="sourceFailed", url=url, reason=fail[url])
            continue
        missing = [f for f in files if not present(root, f)]
        emit(event="plan", files=len(files), bytes=sum(f["size"] for f in files), missingFiles=len(missing),
             missingBytes=sum(f["size"] for f in missing), models=["fake: " + f["path"] for f in files])
        place(root, files, cfg)
        return 0
    emit(event="failed", reason="all sources failed")
    return 1


def import_pack(cfg, files, root, pack):
    try:
        archive = zipfile.ZipFile(pack)
    except (OSError, zipfile.BadZipFile) as e:
        emit(event="failed", reason=f"not a zip file: {e}")
        return 1
    with archive:
        names = archive.namelist()
        for name in names:
            if name.startswith("/") or ".." in name.split("/") or name.split("/")[0] not in ("pix2text", "cnocr", "cnstd"):
                emit(event="failed", reason=f"unsafe member name: {name}")
                return 1
        lacking = [f["path"] for f in files if f["path"] not in names]
        if lacking:
            emit(event="failed", reason="incomplete pack, missing: " + ", ".join(lacking))
            return 1
        emit(event="plan", files=len(files), bytes=sum(f["size"] for f in files), missingFiles=len(files),
             missingBytes=sum(f["size"] for f in files), models=[])
        for f in files:  # a pack replaces what is there
            p = os.path.join(root, f["path"])
            if os.path.exists(p):
                os.remove(p)
        place(root, files, cfg, source_bytes=archive.read)
    return 0


def main(argv, state):
    cfg = state.get("models") or {}
    files = cfg.get("files") or DEFAULT_FILES
    root = models_root()
    if root is None:
        emit(event="failed", reason="PIX2TEXT_HOME, CNOCR_HOME and CNSTD_HOME must share one folder")
        return 1
    if cfg.get("crash"):
        sys.stderr.write(cfg["crash"] + "\n")
        return 3
    if argv[:1] == ["fetch"]:
        sources = [argv[i + 1] for i, a in enumerate(argv) if a == "--source" and i + 1 < len(argv)]
        return fetch(cfg, files, root, sources)
    if argv[:1] == ["import-pack"] and len(argv) == 2:
        return import_pack(cfg, files, root, argv[1])
    if argv[:1] == ["check"]:
        missing = [f["path"] for f in files if not present(root, f)]
        emit(event="check", missing=missing)
        return 1 if missing else 0
    sys.stderr.write("model_fetch.py: arguments not understood: " + " ".join(argv) + "\n")
    return 2

#!/usr/bin/env python3
"""A stand-in for the private CPython interpreter, for tests only (standard library only).

It is started through a small wrapper placed where the real interpreter would be (Linux:
<installDir>/bin/python3). The wrapper sets VELLUMO_FAKE_PYTHON_HOME to its own folder and execs
`python3 -S fake_python.py "$@"`. Everything the fake knows lives in that folder:

  fake_state.json   the behaviour, read (and for installs written) on every call
  fake_calls.jsonl  one JSON line per call: {"argv": [...] (without the interpreter), "cwd": folder,
                    "python_env": names of the PYTHON* variables it was given}

State keys (all optional; missing keys take the defaults in DEFAULTS below):

  version          text printed by --version                        ("Python 3.12.10")
  version_exit     exit status of --version                         (0)
  pip              whether `-m pip` works                           (true)
  ensurepip_exit   exit status of `-m ensurepip`; 0 turns pip on    (0)
  ensurepip_enables_pip  whether a successful ensurepip turns pip on (true)
  modules          top-level modules that can be found and imported  ([])
  packages         installed distributions, name -> version          ({})
  package_modules  distribution -> modules it provides, for installs (PACKAGE_MODULES merged in)
  package_deps     distribution -> distributions pip installs with it (PACKAGE_DEPS merged in)
  requires         distribution -> requirements that `pip check` reports when missing ({})
  pip_check_extra  extra lines `pip check` prints (problems of other kinds; exit 1)  ([])
  install_fails    distribution -> output; installing it fails with exit 1          ({})
  install_lines    lines a successful `pip install` prints before its last one (a flood)  (0)
  import_errors    module -> text printed when the validation imports it; exit 1    ({})
  import_needs     module -> modules its import needs; a missing one is reported as
                   "No module named '<name>'"                                      ({})
  fail_commands    [{"match": "<substring of the joined argv>", "exit": n, "output": "...",
                     "times": k (optional: only the first k matching calls fail)}]  ([])
  sleep_seconds    how long every call sleeps before answering            (0)

`<path>/model_fetch.py ...` (the client's model fetch script) is answered by fake_model_fetch.py
beside this file (its state key "models" is described there).

`-m pix2text.cli ...` is delegated to fake_pix2text_cli.py beside this file:
main(argv: list[str], state: dict, state_path: str) -> int. Without that file, or without the
module "pix2text", it fails as Python does: "... (ModuleNotFoundError: No module named 'pix2text')".
"""

import fcntl
import importlib.util
import json
import os
import re
import sys
import time

DEFAULTS = {
    "version": "Python 3.12.10",
    "version_exit": 0,
    "pip": True,
    "ensurepip_exit": 0,
    "ensurepip_enables_pip": True,
    "modules": [],
    "packages": {},
    "package_modules": {},
    "package_deps": {},
    "requires": {},
    "pip_check_extra": [],
    "install_fails": {},
    "import_errors": {},
    "import_needs": {},
    "fail_commands": [],
    "sleep_seconds": 0,
}

# Distributions whose module name differs from the distribution name.
PACKAGE_MODULES = {
    "pillow": ["PIL"],
    "opencv-python": ["cv2"],
    "pymupdf": ["fitz"],
    "python-multipart": ["multipart"],
    "beautifulsoup4": ["bs4"],
    "scikit-learn": ["sklearn"],
    "pyyaml": ["yaml"],
}

# What `pip install pix2text` brings along in the fake world.
PACKAGE_DEPS = {
    "pix2text": ["pillow", "anyio", "fastapi", "python-multipart", "starlette", "uvicorn"],
}

VALIDATION_MARKER = "print('Pix2Text import ok')"

HOME = os.environ.get("VELLUMO_FAKE_PYTHON_HOME") or os.path.dirname(os.path.abspath(sys.argv[0]))
STATE_PATH = os.path.join(HOME, "fake_state.json")
CALLS_PATH = os.path.join(HOME, "fake_calls.jsonl")
LOCK_PATH = os.path.join(HOME, "fake_state.lock")


def norm(name):
    return re.sub(r"[-_.]+", "-", name).lower()


class Locked:
    """Serialises state changes between fake processes running at the same time."""

    def __enter__(self):
        self.f = open(LOCK_PATH, "a")
        fcntl.flock(self.f, fcntl.LOCK_EX)
        return self

    def __exit__(self, *exc):
        fcntl.flock(self.f, fcntl.LOCK_UN)
        self.f.close()


def load_state():
    try:
        with open(STATE_PATH, encoding="utf-8") as f:
            raw = json.load(f)
    except FileNotFoundError:
        raw = {}
    state = dict(DEFAULTS)
    state.update(raw)
    return state, raw


def save_raw(raw):
    tmp = STATE_PATH + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(raw, f, indent=1, ensure_ascii=False)
    os.replace(tmp, STATE_PATH)


def record_call(argv):
    with Locked():
        with open(CALLS_PATH, "a", encoding="utf-8") as f:
            f.write(json.dumps({"argv": argv, "cwd": os.getcwd(),
                                "python_env": sorted(k for k in os.environ if k.upper().startswith("PYTHON"))},
                               ensure_ascii=False) + "\n")


def out(text=""):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def err(text):
    sys.stderr.write(text + "\n")
    sys.stderr.flush()


def modules_of(state, dist):
    n = norm(dist)
    table = {norm(k): v for k, v in PACKAGE_MODULES.items()}
    table.update({norm(k): v for k, v in state["package_modules"].items()})
    return table.get(n, [re.sub(r"[-.]", "_", dist)])


def deps_of(state, dist):
    table = {norm(k): v for k, v in PACKAGE_DEPS.items()}
    table.update({norm(k): v for k, v in state["package_deps"].items()})
    return table.get(norm(dist), [])


def failing_command(state, raw, argv):
    joined = " ".join(argv)
    for i, rule in enumerate(state["fail_commands"]):
        if rule.get("match", "") in joined:
            times = rule.get("times")
            if times is not None:
                if times <= 0:
                    continue
                raw["fail_commands"][i]["times"] = times - 1
                save_raw(raw)
            return rule
    return None


def pip_install(state, raw, names):
    installed = []
    pending = list(names)
    seen = set()
    while pending:
        name = pending.pop(0)
        if norm(name) in seen:
            continue
        seen.add(norm(name))
        if norm(name) in {norm(k) for k in state["install_fails"]}:
            text = next(v for k, v in state["install_fails"].items() if norm(k) == norm(name))
            err(text or "ERROR: No matching distribution found for " + name)
            return 1
        if norm(name) == "pip":
            continue
        raw.setdefault("packages", dict(state["packages"]))[name] = "1.0"
        mods = raw.setdefault("modules", list(state["modules"]))
        for m in modules_of(state, name):
            if m not in mods:
                mods.append(m)
        installed.append(name)
        pending.extend(deps_of(state, name))
    save_raw(raw)
    flood = int(state.get("install_lines", 0))
    if flood:
        sys.stdout.write("".join(f"  Downloading dependency_{i}-1.0-py3-none-any.whl (12 kB) {i}/{flood}\n" for i in range(flood)))
    out("Successfully installed " + " ".join(n + "-1.0" for n in installed) if installed else "Requirement already satisfied")
    return 0


def pip_check(state):
    have = {norm(p) for p in state["packages"]}
    lines = []
    for dist, reqs in state["requires"].items():
        if norm(dist) not in have:
            continue
        for req in reqs:
            if norm(req) not in have:
                # Real pip names both in their canonical form (pip's canonicalize_name).
                lines.append(f"{norm(dist)} {state['packages'].get(dist, '1.0')} requires {norm(req)}, "
                             "which is not installed.")
    lines.extend(state["pip_check_extra"])
    if not lines:
        out("No broken requirements found.")
        return 0
    for line in lines:
        out(line)
    return 1


def run_pip(state, raw, args):
    if not state["pip"]:
        err(sys.argv[0] + ": No module named pip")
        return 1
    if not args or args[0] == "--version":
        out("pip 25.0.1 from " + HOME + " (python 3.12)")
        return 0
    cmd, rest = args[0], args[1:]
    if cmd == "show":
        names = [a for a in rest if not a.startswith("-")]
        have = {norm(p) for p in state["packages"]}
        if names and all(norm(n) in have for n in names):
            for n in names:
                out("Name: " + n)
                out("Version: 1.0")
            return 0
        err("WARNING: Package(s) not found: " + ", ".join(names))
        return 1
    if cmd == "check":
        return pip_check(state)
    if cmd == "install":
        names = []
        skip = False
        for a in rest:
            if skip:
                skip = False
                continue
            if a in ("-i", "--index-url"):
                skip = True
                continue
            if a.startswith("-"):
                continue
            names.append(a)
        return pip_install(state, raw, names)
    err("ERROR: unknown command \"" + cmd + "\"")
    return 1


def import_module(state, name):
    """Imports a dotted module the way the validation does; returns an error text or None."""
    top = name.split(".")[0]
    if top in state["import_errors"]:
        return state["import_errors"][top]
    if top not in state["modules"]:
        return f"ModuleNotFoundError: No module named '{top}'"
    for need in state["import_needs"].get(top, []):
        problem = import_module(state, need)
        if problem:
            return problem
    return None


def run_script(state, script):
    m = re.search(r"find_spec\((\".*?(?<!\\)\")\)", script)
    if m:
        name = json.loads(m.group(1))
        return 0 if name.split(".")[0] in state["modules"] else 1
    if VALIDATION_MARKER in script:
        for stmt in script.split("; "):
            stmt = stmt.strip()
            target = None
            if stmt.startswith("from "):
                target = stmt.split()[1]
                names = [stmt.split(" import ")[1].strip()]
            elif stmt.startswith("import "):
                names = [n.strip() for n in stmt[len("import "):].split(",")]
            else:
                if stmt == VALIDATION_MARKER:
                    out("Pix2Text import ok")
                continue
            for mod in [target] if target else names:
                problem = import_module(state, mod)
                if problem:
                    err("Traceback (most recent call last):")
                    err('  File "<string>", line 1, in <module>')
                    err(problem)
                    return 1
        return 0
    err("fake python: script not understood: " + script)
    return 2


def run_pix2text_cli(state, args):
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_pix2text_cli.py")
    if "pix2text" not in state["modules"] or not os.path.exists(path):
        # Python's own words for `-m` of a package that is not there.
        err(sys.argv[0] + ": Error while finding module specification for 'pix2text.cli' "
            "(ModuleNotFoundError: No module named 'pix2text')")
        return 1
    spec = importlib.util.spec_from_file_location("fake_pix2text_cli", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return int(module.main(args, state, STATE_PATH) or 0)


def run_model_fetch(state, args):
    if "pix2text" not in state["modules"]:
        err("Traceback (most recent call last):")
        err("ModuleNotFoundError: No module named 'pix2text'")
        return 1
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_model_fetch.py")
    spec = importlib.util.spec_from_file_location("fake_model_fetch", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return int(module.main(args, state) or 0)


def main(argv):
    record_call(argv)
    with Locked():
        state, raw = load_state()
        rule = failing_command(state, raw, argv)
    if state["sleep_seconds"]:
        time.sleep(float(state["sleep_seconds"]))
    if rule:
        if rule.get("output"):
            out(rule["output"])
        return int(rule.get("exit", 1))

    if argv and argv[0].endswith("model_fetch.py"):
        return run_model_fetch(state, argv[1:])
    if argv == ["--version"]:
        out(state["version"])
        return int(state["version_exit"])
    if len(argv) >= 2 and argv[0] == "-c":
        return run_script(state, argv[1])
    if len(argv) >= 2 and argv[0] == "-m":
        mod, rest = argv[1], argv[2:]
        if mod == "pip":
            if rest[:1] == ["install"]:
                with Locked():
                    state, raw = load_state()
                    return run_pip(state, raw, rest)
            return run_pip(state, raw, rest)
        if mod == "ensurepip":
            code = int(state["ensurepip_exit"])
            if code == 0:
                out("Looking in links: /tmp/ensurepip")
                out("Successfully installed pip-25.0.1")
                if state["ensurepip_enables_pip"]:
                    with Locked():
                        state, raw = load_state()
                        raw["pip"] = True
                        save_raw(raw)
            else:
                err("ensurepip failed")
            return code
        if mod == "pix2text.cli":
            return run_pix2text_cli(state, rest)
        err(f"{sys.argv[0]}: No module named {mod}")
        return 1
    err("fake python: arguments not understood: " + " ".join(argv))
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

#!/usr/bin/env bash
# The model fetch script fetching ~200 MB from the loopback hub stand-in, against `curl` fetching the
# same files from it in the same run (4 at a time, as the script does). Prints rows for
# scripts/bench.sh. Needs a Python with huggingface_hub 0.x: the real-toolkit venv (made by
# tests/realtoolkit/run.sh), or MODEL_FETCH_PYTHON.   Usage: bench/model_fetch_bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."

home=${VELLUMO_REAL_TOOLKIT_HOME:-$HOME/.cache/vellumo-real-toolkit}
key=$(cat tests/realtoolkit/requirements.txt pyruntime/pip-constraints.txt | sha256sum | cut -c1-16)
python=${MODEL_FETCH_PYTHON:-$home/venv-$key/bin/python}
if ! "$python" -c 'import huggingface_hub' 2>/dev/null; then
  printf 'row\tmodel fetch ~200 MB: throughput vs curl\t-\t-\t-\t>= 0.90\tnot measured: no Python with huggingface_hub (%s; run tests/realtoolkit/run.sh)\n' "$python"
  exit 0
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/vellumo-fetch-bench.XXXXXX")
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

# The toolkit's download library runs here: loopback alone, like every test of the real toolkit.
tests/realtoolkit/sealed.sh python3 - "$python" "$work" <<'EOF'
import json, os, subprocess, sys, time

python, work = sys.argv[1], sys.argv[2]
MB = 1_000_000
# Four models of two large files and a small one each: 8 x 25 MB.
repos = {f"bench/model-{i}": {"files": [{"path": "config.json", "size": 900},
                                         {"path": "weights-a.onnx", "size": 25 * MB},
                                         {"path": "weights-b.onnx", "size": 25 * MB + 4099}]} for i in range(4)}
plan = {"event": "toolkitPlan", "toolkit": "pix2text bench",
        "models": [{"name": f"part {i}: {r}", "repo": r, "dir": f"pix2text/bench/{i}", "expects": [],
                    "allow": None, "ignore": None} for i, r in enumerate(repos)]}
content_path, plan_path = os.path.join(work, "content.json"), os.path.join(work, "plan.json")
json.dump({"repos": repos}, open(content_path, "w"))
open(plan_path, "w").write(json.dumps(plan) + "\n")
total = sum(f["size"] for r in repos.values() for f in r["files"])


def standin(rate):
    p = subprocess.Popen([sys.executable, "tests/fakes/hub_standin.py", "--content", content_path, "--rate", str(rate)],
                         stdout=subprocess.PIPE, text=True)
    return p, p.stdout.readline().strip()


def curl(url):
    out = os.path.join(work, "curl")
    os.makedirs(out, exist_ok=True)
    args = ["curl", "-sSfL", "--no-progress-meter", "--parallel", "--parallel-max", "4"]
    for r, info in repos.items():
        for f in info["files"]:
            args += ["-o", os.path.join(out, r.replace("/", "_") + "_" + f["path"]), f"{url}/{r}/resolve/main/{f['path']}"]
    began = time.monotonic()
    subprocess.run(args, check=True)
    took = time.monotonic() - began
    got = sum(os.path.getsize(os.path.join(out, n)) for n in os.listdir(out))
    assert got == total, (got, total)
    subprocess.run(["rm", "-rf", out])
    return took


def ours(url):
    root = os.path.join(work, "models")
    subprocess.run(["rm", "-rf", root])
    env = dict(os.environ, PIX2TEXT_HOME=f"{root}/pix2text", CNOCR_HOME=f"{root}/cnocr", CNSTD_HOME=f"{root}/cnstd",
               HF_HOME=os.path.join(work, "hf-home"), HF_HUB_DISABLE_XET="1")
    began = time.monotonic()
    p = subprocess.Popen([python, "pyruntime/model_fetch.py", "fetch", "--plan", plan_path, "--source", url],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
    stamps = {}
    progress = []
    for line in p.stdout:
        if line.startswith("{"):
            e = json.loads(line)
            now = time.monotonic()
            stamps.setdefault(e["event"], now)
            if e["event"] == "progress":
                progress.append(now)
            if e["event"] in ("done", "failed"):
                stamps[e["event"]] = now
    wall = time.monotonic() - began
    if p.wait() != 0 or "done" not in stamps:
        raise SystemExit("the model fetch failed")
    busiest = max((sum(1 for u in progress if t <= u < t + 1.0) for t in progress), default=0)
    return stamps["done"] - stamps["plan"], wall, busiest, len(progress)


def row(metric, o, r, ratio, goal, met):
    print(f"row\t{metric}\t{o}\t{r}\t{ratio:.2f}\t{goal}\t{met}", flush=True)


for rate, label in ((12 * 1024 * 1024, "server paced to 12 MiB/s per transfer"), (0, "unpaced")):
    server, url = standin(rate)
    try:
        c = curl(url)
        transfer, wall, busiest, lines = ours(url)
    finally:
        server.kill()
    mb = total / MB
    ratio = c / transfer
    what = f"model fetch {mb:.0f} MB, 4 at a time, {label}: throughput (plan to done; whole run {wall:.2f} s) vs `curl --parallel`"
    if rate:
        row(what, f"{mb / transfer:.0f} MB/s", f"{mb / c:.0f} MB/s", ratio, ">= 0.90", "yes" if ratio >= 0.9 else "NO")
        row(f"model fetch, {label}: progress lines in the busiest second ({lines} in all)", str(busiest), "10",
            busiest / 10, "<= 10", "yes" if busiest <= 10 else "NO")
    else:
        print(f"row\t{what}\t{mb / transfer:.0f} MB/s\t{mb / c:.0f} MB/s\t{ratio:.2f}\t(diagnostic)\t-", flush=True)
EOF

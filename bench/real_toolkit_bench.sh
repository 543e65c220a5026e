#!/usr/bin/env bash
# The client's workflows against the real Pix2Text toolkit on the stand-in models (tiny, in the real
# formats: every formula reads x^{2}, every ink line "marble"), each against the bare toolkit command
# doing the same work in the same run (bench/real_toolkit_bench.cpp). Prints rows for scripts/bench.sh.
#
#   bench/real_toolkit_bench.sh [BUILD_DIR]      (default build/release; needs its real_toolkit_bench)
#
# Needs the real-toolkit venv (made by tests/realtoolkit/run.sh --prepare), or
# VELLUMO_REAL_TOOLKIT_PYTHON. Everything that imports or runs the toolkit runs sealed
# (tests/realtoolkit/sealed.sh: loopback alone): the stand-in set is generated there (cached under
# the venv's home), served there by the loopback hub stand-in, fetched by the client and read by
# both sides. VELLUMO_BENCH_ROUNDS (default 2), VELLUMO_BENCH_WARM (15), VELLUMO_BENCH_BATCH (10 PDFs)
# and VELLUMO_BENCH_BATCH_ROUNDS (1) size the run.
set -euo pipefail
cd "$(dirname "$0")/.."

rows=(
    "click \"启动识别服务\" → Running (StartPix2Text), time vs bare \`serve\` → GET /|<= 1.05"
    "first recognition after launch, service down, time vs bare serve + \`curl -F\`|<= 1.10"
    "warm recognition, time vs \`curl -F\` to the same service|<= 1.05"
    "one PDF, 3 pages (ConvertPDF), time vs the bare \`predict\` it ran|<= 1.05"
    "batch of one-page PDFs (StartBatchConvert), time vs the same predict commands from sh|report"
    "\`python -c \"import pix2text\"\` sealed, wall time|report"
)
not_measured() {
    for r in "${rows[@]}"; do
        printf 'row\t%s\t-\t-\t-\t%s\tnot measured: %s\n' "${r%|*}" "${r##*|}" "$1"
    done
}

# Inside the seal: inputs, the hub stand-in, then the measuring program.
if [ "${1:-}" = --sealed ]; then
    python=$2 build=$3 home=$4
    work=$(mktemp -d "${TMPDIR:-/tmp}/vellumo-real-toolkit-bench.XXXXXX")
    hub_pid=
    trap '[ -z "$hub_pid" ] || kill "$hub_pid" 2>/dev/null || true; rm -rf "$work"' EXIT

    start=$(date +%s)
    if ! set_dir=$("$python" tests/realtoolkit/standin_models/make_standins.py "$home/standin-models" | tail -n 1) ||
        [ ! -f "$set_dir/complete" ]; then
        not_measured "the stand-in model set could not be generated (see above)"
        exit 0
    fi
    echo "stand-in set $set_dir ready after $(( $(date +%s) - start )) s" >&2

    # A PNG with two ink lines below the formula box, a 3-page PDF, and the batch's one-page PDFs.
    mkdir -p "$work/inputs/batch"
    "$python" - "$work/inputs/clip.png" <<'EOF'
import sys
from PIL import Image, ImageDraw
im = Image.new("RGB", (600, 300), "white")
d = ImageDraw.Draw(im)
for box in ((80, 150, 280, 170), (80, 220, 500, 240)):
    d.rectangle(box, fill=(15, 15, 15))
im.save(sys.argv[1], format="PNG")
EOF
    "$python" tests/realtoolkit/standin_models/sample_pdf.py "$set_dir" "$work/inputs/three.pdf" 3
    "$python" tests/realtoolkit/standin_models/sample_pdf.py "$set_dir" "$work/one.pdf" 1
    for i in $(seq -w 1 "${VELLUMO_BENCH_BATCH:-10}"); do
        cp "$work/one.pdf" "$work/inputs/batch/paper-$i.pdf"
    done

    # The hub stand-in serves the set on this namespace's loopback; the client fetches from it.
    python3 tests/fakes/hub_standin.py --content "$set_dir/content.json" >"$work/hub.out" 2>"$work/hub.err" &
    hub_pid=$!
    for _ in $(seq 100); do
        [ -s "$work/hub.out" ] && break
        sleep 0.1
    done
    url=$(head -n 1 "$work/hub.out")
    [ -n "$url" ] || { cat "$work/hub.err" >&2; echo "the hub stand-in did not start" >&2; exit 1; }

    # The test host's knobs: the venv's interpreter, the hub stand-in as the only model source, and
    # a package index where nothing answers (nothing is to be installed: an install attempt fails).
    export VELLUMO_PYTHON_EXE=$python VELLUMO_PYTHON_VERSION=3.11 VELLUMO_MODEL_SOURCES=$url \
        VELLUMO_PACKAGE_INDEX=http://127.0.0.1:9/simple PIP_INDEX_URL=http://127.0.0.1:9/simple PIP_RETRIES=0
    unset PIP_CONSTRAINT
    "$build/bench/real_toolkit_bench" "$work/inputs"
    exit 0
fi

build=${1:-build/release}
home=${VELLUMO_REAL_TOOLKIT_HOME:-$HOME/.cache/vellumo-real-toolkit}
key=$(cat tests/realtoolkit/requirements.txt pyruntime/pip-constraints.txt | sha256sum | cut -c1-16)
python=${VELLUMO_REAL_TOOLKIT_PYTHON:-$home/venv-$key/bin/python}
# Its installed version, read without importing it: the import itself probes public addresses.
if ! "$python" -c 'import importlib.metadata as m; m.version("pix2text")' 2>/dev/null; then
    not_measured "no real-toolkit venv with pix2text ($python; run tests/realtoolkit/run.sh --prepare)"
    exit 0
fi
if [ ! -x "$build/bench/real_toolkit_bench" ]; then
    not_measured "$build/bench/real_toolkit_bench is not built"
    exit 0
fi
started=$(date +%s)
tests/realtoolkit/sealed.sh "$0" --sealed "$python" "$build" "$home"
echo "real toolkit bench: $(( $(date +%s) - started )) s with its set-up" >&2

#!/usr/bin/env bash
# The real-toolkit phase: the real Pix2Text package set in a venv of the machine's Python 3.11, and
# the client's own code (built as realtoolkit_test) run against it through the test host's knobs.
#
#   tests/realtoolkit/run.sh BUILD_DIR
#   tests/realtoolkit/run.sh --prepare     (only the venv; the test command runs it beside the build)
#
# The venv and pip's cache live in $VELLUMO_REAL_TOOLKIT_HOME (default ~/.cache/vellumo-real-toolkit),
# one venv per content of the requirement and constraint files: a second run installs nothing.
#
# Only the installs reach past this machine, and only to the index pip's own configuration names.
# The tests run sealed (tests/realtoolkit/sealed.sh: loopback alone); the client's repairs go to a
# loopback index of the few distributions they put back, fetched here beforehand.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:?build folder or --prepare}
shift

# Inside the seal: the loopback index, then the tests.
if [ "$build" = --sealed ]; then
    build=${1:?build folder}
    shift
    index_port=23180  # the namespace's own loopback: no other process can hold it
    python3 -m http.server "$index_port" --bind 127.0.0.1 --directory "$VELLUMO_REAL_INDEX_DIR" \
        >/dev/null 2>&1 &
    trap 'kill $! 2>/dev/null || true' EXIT
    index=http://127.0.0.1:$index_port/simple
    for _ in $(seq 100); do
        curl -sf -o /dev/null "$index/" && break
        sleep 0.1
    done
    curl -sf -o /dev/null "$index/" || { echo "the loopback package index did not answer within 10 s" >&2; exit 1; }
    # The client's repairs name it; pip run by the tests themselves takes it from here.
    export VELLUMO_PACKAGE_INDEX=$index PIP_INDEX_URL=$index PIP_RETRIES=0
    "$build/tests/realtoolkit/realtoolkit_test" "$@"

    # The model fetch script against the real toolkit and loopback hub stand-ins.
    start=$(date +%s)
    "$VELLUMO_PYTHON_EXE" tests/realtoolkit/test_model_fetch.py
    echo "model fetch tests took $(( $(date +%s) - start )) s"

    # Stand-in models in the real formats, fetched by the client's script, read by the real toolkit.
    start=$(date +%s)
    VELLUMO_STANDIN_CACHE=$VELLUMO_REAL_TOOLKIT_HOME/standin-models \
        "$VELLUMO_PYTHON_EXE" tests/realtoolkit/standin_models/test_standins.py
    echo "stand-in model tests took $(( $(date +%s) - start )) s"

    # A batch of PDFs through one toolkit process: each file's folder as predict writes it.
    start=$(date +%s)
    set_dir=$("$VELLUMO_PYTHON_EXE" tests/realtoolkit/standin_models/make_standins.py \
        "$VELLUMO_REAL_TOOLKIT_HOME/standin-models" | tail -n 1)
    VELLUMO_STANDIN_SET=$set_dir "$VELLUMO_PYTHON_EXE" tests/realtoolkit/test_batch_convert.py
    echo "batch conversion tests took $(( $(date +%s) - start )) s"

    # A user's first run through the real program, on the stand-in set.
    start=$(date +%s)
    VELLUMO_STANDIN_SET=$set_dir VELLUMO_E2E_ARTIFACTS=$(realpath "$build")/e2e-real-artifacts VELLUMO_E2E_TIMEOUT=900000 \
        VELLUMO_E2E_DEADLINE=2700 tests/e2e/run.sh "$build" first_run_real.test.mjs
    echo "the first run through the program took $(( $(date +%s) - start )) s"
    exit 0
fi

home=${VELLUMO_REAL_TOOLKIT_HOME:-$HOME/.cache/vellumo-real-toolkit}
key=$(cat tests/realtoolkit/requirements.txt pyruntime/pip-constraints.txt | sha256sum | cut -c1-16)
venv=$home/venv-$key
mkdir -p "$home"

# The machine's own cap on torch (a file named by pip's configuration) is kept beside ours.
site_constraint=$(python3 -m pip config list 2>/dev/null | sed -n "s/^global\.constraint='\(.*\)'$/\1/p")
export PIP_CONSTRAINT="$PWD/pyruntime/pip-constraints.txt${site_constraint:+ $site_constraint}"

start=$(date +%s)
if [ ! -x "$venv/bin/python" ]; then
    python3 -m venv "$venv"
fi
# Also on later runs: puts back whatever a test that was cut short left uninstalled (a no-op otherwise).
"$venv/bin/python" -m pip install --cache-dir "$home/pip-cache" --progress-bar off -q \
    -r tests/realtoolkit/requirements.txt

# What the client's repairs put back (the tests take these out first), and the release one test
# breaks the import with: their wheels in a simple index of their own, made once per venv.
index_dir=$home/index-$key
if [ ! -f "$index_dir/made" ]; then
    rm -rf "$index_dir"
    mkdir -p "$index_dir/files"
    pinned=$("$venv/bin/python" -c 'import importlib.metadata as m
print(" ".join(f"{d}=={m.version(d)}" for d in ("PyMuPDF", "python-multipart", "anyio")))')
    # shellcheck disable=SC2086  # one requirement a word
    "$venv/bin/python" -m pip download --cache-dir "$home/pip-cache" --progress-bar off -q --no-deps \
        -d "$index_dir/files" $pinned
    "$venv/bin/python" -m pip download --cache-dir "$home/pip-cache" --progress-bar off -q \
        -d "$index_dir/files" anyio==2.2.0
    python3 tests/realtoolkit/simple_index.py "$index_dir"
    touch "$index_dir/made"
fi
# The end-to-end suite's packages, before the seal (its first run goes through the program).
tests/e2e/run.sh --prepare
echo "real toolkit venv ready in $(( $(date +%s) - start )) s: $venv"
[ "$build" != --prepare ] || exit 0

export VELLUMO_PYTHON_EXE=$venv/bin/python
export VELLUMO_PYTHON_VERSION=3.11
export VELLUMO_REAL_TOOLKIT_CACHE=$home/pip-cache
export VELLUMO_REAL_INDEX_DIR=$index_dir VELLUMO_REAL_TOOLKIT_HOME=$home
# The client's constraint file is its own business from here on: only the machine's cap is passed.
export PIP_CONSTRAINT=${site_constraint}
[ -n "$PIP_CONSTRAINT" ] || unset PIP_CONSTRAINT
export PIP_CACHE_DIR=$home/pip-cache
exec tests/realtoolkit/sealed.sh "$0" --sealed "$build" "$@"

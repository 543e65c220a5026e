#!/usr/bin/env bash
# The real-toolkit phase: the real Pix2Text package set in a venv of the machine's Python 3.11, and
# the client's own code (built as realtoolkit_test) run against it through the test host's knobs.
#
#   tests/realtoolkit/run.sh BUILD_DIR
#   tests/realtoolkit/run.sh --prepare     (only the venv; the test command runs it beside the build)
#
# The venv and pip's cache live in $VELLUMO_REAL_TOOLKIT_HOME (default ~/.cache/vellumo-real-toolkit),
# one venv per content of the requirement and constraint files: a second run installs nothing.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:?build folder or --prepare}
shift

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
echo "real toolkit venv ready in $(( $(date +%s) - start )) s: $venv"
[ "$build" != --prepare ] || exit 0

export VELLUMO_PYTHON_EXE=$venv/bin/python
export VELLUMO_PYTHON_VERSION=3.11
export VELLUMO_PACKAGE_INDEX=${VELLUMO_REAL_PACKAGE_INDEX:-https://pypi.org/simple}
export VELLUMO_REAL_TOOLKIT_CACHE=$home/pip-cache
# The client's constraint file is its own business from here on: only the machine's cap is passed.
export PIP_CONSTRAINT=${site_constraint}
[ -n "$PIP_CONSTRAINT" ] || unset PIP_CONSTRAINT
export PIP_CACHE_DIR=$home/pip-cache
"$build/tests/realtoolkit/realtoolkit_test" "$@"

# The model fetch script against the real toolkit and loopback hub stand-ins.
start=$(date +%s)
"$venv/bin/python" tests/realtoolkit/test_model_fetch.py
echo "model fetch tests took $(( $(date +%s) - start )) s"

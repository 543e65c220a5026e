#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test suite. Prints each runner's summary.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

preset=ci
mkdir -p "build/$preset"
# The real toolkit's venv is mostly waiting on downloads and disk: it is made while the builds and
# the unit suites use the cores (several minutes on a new machine, nothing once made).
prepare_log=build/$preset/realtoolkit-prepare.log
setsid tests/realtoolkit/run.sh --prepare >"$prepare_log" 2>&1 &
prepare=$!
real=""
# A run that stops early takes what runs beside it along.
trap 'for g in $prepare $real; do kill -- -"$g" 2>/dev/null || true; done' EXIT

cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"

echo "== unit suites (GoogleTest, AddressSanitizer + UndefinedBehaviorSanitizer) =="
ctest --preset "$preset" -j2

if ! wait "$prepare"; then
    cat "$prepare_log"
    echo "the real toolkit's venv could not be made (above)" >&2
    exit 1
fi
prepare=""
# The real toolkit's phase waits mostly on pip and the Python it starts: it runs beside the
# ThreadSanitizer build, and its output follows that phase.
real_log=build/$preset/realtoolkit.log
setsid tests/realtoolkit/run.sh "build/$preset" >"$real_log" 2>&1 &
real=$!

echo "== unit suites under ThreadSanitizer =="
cmake --preset tsan >/dev/null
cmake --build --preset tsan --target vellumo_unit_tests
ctest --preset tsan -j2

echo "== the real Pix2Text toolkit (its package set in a venv of the machine's Python, stand-in models, sealed to loopback) =="
real_rc=0
wait "$real" || real_rc=$?
real=""
cat "$prepare_log" "$real_log"
[ "$real_rc" -eq 0 ] || { echo "the real toolkit's phase failed (exit $real_rc, above)" >&2; exit 1; }

echo "== fuzzing (libFuzzer: each target ${VELLUMO_FUZZ_SECONDS:-10} s from its committed corpus) =="
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target fuzzers
tests/fuzz/run.sh build/fuzz "${VELLUMO_FUZZ_SECONDS:-10}"

echo "== Windows platform layer (MinGW-w64 cross-build, GoogleTest under Wine) =="
scripts/test-windows.sh

echo "== page program (Vitest) =="
(cd frontend && npx vitest run)

echo "== end-to-end (the real program under Xvfb with a tray, Playwright over CDP) =="
tests/e2e/run.sh "build/$preset"

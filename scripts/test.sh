#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test suite. Prints each runner's summary.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

preset=ci
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"

echo "== unit suites (GoogleTest, AddressSanitizer + UndefinedBehaviorSanitizer) =="
ctest --preset "$preset" -j2

echo "== Windows platform layer (MinGW-w64 cross-build, GoogleTest under Wine) =="
scripts/test-windows.sh

echo "== page program (Vitest) =="
(cd frontend && npx vitest run)

echo "== end-to-end (the real program under Xvfb with a tray, Playwright over CDP) =="
tests/e2e/run.sh "build/$preset"

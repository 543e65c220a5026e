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

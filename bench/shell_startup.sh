#!/usr/bin/env bash
# Start-up and memory of the program against the smallest Qt WebEngine window, under Xvfb.
# Usage: bench/shell_startup.sh BUILD_DIR   (a release build: cmake --build --preset release)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:?usage: bench/shell_startup.sh BUILD_DIR}")
export VELLUMO_TESTHOST=$build/vellumo-testhost SHELL_REFERENCE=$build/bench/shell_reference
(cd tests/e2e && { cmp -s package-lock.json node_modules/.vellumo-installed-lock ||
  { npm ci --no-audit --no-fund && cp package-lock.json node_modules/.vellumo-installed-lock; }; })
[ "$(id -u)" -ne 0 ] || export QTWEBENGINE_DISABLE_SANDBOX=1
export QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu QT_LOGGING_RULES="qt.webenginecontext.info=false"
XDG_RUNTIME_DIR=$(mktemp -d)
export XDG_RUNTIME_DIR
trap 'rm -rf "$XDG_RUNTIME_DIR"' EXIT
xvfb-run -a -s "-screen 0 1400x900x24 -nolisten tcp" node bench/shell_startup.mjs

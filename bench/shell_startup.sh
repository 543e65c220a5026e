#!/usr/bin/env bash
# Start-up, memory, idle CPU and GetStatus through the page bridge of the program against the
# smallest Qt WebEngine window, under Xvfb with a system tray. Prints rows for scripts/bench.sh.
# Usage: bench/shell_startup.sh BUILD_DIR   (a release build: cmake --build --preset release)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:?usage: bench/shell_startup.sh BUILD_DIR}")
export VELLUMO_TESTHOST=$build/vellumo-testhost SHELL_REFERENCE=$build/bench/shell_reference
(cd tests/e2e && { cmp -s package-lock.json node_modules/.vellumo-installed-lock ||
  { npm ci --no-audit --no-fund >&2 && cp package-lock.json node_modules/.vellumo-installed-lock; }; })
[ "$(id -u)" -ne 0 ] || export QTWEBENGINE_DISABLE_SANDBOX=1
export QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu QT_QPA_PLATFORM=xcb QT_LOGGING_RULES="qt.webenginecontext.info=false"
XDG_RUNTIME_DIR=$(mktemp -d)
export XDG_RUNTIME_DIR
trap 'rm -rf "$XDG_RUNTIME_DIR"' EXIT
xvfb-run -a -s "-screen 0 1400x900x24 -nolisten tcp" bash -c '
  trayer --edge top --align right --widthtype request --height 24 >/dev/null 2>&1 & tray=$!
  sleep 1
  node bench/shell_startup.mjs
  rc=$?
  kill $tray 2>/dev/null
  exit $rc'

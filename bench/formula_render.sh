#!/usr/bin/env bash
# The preview's drawing time in the program's web engine, under Xvfb. Prints rows for
# scripts/bench.sh.  Usage: bench/formula_render.sh BUILD_DIR   (a release build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:?usage: bench/formula_render.sh BUILD_DIR}")
export VELLUMO_TESTHOST=$build/vellumo-testhost
(cd tests/e2e && { cmp -s package-lock.json node_modules/.vellumo-installed-lock ||
  { npm ci --no-audit --no-fund >&2 && cp package-lock.json node_modules/.vellumo-installed-lock; }; })
# KaTeX's styles are the page's own (bench/formula_render.mjs links them), not the bundle's.
bundle=$build/bench/formula_render.js
mkdir -p "$(dirname "$bundle")"
(cd frontend && npx esbuild bench/formula_render.ts --bundle --format=iife --target=chrome102 --log-level=warning --loader:.css=empty \
  --outfile="$bundle")
[ "$(id -u)" -ne 0 ] || export QTWEBENGINE_DISABLE_SANDBOX=1
export QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu QT_QPA_PLATFORM=xcb QT_LOGGING_RULES="qt.webenginecontext.info=false"
XDG_RUNTIME_DIR=$(mktemp -d)
export XDG_RUNTIME_DIR
trap 'rm -rf "$XDG_RUNTIME_DIR"' EXIT
xvfb-run -a -s "-screen 0 1400x900x24 -nolisten tcp" node bench/formula_render.mjs "$bundle"

#!/usr/bin/env bash
# The end-to-end suite: the real program (vellumo-testhost) under Xvfb with a system tray, driven
# over the Chrome DevTools Protocol of Qt's own web engine and through X11.
# Usage: tests/e2e/run.sh BUILD_DIR [TEST_FILE ...]
#        tests/e2e/run.sh --prepare      (only the suite's npm packages)
set -euo pipefail
build=${1:?usage: tests/e2e/run.sh BUILD_DIR [TEST_FILE ...]}
shift
[ "$build" = --prepare ] || build=$(realpath "$build")
cd "$(dirname "$0")"
cmp -s package-lock.json node_modules/.vellumo-installed-lock ||
  { npm ci --no-audit --no-fund && cp package-lock.json node_modules/.vellumo-installed-lock; }
[ "$build" != --prepare ] || exit 0
[ -x "$build/vellumo-testhost" ] || { echo "e2e: no $build/vellumo-testhost (build the tests first)" >&2; exit 2; }
files=("$@")
[ ${#files[@]} -gt 0 ] || files=(bounds.test.mjs app.test.mjs quit.test.mjs service.test.mjs recognition.test.mjs formula.test.mjs capture.test.mjs history.test.mjs pdf.test.mjs pdf_comforts.test.mjs update.test.mjs models.test.mjs)
export VELLUMO_E2E_FILES="${files[*]}"

export VELLUMO_TESTHOST=$build/vellumo-testhost
export VELLUMO_E2E_ARTIFACTS=${VELLUMO_E2E_ARTIFACTS:-$build/e2e-artifacts}
rm -rf "$VELLUMO_E2E_ARTIFACTS"

# Chromium refuses to run as root inside its sandbox.
[ "$(id -u)" -ne 0 ] || export QTWEBENGINE_DISABLE_SANDBOX=1
export QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu
export QT_QPA_PLATFORM=xcb
# No session bus here. Without this libdbus tries to start one by forking the program from a
# thread; under AddressSanitizer that child can deadlock on the allocator's lock, holding up the
# start and spinning for ever after the program is gone.
export DBUS_SESSION_BUS_ADDRESS=${DBUS_SESSION_BUS_ADDRESS:-disabled:}
export QT_LOGGING_RULES="qt.webenginecontext.info=false"
XDG_RUNTIME_DIR=$(mktemp -d)
export XDG_RUNTIME_DIR
trap 'rm -rf "$XDG_RUNTIME_DIR"' EXIT
# The sanitizer build: Chromium's own code trips the sized-delete check and leaks by design at
# exit; neither is the program's.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0:new_delete_type_mismatch=0

# Each test has a limit of its own that names the waits it ran out on; the runner's timeout per test
# and the deadline of the whole run are only the last resort (a test file whose process never ends,
# say, for the runner waits on it).
export VELLUMO_E2E_TIMEOUT=${VELLUMO_E2E_TIMEOUT:-300000}
export VELLUMO_E2E_DEADLINE=${VELLUMO_E2E_DEADLINE:-1800}
xvfb-run -a -s "-screen 0 1400x900x24 -nolisten tcp" bash -c '
  trayer --edge top --align right --widthtype request --height 24 >/dev/null 2>&1 & tray=$!
  sleep 1
  timeout -k 10 $VELLUMO_E2E_DEADLINE \
    node --test --test-concurrency=1 --test-timeout=$VELLUMO_E2E_TIMEOUT --test-reporter=spec $VELLUMO_E2E_FILES
  rc=$?
  [ $rc -ne 124 ] && [ $rc -ne 137 ] || echo "e2e: the run did not end within its deadline of $VELLUMO_E2E_DEADLINE s" >&2
  kill $tray 2>/dev/null
  exit $rc'
echo "screenshots: $VELLUMO_E2E_ARTIFACTS"

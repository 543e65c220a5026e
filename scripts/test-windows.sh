#!/usr/bin/env bash
# The Windows platform layer: cross-built with MinGW-w64 (preset `windows`), its GoogleTest suites run
# under Wine in a throw-away prefix. Part of scripts/test.sh; runs on its own too.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh windows
cmake --preset windows >/dev/null
cmake --build --preset windows

WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/vellumo-wine.XXXXXX")
export WINEPREFIX
export WINEDEBUG=-all                     # also the "wine32 is missing" hint
export WINEDLLOVERRIDES="mscoree,mshtml=" # no Mono / Gecko install attempts
unset DISPLAY                             # nothing here needs a display
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT

# Wine without address-space randomisation: with it, now and then (about one start in a few
# thousand) a new Wine process finds the fixed address of its shared user data taken, dies with
# "failed to map the shared user data" and its parent's CreateProcessW fails with "Internal error".
# Every process of the run inherits the setting from here.
norandom=()
if setarch "$(uname -m)" -R true 2>/dev/null; then
  norandom=(setarch "$(uname -m)" -R)
else
  echo "setarch -R is refused here: Wine runs with address-space randomisation" >&2
fi

# The server and the prefix's services start here, outside ctest, with their standard streams
# detached: started by the first test instead, they would hold that test's output pipe and ctest would
# wait for them.
"${norandom[@]}" wineserver -p </dev/null >/dev/null 2>&1
"${norandom[@]}" wine wineboot -i </dev/null >/dev/null 2>&1

"${norandom[@]}" ctest --preset windows -j2

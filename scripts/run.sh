#!/usr/bin/env bash
# Builds what is needed and starts the program. Without a display it starts a virtual one, writes
# a screenshot of the main window and keeps the program running until interrupted.
set -euo pipefail
cd "$(dirname "$0")/.."

headless=0
[ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ] || headless=1
groups=(core shell)
[ $headless -eq 0 ] || groups+=(e2e)
scripts/install-deps.sh "${groups[@]}"
cmake --preset release >/dev/null
cmake --build --preset release --target vellumo -j2

bin=$PWD/build/release/vellumo
# Chromium will not start its sandbox as root; only this launch goes without it. Chromium says so
# on every start ("Sandboxing disabled by user."); said here once instead.
launch=(env)
quiet=(cat)
if [ "$(id -u)" -eq 0 ]; then
  echo "Running as root: the web engine's sandbox is off for this launch."
  launch+=(QTWEBENGINE_DISABLE_SANDBOX=1)
  quiet=(grep --line-buffered -v -x -F 'Sandboxing disabled by user.')
fi

if [ $headless -eq 0 ]; then
  exec "${launch[@]}" "$bin" 2> >("${quiet[@]}" >&2)
fi

shot=$PWD/build/release/vellumo-main-window.png
echo "No display here (DISPLAY and WAYLAND_DISPLAY are unset): starting a virtual display (Xvfb)."
tmp=$(mktemp -d)
# In a session of its own, so Ctrl+C reaches the program (which then quits cleanly), not the display.
setsid Xvfb -displayfd 3 -screen 0 1400x900x24 -nolisten tcp 3>"$tmp/display" >"$tmp/xvfb.log" 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; rm -rf "$tmp"' EXIT
for _ in $(seq 1 100); do [ -s "$tmp/display" ] && break; sleep 0.1; done
[ -s "$tmp/display" ] || { echo "Xvfb did not start:" >&2; cat "$tmp/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(cat "$tmp/display")"
export XDG_RUNTIME_DIR=$tmp QT_LOGGING_RULES=${QT_LOGGING_RULES:-qt.webenginecontext.info=false}
# A virtual display has no GPU: the engine draws in software from the start instead of failing to
# make a GPU command buffer first.
launch+=(QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu ${QTWEBENGINE_CHROMIUM_FLAGS:-}")

"${launch[@]}" "$bin" 2> >("${quiet[@]}" >&2) &
app=$!
trap 'kill -TERM $app 2>/dev/null' INT TERM HUP
win=
for _ in $(seq 1 150); do
  win=$(xdotool search --onlyvisible --name "^Vellumo 助手$" 2>/dev/null | head -1) || true
  [ -n "$win" ] && break
  sleep 0.2
done
if [ -n "$win" ]; then
  sleep 4  # let the page draw
  import -window "$win" "$shot" && echo "Screenshot of the main window: $shot"
else
  echo "The main window did not appear; no screenshot." >&2
fi
echo "The program runs on the virtual display $DISPLAY; press Ctrl+C to stop it."
rc=0
while kill -0 $app 2>/dev/null; do wait $app && rc=0 || rc=$?; done
exit $rc

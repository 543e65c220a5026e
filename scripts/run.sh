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
launch=()
# Chromium will not start its sandbox as root; only this launch goes without it.
[ "$(id -u)" -ne 0 ] || launch=(env QTWEBENGINE_DISABLE_SANDBOX=1)

if [ $headless -eq 0 ]; then
  exec "${launch[@]}" "$bin"
fi

shot=$PWD/build/release/vellumo-main-window.png
echo "No display here (DISPLAY and WAYLAND_DISPLAY are unset): starting a virtual display (Xvfb)."
export VELLUMO_BIN=$bin VELLUMO_SHOT=$shot
export VELLUMO_LAUNCH="${launch[*]}"
exec xvfb-run -a -s "-screen 0 1400x900x24 -nolisten tcp" bash -c '
  $VELLUMO_LAUNCH "$VELLUMO_BIN" & app=$!
  trap "kill -TERM $app 2>/dev/null" INT TERM HUP
  win=
  for _ in $(seq 1 150); do
    win=$(xdotool search --onlyvisible --name "^Vellumo 助手$" 2>/dev/null | head -1) || true
    [ -n "$win" ] && break
    sleep 0.2
  done
  if [ -n "$win" ]; then
    sleep 4  # let the page draw
    import -window "$win" "$VELLUMO_SHOT" && echo "Screenshot of the main window: $VELLUMO_SHOT"
  else
    echo "The main window did not appear; no screenshot." >&2
  fi
  echo "The program runs on the virtual display $DISPLAY; press Ctrl+C to stop it."
  rc=0
  while kill -0 $app 2>/dev/null; do wait $app && rc=0 || rc=$?; done
  exit $rc'

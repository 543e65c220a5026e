#!/usr/bin/env bash
# Installs the Debian packages the build and the test suites need, only those that are missing.
# Usage: scripts/install-deps.sh [group ...]   (default: every group)
set -euo pipefail

declare -A GROUPS_PKGS=(
  [core]="build-essential cmake ninja-build pkg-config git python3 libgtest-dev libgmock-dev googletest
          libbenchmark-dev libcurl4-openssl-dev nlohmann-json3-dev libre2-dev libfmt-dev libutf8proc-dev
          libsodium-dev libssl-dev libsqlite3-dev openssl libxcb1-dev xclip xvfb xdotool tzdata
          iproute2 curl"
  [icons]="librsvg2-bin imagemagick python3-fonttools fonts-noto-cjk"
  [windows]="g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64 cmake ninja-build g++ googletest
             libfmt-dev nlohmann-json3-dev libutf8proc-dev"
  [shell]="qt6-base-dev qt6-webengine-dev qt6-webchannel-dev qt6-pdf-dev libqt6webenginecore6-bin qt6-webengine-dev-tools
           libgl1-mesa-dev libx11-dev nodejs fonts-noto-cjk qt6-translations-l10n x11-xserver-utils dbus-daemon"
  [e2e]="xvfb xauth x11-utils x11-xserver-utils xdotool trayer python3-xlib imagemagick fonts-noto-cjk gdb"
  [fuzz]="clang-14 libclang-rt-14-dev"
  [bench]="curl bsdextrautils"
)
ORDER=(core windows shell e2e fuzz bench)

groups=("$@")
[ ${#groups[@]} -gt 0 ] || groups=("${ORDER[@]}")

want=()
for g in "${groups[@]}"; do
  [ -n "${GROUPS_PKGS[$g]+x}" ] || { echo "install-deps: unknown group '$g'" >&2; exit 2; }
  for p in ${GROUPS_PKGS[$g]}; do want+=("$p"); done
done

missing=()
for p in "${want[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$p")
done
# npm comes inside the machine's own nodejs build, or else as Debian's package beside Debian's nodejs.
if [[ " ${want[*]} " == *" nodejs "* ]] && ! command -v npm >/dev/null; then missing+=(npm); fi
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
$SUDO apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "${missing[@]}"

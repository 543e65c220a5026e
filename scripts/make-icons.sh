#!/usr/bin/env bash
# Regenerates the program's icon files from resources/icon/vellumo.svg:
#   resources/icon/vellumo.png     1024 x 1024 with transparency (the large picture for desktops and documents)
#   resources/windows/vellumo.ico  256, 128, 64, 48, 32 and 16 pixels (executable icon; its small sizes are
#                                  the window and tray icon)
# Each size is rendered from the vector drawing itself, not scaled down from the big picture, so the
# small ones stay sharp. The outputs are committed; the build does not run this.
# Needs librsvg2-bin and imagemagick (scripts/install-deps.sh icons).
set -euo pipefail
cd "$(dirname "$0")/.."

svg=resources/icon/vellumo.svg
png=resources/icon/vellumo.png
ico=resources/windows/vellumo.ico

# ImageMagick 6 on Debian installs the versioned name; a plain `convert` elsewhere may be another tool.
im=""
for c in convert-im6.q16 magick convert; do
  if command -v "$c" >/dev/null; then im=$c; break; fi
done
command -v rsvg-convert >/dev/null && [ -n "$im" ] || { echo "make-icons: needs rsvg-convert and ImageMagick" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Without time stamps in the PNG chunks the outputs are byte-for-byte the same on every run.
strip=(-strip -define png:exclude-chunks=date,time,tEXt,zTXt,iTXt)

rsvg-convert -w 1024 -h 1024 "$svg" -o "$work/1024.png"
"$im" "$work/1024.png" "${strip[@]}" -define png:color-type=6 "PNG32:$png"

sizes=(256 128 64 48 32 16)
parts=()
for s in "${sizes[@]}"; do
  rsvg-convert -w "$s" -h "$s" "$svg" -o "$work/$s.png"
  "$im" "$work/$s.png" "${strip[@]}" "PNG32:$work/$s-clean.png"
  parts+=("$work/$s-clean.png")
done
"$im" "${parts[@]}" "${strip[@]}" "ICO:$ico"

echo "make-icons: wrote $png and $ico"

#!/usr/bin/env bash
# Generates every icon file from icons/tolvane-bridge.svg (needs librsvg2-bin, icnsutils, imagemagick).
# The outputs are committed; run this after changing the SVG.
set -euo pipefail
cd "$(dirname "$0")/.."

svg=icons/tolvane-bridge.svg
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

render() {  # size output: an 8-bit RGBA PNG, whatever the picture's colours
  rsvg-convert -w "$1" -h "$1" "$svg" -o "$tmp/raw.png"
  convert "$tmp/raw.png" -strip -define png:color-type=6 -define png:bit-depth=8 "PNG32:$2"
}

render 32 icons/32x32.png
render 128 icons/128x128.png
render 256 icons/128x128@2x.png
mkdir -p ui/assets
render 128 ui/assets/tolvane-icon.png

for size in 16 32 48 128 256 512; do render "$size" "$tmp/$size.png"; done
png2icns icons/icon.icns "$tmp/16.png" "$tmp/32.png" "$tmp/48.png" "$tmp/128.png" "$tmp/256.png" "$tmp/512.png" >/dev/null
convert "$tmp/16.png" "$tmp/32.png" "$tmp/48.png" "$tmp/256.png" icons/icon.ico
echo "icons written"

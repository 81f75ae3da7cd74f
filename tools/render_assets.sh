#!/usr/bin/env bash
# Renders the drawings in ui/src/ into the images the pages load from
# ui/assets/. The renders are committed; run this after changing a drawing.
# Needs rsvg-convert (librsvg2-bin) and cwebp (webp).
set -euo pipefail
cd "$(dirname "$0")/../ui"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

png() {  # drawing width height output
  rsvg-convert -w "$2" -h "$3" -f png -o "$4" "src/$1.svg"
}
webp() {  # drawing width height output; lossy colour, lossless alpha
  png "$1" "$2" "$3" "$tmp/$1.png"
  cwebp -quiet -q 90 -alpha_q 100 -exact "$tmp/$1.png" -o "$4"
}

png logo 512 512 assets/logo.png
webp rig-body 300 334 assets/mascot/rig-body.webp
webp rig-eye-left 46 46 assets/mascot/rig-eye-left.webp
webp rig-eye-right 46 46 assets/mascot/rig-eye-right.webp
png rig-visor-mask 300 334 assets/mascot/rig-visor-mask.png

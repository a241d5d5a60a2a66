#!/usr/bin/env bash
# Remakes the README's figure: converts the bundled samples with the built
# tool, records the console transcript, and turns one BMP into a PNG for
# display (needs ImageMagick: apt-get install imagemagick).
#
#   doc/make-figure.sh [build/release/talvor2bmp]
set -euo pipefail
cd "$(dirname "$0")/.."
tool=${1:-build/release/talvor2bmp}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$tool" 'samples/*.img' "$work" | tr -d '\r' > doc/transcript.txt
convert "$work/sunset.bmp" -filter point -resize 400% doc/sunset.png
convert "$work/tiles.bmp" -filter point -resize 400% doc/tiles.png
echo "wrote doc/transcript.txt, doc/sunset.png and doc/tiles.png"

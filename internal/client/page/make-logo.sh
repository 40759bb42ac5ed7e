#!/usr/bin/env bash
# Draws the header logo (logo-white.png): a red mark and the product name in
# white on a transparent 730x144 canvas, for the page's dark header. Run by
# hand after a change; the PNG is kept in the tree so builds need no tools.
set -euo pipefail
cd "$(dirname "$0")"
convert -size 730x144 xc:none \
  -fill '#c40500' -draw 'roundrectangle 6,10 130,134 26,26' \
  -fill white -draw 'polygon 30,38 56,38 68,92 80,38 106,38 82,110 54,110' \
  -fill '#ffffff' -font DejaVu-Sans-Bold -pointsize 76 -annotate +158+102 'VELDOR' \
  -fill '#ffffff' -font DejaVu-Sans -pointsize 76 -annotate +540+102 'Vrin' \
  -strip -define png:exclude-chunks=date,time -define png:color-type=6 PNG32:logo-white.png

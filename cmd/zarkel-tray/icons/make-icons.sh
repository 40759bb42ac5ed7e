#!/bin/sh
# Draws the three status icons (a shield-like ring: solid for connected,
# half for connecting, hollow grey for disconnected). Run from this folder.
set -e
draw() { # name fill stroke
  convert -size 64x64 xc:none -fill "$2" -stroke "$3" -strokewidth 6 \
    -draw "circle 32,32 32,7" -fill white -stroke none -draw "circle 32,32 32,20" \
    -fill "$3" -draw "circle 32,32 32,26" PNG32:"$1.png"
}
draw connected '#1f9d55' '#1f9d55'
draw connecting '#f0b429' '#c98a0a'
draw disconnected none '#8a94a6'

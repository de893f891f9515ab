#!/usr/bin/env bash
# Draws the main window's banner, resources/images/BannerPlenar.png (ImageMagick).
# Run it again after changing the design; the PNG is committed.
set -euo pipefail
cd "$(dirname "$0")/.."
out=resources/images/BannerPlenar.png
font=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf
small=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
convert -size 600x110 gradient:'#123a63'-'#2f7fbf' \
  -fill '#ffffff22' -draw 'circle 520,55 600,55' -draw 'circle 560,20 600,20' \
  -fill none -stroke '#ffffffaa' -strokewidth 4 -draw 'arc 30,25 90,85 200,520' \
  -stroke none -fill '#ffffff' -draw 'polygon 78,40 92,40 85,30' \
  -font "$font" -pointsize 46 -fill white -annotate +110+66 'Plenar' \
  -font "$small" -pointsize 15 -fill '#dbe9f6' -annotate +112+92 'Time Machine backups, copied whole' \
  -strip "$out"
echo "$out"

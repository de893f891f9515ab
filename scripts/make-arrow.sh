#!/usr/bin/env bash
# Draws the arrow between source and destination on the confirmation panel,
# resources/images/Arrow.png (ImageMagick). The PNG is committed.
set -euo pipefail
cd "$(dirname "$0")/.."
out=resources/images/Arrow.png
convert -size 80x40 xc:none -fill '#2f7fbf' \
  -draw 'polygon 4,15 52,15 52,5 76,20 52,35 52,25 4,25' -strip "$out"
echo "$out"

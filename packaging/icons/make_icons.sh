#!/usr/bin/env bash
# Renders the application icon's PNG sizes from com.quarvelline.app.svg (needs librsvg2-bin).
# The PNGs are committed; run this again after changing the picture.
set -euo pipefail
cd "$(dirname "$0")"
for size in 32 48 128 256; do
  rsvg-convert -w "$size" -h "$size" com.quarvelline.app.svg -o "${size}x${size}.png"
done

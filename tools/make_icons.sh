#!/usr/bin/env bash
# Draws the two window icons the user can choose ("orb" and "quorvanta", 1024 x 1024 RGBA) into
# assets/icons/, and the application's own icon (the orb) at the icon-theme sizes into
# assets/icons/hicolor/<size>.png. The build embeds these files as they are (see
# src/lib/shell/icon_images.cpp); run this again after changing a drawing and commit the PNGs.
# Needs ImageMagick's `convert`.
set -euo pipefail
cd "$(dirname "$0")/.."
out=assets/icons
mkdir -p "$out/hicolor"
png=(-define png:color-type=6 -define png:bit-depth=8 -strip)

convert -size 1024x1024 xc:none \
  -fill '#2b1d5c' -draw 'circle 512,512 512,72' \
  -fill '#4b33a8' -draw 'circle 512,512 512,150' \
  -fill '#7a5cf0' -draw 'circle 470,470 470,230' \
  -fill '#c9b8ff' -draw 'circle 400,390 400,330' \
  "${png[@]}" "$out/orb.png"

convert -size 1024x1024 xc:none \
  -fill '#0f3d3a' -draw 'roundrectangle 64,64 960,960 200,200' \
  -fill none -stroke '#3fd6b4' -strokewidth 90 -draw 'circle 500,500 500,250' \
  -stroke '#f2c14e' -strokewidth 90 -draw 'line 600,600 790,790' \
  "${png[@]}" "$out/quorvanta.png"

# The sizes must match theme_icon_sizes() in icon_images.cpp.
for size in 16 24 32 48 64 128 256 512; do
  convert "$out/orb.png" -resize "${size}x${size}" "${png[@]}" "$out/hicolor/$size.png"
done
echo "make_icons: wrote $out"

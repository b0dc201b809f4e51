#!/usr/bin/env bash
# Draws the two window icons the user can choose ("orb" and "quorvanta", 1024 x 1024 RGBA) and
# writes them into src/lib/shell/icon_images.cpp. Run it again after changing a drawing.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
png=(-define png:color-type=6 -define png:bit-depth=8 -strip)

convert -size 1024x1024 xc:none \
  -fill '#2b1d5c' -draw 'circle 512,512 512,72' \
  -fill '#4b33a8' -draw 'circle 512,512 512,150' \
  -fill '#7a5cf0' -draw 'circle 470,470 470,230' \
  -fill '#c9b8ff' -draw 'circle 400,390 400,330' \
  "${png[@]}" "$work/orb.png"

convert -size 1024x1024 xc:none \
  -fill '#0f3d3a' -draw 'roundrectangle 64,64 960,960 200,200' \
  -fill none -stroke '#3fd6b4' -strokewidth 90 -draw 'circle 500,500 500,250' \
  -stroke '#f2c14e' -strokewidth 90 -draw 'line 600,600 790,790' \
  "${png[@]}" "$work/quorvanta.png"

literal() { base64 -w 100 "$1" | sed 's/.*/    "&"/'; }
out=src/lib/shell/icon_images.cpp
{
  echo "// Written by tools/make_icons.sh: the PNG images of the \"orb\" and \"quorvanta\" icons, in base64."
  echo '#include "lib/shell/shell.h"'
  echo
  echo 'namespace velquin::shell {'
  echo
  echo 'std::string_view icon_png_base64(std::string_view variant) {'
  echo '  static constexpr std::string_view kOrb ='
  literal "$work/orb.png"
  echo '      ;'
  echo '  static constexpr std::string_view kQuorvanta ='
  literal "$work/quorvanta.png"
  echo '      ;'
  echo '  if (variant == "orb") return kOrb;'
  echo '  if (variant == "quorvanta") return kQuorvanta;'
  echo '  return {};'
  echo '}'
  echo
  echo '}  // namespace velquin::shell'
} >"$out"
echo "make_icons: wrote $out"

#!/usr/bin/env bash
# Every call of the desktop module into the core finds its symbol in the executable, so loading
# the module (with every symbol bound at once) cannot fail on a core function the program itself
# happens not to use.
set -euo pipefail
bin=${1:?usage: desktop_module_symbols.sh path/to/velquin-desktop}
module=$(dirname "$bin")/velquin-desktop-gtk.so
[ -f "$module" ] || { echo "desktop_module_symbols: $module is missing beside the executable"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
nm -D --undefined-only "$module" | awk '{print $2}' | grep -E '^_Z.*7velquin' | sort -u >"$work/needed"
nm -D --defined-only "$bin" | awk '{print $3}' | sort -u >"$work/exported"
missing=$(comm -23 "$work/needed" "$work/exported")
[ -s "$work/needed" ] || { echo "desktop_module_symbols: the module needs nothing of the core?"; exit 1; }
if [ -n "$missing" ]; then
  echo "desktop_module_symbols: the executable does not export what the desktop module calls:"
  c++filt <<<"$missing"
  exit 1
fi
echo "desktop_module_symbols: all $(wc -l <"$work/needed") core symbols of the desktop module are in the executable"

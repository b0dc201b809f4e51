#!/usr/bin/env bash
# The frameless window's own title strip in the real desktop host, under Xvfb with a window
# manager: a press on the strip and a move with the button held must move the window, as a
# title bar does.
set -euo pipefail
bin=${1:?usage: desktop_titlebar.sh path/to/velquin-desktop}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/xdesk.sh"
xdesk_init desktop_titlebar
export DBUS_SESSION_BUS_ADDRESS=unix:path=$work/no-bus

fail() {
  echo "desktop_titlebar: $*"
  tail -n 30 "$work/err.log" 2>/dev/null || true
  exit 1
}

VELQUIN_TEST_SCRIPT=$here/desktop_titlebar.js "$bin" >"$work/out.log" 2>"$work/err.log" &
app=$!
strip=$(xdesk_wait_line "VQTEST strip ") || fail "the page never told where its strip is"
[ "$strip" != none ] || fail "the first screen draws no title strip"
read -r _ sy _ sh <<<"$strip"
win=$(xdesk_main_window)
[ -n "$win" ] || fail "no main window"
# The window takes its screen's size and place after the page has loaded: wait until it rests.
last= still=0
for _ in $(seq 300); do
  now=$(xdesk_geometry "$win")
  if [ "$now" = "$last" ]; then still=$((still + 1)); else still=0; last=$now; fi
  [ "$still" -ge 15 ] && break
  sleep 0.1
done
[ "$still" -ge 15 ] || fail "the window never came to rest ($last)"
read -r w h x y <<<"$last"

# A press and a move with the button held, from the page point PX PY.
drag_from() {
  local px=$1 py=$2 step
  xdotool mousemove "$px" "$py"
  sleep 0.3
  xdotool mousedown 1
  for step in 2 4 6 8 10 12; do
    xdotool mousemove "$((px + step))" "$((py + step))"
    sleep 0.05
  done
  sleep 0.5
  xdotool mousemove "$((px + 150))" "$((py + 90))"
  sleep 0.5
  xdotool mousemove "$((px + 160))" "$((py + 100))"
  sleep 0.3
  xdotool mouseup 1
}

# The page below the strip is no handle: the window stays where it is.
drag_from "$((x + w / 2))" "$((y + h / 2))"
sleep 1
read -r _ _ nx ny <<<"$(xdesk_geometry "$win")"
[ "$nx $ny" = "$x $y" ] || fail "a drag on the page moved the window (from $x,$y to $nx,$ny)"

# Pressed in the strip's empty middle, the window follows the pointer.
drag_from "$((x + w / 3))" "$((y + sy + sh / 2))"
moved=
for _ in $(seq 50); do
  read -r _ _ nx ny <<<"$(xdesk_geometry "$win")"
  if [ "$nx" -ge $((x + 100)) ] && [ "$ny" -ge $((y + 60)) ]; then moved=yes; break; fi
  sleep 0.1
done
[ -n "$moved" ] || fail "dragging the strip did not move the window (from $x,$y to $nx,$ny)"
echo "desktop_titlebar: the window moved from $x,$y to $nx,$ny"

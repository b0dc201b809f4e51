#!/usr/bin/env bash
# A browser tab's page in the real desktop window under Xvfb, seen on the screen: the page (a child
# view drawn above the app) lies exactly over its tab's body before and after the window is
# resized, never over the panel bar or the bottom panel; when the bottom panel's menu opens over it
# the page steps aside and the whole menu shows, a real press beside the menu reaches the app and
# closes it, and the page comes back.
set -euo pipefail
bin=${1:?usage: desktop_browser_bounds.sh path/to/velquin-desktop}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/xdesk.sh"
xdesk_init desktop_browser_bounds /usr/bin/import /usr/bin/convert
export DBUS_SESSION_BUS_ADDRESS=unix:path=$work/no-bus

site=$work/site
mkdir -p "$site"
printf '<!doctype html><title>Tab page</title><body style="background:#3366cc;margin:0;height:100vh"></body>\n' >"$site/index.html"
xdesk_page_script "$here/desktop_browser_bounds.js" -e "s|@SITE@|$site|"
VELQUIN_TEST_SCRIPT=$work/test.js "$bin" >"$work/out.log" 2>"$work/err.log" &
app=$!

lines() { cat "$work/out.log" "$work/err.log" 2>/dev/null | grep -a -o 'VQTEST .*' || true; }
# "blue" when the screen shows the tab page's colour at the window's point X Y, else "other".
colour_at() {
  local px
  px=$(/usr/bin/convert "$work/shot.png" -format "%[fx:int(255*p{$1,$2}.r)],%[fx:int(255*p{$1,$2}.g)],%[fx:int(255*p{$1,$2}.b)]" info:)
  [ "$px" = "51,102,204" ] && echo blue || echo other
}
# Whether every look of the stage holds on a fresh picture of the screen; prints the ones that do not.
looks_hold() {
  local stage=$1 win w h wx wy name x y want seen bad=0
  win=$(xdesk_main_window)
  read -r w h wx wy <<<"$(xdesk_geometry "$win")"
  /usr/bin/import -window root "$work/shot.png" 2>/dev/null
  while read -r _ _ _ name x y want; do
    seen=$(colour_at "$((wx + x))" "$((wy + y))")
    [ "$seen" = "$want" ] || { echo "$name at $x,$y is $seen, not $want"; bad=1; }
  done < <(lines | grep "^VQTEST look $stage ")
  return $bad
}

stage=1
checked=0
while :; do
  act=
  for _ in $(seq 1800); do
    act=$(lines | grep -E "^VQTEST act ($stage|0) " | head -n1 || true)
    [ -n "$act" ] && break
    lines | grep -q '^VQTEST FAIL' && break
    kill -0 "$app" 2>/dev/null || fail "the program ended"
    sleep 0.1
  done
  lines | grep -q '^VQTEST FAIL' && fail "the page's checks failed"
  [ -n "$act" ] || fail "stage $stage never came"
  # The window system draws a moment after the page has placed its view: the looks are read
  # again until they hold.
  problems=
  for _ in $(seq 50); do
    problems=$(looks_hold "$stage") && break
    sleep 0.2
  done
  [ -z "$problems" ] || fail "stage $stage: $problems"
  checked=$((checked + $(lines | grep -c "^VQTEST look $stage ")))
  read -r _ _ _ what a b <<<"$act"
  win=$(xdesk_main_window)
  case $what in
    resize) xdotool windowsize "$win" "$a" "$b" ;;
    click)
      read -r _ _ wx wy <<<"$(xdesk_geometry "$win")"
      xdotool mousemove --sync "$((wx + a))" "$((wy + b))"
      xdotool click 1
      ;;
    end) break ;;
  esac
  stage=$((stage + 1))
done
[ "$stage" -eq 4 ] || fail "the page stopped at stage $stage"
echo "desktop_browser_bounds: $checked looks held on the screen"

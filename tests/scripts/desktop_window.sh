#!/usr/bin/env bash
# The window commands, the edit menu and the icon in the real desktop host, under Xvfb with a
# window manager: desktop_window.js runs in the main view (VELQUIN_TEST_SCRIPT) and drives the
# commands through the page's own bridge; this script presses the keys it asks for, checks the
# window on the X server when asked (answering each request with the key F9) and checks the
# icon on the X window. A second start checks that the kept icon is applied at start-up.
set -euo pipefail
bin=${1:?usage: desktop_window.sh path/to/velquin-desktop}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/xdesk.sh"
xdesk_init desktop_window
cleanup() {
  [ -n "${tray_host:-}" ] && kill "$tray_host" 2>/dev/null || true
  [ -n "${bus:-}" ] && kill "$bus" 2>/dev/null || true
  xdesk_cleanup
}
trap cleanup EXIT
# A private session bus with a stand-in tray host: closing the main window then hides it, as on
# a desktop that shows tray icons. Nothing here may reach the user's own bus.
bus_start
export DBUS_SESSION_BUS_ADDRESS=$bus_address
mkfifo "$work/tray-host.in"
"$(dirname "$bin")/tray_host_stand_in" <"$work/tray-host.in" >"$work/tray-host.out" 2>&1 &
tray_host=$!
exec 7>"$work/tray-host.in"
for _ in $(seq 100); do grep -q "tray host ready" "$work/tray-host.out" && break; sleep 0.1; done
grep -q "tray host ready" "$work/tray-host.out" || { echo "desktop_window: the tray host stand-in did not start"; exit 1; }

start() {
  "$bin" >"$work/out.log" 2>"$work/err.log" &
  app=$!
}
stop() {
  kill -TERM "$app"
  for _ in $(seq 100); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$app" 2>/dev/null; then echo "desktop_window: the program did not exit on SIGTERM"; exit 1; fi
  wait "$app" || { echo "desktop_window: exit status $?"; cat "$work/err.log"; exit 1; }
  app=
}
main_window() { xdesk_main_window; }
# Waits until the main window has this geometry on the X server: W H [X Y].
geometry_is() {
  local want="$*" got=
  for _ in $(seq 400); do
    got=$(xdesk_geometry "$(main_window)")
    [ "${got:0:${#want}}" = "$want" ] && return 0
    sleep 0.05
  done
  echo "$got"
  return 1
}
# The size of the first icon on an X window (the toolkit's stand-in is 48 x 48).
icon_sizes() { xprop -id "$1" -notype -f _NET_WM_ICON 32c ' $0 x $1' _NET_WM_ICON 2>/dev/null | sed -n 's/^_NET_WM_ICON //p' || true; }
# The icon's pixels, as a digest: the own icon and a chosen one may share a size.
icon_print() {
  local sizes
  sizes=$(icon_sizes "$1")
  [ -n "$sizes" ] || return 0
  echo "$sizes $(xprop -id "$1" -notype -f _NET_WM_ICON 32c '=$0+' _NET_WM_ICON 2>/dev/null | md5sum | cut -c1-12)"
}

VELQUIN_TEST_SCRIPT=$here/desktop_window.js start
handled=0
finished=
icon_before=
for _ in $(seq 3600); do
  # The page's console lines come out on the standard streams.
  mapfile -t lines < <(cat "$work/out.log" "$work/err.log" | grep -a -o 'VQTEST .*' || true)
  while [ "$handled" -lt "${#lines[@]}" ]; do
    line=${lines[$handled]}
    handled=$((handled + 1))
    case "$line" in
      "VQTEST keys "*)
        # Keys go to whatever holds the keyboard: the window, or the menu it just opened.
        sleep 0.3
        read -r -a pressed <<<"${line#VQTEST keys }"
        xdotool key --delay 80 "${pressed[@]}"
        sleep 0.2
        xdotool key F9
        ;;
      "VQTEST geometry "*)
        read -r -a spec <<<"${line#VQTEST geometry }"
        if got=$(geometry_is "${spec[@]}"); then
          echo "VQTEST ok the X window is ${spec[*]}" >>"$work/checks.log"
        else
          echo "VQTEST FAIL the X window is ${spec[*]} (it is $got)" >>"$work/checks.log"
        fi
        xdotool key F9
        ;;
      "VQTEST icon-set")
        icon_after=$(icon_print "$(main_window)")
        [ -n "$icon_after" ] && [ "$icon_after" != "$icon_before" ] &&
          echo "VQTEST ok the chosen icon is on the X window ($icon_after)" >>"$work/checks.log" ||
          echo "VQTEST FAIL the chosen icon is on the X window (before: $icon_before, after: $icon_after)" >>"$work/checks.log"
        xdotool key F9
        ;;
      "VQTEST done"*) finished=yes ;;
    esac
  done
  [ -n "$finished" ] && break
  if [ -z "$icon_before" ] && win=$(main_window) && [ -n "$win" ]; then icon_before=$(icon_print "$win"); fi
  kill -0 "$app" 2>/dev/null || break
  sleep 0.1
done
cat "$work/out.log" "$work/err.log" | grep -a -o 'VQTEST .*' >"$work/report.log" || true
cat "$work/checks.log" >>"$work/report.log" 2>/dev/null || true
saved=$(cat "$HOME/.config/com.velquin.desktop/dock-icon" 2>/dev/null || true)
# The window carries the application's own icon from the start, not the toolkit's 48 x 48 stand-in.
case "$icon_before" in
  ""|"48 x 48"*) echo "VQTEST FAIL the window starts with the own icon ($icon_before)" >>"$work/report.log" ;;
  *) echo "VQTEST ok the window starts with the own icon ($icon_before)" >>"$work/report.log" ;;
esac
[ "$saved" = quorvanta ] && echo "VQTEST ok the choice is kept" >>"$work/report.log" ||
  echo "VQTEST FAIL the choice is kept (\"$saved\")" >>"$work/report.log"
if [ -z "$finished" ]; then
  echo "desktop_window: the test script did not finish"; cat "$work/report.log"; tail -20 "$work/err.log"; exit 1
fi
stop

# A second start applies the kept choice to the window as it is created.
printf 'quorvanta\n' >"$HOME/.config/com.velquin.desktop/dock-icon"
start
shown=
for _ in $(seq 600); do
  win=$(main_window)
  if [ -n "$win" ]; then shown=yes; break; fi
  kill -0 "$app" 2>/dev/null || break
  sleep 0.1
done
icon_kept=$( [ -n "$shown" ] && icon_print "$win" || true)
if [ -n "$icon_kept" ] && [ "$icon_kept" != "$icon_before" ]; then
  echo "VQTEST ok the kept icon is applied at start-up ($icon_kept)" >>"$work/report.log"
else
  echo "VQTEST FAIL the kept icon is applied at start-up (shown: ${shown:-no}, icons: $icon_kept)" >>"$work/report.log"
fi
stop
# the page, which applies its own setting once it runs, keeps the choice too
saved=$(cat "$HOME/.config/com.velquin.desktop/dock-icon" 2>/dev/null || true)
[ "$saved" = quorvanta ] && echo "VQTEST ok the page keeps the choice" >>"$work/report.log" ||
  echo "VQTEST FAIL the page keeps the choice (\"$saved\")" >>"$work/report.log"

cat "$work/report.log"
if grep -q '^VQTEST FAIL' "$work/report.log" || grep -q 'VQTEST done [1-9]' "$work/report.log"; then
  echo "desktop_window: failed"; tail -20 "$work/err.log"; exit 1
fi
echo "desktop_window: $(grep -c '^VQTEST ok' "$work/report.log") checks passed"

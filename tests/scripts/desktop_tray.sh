#!/usr/bin/env bash
# The tray icon under Xvfb on a private session bus: the desktop window exports its tray menu
# (a StatusNotifierItem's dbusmenu) with the two start-up items, and choosing "quit" there ends
# the program with status 0.
set -euo pipefail
bin=${1:?usage: desktop_tray.sh path/to/velquin-desktop}
for tool in Xvfb dbus-daemon gdbus; do
  command -v "$tool" >/dev/null || { echo "desktop_tray: $tool is missing (scripts/deps.sh installs it)"; exit 1; }
done

work=$(mktemp -d)
cleanup() {
  [ -n "${app:-}" ] && kill "$app" 2>/dev/null || true
  [ -n "${bus:-}" ] && kill "$bus" 2>/dev/null || true
  [ -n "${xvfb:-}" ] && kill "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

source "$(dirname "$0")/lib/servers.sh"
xvfb_start 800x600x24
bus_start

export DISPLAY=$display HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data
export XDG_RUNTIME_DIR=$work/run DBUS_SESSION_BUS_ADDRESS=$bus_address
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
export ASAN_OPTIONS=detect_leaks=0 VELQUIN_LOG=info VELQUIN_SHOW_WINDOW_FALLBACK_MS=200

"$bin" >"$work/out.log" 2>"$work/err.log" &
app=$!

dbus() { gdbus call --session --dest "$@"; }
# The program's connection that serves the menu.
menu=/org/ayatana/NotificationItem/velquin_desktop_tray/Menu
answer=$(bus_ask "$app" "Выйти" --object-path "$menu" --method com.canonical.dbusmenu.GetLayout 0 'int32 -1' '@as []' || true)
name=$(head -n1 <<<"$answer")
layout=$(tail -n +2 <<<"$answer")
[ -n "$name" ] || { echo "desktop_tray: no connection of the program serves the tray menu"; cat "$work/err.log"; exit 1; }
grep -q "'label': <'Показать Velquin Desktop'>" <<<"$layout" || {
  echo "desktop_tray: the tray menu lacks the show item:"; echo "$layout"; exit 1; }
grep -q "'label': <'Выйти'>" <<<"$layout" || { echo "desktop_tray: the tray menu lacks the quit item:"; echo "$layout"; exit 1; }

# The quit item's id: the entry whose label is "Выйти".
quit_id=$(grep -o "([0-9]*, {[^}]*'label': <'Выйти'>" <<<"$layout" | grep -o '^([0-9]*' | tr -d '(')
[ -n "$quit_id" ] || { echo "desktop_tray: no id for the quit item in: $layout"; exit 1; }
dbus "$name" --object-path "$menu" --method com.canonical.dbusmenu.Event "$quit_id" clicked '<0>' 0 >/dev/null

for _ in $(seq 100); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$app" 2>/dev/null; then echo "desktop_tray: choosing quit did not end the program"; exit 1; fi
wait "$app" || { echo "desktop_tray: exit status $?"; cat "$work/err.log"; exit 1; }
app=
echo "desktop_tray: tray menu exported with its items; quit from the tray ended the program"

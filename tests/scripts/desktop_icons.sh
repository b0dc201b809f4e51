#!/usr/bin/env bash
# The desktop host under Xvfb on a private session bus: it loads the desktop module, installs the
# application's icon into the user's icon theme at every size, and its tray icon names that entry.
set -euo pipefail
bin=${1:?usage: desktop_icons.sh path/to/velquin-desktop}
src=$(cd "$(dirname "$0")/../.." && pwd)
for tool in Xvfb dbus-daemon gdbus; do
  command -v "$tool" >/dev/null || { echo "desktop_icons: $tool is missing (scripts/deps.sh installs it)"; exit 1; }
done

work=$(mktemp -d)
cleanup() {
  [ -n "${app:-}" ] && kill "$app" 2>/dev/null || true
  [ -n "${bus:-}" ] && kill "$bus" 2>/dev/null || true
  [ -n "${xvfb:-}" ] && kill "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "desktop_icons: $*"; tail -n 40 "$work/err.log" 2>/dev/null || true; exit 1; }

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

item=/org/ayatana/NotificationItem/velquin_desktop_tray
answer=$(bus_ask "$app" "^(<'" --object-path "$item" --method org.freedesktop.DBus.Properties.Get \
           org.kde.StatusNotifierItem IconName) || { kill -0 "$app" 2>/dev/null || fail "the program ended early"; }
icon_name=$(sed -n "s/^(<'\(.*\)'>,)$/\1/p" <<<"$answer")
[ -n "$icon_name" ] || fail "no connection of the program serves the tray icon"
[ "$icon_name" = "com.velquin.desktop" ] || fail "the tray names the icon '$icon_name'"

grep -q 'velquin-desktop-gtk\.so' "/proc/$app/maps" || fail "the desktop module is not mapped"
for png in "$src"/assets/icons/hicolor/*.png; do
  size=$(basename "$png" .png)
  installed=$XDG_DATA_HOME/icons/hicolor/${size}x${size}/apps/$icon_name.png
  [ -f "$installed" ] || fail "$installed was not installed"
  cmp -s "$png" "$installed" || fail "$installed differs from the embedded icon"
done
echo "desktop_icons: the tray names $icon_name, installed in the icon theme at every size"

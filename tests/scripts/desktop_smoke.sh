#!/usr/bin/env bash
# The desktop host under Xvfb: the window appears, the page loads from the application's own
# scheme and makes a command round trip, and a screenshot of it is not blank.
set -euo pipefail
bin=${1:?usage: desktop_smoke.sh path/to/velquin-desktop}
for tool in Xvfb /usr/bin/import /usr/bin/convert; do
  command -v "$tool" >/dev/null || { echo "desktop_smoke: $tool is missing (scripts/deps.sh installs it)"; exit 1; }
done

work=$(mktemp -d)
artifacts=${VELQUIN_ARTIFACTS:-$(dirname "$0")/../../artifacts}
mkdir -p "$artifacts"
cleanup() {
  [ -n "${app:-}" ] && kill "$app" 2>/dev/null || true
  [ -n "${xvfb:-}" ] && kill "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

source "$(dirname "$0")/lib/servers.sh"
xvfb_start 1024x768x24

export DISPLAY=$display HOME=$work/home XDG_CONFIG_HOME= XDG_DATA_HOME= XDG_RUNTIME_DIR=$work/run
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
export ASAN_OPTIONS=detect_leaks=0 VELQUIN_SHOW_WINDOW_FALLBACK_MS=200 VELQUIN_LOG=info
"$bin" >"$work/out.log" 2>"$work/err.log" &
app=$!

round_trip=
for _ in $(seq 600); do
  if grep -q "first command " "$work/err.log"; then round_trip=yes; break; fi
  kill -0 "$app" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$round_trip" ]; then
  echo "desktop_smoke: the page made no command call"; cat "$work/err.log"; exit 1
fi

# The window shows itself once the fallback runs; wait until the screen is more than one colour.
shown=
for _ in $(seq 300); do
  /usr/bin/import -window root "$work/shot.png" 2>/dev/null || true
  colours=$(/usr/bin/convert "$work/shot.png" -format %k info: 2>/dev/null || echo 0)
  if [ "${colours:-0}" -gt 16 ]; then shown=yes; break; fi
  sleep 0.1
done
cp "$work/shot.png" "$artifacts/desktop-smoke.png" 2>/dev/null || true
if [ -z "$shown" ]; then echo "desktop_smoke: the screen stayed blank"; cat "$work/err.log"; exit 1; fi

kill -TERM "$app"
for _ in $(seq 100); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$app" 2>/dev/null; then echo "desktop_smoke: the program did not exit on SIGTERM"; exit 1; fi
wait "$app" || { echo "desktop_smoke: exit status $?"; cat "$work/err.log"; exit 1; }
app=
echo "desktop_smoke: window shown, page loaded, round trip made ($(grep -o 'after [0-9.]* ms' "$work/err.log"))"

#!/usr/bin/env bash
# Two launches of the desktop window for one user: the second hands its link to the first and
# ends with status 0, and the first runs on and records the hand-over.
set -euo pipefail
bin=${1:?usage: single_instance.sh path/to/velquin-desktop}
command -v Xvfb >/dev/null || { echo "single_instance: Xvfb is missing (scripts/deps.sh installs it)"; exit 1; }

work=$(mktemp -d)
cleanup() {
  [ -n "${first:-}" ] && kill "$first" 2>/dev/null || true
  [ -n "${xvfb:-}" ] && kill "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

source "$(dirname "$0")/lib/servers.sh"
xvfb_start 800x600x24

export DISPLAY=$display HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data
export XDG_RUNTIME_DIR=$work/run DBUS_SESSION_BUS_ADDRESS=unix:path=$work/no-bus
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
export ASAN_OPTIONS=detect_leaks=0 VELQUIN_LOG=info

"$bin" >"$work/first.out" 2>"$work/first.err" &
first=$!
socket=$XDG_RUNTIME_DIR/com.velquin.desktop/instance.sock
for _ in $(seq 300); do [ -S "$socket" ] && break; kill -0 "$first" 2>/dev/null || break; sleep 0.1; done
[ -S "$socket" ] || { echo "single_instance: the first launch made no socket"; cat "$work/first.err"; exit 1; }

link='velquin-desktop://auth/callback?code=c1&state=s1'
status=0
timeout 60 "$bin" "$link" >"$work/second.out" 2>"$work/second.err" || status=$?
if [ "$status" -ne 0 ]; then
  echo "single_instance: the second launch ended with status $status"; cat "$work/second.err"; exit 1
fi
for _ in $(seq 100); do grep -q "second launch with 1 link" "$work/first.err" && break; sleep 0.1; done
grep -q "second launch with 1 link" "$work/first.err" || {
  echo "single_instance: the first instance did not take the launch"; cat "$work/first.err"; exit 1; }
kill -0 "$first" 2>/dev/null || { echo "single_instance: the first instance ended"; exit 1; }

kill -TERM "$first"
wait "$first" || { echo "single_instance: the first instance exited with $?"; cat "$work/first.err"; exit 1; }
first=
[ ! -e "$socket" ] || { echo "single_instance: the socket outlived the instance"; exit 1; }
echo "single_instance: the second launch handed its link over and ended"

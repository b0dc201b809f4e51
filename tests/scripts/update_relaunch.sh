#!/usr/bin/env bash
# The whole update over the bridge against the fake feed: a copy of the program checks, downloads
# with progress events, verifies and installs the package over its own file, and the restart then
# runs the new file (here a small script that says so) with the same arguments.
set -euo pipefail
bin=${1:?usage: update_relaunch.sh path/to/velquin-desktop}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/bridge.sh"
bridge_init

mkdir -p "$work/app"
cp "$bin" "$work/app/velquin-desktop"
{
  printf '#!/bin/sh\necho "new version started: $*"\nexec sleep 600\n'
  head -c 200000 /dev/zero | tr '\0' '#'  # long enough for several progress steps
  printf '\n'
} >"$work/package"

mkfifo "$work/feed.in"
node "$here/../../testing/fake-update/server.mjs" --package "$work/package" <"$work/feed.in" >"$work/feed.out" 2>&1 &
extra_pids=$!
exec 3>"$work/feed.in"
for _ in $(seq 200); do grep -q '^PUBKEY ' "$work/feed.out" && break; sleep 0.1; done
feed_port=$(sed -n 's/^PORT //p' "$work/feed.out")
pubkey=$(sed -n 's/^PUBKEY //p' "$work/feed.out")
[ -n "$pubkey" ] || die "the fake feed did not start"

port=$(free_port)
VELQUIN_UPDATER_ENDPOINT="http://127.0.0.1:$feed_port/desktop/updates/latest.json" VELQUIN_UPDATER_PUBKEY=$pubkey \
  "$work/app/velquin-desktop" --browser --port "$port" >"$work/out.log" 2>"$work/err.log" &
app=$!
url=$(nth_url 1) || die "the program did not start"
token=${url#*token=}

reply=$(invoke "$port" "$token" '{"cmd":"plugin:updater|check","args":{}}')
case $reply in *'"version":"0.0.17"'*) ;; *) die "check answered $reply" ;; esac

curl -sN --max-time 120 "http://127.0.0.1:$port/__bridge/events?token=$token" >"$work/events.log" &
extra_pids="$extra_pids $!"
for _ in $(seq 100); do grep -q ': open' "$work/events.log" && break; sleep 0.1; done

reply=$(invoke "$port" "$token" '{"cmd":"plugin:updater|download_and_install","args":{"progressEvent":"updater://progress/script-1"}}')
[ "$reply" = '{"ok":true,"value":null}' ] || die "download_and_install answered $reply"
cmp -s "$work/package" "$work/app/velquin-desktop" || die "the program's file was not replaced by the package"
[ -x "$work/app/velquin-desktop" ] || die "the installed file is not executable"

for _ in $(seq 50); do grep -q '"Finished"' "$work/events.log" && break; sleep 0.1; done
kinds=$(grep -o '"event":"updater://progress/script-1","payload":{"data":{[^}]*},"event":"[A-Za-z]*"' "$work/events.log" |
  sed 's/.*"event":"\([A-Za-z]*\)"$/\1/' | uniq | tr '\n' ' ')
[ "$kinds" = "Started Progress Finished " ] || die "progress events were: $kinds"

reply=$(invoke "$port" "$token" '{"cmd":"plugin:process|restart","args":{}}')
[ "$reply" = '{"ok":true,"value":null}' ] || die "restart answered $reply"
started=
for _ in $(seq 300); do
  if grep -q "^new version started: --browser --port $port\$" "$work/out.log"; then started=yes; break; fi
  sleep 0.1
done
[ -n "$started" ] || die "the restart did not run the new file with the same arguments"
kill -0 "$app" 2>/dev/null || die "the new run is not in the same process"
kill "$app" && { wait "$app" 2>/dev/null || true; }
app=
exec 3>&-
echo "update_relaunch: installed $(wc -c <"$work/package") bytes with progress, restarted into the new file"

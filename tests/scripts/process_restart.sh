#!/usr/bin/env bash
# The browser host restarts itself over the bridge: plugin:process|restart answers, the program
# exits through its clean-up, and a new run with the same arguments (the same port) answers under
# a new launch token, in the same process.
set -euo pipefail
bin=${1:?usage: process_restart.sh path/to/velquin-desktop}
here=$(dirname "$0")
source "$here/lib/bridge.sh"
bridge_init

port=$(free_port)
"$bin" --browser --port "$port" >"$work/out.log" 2>"$work/err.log" &
app=$!

first=$(nth_url 1) || die "the program did not start"
token1=${first#*token=}
reply=$(invoke "$port" "$token1" '{"cmd":"plugin:process|restart","args":{}}')
[ "$reply" = '{"ok":true,"value":null}' ] || die "restart answered $reply"

second=$(nth_url 2) || die "no second run printed its address"
token2=${second#*token=}
[ "${second%%/?token=*}" = "http://127.0.0.1:$port" ] || die "the second run did not get the same arguments: $second"
[ "$token1" != "$token2" ] || die "the second run has the first one's token"
kill -0 "$app" 2>/dev/null || die "the process ended instead of starting again"
reply=$(invoke "$port" "$token2" '{"cmd":"plugin:app|version","args":{}}')
[ "$reply" = '{"ok":true,"value":"0.0.16"}' ] || die "the new run answered $reply"
status=$(invoke_status "$port" "$token1" '{"cmd":"plugin:app|version","args":{}}')
[ "$status" = 403 ] || die "the old token was answered with $status"
grep -q "starting again: " "$work/err.log" || die "the relaunch was not logged"

pid=$app
stop_app
echo "process_restart: restarted in place (pid $pid) with the same arguments and a new token"

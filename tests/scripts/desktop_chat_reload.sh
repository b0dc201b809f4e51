#!/usr/bin/env bash
# A reload of the desktop window's page while a chat's answer streams, under Xvfb: the page opened
# by the reload goes back to that chat, takes its run back and writes the answer to its end.
set -euo pipefail
bin=${1:?usage: desktop_chat_reload.sh path/to/velquin-desktop}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
source "$here/lib/xdesk.sh"
xdesk_init desktop_chat_reload node
export DBUS_SESSION_BUS_ADDRESS=unix:path=$work/no-bus

# a plain chat model, whose answer streams word by word
xdesk_stand_in "$root/testing/fake-local-models/server.mjs" models --plain
xdesk_page_script "$here/desktop_chat_reload.js" -e "s|@MODELS@|$stand_in_url|"
VELQUIN_TEST_SCRIPT=$work/test.js "$bin" >"$work/out.log" 2>"$work/err.log" &
app=$!
# as long as the page's own waits (three loads and a streamed answer) may take on a loaded machine
xdesk_wait_line "VQTEST done" 2400 >/dev/null || fail "the page's checks did not finish"
lines=$(cat "$work/out.log" "$work/err.log" | grep -a -o 'VQTEST \(ok\|FAIL\) .*' || true)
sed 's/^VQTEST /desktop_chat_reload: /' <<<"$lines"
if grep -q '^VQTEST FAIL' <<<"$lines" || [ "$(grep -c '^VQTEST ok' <<<"$lines")" -ne 3 ]; then fail "failed"; fi

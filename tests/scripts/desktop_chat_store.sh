#!/usr/bin/env bash
# One chat saved by the desktop window and by a browser host beside it on the same profile, under
# Xvfb: the window hears its own change notices, and after the other program's save the window's
# stale copy is refused while a save onto what it reads again keeps both programs' messages.
set -euo pipefail
bin=${1:?usage: desktop_chat_store.sh path/to/velquin-desktop}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/xdesk.sh"
xdesk_init desktop_chat_store curl
export DBUS_SESSION_BUS_ADDRESS=unix:path=$work/no-bus

fail() {
  echo "desktop_chat_store: $*"
  tail -n 30 "$work/err.log" 2>/dev/null || true
  exit 1
}
cleanup_all() {
  [ -n "${browser_host:-}" ] && kill "$browser_host" 2>/dev/null || true
  xdesk_cleanup
}
trap cleanup_all EXIT

VELQUIN_TEST_SCRIPT=$here/desktop_chat_store.js "$bin" >"$work/out.log" 2>"$work/err.log" &
app=$!
revision=$(xdesk_wait_line "VQTEST wrote ") || fail "the window never saved its chat"

# the browser host on the same profile reads the chat and saves onto the revision it read
env -u DISPLAY "$bin" --browser --port 0 >"$work/browser.out" 2>"$work/browser.err" &
browser_host=$!
url=
for _ in $(seq 300); do
  url=$(grep -a -o 'http://127.0.0.1:[0-9]*/?token=[A-Za-z0-9_-]*' "$work/browser.out" | head -n1 || true)
  [ -n "$url" ] && break
  sleep 0.1
done
[ -n "$url" ] || fail "the browser host printed no address: $(cat "$work/browser.err")"
origin=${url%%/\?*}
token=${url##*token=}
invoke() {
  curl -sS -X POST "$origin/__bridge/invoke" -H "Content-Type: application/json" -H "X-Velquin-Token: $token" \
    -H "Origin: $origin" --data "$1"
}
answer=$(invoke '{"cmd":"chat_store_write","args":{"account":"desk-user","chatId":"chat-shared","expectedRevision":'"$revision"',"messages":[{"id":"u1","role":"user","content":"from the window"},{"id":"b1","role":"user","content":"from the browser host"}]}}')
grep -q '"ok":true' <<<"$answer" || fail "the browser host's save onto the window's revision failed: $answer"
answer=$(invoke '{"cmd":"chat_store_write","args":{"account":"desk-user","chatId":"marker","messages":[{"id":"m"}]}}')
grep -q '"ok":true' <<<"$answer" || fail "the marker save failed: $answer"

xdesk_wait_line "VQTEST done" >/dev/null || fail "the test script did not finish"
results=$(cat "$work/out.log" "$work/err.log" | grep -a -o 'VQTEST \(ok\|FAIL\) .*' || true)
echo "$results"
if grep -q '^VQTEST FAIL' <<<"$results" || [ "$(grep -c '^VQTEST ok' <<<"$results")" -ne 6 ]; then
  fail "failed"
fi
echo "desktop_chat_store: 6 checks passed"

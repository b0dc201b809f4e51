#!/usr/bin/env bash
# A dialog of the app over a browser tab in the real desktop window under Xvfb: the tab's page is a
# child view drawn above the app, so while the approval dialog of a chat's command is open the page
# steps aside, and a real click on "Разрешить один раз" reaches the dialog.
set -euo pipefail
bin=${1:?usage: desktop_browser_modal.sh path/to/velquin-desktop}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
source "$here/lib/xdesk.sh"
xdesk_init desktop_browser_modal node
export DBUS_SESSION_BUS_ADDRESS=unix:path=$work/no-bus

fail() {
  echo "desktop_browser_modal: $*"
  cat "$work/out.log" "$work/err.log" 2>/dev/null | grep -a -o "VQTEST .*" | tail -n 20 || true
  tail -n 30 "$work/err.log" 2>/dev/null || true
  exit 1
}

# the local model stand-in, ended when its input closes
mkfifo "$work/models.in"
node "$root/testing/fake-local-models/server.mjs" <"$work/models.in" >"$work/models.log" 2>&1 &
exec 3>"$work/models.in"
port=
for _ in $(seq 100); do
  port=$(grep -o 'PORT [0-9]*' "$work/models.log" 2>/dev/null | cut -d' ' -f2 || true)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || fail "the model stand-in did not start"

site=$work/site
mkdir -p "$site"
printf '<!doctype html><title>Tab page</title><body style="background:#3366cc;margin:0;height:100vh"></body>\n' >"$site/index.html"
sed -e "s|@MODELS@|http://127.0.0.1:$port|" -e "s|@SITE@|$site|" "$here/desktop_browser_modal.js" >"$work/test.js"
VELQUIN_TEST_SCRIPT=$work/test.js "$bin" >"$work/out.log" 2>"$work/err.log" &
app=$!
xdesk_serve_clicks || fail "the program ended before the page's checks"
exec 3>&-
lines=$(cat "$work/out.log" "$work/err.log" | grep -a -o 'VQTEST .*' || true)
sed 's/^VQTEST /desktop_browser_modal: /' <<<"$lines"
if grep -q '^VQTEST FAIL' <<<"$lines" || ! grep -q '^VQTEST ok' <<<"$lines"; then exit 1; fi

#!/usr/bin/env bash
# A remote MCP server's sign-in in the real desktop window under Xvfb: the connectors section says
# the server needs a sign-in, a real click on "Войти" has the core open the user's browser (the
# stand-in on PATH approves at once), and the server connects on the stored sign-in.
set -euo pipefail
bin=${1:?usage: desktop_connector_sign_in.sh path/to/velquin-desktop}
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
source "$here/lib/xdesk.sh"
xdesk_init desktop_connector_sign_in node curl
export DBUS_SESSION_BUS_ADDRESS=unix:path=$work/no-bus

# The stand-in ends when its stdin closes: a pipe held open until the test ends.
mkfifo "$work/server.in"
node "$src/testing/fake-mcp-oauth/server.mjs" <"$work/server.in" >"$work/server.log" 2>&1 &
exec 5>"$work/server.in"
port=
for _ in $(seq 300); do
  port=$(sed -n 's/^PORT //p' "$work/server.log")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "desktop_connector_sign_in: the sign-in stand-in did not start"; cat "$work/server.log"; exit 1; }
sed "s|__SERVER__|http://127.0.0.1:$port/mcp|" "$here/desktop_connector_sign_in.js" >"$work/page.js"

export FAKE_BROWSER_LOG=$work/browser.log
PATH=$src/testing/fake-browser:$PATH VELQUIN_TEST_SCRIPT=$work/page.js "$bin" >"$work/out.log" 2>"$work/err.log" &
app=$!
xdesk_serve_clicks || { echo "desktop_connector_sign_in: the program ended before the page's checks"; tail -n 30 "$work/err.log"; exit 1; }
lines=$(cat "$work/out.log" "$work/err.log" | grep -a -o 'VQTEST .*' || true)
sed 's/^VQTEST /desktop_connector_sign_in: /' <<<"$lines"
if grep -q '^VQTEST FAIL' <<<"$lines" || ! grep -q '^VQTEST ok' <<<"$lines"; then exit 1; fi
[ "$(wc -l <"$FAKE_BROWSER_LOG")" -eq 1 ] || { echo "desktop_connector_sign_in: the browser was not opened once"; exit 1; }
grep -q "^http://127.0.0.1:$port/authorize?" "$FAKE_BROWSER_LOG" || { echo "desktop_connector_sign_in: the browser got another page"; cat "$FAKE_BROWSER_LOG"; exit 1; }
echo "desktop_connector_sign_in: the browser opened the authorization page once"

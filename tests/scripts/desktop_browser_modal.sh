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

xdesk_stand_in "$root/testing/fake-local-models/server.mjs" models

site=$work/site
mkdir -p "$site"
printf '<!doctype html><title>Tab page</title><body style="background:#3366cc;margin:0;height:100vh"></body>\n' >"$site/index.html"
xdesk_page_script "$here/desktop_browser_modal.js" -e "s|@MODELS@|$stand_in_url|" -e "s|@SITE@|$site|"
VELQUIN_TEST_SCRIPT=$work/test.js "$bin" >"$work/out.log" 2>"$work/err.log" &
app=$!
xdesk_serve_clicks || fail "the program ended before the page's checks"
lines=$(cat "$work/out.log" "$work/err.log" | grep -a -o 'VQTEST .*' || true)
sed 's/^VQTEST /desktop_browser_modal: /' <<<"$lines"
if grep -q '^VQTEST FAIL' <<<"$lines" || ! grep -q '^VQTEST ok' <<<"$lines"; then exit 1; fi

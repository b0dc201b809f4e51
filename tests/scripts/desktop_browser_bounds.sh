#!/usr/bin/env bash
# A browser tab's page in the real desktop window under Xvfb, seen on the screen: the page (a child
# view drawn above the app) lies exactly over its tab's body before and after the window is
# resized, never over the panel bar or the bottom panel; when the bottom panel's menu opens over it
# the page steps aside and the whole menu shows, a real press beside the menu reaches the app and
# closes it, and the page comes back.
set -euo pipefail
bin=${1:?usage: desktop_browser_bounds.sh path/to/velquin-desktop}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/xdesk.sh"
xdesk_init desktop_browser_bounds /usr/bin/import /usr/bin/convert
export DBUS_SESSION_BUS_ADDRESS=unix:path=$work/no-bus

site=$work/site
mkdir -p "$site"
printf '<!doctype html><title>Tab page</title><body style="background:#3366cc;margin:0;height:100vh"></body>\n' >"$site/index.html"
xdesk_page_script "$here/desktop_browser_bounds.js" -e "s|@SITE@|$site|"
VELQUIN_TEST_SCRIPT=$work/test.js "$bin" >"$work/out.log" 2>"$work/err.log" &
app=$!

xdesk_run_stages
[ "$xdesk_stage" -eq 4 ] || fail "the page stopped at stage $xdesk_stage"
echo "desktop_browser_bounds: $xdesk_checked looks held on the screen"

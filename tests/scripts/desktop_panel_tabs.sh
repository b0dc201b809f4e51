#!/usr/bin/env bash
# The side panel's tabs in the real desktop window under Xvfb: a page's long title leaves its tab a
# tab's width, and a real press on the lower half of a tab that is not selected selects it (a
# scrollbar of the strip lay over that half and took the press).
set -euo pipefail
bin=${1:?usage: desktop_panel_tabs.sh path/to/velquin-desktop}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/xdesk.sh"
xdesk_init desktop_panel_tabs
export DBUS_SESSION_BUS_ADDRESS=unix:path=$work/no-bus

site=$work/site
mkdir -p "$site"
title=$(printf 'Очень длинный заголовок страницы %.0s' $(seq 8))
printf '<!doctype html><title>%s</title><body style="background:#3366cc;margin:0;height:100vh"></body>\n' "$title" >"$site/index.html"
xdesk_page_script "$here/desktop_panel_tabs.js" -e "s|@SITE@|$site|"
VELQUIN_TEST_SCRIPT=$work/test.js "$bin" >"$work/out.log" 2>"$work/err.log" &
app=$!

xdesk_run_stages
[ "$xdesk_stage" -eq 3 ] || fail "the page stopped at stage $xdesk_stage"
echo "desktop_panel_tabs: a press on the lower half of each tab selected it"

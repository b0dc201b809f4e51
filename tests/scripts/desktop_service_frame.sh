#!/usr/bin/env bash
# The service view in the real desktop window under Xvfb, against a stand-in of the maker's site
# (the program's site origin points at it): the account page asked for from the chat is shown in a
# child view that lies exactly over the view's pane, without the site's own header, navigation
# and sidebar, and its loads and title reach the window; the page reaches no bridge. Real presses
# open the profile menu and the release notes over it: the page steps aside while the dialog is
# open and comes back at the same place. Leaving for the chat takes the page off the screen; another
# site's page asked for from there brings the view back, and that page keeps its navigation; the
# toolbar's back goes back to the site's page.
set -euo pipefail
bin=${1:?usage: desktop_service_frame.sh path/to/velquin-desktop}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
source "$here/lib/xdesk.sh"
xdesk_init desktop_service_frame node /usr/bin/import /usr/bin/convert
export DBUS_SESSION_BUS_ADDRESS=unix:path=$work/no-bus

xdesk_stand_in "$root/testing/fake-account/server.mjs" site
xdesk_page_script "$here/desktop_service_frame.js" -e "s|@SITE@|$stand_in_url|"
VELQUIN_SITE_ORIGIN=$stand_in_url VELQUIN_TEST_SCRIPT=$work/test.js "$bin" >"$work/out.log" 2>"$work/err.log" &
app=$!
xdesk_run_stages
[ "$xdesk_stage" -eq 7 ] || fail "the page stopped at stage $xdesk_stage"
lines=$(xdesk_lines)
grep -q '^VQTEST FAIL' <<<"$lines" && fail "a check failed"
sed 's/^VQTEST /desktop_service_frame: /' <<<"$lines" | grep -v ' look \| act '
echo "desktop_service_frame: $xdesk_checked looks held on the screen"

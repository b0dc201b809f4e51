#!/usr/bin/env bash
# Frames against the command bridge in the real desktop host, under Xvfb. In the main window, calls
# made from the page's own frames and calls that do not come through the host script are refused
# while the page's own calls are served. The page opens the design editor window, whose frame
# shows a hostile editor page (served by the fake bun): the editor's cross-origin frame, a blank
# frame of its origin, a sandboxed srcdoc frame and a sandboxed frame of the editor's server try
# terminals, files and plugin commands and get nothing, while the window's page still relays the
# editor's agent. The design window's own page gets only the commands it needs.
set -euo pipefail
bin=${1:?usage: desktop_bridge_frames.sh path/to/velquin-desktop}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
source "$here/lib/xdesk.sh"
xdesk_init desktop_bridge_frames
export DBUS_SESSION_BUS_ADDRESS=unix:path=$work/no-bus
xdesk_design_editor "$root"
mkdir -p "$work/abs" "$work/project"
sed "s|@WORK@|$work|g" "$here/desktop_bridge_frames_editor.html" >"$work/editor/editor.html"
xdesk_page_script "$here/desktop_bridge_frames.js" -e "s|@WORK@|$work|g"

VELQUIN_TEST_SCRIPT=$work/test.js "$bin" >"$work/out.log" 2>"$work/err.log" &
app=$!
xdesk_wait_line "VQTEST main done" >/dev/null || fail "the main window's checks did not finish"
xdesk_wait_line "VQTEST design done" >/dev/null || fail "the design window's checks did not finish"
results=$(cat "$work/out.log" "$work/err.log" | grep -a -o 'VQTEST \(ok\|FAIL\) .*' || true)
echo "$results"
grep -q '^VQTEST FAIL' <<<"$results" && fail "a check failed"
[ "$(grep -c '^VQTEST ok' <<<"$results")" -eq 17 ] || fail "not every check ran"
for planted in pwned-terminal pwned-run abs/pwned.txt abs/made; do
  [ ! -e "$work/$planted" ] || fail "a refused call left $planted behind"
done
echo "desktop_bridge_frames: 17 checks passed"

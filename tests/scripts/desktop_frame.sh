#!/usr/bin/env bash
# The presentation frame in the real desktop host, under Xvfb: a sandboxed frame the page writes
# (about:srcdoc) loads, runs the frame's script under the policy it inherits, and runs nothing else.
set -euo pipefail
bin=${1:?usage: desktop_frame.sh path/to/velquin-desktop}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/xdesk.sh"
xdesk_init desktop_frame
frames=("$here"/../../frontend/dist/assets/presentation-frame-*.js)
[ -f "${frames[0]}" ] || { echo "desktop_frame: no presentation frame script in frontend/dist"; exit 1; }
sed "s/@FRAME@/$(basename "${frames[0]}")/" "$here/desktop_frame.js" >"$work/frame.js"

VELQUIN_TEST_SCRIPT=$work/frame.js "$bin" >"$work/out.log" 2>"$work/err.log" &
app=$!
xdesk_wait_line "VQTEST done" >/dev/null || { echo "desktop_frame: the test script did not finish"; tail -20 "$work/err.log"; exit 1; }
results=$(cat "$work/out.log" "$work/err.log" | grep -a -o 'VQTEST \(ok\|FAIL\) .*' || true)
echo "$results"
if grep -q '^VQTEST FAIL' <<<"$results" || [ "$(grep -c '^VQTEST ok' <<<"$results")" -ne 3 ]; then
  echo "desktop_frame: failed"; tail -20 "$work/err.log"; exit 1
fi
echo "desktop_frame: 3 checks passed"

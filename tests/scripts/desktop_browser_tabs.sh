#!/usr/bin/env bash
# The chat's browser tabs in the real desktop host under Xvfb: a tab over the main window opens a
# page of the local page server, reports its loads and titles, reads text, runs scripts, takes a
# picture, goes back, and never gets the command bridge.
set -euo pipefail
bin=${1:?usage: desktop_browser_tabs.sh path/to/velquin-desktop}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/xdesk.sh"
xdesk_init desktop_browser_tabs
export DBUS_SESSION_BUS_ADDRESS=unix:path=$work/no-bus

site=$work/site
mkdir -p "$site"
cat >"$site/index.html" <<'HTML'
<!doctype html><title>First page</title>
<body style="background:#3366cc;color:#fff"><h1>Tab fixture</h1><p id="p">Words in the first page.</p>
<a id="out" href="second.html" target="_blank">second</a>
<script>
  // A page that tries the application's bridge gets nothing.
  const h = window.webkit && window.webkit.messageHandlers;
  window.__bridgeSeen = JSON.stringify({ handler: !!(h && h.velquin), host: typeof window.__velquinHost });
</script></body>
HTML
cat >"$site/second.html" <<'HTML'
<!doctype html><title>Second page</title><body><p>Now on the second page.</p></body>
HTML
cat >"$site/inspect.html" <<'HTML'
<!doctype html><html><head><title>Inspected</title><script>console.error("from the first line");</script></head>
<body><p id="p">Inspected page.</p></body></html>
HTML

# The page gets the inspector as the front end passes it: the script file's text as initScript.
inspector=$(cd "$here/../.." && pwd)/src/browser/inspector.js
{
  printf 'const INSPECTOR = %s;\n' "$(python3 -c 'import json,sys; print(json.dumps(open(sys.argv[1]).read()))' "$inspector")"
  sed "s|@SITE@|$site|" "$here/desktop_browser_tabs.js"
} >"$work/test.js"
VELQUIN_TEST_SCRIPT=$work/test.js "$bin" >"$work/out.log" 2>"$work/err.log" &
app=$!
xdesk_wait_line "VQTEST done" >/dev/null || fail "the page never finished its checks"
# The page's console lines reach either stream.
lines=$(cat "$work/out.log" "$work/err.log" | grep -a "VQTEST" || true)
if grep -q "VQTEST fail" <<<"$lines"; then fail "a check failed"; fi
grep -q "VQTEST ok bridge_absent" <<<"$lines" || fail "the checks did not all run"
grep -q "VQTEST ok overlay_clear" <<<"$lines" || fail "the inspector checks did not all run"
sed 's/^.*VQTEST /desktop_browser_tabs: /' <<<"$lines"

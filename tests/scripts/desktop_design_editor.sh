#!/usr/bin/env bash
# The design editor window in the real desktop host, under Xvfb: the page opens it through the
# command bridge; the editor's development server (the fake bun) and the design MCP server (the
# sidecar stand-in) are started on free ports; the window shows the application's page, whose
# frame loads the editor; closing the window is announced and the next open makes it again.
set -euo pipefail
bin=${1:?usage: desktop_design_editor.sh path/to/velquin-desktop}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
source "$here/lib/xdesk.sh"
xdesk_init desktop_design_editor
xdesk_design_editor "$root"
# Each thread through the Codex stand-in, named after its model, announces itself, and so does a turn.
cat >"$work/codex-scenario.json" <<'JSON'
{"appServer": {"replies": {
  "thread/start": {"result": {"thread": {"id": "t-${params.model}"}},
    "then": [{"send": {"method": "thread/started", "params": {"thread": {"id": "t-${params.model}"}}}}]},
  "turn/start": {"result": {"turn": {"id": "u-1"}},
    "then": [{"send": {"method": "turn/started", "params": {"threadId": "${params.threadId}", "turn": {"id": "u-1"}}}}]}}}}
JSON
export VELQUIN_CODEX_BINARY=$root/testing/fake-codex/codex.mjs FAKE_CODEX_SCENARIO=$work/codex-scenario.json

VELQUIN_TEST_SCRIPT=$here/desktop_design_editor.js "$bin" >"$work/out.log" 2>"$work/err.log" &
app=$!
xdesk_wait_line "VQTEST close" >/dev/null || { echo "desktop_design_editor: the page did not open the window"; tail -20 "$work/err.log"; exit 1; }
win=
for _ in $(seq 600); do
  win=$(xdotool search --onlyvisible --name '^Design again$' 2>/dev/null | head -n1 || true)
  [ -n "$win" ] && break
  sleep 0.1
done
[ -n "$win" ] || { echo "desktop_design_editor: no window titled by the second open"; exit 1; }
# The frame of the window asked the development server for the editor's page of the second open.
for _ in $(seq 600); do grep -q 'file=f2' "$work/editor/dev-requests.log" 2>/dev/null && break; sleep 0.1; done
grep -q 'file=f2' "$work/editor/dev-requests.log" || { echo "desktop_design_editor: the frame never loaded the editor"; cat "$work/editor/dev-requests.log" 2>/dev/null; exit 1; }
# The window manager closes it on the user's key, as a delete request the window can see. The key
# goes only while the design window is the active one (an activation that has not landed would
# send it to nothing, or to the main window), and again if the window manager did not take it.
shown() { xdotool search --onlyvisible --name '^Design again$' 2>/dev/null | grep -qx "$win"; }
for _ in $(seq 300); do
  shown || break
  grep -aq 'VQTEST done' "$work/out.log" "$work/err.log" 2>/dev/null && break
  timeout 5 xdotool windowactivate --sync "$win" >/dev/null 2>&1 || true
  if [ "$(xdotool getactivewindow 2>/dev/null)" = "$win" ]; then
    xdotool key alt+F4
    for _ in $(seq 50); do shown || break; sleep 0.1; done
  else
    sleep 0.2
  fi
done
# as long as the page's own waits after the close (the close, a third window's page, its turn) may take on a loaded machine
xdesk_wait_line "VQTEST done" 3000 >/dev/null || { echo "desktop_design_editor: the test script did not finish"; tail -20 "$work/err.log"; exit 1; }
# A quit ends the editor's development server and the design MCP server with the program.
dev_pid=$(node -e 'console.log(JSON.parse(require("fs").readFileSync(process.argv[1])).pid)' "$work/editor/dev-env.json")
kill -TERM "$app"
for _ in $(seq 200); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$app" 2>/dev/null; then echo "desktop_design_editor: the program did not exit on SIGTERM"; exit 1; fi
app=
for _ in $(seq 100); do kill -0 "$dev_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$dev_pid" 2>/dev/null; then kill "$dev_pid"; echo "desktop_design_editor: the editor's server outlived the program"; exit 1; fi
results=$(cat "$work/out.log" "$work/err.log" | grep -a -o 'VQTEST \(ok\|FAIL\) .*' || true)
echo "$results"
if grep -q '^VQTEST FAIL' <<<"$results" || [ "$(grep -c '^VQTEST ok' <<<"$results")" -ne 9 ]; then
  echo "desktop_design_editor: failed"; tail -20 "$work/err.log"; exit 1
fi
echo "desktop_design_editor: 9 checks passed"

#!/usr/bin/env bash
# A browser tab in the desktop host under Xvfb: the time from browser_open to the page's
# finished load, and the time of one snapshot, as the tab test measures them.
set -euo pipefail
bin=${1:-build/release/velquin-desktop}
runs=${RUNS:-3}
here=$(cd "$(dirname "$0")" && pwd)
for i in $(seq "$runs"); do
  bash "$here/../tests/scripts/desktop_browser_tabs.sh" "$bin" | grep measure || true
done

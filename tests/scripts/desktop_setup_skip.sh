#!/usr/bin/env bash
# The first setup in the real desktop window under Xvfb: "Пропустить настройку" sits below the
# strip that moves the frameless window, so a real click on it skips the setup.
set -euo pipefail
bin=${1:?usage: desktop_setup_skip.sh path/to/velquin-desktop}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/xdesk.sh"
xdesk_init desktop_setup_skip
export DBUS_SESSION_BUS_ADDRESS=unix:path=$work/no-bus

VELQUIN_TEST_SCRIPT=$here/desktop_setup_skip.js "$bin" >"$work/out.log" 2>"$work/err.log" &
app=$!
xdesk_serve_clicks || { echo "desktop_setup_skip: the program ended before the page's checks"; tail -n 30 "$work/err.log"; exit 1; }
lines=$(cat "$work/out.log" "$work/err.log" | grep -a -o 'VQTEST .*' || true)
sed 's/^VQTEST /desktop_setup_skip: /' <<<"$lines"
if grep -q '^VQTEST FAIL' <<<"$lines" || ! grep -q '^VQTEST ok' <<<"$lines"; then exit 1; fi

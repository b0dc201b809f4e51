#!/usr/bin/env bash
# The browser host keeps the desktop stack out: a running `--browser` process that has answered a
# command maps no GTK, WebKit, tray or key-grab library, nor the desktop module; nor the libraries
# the core maps on first use (HTTP client, archives, the keyring, images, D-Bus).
set -euo pipefail
bin=${1:?usage: browser_host_maps.sh path/to/velquin-desktop}
. "$(dirname "$0")/lib/bridge.sh"
bridge_init

"$bin" --browser --port 0 >"$work/out.log" 2>"$work/err.log" &
app=$!
url=$(nth_url 1) || die "the browser host printed no address"
port=${url#http://127.0.0.1:}; port=${port%%/*}; token=${url##*token=}
answer=$(curl -s -H "X-Velquin-Token: $token" -H "Origin: http://127.0.0.1:$port" \
  -d '{"cmd":"deployment_bootstrap","args":{}}' "http://127.0.0.1:$port/__bridge/invoke")
grep -q '"ok":true' <<<"$answer" || die "the first command was not answered: $answer"

maps=$(cat "/proc/$app/maps")
grep -q 'libc\.so' <<<"$maps" || die "the maps of the process could not be read"
mapped=$(grep -oE '[^/ ]*(libgtk|libgdk-3|libwebkit|libjavascriptcoregtk|libayatana|libkeybinder|libnotify|velquin-desktop-gtk)[^ ]*' \
  <<<"$maps" | sort -u || true)
[ -z "$mapped" ] || die "the browser host maps the desktop stack: $mapped"
on_use=$(grep -oE '[^/ ]*(libcurl|libarchive|libsecret|libgdk_pixbuf|libgio-2|libglib-2|libgobject-2)[^ ]*' \
  <<<"$maps" | sort -u || true)
[ -z "$on_use" ] || die "the browser host maps at start what it should map on first use: $on_use"
echo "browser_host_maps: the browser host answered without mapping GTK, WebKit, the desktop module or the libraries of first use"

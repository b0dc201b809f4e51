#!/usr/bin/env bash
# The official openai client talks to GigaChat through the browser host's GigaChat proxy: the
# stand-in serves HTTPS under a test CA made here, trusted through VELQUIN_EXTRA_CA_CERT beside
# the system roots. No key or token reaches the program's logs.
set -euo pipefail
bin=${1:?usage: giga_proxy_openai.sh path/to/velquin-desktop}
here=$(dirname "$0")
src=$(cd "$here/../.." && pwd)
source "$here/lib/bridge.sh"
bridge_init
[ -d "$src/testing/node_modules/openai" ] || die "testing/node_modules lacks openai (npm --prefix testing ci)"

standin_https fake-gigachat/server.mjs GigaChat

export VELQUIN_GIGACHAT_API_URL=https://127.0.0.1:$api/api/v1
export VELQUIN_GIGACHAT_ALT_API_URL=https://127.0.0.1:$api/alt/v1
export VELQUIN_GIGACHAT_OAUTH_URL=https://127.0.0.1:$api/api/v2/oauth
export VELQUIN_LOG=debug
mkdir -p "$HOME/.quorvanta/giga-debug"

port=$(free_port)
"$bin" --browser --port "$port" >"$work/out.log" 2>"$work/err.log" &
app=$!
url=$(nth_url 1) || die "the program did not start"
token=${url#*token=}
reply=$(invoke "$port" "$token" '{"cmd":"giga_proxy_url","args":{"upstream":null,"scope":null}}')
base=$(node -e 'const r=JSON.parse(process.argv[1]);if(!r.ok)process.exit(1);console.log(r.value)' "$reply") \
  || die "giga_proxy_url answered $reply"
case "$base" in http://127.0.0.1:*/GIGACHAT_API_PERS/v1) ;; *) die "unexpected base address $base" ;; esac

key=c2VjcmV0LWNsaWVudC1rZXk=
(cd "$src/testing" && node fake-gigachat/openai-client.mjs "$base" "$key") >"$work/client.log" 2>&1 \
  || { cat "$work/client.log"; die "the openai client failed"; }

for f in "$work/err.log" "$work/out.log" "$HOME/.quorvanta/giga-debug/giga-debug.log"; do
  if grep -q -e "$key" -e 'tok-' -e 'Bearer' "$f"; then die "a key or token reached $f"; fi
done
grep -q '=== request' "$HOME/.quorvanta/giga-debug/giga-debug.log" || die "the debug log was not written"
stop_app
cat "$work/client.log"

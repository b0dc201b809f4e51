#!/usr/bin/env bash
# The official openai client talks to an OpenAI-compatible provider through the browser host's
# relay: the stand-in serves HTTPS under a test CA made here (trusted through
# VELQUIN_EXTRA_CA_CERT), replies stream through, and relay-proxy.log gets two lines per
# exchange with the run identity and no key.
set -euo pipefail
bin=${1:?usage: relay_proxy_openai.sh path/to/velquin-desktop}
here=$(dirname "$0")
src=$(cd "$here/../.." && pwd)
source "$here/lib/bridge.sh"
bridge_init
[ -d "$src/testing/node_modules/openai" ] || die "testing/node_modules lacks openai (npm --prefix testing ci)"

standin_https fake-openai/server.mjs provider
export VELQUIN_LOG=debug

port=$(free_port)
"$bin" --browser --port "$port" >"$work/out.log" 2>"$work/err.log" &
app=$!
url=$(nth_url 1) || die "the program did not start"
token=${url#*token=}
reply=$(invoke "$port" "$token" "{\"cmd\":\"relay_proxy_url\",\"args\":{\"upstream\":\"https://127.0.0.1:$api/v1/\"}}")
base=$(node -e 'const r=JSON.parse(process.argv[1]);if(!r.ok)process.exit(1);console.log(r.value)' "$reply") \
  || die "relay_proxy_url answered $reply"
case "$base" in http://127.0.0.1:*/*/v1) ;; *) die "unexpected relay URL $base" ;; esac

(cd "$src/testing" && node fake-openai/openai-client.mjs "$base" sk-test) >"$work/client.log" 2>&1 \
  || { cat "$work/client.log"; die "the openai client failed"; }

log=$(find "$HOME" -name relay-proxy.log | head -1)
[ -n "$log" ] || die "no relay-proxy.log was written"
lines=$(wc -l <"$log")
[ "$lines" = 8 ] || die "relay-proxy.log has $lines lines, not two per exchange"
grep -q '"run_id":"run-openai"' "$log" || die "the run identity is not in the usage log"
grep -q '"ended":"upstream_error"' "$log" || die "the broken stream is not logged as such"
for f in "$log" "$work/err.log" "$work/out.log"; do
  if grep -q -e 'sk-test' -e 'Bearer' "$f"; then die "a key reached $f"; fi
done
stop_app
cat "$work/client.log"

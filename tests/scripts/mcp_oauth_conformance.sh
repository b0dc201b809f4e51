#!/usr/bin/env bash
# The MCP conformance runner's sign-in scenarios against the core's MCP client
# (mcp_oauth_conformance_client, built next to the program): each scenario's checks must all pass,
# and the checks that passed with a warning are printed under it. Two scenarios meet rules the
# client keeps on purpose and must end in the refusal that names the rule; the scenarios it cannot
# take part in are listed at the end with the reason.
set -euo pipefail
bin=${1:?usage: mcp_oauth_conformance.sh path/to/velquin-desktop}
here=$(dirname "$0")
src=$(cd "$here/../.." && pwd)
client=$(cd "$(dirname "$bin")" && pwd)/mcp_oauth_conformance_client
runner=$src/testing/node_modules/@modelcontextprotocol/conformance/dist/index.js
[ -x "$client" ] || { echo "mcp_oauth_conformance: $client is not built"; exit 1; }
[ -f "$runner" ] || { echo "mcp_oauth_conformance: testing/node_modules lacks the conformance runner (npm --prefix testing ci)"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS=detect_leaks=0 VELQUIN_LOG=warn

scenarios=(
  auth/metadata-default
  auth/metadata-var1
  auth/metadata-var3
  auth/scope-from-www-authenticate
  auth/scope-from-scopes-supported
  auth/scope-omitted-when-undefined
  auth/scope-step-up
  auth/scope-retry-limit
  auth/token-endpoint-auth-basic
  auth/token-endpoint-auth-post
  auth/token-endpoint-auth-none
  auth/2025-03-26-oauth-endpoint-fallback
  auth/basic-cimd
  auth/resource-mismatch
  auth/offline-access-scope
  auth/offline-access-not-supported
)
# scenario|what the client says: protected-resource metadata whose `resource` is the server's
# origin, not the server, is skipped (and the origin has no endpoints); authorization-server
# metadata whose issuer is not the address it was fetched for is refused.
refused=(
  "auth/metadata-var2|MCP OAuth: регистрация отклонена — http_error: HTTP 404"
  "auth/2025-03-26-oauth-metadata-backcompat|MCP OAuth: метаданные выданы для http://localhost:"
)

run() {  # scenario output-folder
  mkdir -p "$2"
  (cd "$work" && node --import "$src/testing/mcp-conformance/node20.mjs" "$runner" client \
    --command "$client" --scenario "$1" --timeout 60000 -o "$2") >"$2/runner.log" 2>&1 || true
}

# The scenario's checks: "ok <count>" or the failures, then one line per warning.
verdict() {
  node -e '
    const fs = require("fs"), path = require("path");
    const find = (d) => fs.readdirSync(d, { withFileTypes: true }).flatMap((e) =>
      e.isDirectory() ? find(path.join(d, e.name)) : e.name === "checks.json" ? [path.join(d, e.name)] : []);
    const files = find(process.argv[1]);
    if (!files.length) { console.log("no checks written"); process.exit(); }
    const checks = JSON.parse(fs.readFileSync(files[0], "utf8"));
    const said = (c) => c.id + ": " + (c.errorMessage ?? c.description);
    const bad = checks.filter((c) => c.status === "FAILURE");
    console.log(bad.length ? bad.map(said).join("; ") : "ok " + checks.length);
    for (const c of checks.filter((c) => c.status === "WARNING")) console.log("  warning " + said(c));
  ' "$1"
}

failed=0
for scenario in "${scenarios[@]}"; do
  out=$work/${scenario//\//_}
  run "$scenario" "$out"
  said=$(verdict "$out")
  first=${said%%$'\n'*}
  case "$first" in
    ok*) echo "passed $scenario (${first#ok } checks)" ;;
    *) echo "FAILED $scenario: $first"; tail -n 30 "$out/runner.log"; failed=1 ;;
  esac
  [ "$said" = "$first" ] || printf '%s\n' "${said#*$'\n'}"
done

for entry in "${refused[@]}"; do
  scenario=${entry%%|*}
  said=${entry#*|}
  out=$work/${scenario//\//_}
  run "$scenario" "$out"
  if grep -rqF -- "$said" "$out" --include=stderr.txt; then
    echo "refused $scenario as meant: $said"
  else
    echo "FAILED $scenario: the client did not say \"$said\""; tail -n 30 "$out/runner.log"; failed=1
  fi
  verdict "$out" | grep '^  warning ' || true
done

cat <<'NOTE'
not run: auth/pre-registration and auth/client-credentials-* (a client issued beforehand, machine
credentials): the client does not take these roads.
NOTE
exit $failed

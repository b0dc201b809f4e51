#!/usr/bin/env bash
# What first_word.mjs times in Chromium, in the desktop window under Xvfb: the send → the model
# request leaves, the answer's first piece leaving the model stand-in → the frame that draws the first
# word, the send → the frame that draws the question, and a new account's first question against a
# later one, send → first word. Its page is driven as first_word.mjs drives Chromium's (the send
# button clicked where a person presses Enter): a first question and LATER later ones READ_MS apart,
# on the shipped program (the bench copy beside the release build, whose window module runs the
# page's script: make build-bench). RUNS starts the program that many times on a new home; p50 and
# p95 are of the first or the later questions of all runs.
# ROAD=1 also prints the bridge calls of the first run, first question and first later one.
# Usage: bench/frontend/first_word_desktop.sh [bench copy of velquin-desktop]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
bin=${1:-$root/build/release/bench-desktop/velquin-desktop}
runs=${RUNS:-3}
later=${LATER:-6}
read_ms=${READ_MS:-3000}
[ -x "$bin" ] || { echo "no $bin (make build-bench)"; exit 1; }
source "$root/tests/scripts/lib/xdesk.sh"
# a bench runs as long as its starts and questions ask
export XDESK_WATCHDOG_S=${XDESK_WATCHDOG_S:-0}
xdesk_init first_word_desktop node
export DBUS_SESSION_BUS_ADDRESS=unix:path=$work/no-bus
# the kernel service's files stay in the release build, beside the program the copy was made of
export VELQUIN_RESOURCE_DIR=$(dirname "$(dirname "$bin")")
xdesk_stand_in "$root/testing/fake-local-models/server.mjs" models --plain
xdesk_page_script "$here/first_word_desktop.js" -e "s|@MODELS@|$stand_in_url|" -e "s|@LATER@|$later|" -e "s|@READ_MS@|$read_ms|g"
measures=()
for run in $(seq "$runs"); do
  home=$work/home-$run
  mkdir -p "$home"
  : >"$work/out.log"
  : >"$work/err.log"
  HOME=$home VELQUIN_TEST_SCRIPT=$work/test.js "$bin" >"$work/out.log" 2>"$work/err.log" &
  app=$!
  xdesk_wait_line "VQTEST done" 3000 >/dev/null || fail "the page's questions did not finish"
  grep -a -q 'VQTEST FAIL' "$work/out.log" "$work/err.log" && fail "a question failed"
  measures+=("$(cat "$work/out.log" "$work/err.log" | grep -a -o 'VQTEST measure .*' | tail -n1 | cut -d' ' -f3-)")
  kids=$(pgrep -P "$app" || true)
  kill "$app" $kids 2>/dev/null || true
  wait "$app" 2>/dev/null || true
  app=
  echo "run $run of $runs done"
done
printf '%s\n' "${measures[@]}" | node -e '
  const runs = require("fs").readFileSync(0, "utf8").trim().split("\n").map((l) => JSON.parse(l));
  const rank = (list, p) => [...list].sort((a, b) => a - b)[Math.max(1, Math.ceil(p * list.length)) - 1];
  const later = runs.flatMap((r) => r.later);
  const first = runs.map((r) => r.first);
  const line = (what, list, key) => `${what}: p50 ${rank(list.map((r) => r[key]), 0.5).toFixed(1)} ms, p95 ${rank(list.map((r) => r[key]), 0.95).toFixed(1)} ms`;
  const ratio = (p) => (rank(first.map((r) => r.word), p) / rank(later.map((r) => r.word), p)).toFixed(2);
  console.log(`desktop window (WebKitGTK under Xvfb), ${runs.length} starts, ${later.length} later questions, '"$read_ms"' ms apart:`);
  console.log(`  ${line("send → model request, a later question", later, "request")} (goal ≤ 30 ms)`);
  console.log(`  ${line("send → model request, the first question", first, "request")}`);
  console.log(`  ${line("answer'"'"'s first piece → first word on screen, a later question", later, "pieceToWord")} (goal ≤ 20 ms)`);
  console.log(`  ${line("the same, the first question", first, "pieceToWord")}`);
  console.log(`  ${line("send → the question on screen, a later question", later, "question")}`);
  console.log(`  ${line(`send → first word, the first question (${first.length})`, first, "word")}`);
  console.log(`  ${line(`send → first word, a later question (${later.length})`, later, "word")}`);
  console.log(`  first question / later question: p50 ${ratio(0.5)}, p95 ${ratio(0.95)} (goal ≤ 1.5)`);
  const show = (label, q) => console.log(`  ${label}, ms after the send, bridge call left → answer read:\n` + q.road.map(([c, l, r]) => `    +${l} ${c} → +${r}`).join("\n") + `\n    model request +${q.request.toFixed(1)}, first word +${q.word.toFixed(1)}`);
  if (process.env.ROAD === "1") {
    show("the first run, first question", runs[0].first);
    show("the first run, first later question", runs[0].later[0]);
  }
'

#!/usr/bin/env bash
# Runs every suite against the sanitizer build in $1, side by side. Each suite writes to a log of
# its own, shown whole when the suite ends; the time of each is printed at the end, and the run
# fails when any suite failed.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/test}
# The compiler's leak checker guesses the size of a dynamic TLS block from the bytes before it and,
# when the block sits 16 bytes into a page, reads a bogus range and crashes at exit after a passing
# test; it is told not to follow __tls_get_addr (static TLS is still scanned).
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan.supp}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export VELQUIN_BINARY="$PWD/$build/velquin-desktop"
# Without a file from `make test`, the times of a direct run go beside its logs.
logs="$PWD/$build/suite-logs"
rm -rf "$logs"
mkdir -p "$logs"
export VELQUIN_SUITE_TIMES=${VELQUIN_SUITE_TIMES:-$logs/times.tsv}
cores=$(nproc)
# Each end-to-end file runs its own core and Chromium, and mostly waits on its pages; beside the
# other suites, more than one file per three cores starves the pages' timers and the cores' waits.
e2e_files=${VELQUIN_E2E_JOBS:-$(( cores >= 6 ? cores / 3 : 2 ))}
# Most native tests wait on a child, a socket or an X server rather than compute, but beside the
# other suites two per core starved the ones that wait on a clock: one per core, never fewer than eight.
native_jobs=${VELQUIN_CTEST_JOBS:-$(( cores >= 8 ? cores : 8 ))}

native_tests() {
  ctest --test-dir "$build" -j"$native_jobs" --output-on-failure --timeout 300
}

request_reader_fuzz() {
  local fuzz_build="$build/fuzz" corpus status=0
  cmake -S fuzz -B "$fuzz_build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
  ninja -C "$fuzz_build" >/dev/null
  # libFuzzer adds what it finds to the corpus folder: a copy keeps the checked-in seeds as they are.
  corpus=$(mktemp -d)
  cp tests/loopback_http/corpus/* "$corpus"/
  "$fuzz_build/request_reader_fuzz" -max_total_time=30 -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$fuzz_build/" "$corpus" >"$fuzz_build/run.log" 2>&1 || status=$?
  tail -n 12 "$fuzz_build/run.log"
  rm -rf "$corpus"
  return "$status"
}

declare -A suite_of=()
# suite NAME COMMAND...: starts COMMAND in the background, its output in NAME's log.
suite() {
  local name=$1
  shift
  bash scripts/timed.sh "$name" "$@" >"$logs/$name.log" 2>&1 &
  suite_of[$!]=$name
}

export -f native_tests request_reader_fuzz
export build cores native_jobs
# The longest suites first, so that the short ones fill the gaps beside them.
# node's test runner prints TAP only by default where its output is not a terminal, and newer versions
# do not at all: the skip check below reads TAP, so every node suite names its reporter.
tap=--test-reporter=tap
[ -f e2e/package.json ] && suite "end-to-end tests" bash -c "cd e2e && node --test $tap --test-concurrency=$e2e_files tests/"
suite "native tests" bash -c native_tests
# Vitest's JSON report names the tests it skipped, for the skip check below.
[ -f frontend/package.json ] && suite "front-end unit tests" bash -c \
  "cd frontend && npm test --silent -- --reporter=default --reporter=json --outputFile.json='$logs/front-end unit tests.json'"
suite "request reader under libFuzzer" bash -c request_reader_fuzz
suite "agent kernel service tests" bash -c "node --test $tap agent-kernel/test/*.test.mjs"
for dir in agent-kernel testing browser-worker; do
  if [ -f "$dir/package.json" ] && grep -q '"test"' "$dir/package.json"; then
    suite "node tests in $dir" bash -c "cd $dir && NODE_OPTIONS=$tap npm test --silent"
  fi
done

failed=()
while ((${#suite_of[@]})); do
  status=0
  wait -n -p ended "${!suite_of[@]}" || status=$?
  name=${suite_of[$ended]}
  unset "suite_of[$ended]"
  if ((status)); then
    failed+=("$name")
    echo "== $name: FAILED (exit status $status)"
  else
    echo "== $name: passed"
  fi
  cat "$logs/$name.log"
done

# Every peer the suites need is installed by scripts/deps.sh: a skip that tests/skips-allowed.tsv does
# not explain means a missing or broken peer, and fails the run.
reports=()
for log in "$logs"/*.log "$logs"/*.json; do
  [ -e "$log" ] || continue
  name=$(basename "$log")
  reports+=("${name%.*}=$log")
done
if ! node scripts/check_skips.mjs tests/skips-allowed.tsv "${reports[@]}"; then
  failed+=("skip check")
fi

bash scripts/suite_times.sh "$VELQUIN_SUITE_TIMES" "${CCACHE_STATSLOG:-}"
if ((${#failed[@]})); then
  # Last, so that the end of the output names the failed tests, not only their suites.
  node scripts/failed_tests.mjs "${reports[@]}" || true
  printf 'failed: %s\n' "${failed[@]}"
  exit 1
fi

#!/usr/bin/env bash
# Runs every suite against the sanitizer build in $1.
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

echo "== native tests"
ctest --test-dir "$build" -j"$(nproc)" --output-on-failure --timeout 300

echo "== request reader under libFuzzer"
fuzz_build="$build/fuzz"
cmake -S fuzz -B "$fuzz_build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
ninja -C "$fuzz_build" >/dev/null
# libFuzzer adds what it finds to the corpus folder: a copy keeps the checked-in seeds as they are.
fuzz_corpus=$(mktemp -d)
cp tests/loopback_http/corpus/* "$fuzz_corpus"/
"$fuzz_build/request_reader_fuzz" -max_total_time=30 -timeout=10 -print_final_stats=1 \
  -artifact_prefix="$fuzz_build/" "$fuzz_corpus" 2>&1 | tail -n 12
rm -rf "$fuzz_corpus"

echo "== agent kernel service tests"
node --test agent-kernel/test/*.test.mjs

for dir in agent-kernel testing; do
  if [ -f "$dir/package.json" ] && grep -q '"test"' "$dir/package.json"; then
    echo "== node tests in $dir"
    (cd "$dir" && npm test --silent)
  fi
done

if [ -f frontend/package.json ]; then
  echo "== front-end unit tests"
  (cd frontend && npm test --silent)
fi

if [ -f e2e/package.json ]; then
  echo "== end-to-end tests"
  (cd e2e && npm test --silent)
fi

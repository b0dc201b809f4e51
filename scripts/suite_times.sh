#!/usr/bin/env bash
# suite_times.sh TIMES [CCACHE_STATS_LOG]: prints how long each step and suite of `make test` took
# (from the lines scripts/timed.sh wrote), when each began, the whole run's wall-clock time, and
# how many of the build's compiler calls the compiler cache answered.
set -euo pipefail
times=$1
stats=${2:-}
if [ -s "$times" ]; then
  echo "== time per step and suite (seconds; the suites run side by side)"
  awk -F'\t' '
    NR == 1 || $2 < first { first = $2 }
    $3 > last { last = $3 }
    { name[NR] = $1; start[NR] = $2; took[NR] = $3 - $2; failed[NR] = $4 != 0 }
    END {
      printf "  %-34s %8s %8s\n", "", "took", "began at"
      for (i = 1; i <= NR; i++)
        printf "  %-34s %8.1f %8.1f%s\n", name[i], took[i], start[i] - first, failed[i] ? "  FAILED" : ""
      printf "  %-34s %8.1f\n", "wall clock, all of the above", last - first
    }' "$times"
fi
if [ -n "$stats" ] && [ -s "$stats" ]; then
  # ccache writes one "# <source>" line per compiler call, then the call's counters.
  awk '
    /^# / { calls++ }
    $0 == "direct_cache_hit" || $0 == "preprocessed_cache_hit" { hits++ }
    $0 == "cache_miss" { misses++ }
    END {
      printf "  compiler cache: %d of %d compiler calls served from the cache (%.1f %%), %d compiled, %d not cacheable\n",
        hits, calls, calls ? 100 * hits / calls : 0, misses, calls - hits - misses
    }' "$stats"
fi

#!/usr/bin/env bash
# timed.sh NAME COMMAND...: runs COMMAND and, when VELQUIN_SUITE_TIMES names a file, adds a line
# "NAME<tab>start<tab>end<tab>exit status" to it (times in seconds since the epoch) for
# scripts/suite_times.sh; exits with COMMAND's status.
set -uo pipefail
name=$1
shift
if [ -z "${VELQUIN_SUITE_TIMES:-}" ]; then exec "$@"; fi
start=$EPOCHREALTIME
"$@"
status=$?
printf '%s\t%s\t%s\t%d\n' "$name" "$start" "$EPOCHREALTIME" "$status" >>"$VELQUIN_SUITE_TIMES"
exit "$status"

#!/usr/bin/env bash
# Time from process start to the main page's first command and the idle resident memory of the
# core for the browser host (no display), and for the desktop window under Xvfb the time from
# launch to the window on the screen with the application drawn in it (the goal is at most 1 s),
# for a second start both of a new user (the welcome screen) and of a returning one (the workspace,
# left by the first start's script: this needs each executable's bench-desktop/ copy, which
# `make build-bench BENCH="window_probe bench_desktop"` builds). The load average is printed
# around each part, since the figures move with it.
#
#   bench/startup.sh [EXECUTABLE...]    (several: an old and a new build, run in turn under one load)
#   RUNS (browser host, default 5), WINDOW_RUNS (each desktop window case, default 15)
set -euo pipefail
bins=("${@:-build/release/velquin-desktop}")
bin=${bins[0]}
runs=${RUNS:-5}
probe=${PROBE:-$(dirname "$bin")/startup_probe}
work=$(mktemp -d)
trap 'kill ${xvfb:-} 2>/dev/null || true; rm -rf "$work"' EXIT
export HOME=$work/home XDG_CONFIG_HOME= XDG_DATA_HOME= VELQUIN_LOG=info
mkdir -p "$HOME"

load() { echo "load average $(cut -d' ' -f1-3 /proc/loadavg)"; }

echo "browser host: process start → first command answered (the probe spawns the host and calls it itself; $(load))"
if [ -x "$probe" ]; then
  "$probe" -n "$runs" "${bins[@]}"
else
  echo "  (no $probe: build the startup_probe target; falling back to curl, whose own start is counted)"
fi

for b in "${bins[@]}"; do
  echo "browser host: idle RSS ($b)"
  for i in $(seq "$runs"); do
    start=$(date +%s%N)
    "$b" --browser >"$work/out" 2>"$work/err" &
    pid=$!
    until [ -s "$work/out" ]; do sleep 0.001; done
    url=$(head -1 "$work/out"); port=${url#http://127.0.0.1:}; port=${port%%/*}; token=${url##*token=}
    curl -s -o /dev/null -H "X-Velquin-Token: $token" -H "Origin: http://127.0.0.1:$port" \
      -d '{"cmd":"deployment_bootstrap"}' "http://127.0.0.1:$port/__bridge/invoke"
    end=$(date +%s%N)
    sleep 2
    rss=$(awk '/VmRSS/ {print $2}' /proc/$pid/status)
    threads=$(awk '/Threads/ {print $2}' /proc/$pid/status)
    libs=$(awk '$6 ~ /\.so/ {print $6}' /proc/$pid/maps | sort -u | wc -l)
    echo "  run $i: $(( (end - start) / 1000000 )) ms with curl; idle RSS ${rss} kB; ${threads} threads; ${libs} shared libraries"
    kill $pid; wait $pid 2>/dev/null || true
    : > "$work/out"
  done
done

if command -v Xvfb >/dev/null; then
  # a display of its own (Xvfb picks a free one), so that two runs at once do not share one
  source "$(dirname "$0")/../tests/scripts/lib/servers.sh"
  xvfb_start 1280x800x24
  window_probe=${WINDOW_PROBE:-$(dirname "$bin")/window_probe}
  window_runs=${WINDOW_RUNS:-15}
  probe() { DISPLAY=$display DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent "$window_probe" -n "$window_runs" "$@"; }
  if [ -x "$window_probe" ]; then
    echo "desktop window under Xvfb, a new user's second start: launch -> the welcome screen drawn ($(load))"
    probe "${bins[@]}"
    copies=()
    for b in "${bins[@]}"; do copies+=("$(dirname "$b")/bench-desktop/velquin-desktop"); done
    echo "desktop window under Xvfb, a returning user's second start: launch -> the workspace drawn ($(load))"
    if ls "${copies[@]}" >/dev/null 2>&1; then
      probe -s "$(cd "$(dirname "$0")" && pwd)/window_workspace_seed.js" "${copies[@]}"
    else
      echo "  (no bench-desktop/ copy beside each executable: make build-bench BENCH=\"window_probe bench_desktop\")"
    fi
    echo "  ($(load) after the runs)"
  else
    echo "  (no $window_probe: make build-bench BENCH=window_probe builds it)"
  fi
fi

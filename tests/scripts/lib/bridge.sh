# Helpers of the script tests that drive the browser host over its bridge. Sourced, not run.
bridge_init() {
  work=$(mktemp -d)
  app=
  trap bridge_cleanup EXIT
  export HOME=$work/home XDG_CONFIG_HOME= XDG_DATA_HOME= XDG_RUNTIME_DIR=$work/run
  export ASAN_OPTIONS=detect_leaks=0 VELQUIN_LOG=info
  mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
}

bridge_cleanup() {
  if [ -n "${app:-}" ]; then kill -KILL "$app" 2>/dev/null || true; fi
  for pid in ${extra_pids:-}; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}

die() {
  echo "$(basename "$0" .sh): $*"
  echo "--- stdout"; cat "$work/out.log" 2>/dev/null || true
  echo "--- stderr"; tail -n 40 "$work/err.log" 2>/dev/null || true
  exit 1
}

free_port() {
  node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})'
}

# The n-th address line the program printed (one per run).
nth_url() {
  local line
  for _ in $(seq 600); do
    line=$(grep '^http://' "$work/out.log" 2>/dev/null | sed -n "$1p" || true)
    if [ -n "$line" ]; then echo "$line"; return 0; fi
    kill -0 "$app" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

invoke() {  # port token body
  curl -s --max-time 120 -X POST "http://127.0.0.1:$1/__bridge/invoke" -H "X-Velquin-Token: $2" \
    -H "Origin: http://127.0.0.1:$1" -H 'Content-Type: application/json' -d "$3"
}

invoke_status() {  # port token body
  curl -s -o /dev/null -w '%{http_code}' --max-time 60 -X POST "http://127.0.0.1:$1/__bridge/invoke" \
    -H "X-Velquin-Token: $2" -H "Origin: http://127.0.0.1:$1" -H 'Content-Type: application/json' -d "$3"
}

stop_app() {
  kill -TERM "$app"
  for _ in $(seq 100); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$app" 2>/dev/null && die "the program did not exit on SIGTERM"
  wait "$app" || die "exit status $?"
  app=
}

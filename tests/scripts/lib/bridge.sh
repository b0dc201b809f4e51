# Helpers of the script tests that drive the browser host over its bridge. Sourced, not run.
source "$(dirname "${BASH_SOURCE[0]}")/servers.sh"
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

# Starts an HTTPS stand-in from testing/ under a test CA made here (trusted by the program through
# VELQUIN_EXTRA_CA_CERT): standin_https <server.mjs under testing/> <what it stands in for>. Sets
# tls (the certificates' folder) and api (the stand-in's port); the stand-in reads fd 3.
standin_https() {
  local script=$1 what=$2
  tls=$work/tls
  mkdir -p "$tls"
  (cd "$tls" && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 1 -subj /CN=TestCA \
    && openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=127.0.0.1 \
    && printf 'subjectAltName=IP:127.0.0.1\n' > ext.cnf \
    && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 1 -extfile ext.cnf) \
    >/dev/null 2>&1 || die "openssl could not make the test certificates"
  mkfifo "$work/fake.in"
  VELQUIN_TEST_TLS_DIR=$tls node "$src/testing/$script" <"$work/fake.in" >"$work/fake.out" &
  extra_pids="${extra_pids:-} $!"
  exec 3>"$work/fake.in"
  for _ in $(seq 100); do grep -q '^TLS ' "$work/fake.out" 2>/dev/null && break; sleep 0.1; done
  api=$(sed -n 's/^TLS //p' "$work/fake.out")
  [ -n "$api" ] || die "the $what stand-in did not start"
  export VELQUIN_EXTRA_CA_CERT=$tls/ca.pem
}

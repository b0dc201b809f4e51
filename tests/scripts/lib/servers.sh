# The private X server and session bus of the script tests. Sourced, not run; needs $work.
# Each server writes a line to descriptor 3 once it serves, and Xvfb picks a display no other
# server holds, so no test waits for a time and tests side by side never share a display.

# ready_line LOG COMMAND...: starts COMMAND in the background with its output in LOG and waits for
# the first line it writes to descriptor 3. Sets ready_pid and ready_text; fails if COMMAND ends first.
ready_line() {
  local log=$1 fifo
  shift
  fifo=$(mktemp -u "$work/ready.XXXXXX")
  mkfifo "$fifo"
  "$@" 3>"$fifo" >"$log" 2>&1 &
  ready_pid=$!
  ready_text=
  # bounded: a server that neither says where it listens nor ends would hold the test without a word
  read -r -t 60 ready_text <"$fifo" || true
  rm -f "$fifo"
  [ -n "$ready_text" ]
}

# xvfb_start WxHxD: a private X server; sets xvfb (its pid) and display.
xvfb_start() {
  ready_line "$work/xvfb.log" Xvfb -displayfd 3 -screen 0 "$1" -nolisten tcp ||
    { echo "Xvfb did not start:"; tail -n 20 "$work/xvfb.log"; exit 1; }
  xvfb=$ready_pid
  display=:$ready_text
}

# bus_start: a private session bus; sets bus (its pid) and bus_address.
bus_start() {
  ready_line "$work/bus.log" dbus-daemon --session --nofork --nopidfile --print-address=3 ||
    { echo "the session bus did not start:"; tail -n 20 "$work/bus.log"; exit 1; }
  bus=$ready_pid
  bus_address=$ready_text
}

# bus_ask PID PATTERN GDBUS-CALL-ARGS...: asks the bus connections of process PID
# (`gdbus call --session --dest CONNECTION ARGS...`) until an answer matches PATTERN, and prints
# that connection on one line and its answer after it. Each connection is asked in a call of its
# own: one that never reads its messages (a library's) answers only at the call's timeout, and
# holds back none of the others. Fails when PID ends, or when nothing matched for two minutes.
bus_ask() {
  local pid=$1 pattern=$2 dir n owner f end=$((SECONDS + 120)) asking=()
  shift 2
  dir=$(mktemp -d "$work/ask.XXXXXX")
  while kill -0 "$pid" 2>/dev/null && ((SECONDS < end)); do
    for n in $(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
                 --method org.freedesktop.DBus.ListNames | grep -o "':[0-9.]*'" | tr -d "'"); do
      f=$dir/$n
      if [ -e "$f.answer" ] && grep -q "$pattern" "$f.answer"; then
        echo "$n"
        cat "$f.answer"
        kill "${asking[@]}" 2>/dev/null || true
        return 0
      fi
      [ -e "$f.asking" ] && continue
      owner=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
                --method org.freedesktop.DBus.GetConnectionUnixProcessID "$n" 2>/dev/null |
              sed -n 's/^(uint32 \([0-9]*\),)$/\1/p' || true)
      [ "$owner" = "$pid" ] || continue
      touch "$f.asking"
      { gdbus call --session --dest "$n" "$@" >"$f.next" 2>&1 || true; mv "$f.next" "$f.answer"; rm -f "$f.asking"; } &
      asking+=($!)
    done
    sleep 0.2
  done
  kill "${asking[@]}" 2>/dev/null || true
  return 1
}

# free_port: a loopback port no one listens on right now.
free_port() {
  node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})'
}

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
  read -r ready_text <"$fifo" || true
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

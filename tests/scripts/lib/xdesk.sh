# Helpers of the script tests that run the desktop host under Xvfb with a window manager.
# Sourced, not run. Sets work, xvfb, wm and app; xdesk_cleanup ends them.
source "$(dirname "${BASH_SOURCE[0]}")/servers.sh"
xdesk_init() {
  local name=$1
  xdesk_name=$name
  shift
  for tool in Xvfb openbox xdotool xprop xwininfo "$@"; do
    command -v "$tool" >/dev/null || { echo "$name: $tool is missing (scripts/deps.sh installs it)"; exit 1; }
  done
  work=$(mktemp -d)
  app=
  trap xdesk_cleanup EXIT
  watchdog=
  local limit=${XDESK_WATCHDOG_S:-240}
  if [ "$limit" -gt 0 ]; then
    xdesk_watchdog "$name" $$ "$limit" &
    watchdog=$!
  fi
  xvfb_start 1920x1080x24
  export DISPLAY=$display HOME=$work/home XDG_CONFIG_HOME= XDG_DATA_HOME= XDG_RUNTIME_DIR=$work/run
  mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  xdesk_wm_start || {
    echo "$name: the window manager did not start"
    cat "$work"/wm*.log
    kill -0 "$xvfb" 2>/dev/null && echo "(Xvfb on $display still runs)" || { echo "(Xvfb ended:)"; tail -n 20 "$work/xvfb.log"; }
    exit 1
  }
  export ASAN_OPTIONS=detect_leaks=0 VELQUIN_SHOW_WINDOW_FALLBACK_MS=200 VELQUIN_LOG=info LANG=C.UTF-8
}

# xdesk_wm_start: openbox on $display, there before any window (a test's key or move goes to nothing
# without it). On a loaded machine openbox was seen to end at once, unable to open a display Xvfb had
# just said it serves; one that ends is started again, at most three times, each try's log kept.
xdesk_wm_start() {
  local try
  for try in 1 2 3; do
    openbox --sm-disable >"$work/wm$try.log" 2>&1 &
    wm=$!
    for _ in $(seq 600); do
      xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && return 0
      kill -0 "$wm" 2>/dev/null || break
      sleep 0.1
    done
    kill -0 "$wm" 2>/dev/null && return 1
  done
  return 1
}

# A test still running long after its time (XDESK_WATCHDOG_S, 240 s; 0 for none) says what it is
# waiting on and ends, rather than being cut off by the test runner with nothing said: its own waits
# are bounded, a tool's may not be.
xdesk_watchdog() {
  local name=$1 main=$2 limit=$3
  sleep "$limit" </dev/null >/dev/null 2>&1
  echo "$name: still running after $limit s; what it runs:"
  ps -o pid,etimes,args --forest --ppid "$main" 2>/dev/null || true
  cat "$work/out.log" "$work/err.log" 2>/dev/null | grep -a -o "VQTEST .*" | tail -n 30 || true
  tail -n 30 "$work/err.log" 2>/dev/null || true
  # the script takes the signal once the command it waits on is ended
  kill -TERM "$main" 2>/dev/null
  pkill -TERM -P "$main" 2>/dev/null
}

# xdesk_pointer_to X Y: the pointer moved to the screen's point X Y, and there.
xdesk_pointer_to() {
  timeout 20 xdotool mousemove --sync "$1" "$2" || fail "the pointer did not reach $1,$2 within 20 s"
}

# fail MESSAGE: says why the test failed, with the page's last lines and the program's, and ends it.
fail() {
  echo "$xdesk_name: $*"
  cat "$work/out.log" "$work/err.log" 2>/dev/null | grep -a -o "VQTEST .*" | tail -n 30 || true
  tail -n 30 "$work/err.log" 2>/dev/null || true
  exit 1
}

xdesk_cleanup() {
  # the app's own processes (WebKit's, the sidecars) go with it: left running they still write
  # in its HOME while the folder is removed
  local kids=
  [ -n "${watchdog:-}" ] && { pkill -P "$watchdog" 2>/dev/null; kill "$watchdog" 2>/dev/null; } || true
  [ -n "${app:-}" ] && kids=$(pgrep -P "$app" || true)
  [ -n "${app:-}" ] && kill -KILL "$app" $kids 2>/dev/null || true
  [ -n "${wm:-}" ] && kill "$wm" 2>/dev/null || true
  [ -n "${xvfb:-}" ] && kill "$xvfb" 2>/dev/null || true
  [ -n "${VELQUIN_KEEP_WORK:-}" ] && return
  # a grandchild may still be writing its last file: one more pass, and a folder left is no failure
  rm -rf "$work" 2>/dev/null || rm -rf "$work" 2>/dev/null || echo "$xdesk_name: left $work behind"
}

# xdesk_page_script SOURCE [SED-ARGS...]: the test script for VELQUIN_TEST_SCRIPT in $work/test.js:
# the pages' helpers (lib/page.js), then SOURCE with the sed expressions applied.
xdesk_page_script() {
  local source=$1
  shift
  { cat "$(dirname "${BASH_SOURCE[0]}")/page.js"; sed "$@" "$source"; } >"$work/test.js"
}

# xdesk_stand_in SCRIPT NAME [ARGS...]: a stand-in of testing/ that prints "PORT <n>" once it listens
# and ends when its input closes, which is when this script ends. Sets stand_in_url.
xdesk_stand_in() {
  local script=$1 name=$2 port= fd
  shift 2
  mkfifo "$work/$name.in"
  node "$script" "$@" <"$work/$name.in" >"$work/$name.log" 2>&1 &
  exec {fd}>"$work/$name.in"
  for _ in $(seq 100); do
    port=$(grep -o 'PORT [0-9]*' "$work/$name.log" 2>/dev/null | cut -d' ' -f2 || true)
    [ -n "$port" ] && break
    sleep 0.1
  done
  [ -n "$port" ] || { echo "$name did not start:"; tail -n 20 "$work/$name.log"; exit 1; }
  stand_in_url=http://127.0.0.1:$port
}

# xdesk_design_editor ROOT: the design editor's development server (the fake bun, in
# $work/editor) and the design MCP server (the sidecar stand-in) on free ports.
xdesk_design_editor() {
  mkdir -p "$work/editor"
  export VELQUIN_DESIGN_EDITOR_DIR=$work/editor BUN_BINARY=$1/testing/fake-bun/bun
  export VELQUIN_DESIGN_EDITOR_URL="http://127.0.0.1:$(free_port)/design/editor/"
  export VELQUIN_DESIGN_MCP_BINARY=$1/testing/fake-local-mcp/sidecar
  export VELQUIN_DESIGN_MCP_PORT=$(free_port) VELQUIN_DESIGN_MCP_WS_PORT=$(free_port)
}

# The main window: the visible normal window of that title (menus and helper windows are not).
xdesk_main_window() {
  local id
  for id in $(xdotool search --onlyvisible --name '^Velquin Desktop$' 2>/dev/null || true); do
    if xprop -id "$id" _NET_WM_WINDOW_TYPE 2>/dev/null | grep -q _NET_WM_WINDOW_TYPE_NORMAL; then echo "$id"; return; fi
  done
}

# The main window where it must be on the screen: a loaded machine's window system can miss it in
# one search, so it is looked for again for up to 5 s; nothing is printed when it is not there.
xdesk_shown_window() {
  local id
  for _ in $(seq 25); do
    id=$(xdesk_main_window)
    [ -n "$id" ] && { echo "$id"; return; }
    sleep 0.2
  done
}

# "W H X Y" of a window as the X server has it; nothing without a window, as xwininfo given no id
# would wait for a click on the screen.
xdesk_geometry() {
  [ -n "${1:-}" ] || return 0
  xwininfo -id "$1" 2>/dev/null |
    awk '/Absolute upper-left X/{x=$NF} /Absolute upper-left Y/{y=$NF} /Width:/{w=$NF} /Height:/{h=$NF} END{print w, h, x, y}'
}

# xdesk_wait_line WANT [TRIES]: waits for the page's line that starts with WANT (TRIES tenths of a
# second, 60 s if not given) and prints the rest of the line.
xdesk_wait_line() {
  local want=$1 tries=${2:-600} line
  for _ in $(seq "$tries"); do
    line=$(cat "$work/out.log" "$work/err.log" 2>/dev/null | grep -a -o "$want.*" | tail -n1 || true)
    [ -n "$line" ] && { echo "${line#"$want"}"; return 0; }
    kill -0 "$app" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# Answers each line "VQTEST click X Y" of the page (a point in the page's own pixels) with a real
# pointer click there, until the page says "VQTEST done". Fails when the program ends first.
xdesk_serve_clicks() {
  local served=0 win w h wx wy x y
  local -a lines
  for _ in $(seq 1800); do
    mapfile -t lines < <(cat "$work/out.log" "$work/err.log" 2>/dev/null | grep -a -o 'VQTEST click [0-9]* [0-9]*' || true)
    while [ "$served" -lt "${#lines[@]}" ]; do
      read -r _ _ x y <<<"${lines[$served]}"
      win=$(xdesk_shown_window)
      [ -n "$win" ] || return 1
      read -r w h wx wy <<<"$(xdesk_geometry "$win")"
      xdesk_pointer_to "$((wx + x))" "$((wy + y))"
      sleep 0.2
      xdotool click 1
      served=$((served + 1))
    done
    cat "$work/out.log" "$work/err.log" 2>/dev/null | grep -aq 'VQTEST done' && return 0
    kill -0 "$app" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# The page's lines, from "VQTEST" on.
xdesk_lines() { cat "$work/out.log" "$work/err.log" 2>/dev/null | grep -a -o 'VQTEST .*' || true; }

# What $work/shot.png shows at the screen's point X Y: "blue" (51,102,204), "red" (204,51,51) or
# "other"; the pages the tests show use those two colours.
xdesk_colour_at() {
  local px
  px=$(/usr/bin/convert "$work/shot.png" -format "%[fx:int(255*p{$1,$2}.r)],%[fx:int(255*p{$1,$2}.g)],%[fx:int(255*p{$1,$2}.b)]" info:)
  case $px in
    51,102,204) echo blue ;;
    204,51,51) echo red ;;
    *) echo other ;;
  esac
}

# Whether every "VQTEST look STAGE NAME X Y COLOUR" of the stage (a point in the page's own
# pixels) holds on a fresh picture of the screen; prints the ones that do not.
xdesk_looks_hold() {
  local stage=$1 win w h wx wy name x y want seen bad=0
  win=$(xdesk_shown_window)
  [ -n "$win" ] || { echo "the main window is not on the screen"; return 1; }
  read -r w h wx wy <<<"$(xdesk_geometry "$win")"
  timeout 30 /usr/bin/import -window root "$work/shot.png" 2>/dev/null || { echo "the screen could not be read within 30 s"; return 1; }
  while read -r _ _ _ name x y want; do
    seen=$(xdesk_colour_at "$((wx + x))" "$((wy + y))")
    [ "$seen" = "$want" ] || { echo "$name at $x,$y is $seen, not $want"; bad=1; }
  done < <(xdesk_lines | grep "^VQTEST look $stage ")
  return $bad
}

# Runs the page's stages. Stage N ends with "VQTEST act N WHAT" after its "VQTEST look N ..."
# lines; the looks are checked on the screen, then WHAT is done ("resize W H", "click X Y" or
# "end"), whose effect the page waits for before its next stage. A page that fails says
# "VQTEST FAIL NAME DETAIL" (and "act 0 end"). Sets xdesk_stage (the stage that ended) and
# xdesk_checked (the looks that held); fails the test when a stage fails.
xdesk_run_stages() {
  local act what a b problems win wx wy
  xdesk_stage=1
  xdesk_checked=0
  while :; do
    act=
    for _ in $(seq 1800); do
      act=$(xdesk_lines | grep -E "^VQTEST act ($xdesk_stage|0) " | head -n1 || true)
      [ -n "$act" ] && break
      xdesk_lines | grep -q '^VQTEST FAIL' && break
      kill -0 "$app" 2>/dev/null || fail "the program ended"
      sleep 0.1
    done
    xdesk_lines | grep -q '^VQTEST FAIL' && fail "the page's checks failed"
    [ -n "$act" ] || fail "stage $xdesk_stage never came"
    # The window system draws a moment after the page has placed its view: the looks are read
    # again until they hold.
    problems=
    for _ in $(seq 50); do
      problems=$(xdesk_looks_hold "$xdesk_stage") && break
      sleep 0.2
    done
    [ -z "$problems" ] || fail "stage $xdesk_stage: $problems"
    xdesk_checked=$((xdesk_checked + $(xdesk_lines | grep -c "^VQTEST look $xdesk_stage " || true)))
    read -r _ _ _ what a b <<<"$act"
    win=$(xdesk_shown_window)
    [ -n "$win" ] || [ "$what" = end ] || fail "stage $xdesk_stage: the main window is not on the screen"
    case $what in
      resize) xdotool windowsize "$win" "$a" "$b" ;;
      click)
        read -r _ _ wx wy <<<"$(xdesk_geometry "$win")"
        xdesk_pointer_to "$((wx + a))" "$((wy + b))"
        xdotool click 1
        ;;
      end) return 0 ;;
    esac
    xdesk_stage=$((xdesk_stage + 1))
  done
}

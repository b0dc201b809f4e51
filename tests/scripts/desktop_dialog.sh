#!/usr/bin/env bash
# The project folder dialog in the real desktop host, under Xvfb with a window manager:
# desktop_dialog.js calls project_choose_folder through the page's bridge; this script finds the
# dialog on the X server and answers it with the keyboard: a folder typed into its location
# field, then Escape, then an exit signal while the dialog is open, which must end the program.
set -euo pipefail
bin=${1:?usage: desktop_dialog.sh path/to/velquin-desktop}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/xdesk.sh"
xdesk_init desktop_dialog
export DBUS_SESSION_BUS_ADDRESS=unix:path=$work/no-bus
unset GTK_USE_PORTAL
project=$HOME/projects/demo
mkdir -p "$project"

report() { echo "$*" >>"$work/report.log"; }
answered=" "
# The X window of the dialog for this step, once shown: one not answered before, since the page
# asks for the next dialog as soon as the last one answers.
dialog_window() {
  local id
  for _ in $(seq 300); do
    for id in $(xdotool search --onlyvisible --name '^Выберите рабочую папку проекта$' 2>/dev/null || true); do
      [[ "$answered" == *" $id "* ]] || { echo "$id"; return 0; }
    done
    kill -0 "$app" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
# Waits until this dialog's window is no longer shown; the limit only catches a dialog that stays,
# since on a busy machine the window manager may take seconds to unmap it.
dialog_gone() {
  for _ in $(seq 600); do
    dialog_shows "$1" || return 0
    sleep 0.1
  done
  return 1
}
dialog_shows() {
  xdotool search --onlyvisible --name '^Выберите рабочую папку проекта$' 2>/dev/null | grep -qx "$1"
}
# Whether the page has had this step's answer, within 10 s: the dialog has taken what was typed.
page_answered() {
  for _ in $(seq 100); do
    cat "$work/out.log" "$work/err.log" 2>/dev/null | grep -aq "VQTEST answer $1 " && return 0
    sleep 0.1
  done
  return 1
}
answer_dialog() {  # step
  local id
  if ! id=$(dialog_window); then report "VQTEST FAIL the dialog is shown for $1"; return; fi
  answered+="$id "
  report "VQTEST ok the dialog is shown for $1"
  xdotool windowactivate --sync "$id" 2>/dev/null || xdotool windowfocus --sync "$id"
  sleep 0.3
  case "$1" in
    choose)
      # A folder typed into the location field and confirmed is the dialog's answer. xdotool cannot
      # tell when GTK has focused the field, so on a busy machine the keys may land before it has:
      # while the page has no answer and the dialog still shows, the folder is typed again.
      for _ in 1 2 3 4 5; do
        xdotool key --window "$id" ctrl+l
        sleep 0.3
        xdotool key ctrl+a
        xdotool type --delay 20 "$project/"
        sleep 0.5
        xdotool key Return
        page_answered choose && break
        dialog_shows "$id" || break
        xdotool windowactivate --sync "$id" 2>/dev/null || xdotool windowfocus --sync "$id" 2>/dev/null || true
      done
      dialog_gone "$id" || report "VQTEST FAIL the dialog closes once the folder is confirmed"
      ;;
    cancel)
      xdotool key Escape
      dialog_gone "$id" || report "VQTEST FAIL the dialog closes on Escape"
      ;;
    exit)
      kill -TERM "$app"
      for _ in $(seq 600); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
      if kill -0 "$app" 2>/dev/null; then
        report "VQTEST FAIL the program exits with the dialog open"
      elif wait "$app"; then
        report "VQTEST ok the program exits with the dialog open"
      else
        report "VQTEST FAIL the program exits with the dialog open (status $?)"
      fi
      app=
      ;;
  esac
}

VELQUIN_TEST_SCRIPT=$here/desktop_dialog.js "$bin" >"$work/out.log" 2>"$work/err.log" &
app=$!
handled=0
for _ in $(seq 1800); do
  mapfile -t lines < <(cat "$work/out.log" "$work/err.log" | grep -a -o 'VQTEST .*' || true)
  while [ "$handled" -lt "${#lines[@]}" ]; do
    line=${lines[$handled]}
    handled=$((handled + 1))
    case "$line" in
      "VQTEST dialog "*) answer_dialog "${line#VQTEST dialog }" ;;
      "VQTEST answer choose "*)
        want="{\"ok\":true,\"value\":\"$project\"}"
        [ "${line#VQTEST answer choose }" = "$want" ] && report "VQTEST ok the chosen folder is answered" ||
          report "VQTEST FAIL the chosen folder is answered: ${line#VQTEST answer choose } (wanted $want)"
        ;;
      "VQTEST answer cancel "*)
        [ "${line#VQTEST answer cancel }" = '{"ok":true,"value":""}' ] && report "VQTEST ok a cancelled dialog answers empty text" ||
          report "VQTEST FAIL a cancelled dialog answers empty text: ${line#VQTEST answer cancel }"
        ;;
      "VQTEST done") report "VQTEST FAIL the exit dialog was answered before the program was stopped" ;;
    esac
  done
  [ -z "$app" ] && break
  grep -q '^VQTEST FAIL the exit dialog' "$work/report.log" 2>/dev/null && break
  kill -0 "$app" 2>/dev/null || break
  sleep 0.1
done
[ -n "$app" ] && report "VQTEST FAIL the test script ran to the exit step"

cat "$work/report.log"
if grep -q '^VQTEST FAIL' "$work/report.log" || [ "$(grep -c '^VQTEST ok' "$work/report.log")" -lt 6 ]; then
  echo "desktop_dialog: failed"; tail -20 "$work/err.log"; exit 1
fi
echo "desktop_dialog: $(grep -c '^VQTEST ok' "$work/report.log") checks passed"

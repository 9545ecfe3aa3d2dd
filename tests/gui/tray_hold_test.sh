#!/usr/bin/env bash
# The tray library's one known critical (run through with-display, where criticals end the
# process that logs them): with the library's own bus lookup held back until its watch of
# the StatusNotifier watcher has answered (tray_lookup_hold, loaded into the program), the
# library logs "g_dbus_proxy_new: assertion 'G_IS_DBUS_CONNECTION (connection)' failed"
# at every start. Raised by the library, it leaves the program running, and the program
# still ends with 0; the same critical raised by another module still ends the program.
# The item that lost that race stays off the panel: the program makes it again once it is
# not on the panel in time. When every item loses the race, a hidden start shows its window
# all the same, and a close with "keep running" ends the program, as without a tray; when
# only the first one does, the item made again is on the panel with its menu.
#   tray_hold_test.sh <tolvara-connect> <tray_lookup_hold module> <folder for screenshots>
set -uo pipefail
test_name=tray_hold_test
here=$(cd "$(dirname "$0")" && pwd)
. "$here/checks.sh"
exe=$1 hold=$2 shots="$3/tray-hold-shots" work=$(mktemp -d)
mkdir -p "$shots"
pid=""
finish() {
  kill_tree "$pid"
  stop_tray_watcher
  rm -rf "$work"
}
trap finish EXIT

# The module comes before the sanitizer's runtime in the list of loaded libraries.
start() {  # mode, arguments...
  : >"$work/err"
  TVA_TEST_HOLD=$1 LD_PRELOAD="$hold" ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0" \
    "$exe" "${@:2}" >"$work/out" 2>"$work/err" &
  pid=$!
}
window() { xdotool search --onlyvisible --name '^TOLVARA Connect$' 2>/dev/null | head -1; }
config="$XDG_CONFIG_HOME/com.tolvara.connect"
mkdir -p "$config"
printf '{\n  "background": true\n}' >"$config/desktop.json"
logged() { grep -q -- "$1" "$work/err"; }
logged_critical() { grep -q -- "GLib-GIO-CRITICAL .*g_dbus_proxy_new: assertion 'G_IS_DBUS_CONNECTION (connection)' failed" "$work/err"; }
show_output() { say "the program's output:"; tail -20 "$work/err"; }
# The frames a program's trace gives of the thread the signal hit (its own, before the
# debugger's).
thread_frames() { sed -n "/^the thread's frames:\$/,/^every thread (gdb):\$/p" "$1"; }

start_tray_watcher

# Rows: mode, then whether the program outlives the critical (hidden: and starts hidden;
# again: and its item made again gets onto the panel).
rows=(
  "library survives"
  "library hidden"
  "once again"
  "elsewhere ends"
)
for row in "${rows[@]}"; do
  read -r mode outcome <<<"$row"
  rm -f "$work/items"
  if [ "$outcome" = hidden ]; then start "$mode" --hidden; else start "$mode"; fi
  check "$mode: the watch answered before the library's own lookup" \
    "wait_for 120 \"grep -q 'hold: the watcher appeared to the library' '$work/err' || ! still_runs $pid\" &&
     logged 'hold: the watcher appeared to the library' && logged 'hold: the library.s bus lookup held'"
  if [ "$outcome" = survives ]; then
    check "$mode: the library logged the critical" "wait_for 60 logged_critical"
    # The library's own lookup, let go after the critical, has answered once the program makes
    # the item that lost the race again (at its tray limit): the program outlived both.
    check "$mode: the program runs on once the library's lookup is let go" \
      "wait_for 120 \"grep -q 'it is made again' '$work/out' || ! still_runs $pid\" &&
       logged 'hold: the library.s bus lookup let go' && grep -q 'it is made again' '$work/out'"
    end_process "$pid"
    check "$mode: the program ends with 0" "[ '$status' = 0 ]"
  elif [ "$outcome" = again ]; then
    check "$mode: the library logged the critical" "wait_for 60 logged_critical"
    check "$mode: the item made again registers" "wait_for 120 '[ -s \"$work/items\" ]'"
    check "$mode: the program says why" "grep -q 'it is made again' '$work/out'"
    check "$mode: the new item's menu is served" \
      "wait_for 30 \"\$tray_host layout '$work/items' 2>/dev/null | grep -q 'TOLVARA Connect'\""
    end_process "$pid"
    check "$mode: the program ends with 0" "[ '$status' = 0 ]"
  elif [ "$outcome" = hidden ]; then
    check "$mode --hidden: the library logged the critical" "wait_for 60 logged_critical"
    check "$mode --hidden: the item off the panel, the window shows" "wait_for 120 '[ -n \"\$(window)\" ]'"
    wmctrl -c 'TOLVARA Connect'
    wait_end "$pid"
    check "$mode --hidden: a close with keep running ends the program with 0" "[ '$status' = 0 ]"
  else
    wait_end "$pid" 30 "the critical"
    check "$mode: the critical from elsewhere ends the program (SIGTRAP)" "[ '$status' = 133 ]"
    check "$mode: it ended at that critical" "logged_critical && ! logged 'hold: survived'"
    # A trap that the test did not send leaves the program's backtrace. What the program
    # writes itself comes first: the signal, which the trace tells from a trap that was sent,
    # the frames of the thread it hit, the critical's own among them, and that it started the
    # debugger for every thread. The debugger's own output is not looked at: how far it gets
    # depends on how busy the machine is (it is killed at its limit).
    trace="$TVA_CRASH_TRACES/tolvara-connect.$pid.trace"
    check "$mode: the trap left the signal it was, the frames of the thread it hit, and started the debugger" \
      "grep -q '^signal 5 (TRAP, code [0-9]*) in thread [0-9]*\$' '$trace' && ! grep -q '^signal .*, sent by process' '$trace' &&
       thread_frames '$trace' | grep -q '(g_logv+0x' && grep -q '^the debugger was started (process [0-9]*)\$' '$trace'"
    [ "$failures" -eq 0 ] && mv "$trace" "$work/"  # expected: not one to show at a later failure
  fi
  [ "$failures" -eq 0 ] || show_output
  pid=""
done

say "$failures failed"
[ "$failures" -eq 0 ]

#!/usr/bin/env bash
# A start while the program's name on the session bus is held by a program that cannot
# answer (run through with-display):
# - one that answers with an error: the start ends with the reason and status 1;
# - one that ends while it is asked (a program ending as its display went away): the name
#   is free then, and the start goes on as the running program, with its window.
#   instance_test.sh <tolvara-connect> <folder for screenshots>
set -uo pipefail
test_name=instance_test
here=$(cd "$(dirname "$0")" && pwd)
. "$here/checks.sh"
exe=$1 work=$(mktemp -d)
pid="" holder=""
finish() {
  kill_tree "$pid"
  end_process "$holder"
  rm -rf "$work"
}
trap finish EXIT

name=com.tolvara.connect
window() { xdotool search --onlyvisible --name '^TOLVARA Connect$' 2>/dev/null | head -1; }
hold() {  # mode
  /usr/bin/python3 "$here/name_holder.py" "$name" "$1" >"$work/holder-$1.out" 2>&1 &
  holder=$!
  wait_for 60 "grep -q '^holding' '$work/holder-$1.out' || ! still_runs $holder"
  grep -q '^holding' "$work/holder-$1.out" || { fail "$1: the holder owns the name"; cat "$work/holder-$1.out"; }
}
start() {  # name
  "$exe" >"$work/$1.out" 2>"$work/$1.err" &
  pid=$!
}

# 1. The holder answers with an error: the start cannot register.
hold refuse
start refused
wait_end "$pid"
pid=""
check "refused: the start ends with status 1" "[ '$status' = 1 ]"
check "refused: and says why" \
  "grep -q 'TOLVARA Connect could not start: .*this program cannot answer now' '$work/refused.err'"
check "refused: no window came" "[ -z \"\$(window)\" ]"
end_process "$holder"
holder=""

# 2. The holder ends at the start's question: the start takes the name and runs.
hold vanish
start vanished
check "vanished: the holder was asked" "wait_for 60 \"grep -q '^call:' '$work/holder-vanish.out'\""
check "vanished: the start goes on with its window" "wait_for 180 '[ -n \"\$(window)\" ] || ! still_runs $pid'; [ -n \"\$(window)\" ]"
check "vanished: it holds the name" "wait_for 30 '[ \"\$(bus_name_owner $name)\" = $pid ]'"
signal_child TERM "$pid"
wait_end "$pid" 30 SIGTERM
pid=""
check "vanished: SIGTERM ends it with 0" "[ '$status' = 0 ]"
wait_end "$holder" 30 "the start's question"
holder=""

[ "$failures" -eq 0 ] || { for f in "$work"/*.err; do tail -n 20 "$f"; done; cat "$work"/holder-*.out; }
say "$failures failed"
[ "$failures" -eq 0 ]

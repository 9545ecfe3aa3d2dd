#!/usr/bin/env bash
# The web engine serves a page to debuggers on the port that WEBKIT_INSPECTOR_HTTP_SERVER
# names, to every account of the computer: whoever connects runs the page's commands. A
# window start with the variable set lists no page there, and the log names the variable;
# with the development setting that keeps it, the same start lists the program's page, so
# the check sees a page when there is one. The client is another account's where the test
# runs as root.
#   inspector_test.sh <tolvara-connect>
set -uo pipefail
exe=$1
test_name=inspector_test
. "$(dirname "$0")/checks.sh"

work=$(mktemp -d)
pid=""
cleanup() {
  kill_tree "$pid"
  rm -rf "$work"
}
trap cleanup EXIT
echo 'console.log("TVA-TEST page loaded")' >"$work/loaded.js"
log="$XDG_DATA_HOME/com.tolvara.connect/logs/tolvara-connect.log"

# What a client of another account reads on the port (nothing when no one listens there).
targets() {
  local client=()
  [ "$(id -u)" = 0 ] && client=(setpriv --reuid=12345 --regid=12345 --clear-groups)
  "${client[@]}" curl -s --max-time 30 "http://127.0.0.1:$1/" || true
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# Starts the program with the variable naming a free port (and the given variables) and
# waits until its page has loaded; sets `port` and `pid`.
start() {
  port=$(free_port)
  : >"$work/out"; : >"$work/err"
  env "$@" WEBKIT_INSPECTOR_HTTP_SERVER="127.0.0.1:$port" TVA_TEST_SCRIPT="$work/loaded.js" "$exe" \
    >"$work/out" 2>"$work/err" &
  pid=$!
  wait_for 180 "cat '$work/out' '$work/err' | grep -q 'TVA-TEST page loaded' || ! still_runs $pid" || true
  check "the page has loaded" "cat '$work/out' '$work/err' | grep -q 'TVA-TEST page loaded'"
}
stop() {
  end_process "$pid"
  pid=""
  check "the program ends in order" "[ '$status' = 0 ]"
}

start
check "the port lists no page" "! targets $port | grep -q 'tva://app/index.html'"
check "the log names the variable left out" \
  "grep -q '\\[WARN\\] WEBKIT_INSPECTOR_HTTP_SERVER is left out of the environment: it names 127.0.0.1:$port' '$log'"
stop

start TVA_ALLOW_INSPECTOR=1
check "kept by the development setting, the port lists the program's page" \
  "targets $port | grep -q 'tva://app/index.html'"
stop

if [ $failures -gt 0 ]; then
  echo "--- program's error output"
  tail -40 "$work/err"
  echo "--- log"
  tail -20 "$log" 2>/dev/null
fi
[ $failures -eq 0 ]

#!/usr/bin/env bash
# One session however many processes of the program hold it (run through with-display): the
# real keyring, and a stand-in service (token_site.py) that rotates the refresh token,
# refuses a spent one and holds a refresh's answer while the test wants it held.
# 1. Two processes of the program that refresh one stored session at the same moment: one on
#    this session bus, one on a second session bus (a second desktop session of the same
#    user: the single-instance name is the bus's, the keyring is the user's, reached there
#    through secrets_relay.py). One says in its log that it waits for the other, whose
#    refresh the service holds, and no second refresh goes out meanwhile; both stay signed
#    in and no refresh token goes out twice.
# 2. An end during a refresh that the service holds, followed at once by a new start and
#    then a third start, for each way of ending in the table below: the new start's window
#    comes while the ending process still waits (it says so, and the service has not
#    answered), the process that ended stores its refresh and ends with 0, and the second
#    and third starts are signed in. The service holds the refresh until the new start's
#    page is up (the start comes during the hold, as it would during a longer one): however
#    long the new start takes, only the test lets the refresh go.
# After each part: no refresh token was refused, and none went out twice.
# The last argument says which part runs, after the sign-in: "together" (1), "quit" or
# "term" (2, with that way of ending), or "stopped" for these two (3 with the wait for the
# stored session's lock set by TVA_SESSION_WAIT_MS). Each part starts the program
# many times; one run of its own each keeps a run within its limit on a loaded machine.
# 3. A process stopped (SIGSTOP) in the middle of a refresh that the service holds, holding
#    the stored session's lock, while a second one on the other bus needs the session. With
#    a wait for the lock longer than the test, the second one's page shows the wait and three
#    reads of the app's state answer while none of its three calls has ended (none can: the
#    holder stays stopped). A second one again with a wait of 15 s, its page sending nothing
#    else: its three calls fail, naming the lock file, each after the whole wait, and
#    together: it says once that it waits, the calls queued behind the first one taking its
#    answer. The service answers while the first is stopped, which stays stopped for 75 s
#    (longer than the request limit), and once continued it is signed in with the rotated
#    token stored (a later start spends it).
# 4. A sign-out while the other process's refresh is held: no token is left live at the
#    service (the newest one is revoked).
# Parts 1, 2 and 4 run the program with a request limit longer than the test
# (TVA_REQUEST_LIMIT_MS), and with it the end's wait for a refresh and the wait for another
# process's refresh: a refresh that the service holds waits until the test lets it go.
#   session_test.sh <tolvara-connect> <folder for screenshots> <rounds of the way of ending> <part>
set -uo pipefail
test_name=session_test
here=$(cd "$(dirname "$0")" && pwd)
. "$here/checks.sh"
say() { echo "$test_name: $(date +%T) $*"; }
exe=$1 shots="$2/session-shots" rounds=$3 part=$4 work=$(mktemp -d)
case $part in
  together | quit | term | stopped) ;;
  *) echo "$test_name: no part $part" >&2; exit 2 ;;
esac
mkdir -p "$shots"
config="$XDG_CONFIG_HOME/com.tolvara.connect"
logfile="$XDG_DATA_HOME/com.tolvara.connect/logs/tolvara-connect.log"
mkdir -p "$config"
printf '{\n  "background": null\n}' >"$config/desktop.json"
# The processes of the program running now, by name: name -> pid.
declare -A pids=()
site="" other_bus=""

finish() {
  local name
  rm -f "$work/hold"
  for name in "${!pids[@]}"; do end_program_now "$name"; done
  kill_tree "$other_bus"
  stop_tray_watcher
  end_process "$site"
  rm -rf "$work"
}
trap finish EXIT

# The stand-in service, and a desktop where the window can sign in (the keyring unlocked).
start_token_site
this_bus=$DBUS_SESSION_BUS_ADDRESS

page_script() {  # case
  sed "s/@CASE@/$1/" "$here/session_page.js" >"$work/page-$1.js"
  echo "$work/page-$1.js"
}

# Starts a process of the program on this session bus: pids[name]. The output of a start
# of the same name before is gone first (the new process opens its files only once it runs).
start() {  # name, page case
  : >"$work/$1.out"
  : >"$work/$1.err"
  TVA_TEST_SCRIPT="$(page_script "$2")" TVA_API_ORIGIN="$origin" TVA_SITE_ORIGIN="$origin" \
    "$exe" >"$work/$1.out" 2>"$work/$1.err" &
  pids[$1]=$!
}
# Starts a process of the program on a session bus of its own, with the keyring of this one
# (a second desktop session of the same user). What that bus started ends with it. The
# program is not a child of this script: it runs below that session's (other_bus).
start_elsewhere() {  # name, page case
  rm -f "$work/$1.pid" "$work/$1.relay"
  : >"$work/$1.out"
  : >"$work/$1.err"
  TVA_TEST_SCRIPT="$(page_script "$2")" TVA_API_ORIGIN="$origin" TVA_SITE_ORIGIN="$origin" \
    "$here/../support/private-bus" bash -c '
      /usr/bin/python3 "$1" "$2" "$DBUS_SESSION_BUS_ADDRESS" "$3.relay" &
      for _ in $(seq 600); do [ -e "$3.relay" ] && break; sleep 0.05; done
      "$4" >"$3.out" 2>"$3.err" &
      echo $! >"$3.pid"
      wait $!
    ' bash "$here/secrets_relay.py" "$this_bus" "$work/$1" "$exe" &
  other_bus=$!
  wait_for 60 "[ -s '$work/$1.pid' ]" || { fail "$1: the program started on the second bus"; return; }
  pids[$1]=$(cat "$work/$1.pid")
}
ready() { wait_for 90 "grep -q 'TVA-TEST ready' '$work/$1.err'" || fail "$1: the page got ready"; }
signed_in() { grep -q 'TVA-TEST keys answered\|TVA-TEST keys failed {"kind":"http"' "$work/$1.err"; }
check_signed_in() { check "$1: signed in" "wait_for 90 'signed_in $1'"; }
# Sends a signal to a process of the program (signal, name): the one elsewhere while it still
# runs below its session.
signal_program() {
  if [ "$2" = elsewhere ]; then
    signal_descendant "$1" "${pids[$2]:-}" "$other_bus"
  else
    signal_child "$1" "${pids[$2]:-}"
  fi
}
# The program ends by itself; sets status (see wait_end). The page's processes go with it.
# The one elsewhere is not a child of this script: its status is its session's, which ends
# after it (the session's own processes then end), so it gets the time of both.
ended() {  # name
  if [ "$1" = elsewhere ]; then
    wait_end "$other_bus" 60 "its end was asked for" "${pids[$1]:-}"
    other_bus=""
  else
    wait_end "${pids[$1]:-}"
  fi
  unset "pids[$1]"
}
end_program() {  # name: SIGTERM, and the orderly end with 0
  signal_program TERM "$1"
  ended "$1"
  if [ "$status" = 0 ]; then
    say "ok: $1: ends with 0"
  else
    fail "$1: ends with 0"
    keep_output "$1" "ended with $status"
  fi
}
# After a failure: what the program wrote, kept beside the pictures.
keep_output() {  # name, what happened
  local copy
  copy="$shots/$(date +%H%M%S)-$1.err"
  { echo "$2"; cat "$work/$1.err"; } >"$copy" 2>/dev/null
  say "$1: $2; its output: $copy"
}
# After a failure: the program is killed with every process below it (the one elsewhere with
# its whole session), also one that is stopped.
end_program_now() {  # name
  if [ "$1" = elsewhere ]; then
    kill_tree "$other_bus"
    other_bus=""
  else
    kill_tree "${pids[$1]:-}"
  fi
  unset "pids[$1]"
}
windows() { xdotool search --onlyvisible --name '^TOLVARA Connect$' 2>/dev/null | wc -l; }

refreshes_started() { grep -c '^refresh-start ' "$work/service.log"; }
refreshes_done() { grep -c '^refresh-done ' "$work/service.log"; }
# No refresh token was refused, and none went out twice.
check_tokens() {  # what
  check "$1: no refresh token was refused" "! grep -q '^refresh-refused' '$work/service.log'"
  check "$1: no refresh token went out twice" \
    "[ -z \"\$(sed -n 's/^refresh-start //p' '$work/service.log' | sort | uniq -d)\" ]"
}

# 0. A sign-in: the keyring holds a session. The sign-in's access token is short-lived, so
#    the page's call refreshes at once.
start sign-in sign-in
ready sign-in
check "sign-in: the page signed in" "wait_for 60 \"grep -q 'TVA-TEST signed in' '$work/sign-in.err'\""
check_signed_in sign-in
end_program sign-in

# The end: what went wrong, and the status.
report() {
  if [ "$failures" -ne 0 ]; then
    cp "$work"/*.err "$work/service.log" "$shots/" 2>/dev/null
    say "service log:"
    cat "$work/service.log"
    grep -h 'session\|work to keep\|keychain' "$logfile" | tail -30
  fi
  say "$failures failed"
  [ "$failures" -eq 0 ]
}

# The newest refresh token that the service gave out.
newest_token() { sed -n 's/^token //p; s/^refresh-done [^ ]* //p' "$work/service.log" | tail -1; }
# The page's lines of a process: "TVA-TEST <what> ..." without the prefix.
page_lines() { sed -n "s/.*TVA-TEST \($2\)/\1/p" "$work/$1.err"; }

if [ "$part" = stopped ]; then
  # 3. The holder stopped in the middle of its refresh, holding the stored session's lock.
  : >"$work/hold"
  started=$(refreshes_started)
  start holder plain
  ready holder
  check "stopped: the holder's refresh went out" "wait_for 60 '[ \$(refreshes_started) -gt $started ]'"
  held=$(sed -n 's/^refresh-start //p' "$work/service.log" | tail -1)
  signal_program STOP holder
  stopped_at=$SECONDS
  say "the holder is stopped while its refresh of $held is held"
  calls() { page_lines elsewhere 'call [0-9] [a-z]* .*'; }
  # The program's lines that say it waits for another holder of the stored session.
  waits() { grep -c 'another process of the program holds the stored session: waiting for it' "$work/elsewhere.out"; }

  # The other process's calls wait longer than the test runs: none can end while the holder
  # is stopped. Reads of the state do not wait for the stored session: the three answer.
  export TVA_SESSION_WAIT_MS=$held_request_limit_ms
  start_elsewhere elsewhere wait
  ready elsewhere
  check "stopped: the other process's page shows the wait" \
    "wait_for 60 \"grep -q 'TVA-TEST wait shown' '$work/elsewhere.err'\""
  reads() { page_lines elsewhere 'app_info answered .* signed_in true'; }
  check "stopped: three reads of the state answer" "wait_for 60 '[ \$(reads | wc -l) -eq 3 ]'"
  check "stopped: while the calls still wait" "[ \$(calls | wc -l) -eq 0 ] && [ \$(waits) -eq 1 ]"
  end_program elsewhere

  # The same with a short wait: the three calls fail, each after the wait's whole limit, and
  # together: the first one waits, and the two queued behind it take its answer without a
  # wait of their own. The page sends nothing else (its other calls are held), so no later
  # call begins another wait: the program says once that it waits.
  wait_ms=15000
  export TVA_SESSION_WAIT_MS=$wait_ms
  start_elsewhere elsewhere wait-alone
  ready elsewhere
  check "stopped: the page's other calls are held" "! grep -q 'TVA-TEST other calls not held' '$work/elsewhere.err'"
  check "stopped: the three calls end" "wait_for $((wait_ms / 1000 + 90)) '[ \$(calls | wc -l) -eq 3 ]'"
  calls | sed "s/^/$test_name: /"
  calls_failed() { page_lines elsewhere 'call [0-9] failed .*' | grep 'session\.lock' | grep -c '"kind":"other"'; }
  check "stopped: each call failed, naming the lock file" "[ \$(calls_failed) -eq 3 ]"
  # The page's times run from before it sent the calls to after their answers came.
  call_ms=$(calls | awk '{print $4}' | sort -n)
  shortest=$(echo "$call_ms" | head -1)
  check "stopped: each waited the whole limit ($(echo $call_ms) ms)" "[ '${shortest:-0}' -ge $wait_ms ]"
  check "stopped: they failed together, after one wait" "[ \$(waits) -eq 1 ]"
  end_program elsewhere
  # The service answers while the holder is stopped.
  rm -f "$work/hold"
  check "stopped: the service answered the held refresh" "wait_for 30 \"grep -q '^refresh-done $held ' '$work/service.log'\""
  rotated=$(newest_token)
  while [ $((SECONDS - stopped_at)) -lt 75 ]; do sleep 1; done
  signal_program CONT holder
  say "the holder goes on after $((SECONDS - stopped_at)) s"
  check_signed_in holder
  end_program holder
  check "stopped: the held token went out once" "[ \$(grep -c '^refresh-start $held\$' '$work/service.log') -eq 1 ]"
  started=$(refreshes_started)
  start after plain
  ready after
  check "stopped: a later start spends the rotated token $rotated" \
    "wait_for 60 \"grep -q '^refresh-start $rotated\$' '$work/service.log'\""
  check_signed_in after
  end_program after

  # 4. A sign-out while the other process's refresh is held.
  unset TVA_SESSION_WAIT_MS
  export TVA_REQUEST_LIMIT_MS=$held_request_limit_ms
  : >"$work/hold"
  started=$(refreshes_started)
  start_elsewhere elsewhere plain
  ready elsewhere
  check "sign-out: the other process's refresh went out" "wait_for 60 '[ \$(refreshes_started) -gt $started ]'"
  start signer sign-out
  ready signer
  check "sign-out: it waits for the other process" "wait_for 60 \"grep -q 'TVA-TEST wait shown' '$work/signer.err'\""
  rm -f "$work/hold"
  check "sign-out: done" "wait_for 60 \"grep -q 'TVA-TEST signed out' '$work/signer.err'\""
  check_signed_in elsewhere
  newest=$(newest_token)
  check "sign-out: the newest token $newest is revoked" "grep -q '^revoked $newest\$' '$work/service.log'"
  end_program signer
  end_program elsewhere
  check "sign-out: no token was given out after it" "[ '$(newest_token)' = '$newest' ]"
  check_tokens stopped
  report
  exit
fi

export TVA_REQUEST_LIMIT_MS=$held_request_limit_ms

# 1. Two processes at the same moment, on two session buses: the service holds the first
#    refresh until both pages are up, so the second meets the first in flight.
if [ "$part" = together ]; then
  # The processes whose log says that they wait for another holder of the stored session.
  waiters() { grep -l 'another process of the program holds the stored session: waiting for it' "$work/here.out" "$work/elsewhere.out" | wc -l; }
  for round in 1 2 3; do
    : >"$work/hold"
    started=$(refreshes_started)
    done_before=$(refreshes_done)
    start here plain
    start_elsewhere elsewhere plain
    ready here
    ready elsewhere
    check "together $round: a refresh went out" "wait_for 60 '[ \$(refreshes_started) -gt $started ]'"
    # The other process says that it waits for the holder of the stored session where it
    # would refresh otherwise: at that point the held refresh is still the only one.
    check "together $round: the other process waits for the one whose refresh is held" "wait_for 60 '[ \$(waiters) -eq 1 ]'"
    check "together $round: while it is held no second one goes out" "[ \$(refreshes_started) -eq $((started + 1)) ]"
    rm -f "$work/hold"
    check_signed_in here
    check_signed_in elsewhere
    check "together $round: both refreshed" "wait_for 60 '[ \$(refreshes_done) -ge $((done_before + 2)) ]'"
    end_program here
    end_program elsewhere
  done
  check_tokens together
  report
  exit
fi

# 2. An end during a held refresh, a new start at once, then a third start. Each way of
#    ending is a row: a name and a command that ends the program started as "first" (the
#    tray watcher is there for every row); the part names the row that runs.
quit_item() { $tray_host layout "$work/items" 2>/dev/null | grep -xE '(Quit|Thoát) TOLVARA Connect' | head -1; }
by_quit() {
  wait_for 60 '[ -n "$(quit_item)" ]' || { fail "quit: the tray's Quit is there"; return; }
  $tray_host click "$work/items" "$(quit_item)" 2>>"$work/click.err"
}
by_term() { signal_program TERM first; }
end_kinds=(
  "quit by_quit"
  "term by_term"
)
start_tray_watcher
for row in "${end_kinds[@]}"; do
  read -r kind ender <<<"$row"
  [ "$kind" = "$part" ] || continue
  for round in $(seq "$rounds"); do
    name="$kind $round"
    : >"$work/hold"
    started=$(refreshes_started)
    done_before=$(refreshes_done)
    start first plain
    ready first
    check "$name: the start refreshes" "wait_for 60 '[ \$(refreshes_started) -gt $started ]'"
    $ender
    check "$name: the window goes at once" "wait_for 30 '[ \$(windows) -eq 0 ]'"
    start second plain
    check "$name: the new start's window comes" "wait_for 180 '[ \$(windows) -eq 1 ]'"
    ready second
    check "$name: while the first still waits for its refresh" \
      "still_keeping ${pids[first]} '$work/first.out' && [ \$(refreshes_done) -eq $done_before ]"
    rm -f "$work/hold"
    ended first
    check "$name: the first ends with 0" "[ '$status' = 0 ]"
    check "$name: once it stored its refresh" "[ \$(refreshes_done) -gt $done_before ]"
    check_signed_in second
    end_program second
    start third plain
    ready third
    check_signed_in third
    end_program third
  done
  check_tokens "$kind"
done
stop_tray_watcher

report

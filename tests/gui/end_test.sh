#!/usr/bin/env bash
# The program's end (run through with-display):
# - Whatever ends it, the page's processes (web and network) end with it, also when they
#   are stopped as a hung page is: the tray's Quit, SIGTERM, a close with the background
#   preference false, and a close before the page's first load (the program holds the
#   page's document while the test's file is there: TVA_HOLD_PAGE).
# - An end while a token refresh is in flight keeps the session: the stand-in service
#   (token_site.py) rotates the refresh token and answers the refresh slowly; the tray's
#   Quit, SIGTERM and a close during it each leave the new token stored, and the next start
#   refreshes with it. The window goes at once; only the process waits (it says so, and the
#   service has not answered): its request limit (TVA_REQUEST_LIMIT_MS) is longer than the
#   test, so it waits until the test lets the refresh go, however slow the machine. So does
#   an end by SIGHUP (a terminal closing) and by the display going away (the test's own X
#   server ended, or the Wayland compositor killed): after each, the refresh is kept and no
#   page process is left. A start on another display while the process that lost its display
#   still waits gets its window and the session.
# - With the service never answering the refresh, an end by SIGTERM is over within the
#   request's limit and the keyring's, and no request reaches the service after the end
#   began (page calls queued behind the refresh included).
# - Another SIGTERM while the process waits ends it at once, and the log says what was not
#   kept.
# - A close whose listener the page dropped (its bridge no longer has the handler) ends the
#   program as a page that does not take the question does.
#   end_test.sh <tolvara-connect> <folder for screenshots>
set -uo pipefail
test_name=end_test
here=$(cd "$(dirname "$0")" && pwd)
. "$here/checks.sh"
say() { echo "$test_name: $(date +%T) $*"; }
exe=$1 shots="$2/end-shots" work=$(mktemp -d)
mkdir -p "$shots"
config="$XDG_CONFIG_HOME/com.tolvara.connect"
logfile="$XDG_DATA_HOME/com.tolvara.connect/logs/tolvara-connect.log"
mkdir -p "$config"
pid="" lost="" site=""

# At the exit, a program still there is killed with its page's processes, also the stopped
# ones (those the program left after its end are its session's, which ends them).
finish() {
  rm -f "$work/hold" "$work/page-hold"
  kill_tree "$pid"
  kill_tree "$lost"
  stop_tray_watcher
  end_process "$site"
  end_process "${own_x:-}"
  end_process "${compositor:-}"
  rm -rf "$work"
}
trap finish EXIT

# The stand-in service, and a desktop where the window can sign in. Each start but the one
# that shows the program's own limit waits for a held refresh until the test lets it go.
start_token_site
export TVA_REQUEST_LIMIT_MS=$held_request_limit_ms

# The page's script, for one case (@CASE@): "sign-in" signs in first; "drop" listens to the
# window's actions and then drops every handler of the page from its bridge without telling
# the program. Then a call that needs the session, so that a signed-in start refreshes.
cat >"$work/page.js" <<'JS'
(async () => {
  const b = window.__TVA_BRIDGE__;
  const say = (...a) => console.log('TVA-TEST ' + a.join(' '));
  const testCase = '@CASE@';
  // Once: a page loaded again (its process ended) does not sign in again.
  if (testCase === 'sign-in' && !localStorage.getItem('tva-test-signed-in')) {
    localStorage.setItem('tva-test-signed-in', '1');
    await b.invoke('auth_start', { locale: 'en' }).catch(() => {});
    await b.invoke('auth_submit_code', { code: 'ABCD2345' }).then(() => say('signed in'), (e) => say('sign-in failed', JSON.stringify(e)));
  }
  if (testCase === 'drop') {
    const h = b.transformCallback((m) => say('action', JSON.stringify(m.payload)));
    await b.invoke('plugin:event|listen', { event: 'app://action', target: { kind: 'Any' }, handler: h });
    // The page's own listeners too, also those it makes later.
    const drop = () => {
      const top = b.transformCallback(() => {});
      for (let id = 1; id <= top; id += 1) b.unregisterCallback(id);
    };
    drop();
    setInterval(drop, 100);
  }
  b.invoke('keys_list').then(() => say('keys answered'), (e) => say('keys failed', JSON.stringify(e)));
  say('ready');
})();
JS
page_script() {  # case
  sed "s/@CASE@/$1/" "$work/page.js" >"$work/page-$1.js"
  echo "$work/page-$1.js"
}
window() { xdotool search --onlyvisible --name '^TOLVARA Connect$' 2>/dev/null | head -1; }
start() {  # name, page case
  TVA_TEST_SCRIPT="$(page_script "$2")" TVA_API_ORIGIN="$origin" TVA_SITE_ORIGIN="$origin" \
    "$exe" >"$work/$1.out" 2>"$work/$1.err" &
  pid=$!
}
ready() { wait_for 90 "grep -q 'TVA-TEST ready' '$work/$1.err'" || fail "$1: the page got ready"; }
prefs() { printf '{\n  "background": %s\n}' "$1" >"$config/desktop.json"; }
# Stops the program's WebKit processes, as a hung page is; they are kept in $work/stopped.
# Each is stopped while it still lies below the program.
stop_page() {
  local found p
  found=$(webkit_processes "$pid" | cut -d' ' -f1)
  [ -n "$found" ] || { fail "$1: found the page's processes"; return; }
  echo $found >"$work/stopped"
  for p in $found; do signal_descendant STOP "$p" "$pid"; done
}
# Ended: gone, or ended and not yet collected by its new parent.
process_ended() { ! grep -qs '^State:[[:space:]]*[^Z[:space:]]' "/proc/$1/status"; }
none_left() {
  local p
  for p in $(cat "$work/stopped"); do process_ended "$p" || return 1; done
}
# After the program's end: none of its page's processes is left. A stopped one ends only
# when it is killed, so one that the program left would stay (no longer below a process of
# the test's, it is left to the end of the test's session, which kills it).
check_none_left() {  # name
  check "$1: no process of the page is left after the end" "wait_for 30 none_left"
  : >"$work/stopped"
}
# The tray's Quit, in the language the page set last.
quit_item() { $tray_host layout "$work/items" 2>/dev/null | grep -xE '(Quit|Thoát) TOLVARA Connect' | head -1; }
has_quit() { [ -n "$(quit_item)" ]; }
choose_quit() { $tray_host click "$work/items" "$(quit_item)" 2>>"$work/click.err"; }

# Each end comes while a refresh is in flight: the service holds its answer, and has
# retired the old token once it answers. Each start refreshes with the token that the one
# before stored; none is ever refused.
issued() { grep -c '^refresh-done ' "$work/service.log"; }
refreshing() {  # name, the number of refreshes started before this start
  wait_for 90 "[ \$(grep -c '^refresh-start ' '$work/service.log') -gt $2 ]" || fail "$1: the start refreshes"
}
# Done once the program has ended: it stored what the refresh answered before it ended.
check_refresh_kept() {  # name, the number of refreshes done before this start
  check "$1: the program ended after the refresh's answer" "[ \$(issued) -gt $2 ]"
}

# One way of ending during a refresh, with the page's processes stopped: the window goes at
# once, the process waits for the refresh's answer (held by the service until the test lets
# it go) and ends with 0 once it is stored, and none of the page's processes is left.
end_during_refresh() {  # name, page case, how it ends (a command)
  local name=$1 before started
  : >"$work/hold"
  before=$(issued)
  started=$(grep -c '^refresh-start ' "$work/service.log")
  start "$name" "$2"
  ready "$name"
  refreshing "$name" "$started"
  [ "$name" = quit ] && { check "quit: the tray's Quit is there" "wait_for 60 has_quit"; }
  stop_page "$name"
  $3
  check "$name: the window goes at once" "wait_for 30 '[ -z \"\$(window)\" ]'"
  check "$name: the process waits for the refresh's answer" \
    "still_keeping $pid '$work/$name.out' && [ \$(issued) -eq $before ]"
  rm -f "$work/hold"
  wait_end "$pid"
  pid=""
  check "$name: the end is orderly (status 0)" "[ '$status' = 0 ]"
  check_refresh_kept "$name" "$before"
  check_none_left "$name"
}
# The window's close button, once the window manager has the window (it lists it): a close
# sent before then would reach nothing.
managed() { wmctrl -l 2>/dev/null | grep -q ' TOLVARA Connect$'; }
close_window() {
  wait_for 60 managed || fail "the window manager has the window"
  wmctrl -c 'TOLVARA Connect'
}
term() { signal_child TERM "$pid"; }
hup() { signal_child HUP "$pid"; }
requests() { grep -c '^request ' "$work/service.log"; }
lost_logged() { grep -c 'the connection to the display was lost' "$logfile"; }
# A display of the test's own that it can take away: sets own_x (its server) and own_display.
# The display counts as started once it answers a client with the test's cookie; a server
# that ends or never answers is replaced, up to three times, and its log shown.
own_x=""
own_display_answers() {
  [ -s "$work/own-display" ] || return 1
  own_display=":$(head -1 "$work/own-display")"
  [ "$own_display" != ":" ] && xauth -q -f "$XAUTHORITY" add "$own_display" . "$cookie" 2>/dev/null &&
    DISPLAY=$own_display xprop -root >/dev/null 2>&1
}
start_own_display() {
  local cookie try
  cookie=$(xauth -f "$XAUTHORITY" list "$DISPLAY" | awk '{print $3; exit}')
  for try in 1 2 3; do
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset -auth "$XAUTHORITY" 3>"$work/own-display" \
      2>"$work/own-xvfb.log" &
    own_x=$!
    wait_for 120 "own_display_answers || ! still_runs $own_x" && still_runs "$own_x" &&
      own_display_answers && return 0
    say "display: its X server (try $try) did not answer"
    cat "$work/own-xvfb.log" >&2
    end_process "$own_x"
    own_x=""
  done
  fail "display: its X server started"
  return 1
}

# 1. The tray's Quit. This start signs in; the service's first access token is
#    short-lived, so the next call refreshes.
start_tray_watcher
prefs null
end_during_refresh quit sign-in choose_quit
check "quit: the page signed in" "grep -q 'TVA-TEST signed in' '$work/quit.err'"
check "quit: says that it waited" "grep -q 'ending once the work to keep is done' '$logfile'"
stop_tray_watcher

# 2. SIGTERM (a session's logout).
end_during_refresh term plain term

# 2b. SIGHUP (the terminal it was started from closed): as SIGTERM.
end_during_refresh hup plain hup

# 2c. The display goes away (its X server ends, as at a logout): the window cannot stay, but
#     the end is the orderly one, with status 1. Once the ending process waits for the held
#     refresh (it gave up the program's name before), a start on another display gets its
#     window while that one still waits, is signed in with the token that one stored, and no
#     token is used twice. Three rounds.
for round in 1 2 3; do
  start_own_display || break
  name=display$round
  lost_before=$(lost_logged)
  : >"$work/hold"
  before=$(issued)
  started=$(grep -c '^refresh-start ' "$work/service.log")
  DISPLAY=$own_display start "$name" plain
  ready "$name"
  refreshing "$name" "$started"
  stop_page "$name"
  end_process "${own_x:-}"
  own_x=""
  lost=$pid
  check "$name: the program sees the display gone" "wait_for 30 '[ \$(lost_logged) -gt $lost_before ]'"
  check "$name: the ending process waits for the refresh's answer" \
    "still_keeping $lost '$work/$name.out' && [ \$(issued) -eq $before ]"
  start "next$round" plain
  check "$name: a start on another display while it waits gets its window" "wait_for 180 '[ -n \"\$(window)\" ]'"
  check "$name: the ending process still waits" "still_keeping $lost '$work/$name.out' && [ \$(issued) -eq $before ]"
  rm -f "$work/hold"
  wait_end "$lost"
  lost=""
  check "$name: the end says the display was lost (status 1)" "[ '$status' = 1 ]"
  check_refresh_kept "$name" "$before"
  ready "next$round"
  check "next$round: the start is signed in" \
    "wait_for 60 \"grep -q 'TVA-TEST keys answered\\|TVA-TEST keys failed {\\\"kind\\\":\\\"http\\\"' '$work/next$round.err'\""
  check "next$round: no token was used twice" "! grep -q '^refresh-refused' '$work/service.log'"
  term
  wait_end "$pid" 30 SIGTERM
  pid=""
  check "next$round: SIGTERM ends it with 0" "[ '$status' = 0 ]"
  check_none_left "$name"
done

# 2d. Under Wayland the compositor goes away (a crash of the desktop's shell): the same
#     orderly end, with status 1, while the refresh is held. The compositor (weston's
#     headless backend) offers no seat, and GTK logs criticals about that: this start alone
#     runs with criticals not made fatal.
if command -v weston >/dev/null; then
  wayland_dir="$work/wayland"
  mkdir -m 700 "$wayland_dir"
  printf '[core]\nidle-time=0\n[input-method]\npath=\n' >"$work/weston.ini"
  XDG_RUNTIME_DIR="$wayland_dir" weston --backend=headless-backend.so --shell=kiosk-shell.so \
    --config="$work/weston.ini" --socket=tva-end >"$work/weston.log" 2>&1 &
  compositor=$!
  if wait_for 60 "[ -S '$wayland_dir/tva-end' ] || ! still_runs $compositor"; then
    : >"$work/hold"
    before=$(issued)
    started=$(grep -c '^refresh-start ' "$work/service.log")
    lost_before=$(lost_logged)
    XDG_RUNTIME_DIR="$wayland_dir" WAYLAND_DISPLAY=tva-end GDK_BACKEND=wayland G_DEBUG= start wayland plain
    ready wayland
    refreshing wayland "$started"
    stop_page wayland
    end_process "$compositor" KILL
    compositor=""
    check "wayland: the program sees the display gone" "wait_for 30 '[ \$(lost_logged) -gt $lost_before ]'"
    check "wayland: the process waits for the refresh's answer" \
      "still_keeping $pid '$work/wayland.out' && [ \$(issued) -eq $before ]"
    rm -f "$work/hold"
    wait_end "$pid"
    pid=""
    check "wayland: the end says the display was lost (status 1)" "[ '$status' = 1 ]"
    check_refresh_kept wayland "$before"
    check_none_left wayland
    check "wayland: nothing ended it before its own end" "! grep -q 'Error reading events from display' '$work/wayland.err'"
  else
    fail "wayland: weston started"
    cat "$work/weston.log"
  fi
  end_process "${compositor:-}"
  compositor=""
else
  say "skipped the Wayland end: weston is not installed (scripts/setup installs it)"
fi

# 3. A close with the background preference false.
prefs false
end_during_refresh close plain close_window

# 4. A close before the first load: the program holds the page's document while
#    $work/page-hold is there, and says so once its page has asked for it. Then its WebKit
#    processes are stopped as a hung page's are, and the window is closed.
prefs null
: >"$work/page-hold"
TVA_HOLD_PAGE="$work/page-hold" start early plain
check "early: the first load is held" \
  "wait_for 90 \"grep -qF 'load is held until $work/page-hold is removed' '$work/early.out'\""
check "early: the page's process is there" "[ -n \"\$(web_process $pid)\" ]"
stop_page early
close_window
wait_end "$pid"
pid=""
check "early: a close before the first load ends the program with 0" "[ '$status' = 0 ]"
check "early: the page never loaded" "! grep -q 'TVA-TEST ready' '$work/early.err'"
check_none_left early
rm -f "$work/page-hold"

# 5. The next start is signed in with the token stored last. Its page drops its handlers
#    without telling the program: nobody takes the close question, and the close ends the
#    program.
before=$(issued)
start drop drop
ready drop
check "drop: the start refreshes with the stored token" "wait_for 60 '[ \$(issued) -gt $before ]'"
check "drop: and stays signed in" \
  "wait_for 30 \"grep -q 'TVA-TEST keys answered\\|TVA-TEST keys failed {\\\"kind\\\":\\\"http\\\"' '$work/drop.err'\""
check "no stored token was ever refused" "! grep -q '^refresh-refused' '$work/service.log'"
close_window
wait_end "$pid"
pid=""
check "drop: the close ends the program with 0" "[ '$status' = 0 ]"
check "drop: because the page did not take the question" \
  "grep -q 'the page does not answer about the close: the program ends' '$logfile'"
check "drop: the page's handler never ran" "! grep -q 'TVA-TEST action' '$work/drop.err'"

# 6. The service never answers the refresh. After SIGTERM the process waits for it no longer
#    than the program's own request limit (60 s, from before the end) and the keyring's
#    (25 s), and nothing reaches the service after the end began: neither another refresh nor
#    a page call that waited behind the one held. The service then retires nothing, so the
#    session stays.
echo never >"$work/hold"
started=$(grep -c '^refresh-start ' "$work/service.log")
TVA_REQUEST_LIMIT_MS= start never plain
ready never
refreshing never "$started"
term
check "never: the window goes at once" "wait_for 30 '[ -z \"\$(window)\" ]'"
heard=$(requests)
ended_at=$SECONDS
wait_end "$pid" 100 SIGTERM
pid=""
check "never: the process is gone within the request's and the keyring's limits after the end" \
  "[ '$status' != 'still running' ] && [ \$((SECONDS - ended_at)) -le 95 ]"
check "never: the end is orderly (status 0)" "[ '$status' = 0 ]"
check "never: no request reached the service after the end began" "[ \$(requests) -eq $heard ]"
rm -f "$work/hold"

# 7. A second SIGTERM while the process waits for a refresh ends it at once, and the log names
#    what was not kept. The service never answers, so the orderly end (status 0) could only
#    come after the request's limit (longer than the test): a process killed by the signal
#    skipped that wait.
echo never >"$work/hold"
started=$(grep -c '^refresh-start ' "$work/service.log")
start again plain
ready again
refreshing again "$started"
stop_page again
term
check "again: the window goes at once" "wait_for 30 '[ -z \"\$(window)\" ]'"
check "again: the process waits for the refresh's answer" "still_keeping $pid '$work/again.out'"
sent_at=$(date +%s%N)
term
wait_end "$pid" 30 "the second SIGTERM"
took_ms=$((($(date +%s%N) - sent_at) / 1000000))
pid=""
check "again: the second SIGTERM ends the process by the signal, not by the orderly end (took $took_ms ms)" \
  "[ '$status' = 143 ]"
check "again: the log says what was not kept" \
  "grep -q 'SIGTERM while waiting for the work to keep: ending now; not kept: an answer of the service being stored' '$logfile'"
check_none_left again
rm -f "$work/hold"

[ "$failures" -eq 0 ] || { cp "$work"/*.err "$work/service.log" "$shots/" 2>/dev/null; say "service log:"; cat "$work/service.log"; cat "$work/watcher.out" "$work/click.err"; grep -h 'session\|work to keep\|webview' "$logfile" | tail -20; }
say "$failures failed"
[ "$failures" -eq 0 ]

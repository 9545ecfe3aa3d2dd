#!/usr/bin/env bash
# The program on a desktop (run through with-display): the page from the app scheme under
# its policy, commands and events through the bridge, the close button with each
# background preference and with a page that does not answer, a second start with a link,
# and a hidden start without a tray.
#   program_test.sh <tolvara-connect> <folder for screenshots>
set -uo pipefail
exe=$1
shots="$2/program-shots"
mkdir -p "$shots"
work=$(mktemp -d)
pid=""

test_name=program_test
. "$(dirname "$0")/checks.sh"
# At the exit, a program still there is killed with its page's processes.
finish() {
  kill_tree "$pid"
  rm -rf "$work"
}
trap finish EXIT

config="$XDG_CONFIG_HOME/com.tolvara.connect"
logfile="$XDG_DATA_HOME/com.tolvara.connect/logs/tolvara-connect.log"
marker="$HOME/.tolvara/connect.json"
script="$work/page-test.js"
cat >"$script" <<'JS'
(async () => {
  const b = window.__TVA_BRIDGE__;
  const say = (...a) => console.log('TVA-TEST ' + a.join(' '));
  say('page', location.href);
  const h = b.transformCallback((m) => {
    say('action', JSON.stringify(m.payload));
    // A page slow to take the close question (its time is longer than the test here).
    if (m.payload === 'ask_close') for (const end = Date.now() + 1500; Date.now() < end;);
  });
  await b.invoke('plugin:event|listen', { event: 'app://action', target: { kind: 'Any' }, handler: h });
  document.addEventListener('securitypolicyviolation', (e) => say('violation', e.violatedDirective));
  const s = document.createElement('script');
  s.textContent = 'console.log("TVA-TEST inline script ran")';
  document.head.appendChild(s);
  const show = (p) => p.then((v) => 'ok ' + JSON.stringify(v), (e) => 'err ' + JSON.stringify(e));
  say('app_info', await show(b.invoke('app_info', { lang: 'en' })));
  say('keys_list', await show(b.invoke('keys_list')));
  say('unknown', await show(b.invoke('no_such_command')));
  say('ready');
})();
JS

start() {  # name, arguments...
  local name=$1
  shift
  TVA_TEST_SCRIPT="$script" "$exe" "$@" >"$work/$name.out" 2>"$work/$name.err" &
  pid=$!
  wait_for 90 "grep -q 'TVA-TEST ready' '$work/$name.err'" || fail "$name: the page got ready"
}
window() { xdotool search --onlyvisible --name '^TOLVARA Connect$' 2>/dev/null | head -1; }
stop() {  # the orderly end on SIGTERM: exit status 0
  [ -n "$pid" ] || return 0
  end_process "$pid"
  pid=""
  [ "$status" = 0 ] || fail "the program ended with $status on SIGTERM"
}
lines() { grep -c "$1" "$2" 2>/dev/null || true; }

# 1. No desktop.json: the page, the bridge, the close button asks the page, a second start.
#    The page has as long as it needs to take the close question: only its answer settles it.
TVA_ANSWER_LIMIT_MS=$held_request_limit_ms start first
err="$work/first.err"
check "the page comes from the app scheme" "grep -q 'TVA-TEST page tva://app/index.html' '$err'"
check "the policy refuses an inline script" "grep -q 'TVA-TEST violation script-src' '$err' && ! grep -q 'inline script ran' '$err'"
check "a command answers its result" "grep -q 'TVA-TEST app_info ok {\"version\":\"1.3.9\",\"platform\":\"linux-x64\",\"os\":\"linux\"' '$err'"
check "a failing command answers the error object" "grep -q 'TVA-TEST keys_list err {\"kind\":\"signed_out\",\"status\":null,\"code\":null,\"message\":' '$err'"
check "an unknown command answers the shell's text" "grep -q 'TVA-TEST unknown err \"Command no_such_command not found\"' '$err'"
wid=$(window)
check "the window is shown" "[ -n '$wid' ]"
check "the window opens at 440 x 760" "xwininfo -id '$wid' | grep -q 'Width: 440' && xwininfo -id '$wid' | grep -q 'Height: 760'"
# The tray and the link handler are set up once the page has loaded.
check "no tray: a warning" "wait_for 30 \"grep -q 'no tray icon: ' '$logfile'\""
handles_links() {
  grep -qx 'x-scheme-handler/tolvara=com.tolvara.connect.url-handler.desktop' "$XDG_CONFIG_HOME/mimeapps.list" 2>/dev/null &&
    grep -qxF "Exec=$exe %u" "$XDG_DATA_HOME/applications/com.tolvara.connect.url-handler.desktop" 2>/dev/null
}
check "the program handles tolvara: links" "wait_for 30 handles_links"
wmctrl -c 'TOLVARA Connect'
check "close without a choice sends ask_close" "wait_for 30 \"grep -q 'TVA-TEST action \\\"ask_close\\\"' '$err'\""
# The page takes it, more slowly than usual (on a loaded machine WebKit may call its process
# not answering meanwhile: that decides nothing).
check "the page takes the question" "wait_for 60 \"grep -q 'the page took the question' '$logfile'\""
check "a page slow to take the close question still has the choice: the window stays" \
  "still_runs $pid && [ -n \"\$(window)\" ] && ! grep -qE 'did not take the question|does not answer about the close' '$logfile'"

xdotool windowminimize "$wid"
check "the window can be minimised" "wait_for 30 '[ -z \"\$(window)\" ]'"
mkdir -p "$(dirname "$marker")"
echo '{"sentinel": true}' >"$marker"
"$exe" "tolvara://sell?source=00000000-0000-4000-8000-000000000001" >"$work/second.out" 2>&1 &
wait_end $! 120 "its start"
check "a second start exits 0" "[ '$status' = 0 ]"
check "the window comes forward" "wait_for 30 '[ \"\$(xdotool getactivewindow 2>/dev/null)\" = \"$wid\" ]'"
check "the running program handles the link" \
  "wait_for 30 \"grep -q 'TVA-TEST action \\\"sell:00000000-0000-4000-8000-000000000001\\\"' '$err'\""
stop
check "a second start leaves the log, keyring and marker alone" \
  "[ \$(lines 'talking to' '$logfile') -eq 1 ] && grep -q sentinel '$marker'"

# 2. No choice, and a page whose process is stopped: nobody takes the close question, and
#    the close ends the program as Quit does.
start stopped
page=$(web_process "$pid")
check "the page's process is found" "[ -n '$page' ]"
[ -n "$page" ] && signal_descendant STOP "$page" "$pid"
wmctrl -c 'TOLVARA Connect'
wait_end "$pid"
pid=""
check "close with a stopped page ends the program with 0" "[ '$status' = 0 ]"
check "and says why" "grep -q 'the page does not answer about the close: the program ends' '$logfile'"
# Ended: gone, or ended and not yet collected by its new parent.
process_ended() { ! grep -qs '^State:[[:space:]]*[^Z[:space:]]' "/proc/$1/status"; }
# One that the program left is no longer below a process of the test's: the end of the test's
# session kills it.
check "the stopped page's process ends with it" "[ -n '$page' ] && wait_for 30 'process_ended $page'"

# 3. background true without a tray: a hidden window could only come back with another
#    start, so the close ends the program.
mkdir -p "$config"
printf '{\n  "background": true\n}' >"$config/desktop.json"
start hide
wmctrl -c 'TOLVARA Connect'
wait_end "$pid"
pid=""
check "close with background true and no tray ends the program with 0" "[ '$status' = 0 ]"

# 4. background false: close ends the program with 0, the window's size is kept.
printf '{\n  "background": false\n}' >"$config/desktop.json"
start quit
wmctrl -c 'TOLVARA Connect'
wait_end "$pid"
pid=""
check "close with background false ends the program with 0" "[ '$status' = 0 ]"
check "the window state is kept" "grep -q '\"width\": 440' '$config/.window-state.json' && ! grep -q visible '$config/.window-state.json'"

# 5. --hidden without a tray: the window is shown all the same.
start hidden --hidden
check "--hidden without a tray shows the window" "[ -n \"\$(window)\" ]"
import -window root "$shots/last.png" 2>/dev/null || true
stop

say "$failures failed"
[ "$failures" -eq 0 ]

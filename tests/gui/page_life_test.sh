#!/usr/bin/env bash
# The window over a longer stretch of use and after its page's process dies. Signed in at the
# stand-in service (fake_site.py), the page goes through every screen and a round of
# commands again and again for about a minute and a half, with pauses long enough for
# WebKit to drop and remake the JavaScript context it hands messages in; the program must
# still be there and answering. Then the page's process is ended by its pid: the page
# comes back and answers a command; ended again and again, the window gives up loading it.
# Through all of it the tray (a StatusNotifier watcher and host of the test's own) keeps the
# status lines the page last set, and the window's close asks the page while one is there to
# ask and ends the program once none is. Run through with-display.
#   page_life_test.sh <tolvara-connect> <folder for screenshots>
set -uo pipefail
test_name=page_life_test
here=$(cd "$(dirname "$0")" && pwd)
. "$here/checks.sh"
exe=$1 shots="$2/page-life-shots" work=$(mktemp -d)
mkdir -p "$shots"

start_fake_site
start_tray_watcher
# Whether they are the ones the page set before its first end (a menu being rebuilt is read
# again).
kept_lines() {
  wait_for 60 "status_lines | cmp -s '$work/lines-before' -" && return 0
  say "status lines now:"; status_lines; tail -3 "$work/layout.err"
  return 1
}

# Every load of the page runs this script: the first one drives the page; each one answers
# a command and says so, numbered by the load.
cat >"$work/page-test.js" <<'JS'
(async () => {
  const b = window.__TVA_BRIDGE__;
  const say = (...a) => console.log('TVA-TEST ' + a.join(' '));
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const load = Number(localStorage.getItem('tva-test-loads') ?? '0') + 1;
  localStorage.setItem('tva-test-loads', String(load));
  const info = await b.invoke('app_info', { lang: 'en' }).catch((e) => ({ failed: e }));
  say('load', load, 'answered', info.version ?? JSON.stringify(info));
  if (load === 2) {
    const h = b.transformCallback((m) => say('load 2 action', JSON.stringify(m.payload)));
    await b.invoke('plugin:event|listen', { event: 'app://action', target: { kind: 'Any' }, handler: h });
    say('load 2 listening');
  }
  if (load > 1) return;
  await b.invoke('auth_start', { locale: 'en' }).catch((e) => say('auth_start', JSON.stringify(e)));
  await b.invoke('auth_submit_code', { code: 'ABCD2345' }).then(() => say('signed in'), (e) => say('sign-in failed', JSON.stringify(e)));
  let nav = null;
  for (let i = 0; i < 600 && !nav; i += 1) {
    const found = document.querySelectorAll('nav .nav-item');
    if (found.length === 5) nav = found;
    else await sleep(100);
  }
  if (!nav) return say('no navigation');
  const commands = [['app_info', { lang: 'en' }], ['desktop_prefs', {}], ['profiles_list', {}], ['updates_status', {}],
    ['mcp_status', {}], ['sell_status', {}], ['take_pending_action', {}], ['keys_list', {}], ['notify_show', { tag: 'life', title: 'Life', body: '' }]];
  let answered = 0;
  const began = Date.now();
  for (let round = 0; round < 16; round += 1) {
    say('round', round + 1, 'at', Math.round((Date.now() - began) / 1000), 's');
    for (const item of nav) {
      item.click();
      await sleep(250);
    }
    const replies = await Promise.allSettled(commands.map(([cmd, args]) => b.invoke(cmd, args)));
    answered += replies.length;
    // A pause past WebKit's idle limit for its message context, every third round.
    if (round % 3 === 2) await sleep(11000);
  }
  say('drove', answered);
  const after = await b.invoke('app_info', { lang: 'en' }).catch((e) => ({ failed: e }));
  say('answered after the drive', after.version ?? JSON.stringify(after));
})();
JS

# A page has as long as it needs to take the close question: only its answer settles it, and
# the test ends its process only once the program has it.
TVA_ANSWER_LIMIT_MS=$held_request_limit_ms TVA_TEST_SCRIPT="$work/page-test.js" TVA_API_ORIGIN="$origin" \
  TVA_SITE_ORIGIN="$origin" "$exe" >"$work/out" 2>"$work/err" &
prog=$!
log() { cat "$work/err" "$work/out"; }
logged() { grep -q -- "$1" "$work/err" "$work/out"; }
drove() { logged 'TVA-TEST answered after the drive' || ! still_runs "$prog"; }
# The drive's limit is on its progress, not its length: a loaded machine takes several times
# as long as a quiet one, but a drive that stands still for two minutes has stopped.
wait_with_progress 120 drove 'TVA-TEST' "$work/err" "$work/out"
drove || say "the drive stood still for 120 s"
check "the page went through every screen and its commands, and the program is still running" \
  "still_runs $prog && logged 'TVA-TEST drove 144'"
check "the program still answers the page" "logged 'TVA-TEST answered after the drive 1.3.9'"
still_runs "$prog" || { say "the program ended:"; tail -20 "$work/err"; exit 1; }
# The signed-in page sets its status lines a little after it starts; the drive outlasts that.
has_page_lines() { status_lines | grep -q '|off$' && ! status_lines | grep -qE '^(Not signed in|Chưa đăng nhập)\|'; }
logfile="$XDG_DATA_HOME/com.tolvara.connect/logs/tolvara-connect.log"
check "the tray shows the page's status lines" "wait_for 60 has_page_lines"
status_lines >"$work/lines-before"

# The page's process is killed while it still lies below the program.
end_page_process() {
  local pid
  pid=$(web_process "$prog")
  [ -n "$pid" ] || { fail "found the page's process"; return 1; }
  signal_descendant KILL "$pid" "$prog"
}

end_page_process
check "the page is loaded again after its process was ended and answers a command" \
  "wait_for 60 \"logged 'TVA-TEST load 2 answered 1.3.9'\""
check "the end of the page's process is logged with its reason" \
  "logged \"the page's process ended (it crashed); loading the page again\""
check "the page loaded again sets no status lines before it has new ones: the tray keeps the last" kept_lines
wait_for 60 "logged 'TVA-TEST load 2 listening'"
wmctrl -c 'TOLVARA Connect'
check "with a page to ask, the window's close asks it" "wait_for 30 \"logged 'TVA-TEST load 2 action \\\"ask_close\\\"'\""
check "the page takes it, and the program keeps running" \
  "wait_for 60 \"logged 'the page took the question'\" && still_runs $prog"

# A page that keeps dying: each new page process is ended once its page has answered, until
# the window gives up on it (its process ended so many times within a while) or five more
# ends have not made it. How many it takes depends on how long the checks above took. A
# process is never ended before it has loaded the page: WebKit aborts the whole program
# when a page process it is still starting ends before it has reported itself.
gave_up() { logged "the page's process ended (it crashed) again and again"; }
loads() { cat "$work/err" "$work/out" | grep -c 'TVA-TEST load [0-9]* answered'; }
for _ in 1 2 3 4 5; do
  before=$(loads)
  end_page_process || break
  wait_for 120 "gave_up || [ \$(loads) -gt $before ]"
  gave_up && break
done
check "a page that keeps dying is not loaded again" "wait_for 60 gave_up"
loads_when_given_up=$(loads)
# The tray's menu is read from the program: it answers after it gave up.
check "the tray still shows the last status lines" kept_lines
check "the program is still running" "still_runs $prog"
import -window root "$shots/last.png" 2>/dev/null || true
# No page is left to ask: the close ends the program as Quit does.
wmctrl -c 'TOLVARA Connect'
wait_end "$prog" 30 "the window's close"
prog=""
check "with the message shown, the window's close ends the program with 0" "[ '$status' = 0 ]"
# Ended, it loads nothing more: every load it made is counted now.
check "no load once it gave up" "[ \$(loads) -eq $loads_when_given_up ]"
[ "$failures" -eq 0 ] || {
  say "page output:"; log | grep -E 'TVA-TEST|webview' | tail -30
  say "the program's other output (WebKit's processes write here too):"; log | grep -vE 'TVA-TEST' | tail -30
  tray_report
}
say "$failures failed"
[ "$failures" -eq 0 ]

#!/usr/bin/env bash
# The tray on a desktop (run through with-display): a StatusNotifier watcher and host of the
# test's own receive the program's tray item; its menu is read and driven through the
# D-Bus menu interface, and the panel's middle click opens the window. With a host,
# "--hidden" keeps the window hidden and closing it with "keep running" hides it; before
# the tray is made, and without a host, nothing could bring a hidden window back, and that
# close ends the program; a panel that registers later gets the tray then, and an item whose
# first registration the watcher lost gets there all the same; one that left the panel with
# its watcher comes back to the next one. The test build carries no key for update packages,
# so the menu offers no update check.
#   tray_test.sh <tolvara-connect> <folder for screenshots>
set -uo pipefail
exe=$1
shots="$2/tray-shots"
mkdir -p "$shots"
work=$(mktemp -d)
pid=""
watcher=""

test_name=tray_test
. "$(dirname "$0")/checks.sh"
host=$tray_host
finish() {
  kill_tree "$pid"
  stop_tray_watcher
  rm -rf "$work"
}
trap finish EXIT

config="$XDG_CONFIG_HOME/com.tolvara.connect"
logfile="$XDG_DATA_HOME/com.tolvara.connect/logs/tolvara-connect.log"
script="$work/page-test.js"
cat >"$script" <<'JS'
(async () => {
  const b = window.__TVA_BRIDGE__;
  const say = (...a) => console.log('TVA-TEST ' + a.join(' '));
  const key = '3f2504e0-4f89-11d3-9a0c-0305e82c3301';
  // The page's own start tells the program its start language and, signed out, clears the
  // status lines; this script runs before it and would be overridden. The language goes
  // out before the sign-in view shows; the clearing goes out from an effect of the render
  // that shows it, which runs after the next frame or a timer of the page's (35 ms) that
  // was set before the view could be seen. A timer set later, for longer, fires after it.
  while (!document.querySelector('[data-view="sign-in"]')) await new Promise((r) => setTimeout(r, 100));
  await new Promise((r) => setTimeout(r, 200));
  const h = b.transformCallback(async (m) => {
    say('action', JSON.stringify(m.payload));
    // The first profile choice switches the menu to Vietnamese.
    if (String(m.payload).startsWith('profile:')) {
      await b.invoke('app_info', { lang: 'vi' });
      say('language vi');
    }
  });
  await b.invoke('plugin:event|listen', { event: 'app://action', target: { kind: 'Any' }, handler: h });
  await b.invoke('app_info', { lang: 'en' });
  await b.invoke('tray_status', { lines: ['Signed in as ana', 'Plan: Pro'] });
  const save = (name, tool, label) =>
    b.invoke('profile_save', { profile: { id: '', tool, tool_label: label, name, key_id: key, models: { main: 'm' } } });
  const first = await save('Fast', 'codex', 'Codex');
  await save('Claude work', 'claude-code', 'Claude Code');
  const third = await save('Care_ful', 'codex', 'Codex');
  await b.invoke('profile_mark', { tool: 'codex', id: third.profiles[2].id });
  say('first', first.profiles[0].id);
  say('ready');
})().catch((e) => console.log('TVA-TEST error ' + JSON.stringify(e)));
JS

# A start of the program (its window, its page, its tray) is waited for up to three minutes:
# a loaded machine takes that long; a pass never waits it out.
window() { xdotool search --onlyvisible --name '^TOLVARA Connect$' 2>/dev/null | head -1; }
start() {  # name, arguments...
  local name=$1
  shift
  TVA_TEST_SCRIPT="$script" "$exe" "$@" >"$work/$name.out" 2>"$work/$name.err" &
  pid=$!
  wait_for 180 "grep -q 'TVA-TEST ready' '$work/$name.err'" || fail "$name: the page got ready"
}
menu() { $host layout "$work/items" 2>"$work/layout.err"; }
# The program knows its item is on the panel (argument: the start's name): from then on a
# close with "keep running" hides the window.
on_panel() { grep -q 'the tray item is on the panel' "$work/$1.out"; }
menu_has() { menu | grep -qxF -- "$1"; }
click() { $host click "$work/items" "$1" 2>>"$work/click.err"; }

# 1. A panel shows tray items; the window is kept running when closed.
mkdir -p "$config"
printf '{\n  "background": true\n}' >"$config/desktop.json"
# The hidden start's wait for its item to get onto the panel is longer than the test: only
# the start itself could show the window.
start_tray_watcher
TVA_HIDDEN_START_LIMIT_MS=$held_request_limit_ms start tray --hidden
err="$work/tray.err"
check "the tray item registered" "wait_for 120 '[ -s \"$work/items\" ]'"
check "--hidden with a tray keeps the window hidden, its item on the panel" \
  "wait_for 60 'on_panel tray' && [ -z \"\$(window)\" ]"
check "no tray warning" "! grep -q 'no tray icon' '$logfile'"
check "the menu shows the page's lines, the profiles and the fixed items" "wait_for 30 'menu_has \"Plan: Pro|off\"'"
menu >"$work/menu-en.txt"
cat >"$work/want-en.txt" <<'TXT'
Signed in as ana|off
Plan: Pro|off
-
Codex|submenu
  Fast|unchecked
  Care__ful|on
  -
  Restore Original Settings
Claude Code|submenu
  Claude work|unchecked
  -
  Restore Original Settings
-
Open TOLVARA Connect
-
Quit TOLVARA Connect
TXT
check "the English menu, item by item" "diff '$work/want-en.txt' '$work/menu-en.txt'"

first=$(sed -n 's/.*TVA-TEST first \([0-9a-f]*\).*/\1/p' "$err" | head -1)
check "the page saved the profiles" "[ -n \"$first\" ]"
click "Fast"
check "a profile choice reaches the page" "wait_for 30 \"grep -q 'TVA-TEST action \\\"profile:$first\\\"' '$err'\""
check "the language change rebuilds the menu" "wait_for 30 'menu_has \"Mở TOLVARA Connect\"'"
# The page changed the language on hearing of the choice: its handling is over.
check "a profile choice leaves the window hidden" "[ -z \"\$(window)\" ]"
menu >"$work/menu-vi.txt"
for text in "Thoát TOLVARA Connect" "  Khôi phục cấu hình gốc"; do
  check "Vietnamese: $text" "grep -qxF -- '$text' '$work/menu-vi.txt'"
done
check "Vietnamese: no update check either" "! grep -qxF 'Kiểm tra cập nhật…' '$work/menu-vi.txt'"
check "the status lines stay" "grep -qxF 'Signed in as ana|off' '$work/menu-vi.txt'"

click "Khôi phục cấu hình gốc"
check "a restore choice reaches the page" "wait_for 30 \"grep -q 'TVA-TEST action \\\"reset:codex\\\"' '$err'\""
check "a restore choice leaves the window hidden" "[ -z \"\$(window)\" ]"

click "Mở TOLVARA Connect"
check "open shows the window" "wait_for 30 '[ -n \"\$(window)\" ]'"
wmctrl -c 'TOLVARA Connect'
check "close with a tray and keep running hides the window" "wait_for 30 '[ -z \"\$(window)\" ]' && still_runs $pid"
# The menu has been made again several times by now (lines, profiles, language).
$host secondary "$work/items" 2>>"$work/click.err"
check "the panel's middle click shows the window" "wait_for 30 '[ -n \"\$(window)\" ]'"
wmctrl -c 'TOLVARA Connect'
wait_for 30 '[ -z "$(window)" ]'
check "nothing logged about a missing tray" "! grep -q 'no tray' '$logfile'"

click "Thoát TOLVARA Connect"
wait_end "$pid"
pid=""
check "quit ends the program with 0" "[ '$status' = 0 ]"
stop_tray_watcher

# 2. A panel, but the window is closed before the tray is made: an ordinary start makes it
#    once the page's first load is over. The test holds that load until the program has
#    ended, and the program's wait for it is longer than the test.
start_tray_watcher
: >"$work/page-hold"
TVA_HOLD_PAGE="$work/page-hold" TVA_FIRST_LOAD_LIMIT_MS=$held_request_limit_ms "$exe" >"$work/early.out" 2>"$work/early.err" &
pid=$!
check "early: the page's load is held" "wait_for 180 \"grep -q 'the page.s load is held until' '$work/early.out'\""
wait_for 180 '[ -n "$(window)" ]' || fail "early: the window shows"
wmctrl -c 'TOLVARA Connect'
wait_end "$pid"
pid=""
check "a close before the tray is made ends the program with 0" "[ '$status' = 0 ]"
check "and says why" "grep -q 'no tray to bring the window back: the program ends' '$logfile'"
check "early: no tray item was made" "[ ! -s '$work/items' ]"
rm -f "$work/page-hold"
stop_tray_watcher

# 3. A watcher without a panel: no tray.
start_tray_watcher --no-host
start nohost --hidden
check "--hidden without a panel shows the window" "wait_for 180 '[ -n \"\$(window)\" ]'"
check "no panel: the warning" "grep -q 'no tray icon: no StatusNotifier host is registered' '$logfile'"
wmctrl -c 'TOLVARA Connect'
wait_end "$pid"
pid=""
check "no panel: a close with keep running ends the program with 0" "[ '$status' = 0 ]"
stop_tray_watcher

# 4. The panel comes after the program (a session's programs start side by side): the
#    window shows without it, and the tray is made once the panel registers; from then on a
#    close with "keep running" hides the window.
start_tray_watcher --no-host
start late --hidden
check "late panel: the window shows until one registers" "wait_for 180 '[ -n \"\$(window)\" ]'"
start_tray_host
check "late panel: the tray item registers once the panel has" "wait_for 120 '[ -s \"$work/items\" ]'"
check "late panel: the menu shows the page's lines" "wait_for 30 'menu_has \"Plan: Pro|off\"'"
check "late panel: the tray's late making is logged" "grep -q 'tray icon made: a StatusNotifier host registered' '$logfile'"
check "late panel: the program knows its item is on the panel" "wait_for 60 'on_panel late'"
wmctrl -c 'TOLVARA Connect'
check "late panel: close with keep running hides the window" "wait_for 30 '[ -z \"\$(window)\" ]' && still_runs $pid"
click "Quit TOLVARA Connect"
wait_end "$pid"
pid=""
check "late panel: quit ends the program with 0" "[ '$status' = 0 ]"
stop_tray_watcher

# 5. A watcher that never answers the item's first registration (it lost it): the item
#    still gets onto the panel (made again at the limit, or registered again by the library
#    with a new menu), with its menu, and a close with "keep running" hides the window.
start_tray_watcher --ignore-first
start lost
check "lost registration: the watcher left the first one unanswered" \
  "wait_for 120 \"grep -q 'item registration ignored' '$work/watcher.out'\""
check "lost registration: the item registers" "wait_for 120 '[ -s \"$work/items\" ]'"
check "lost registration: its menu is served" "wait_for 30 'menu_has \"Plan: Pro|off\"'"
check "lost registration: the program knows its item is on the panel" "wait_for 60 'on_panel lost'"
wmctrl -c 'TOLVARA Connect'
check "lost registration: close with keep running hides the window" "wait_for 30 '[ -z \"\$(window)\" ]' && still_runs $pid"
click "Quit TOLVARA Connect"
wait_end "$pid"
pid=""
check "lost registration: quit ends the program with 0" "[ '$status' = 0 ]"
stop_tray_watcher

# 6. The watcher and its panel go away while the item is on the panel, and start again: the
#    item left the panel, and comes back to the new one, as one item, with its menu.
start_tray_watcher
start restart
check "watcher restart: the item is on the panel" "wait_for 120 '[ -s \"$work/items\" ]'"
check "watcher restart: its menu is served" "wait_for 30 'menu_has \"Plan: Pro|off\"'"
stop_tray_watcher
check "watcher restart: the program says the item left the panel" \
  "wait_for 60 \"grep -q 'the tray item left the panel' '$logfile'\""
start_tray_watcher
check "watcher restart: the item comes back" "wait_for 120 '[ -s \"$work/items\" ]'"
check "watcher restart: as one item" "[ \$(sort -u '$work/items' | wc -l) = 1 ]"
check "watcher restart: its menu is served" "wait_for 30 'menu_has \"Plan: Pro|off\"'"
click "Quit TOLVARA Connect"
wait_end "$pid"
pid=""
check "watcher restart: quit ends the program with 0" "[ '$status' = 0 ]"
stop_tray_watcher

[ "$failures" -eq 0 ] || tray_report

say "$failures failed"
[ "$failures" -eq 0 ]

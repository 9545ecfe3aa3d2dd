#!/usr/bin/env bash
# An update's restart ends the program the way every end does (run through with-display):
# the program runs from a plain executable of its own (a copy of the build's), signed in at
# the stand-in service (token_site.py), which also offers an update signed with a key made
# for the test. While the start's token refresh is held by the service, the tray's restart
# item installs the update: the window and the tray icon go at once, the process waits for
# the refresh's answer (it says so, and the service has not answered; its request limit is
# longer than the test, so only the test lets the refresh go), and only then the installed
# program starts in its place (the same process: the package is a script that writes its
# process id). The refreshed session is kept: the next start refreshes with the token stored
# last.
#   update_restart_test.sh <tolvara-connect> <update_package> <folder for screenshots>
set -uo pipefail
test_name=update_restart_test
here=$(cd "$(dirname "$0")" && pwd)
. "$here/checks.sh"
say() { echo "$test_name: $(date +%T) $*"; }
build_exe=$1 make_offer=$2 shots="$3/update-restart-shots" work=$(mktemp -d)
mkdir -p "$shots" "$work/bin" "$work/update"
logfile="$XDG_DATA_HOME/com.tolvara.connect/logs/tolvara-connect.log"
pid="" site=""

finish() {
  rm -f "$work/hold"
  kill_tree "$pid"
  stop_tray_watcher
  end_process "$site"
  rm -rf "$work"
}
trap finish EXIT

# The program's own file, which the update replaces; the update is a script that says it ran.
cp "$build_exe" "$work/bin/tolvara-connect"
exe="$work/bin/tolvara-connect"
printf '#!/bin/sh\necho "$$" >"%s/restarted"\n' "$work" >"$work/update/package"

: >"$work/service.log"
: >"$work/hold"
python3 "$here/token_site.py" "$work/port" "$work/service.log" "$work/hold" "$work/update" &
site=$!
wait_for 30 "[ -s '$work/port' ]" || { say "the stand-in service did not start"; exit 1; }
origin="http://127.0.0.1:$(cat "$work/port")"
"$make_offer" "$work/update/package" "$origin/package" 999.0.0 "$work/update" ||
  { say "the update offer could not be made"; exit 1; }
sign_in_desktop
start_tray_watcher

start() {  # name, page case, program
  sed "s/@CASE@/$2/" "$here/session_page.js" >"$work/page-$1.js"
  TVA_TEST_SCRIPT="$work/page-$1.js" TVA_API_ORIGIN="$origin" TVA_SITE_ORIGIN="$origin" \
    TVA_UPDATER_PUBKEY="$(cat "$work/update/public_key")" "$3" >"$work/$1.out" 2>"$work/$1.err" &
  pid=$!
}
window() { xdotool search --onlyvisible --name '^TOLVARA Connect$' 2>/dev/null | head -1; }
issued() { grep -c '^refresh-done ' "$work/service.log"; }
refresh_started() { grep -q '^refresh-start ' "$work/service.log"; }
restart_item() {
  $tray_host layout "$work/items" 2>/dev/null | sed 's/|.*//' |
    grep -xE '(Restart to Update to|Khởi động lại để cập nhật bản) 999\.0\.0' | head -1
}
# The program's tray icon is shown: its item answers with the status Active.
tray_icon_shown() {
  local service path
  read -r service path < <(tail -1 "$work/items" 2>/dev/null) || return 1
  gdbus call --session --dest "$service" --object-path "$path" --method org.freedesktop.DBus.Properties.Get \
    org.kde.StatusNotifierItem Status 2>/dev/null | grep -q "'Active'"
}

# 1. The start signs in and refreshes; the service holds the refresh. The update is found
#    and downloaded meanwhile: the tray offers the restart.
TVA_REQUEST_LIMIT_MS=$held_request_limit_ms start update sign-in "$exe"
wait_for 90 "grep -q 'TVA-TEST ready' '$work/update.err'" || fail "the page got ready"
check "the page signed in" "grep -q 'TVA-TEST signed in' '$work/update.err'"
check "the start refreshes, held by the service" "wait_for 90 refresh_started"
check "the tray offers the update's restart" "wait_for 90 '[ -n \"\$(restart_item)\" ]'"
check "the tray icon is shown" tray_icon_shown
check "the window is shown" "[ -n \"\$(window)\" ]"

# 2. The restart: window and tray go at once, while the refresh is still held.
before=$(issued)
$tray_host click "$work/items" "$(restart_item)" 2>>"$work/click.err"
check "the window goes at once" "wait_for 30 '[ -z \"\$(window)\" ]'"
check "the tray icon goes at once" "wait_for 30 '! tray_icon_shown'"
check "the process waits for the refresh's answer before the restart" \
  "still_keeping $pid '$work/update.out' && [ ! -e '$work/restarted' ] && [ \$(issued) -eq $before ]"
check "the update is installed in the program's place" "cmp -s '$work/update/package' '$exe'"

# 3. The refresh answers: the session is stored, then the installed program starts in the
#    same process.
rm -f "$work/hold"
check "the installed update starts" "wait_for 60 '[ -s \"$work/restarted\" ]'"
check "in place of the program (the same process)" "[ \"\$(cat '$work/restarted')\" = $pid ]"
check "after the refresh's answer" "[ \$(issued) -gt $before ]"
wait_end "$pid"
pid=""
check "the restarted program ended with 0" "[ '$status' = 0 ]"
check "the log says it waited" "grep -q 'ending once the work to keep is done' '$logfile'"

# 4. The refreshed session was kept: the next start (the build's program) refreshes with the
#    token stored last, and no stored token is ever refused.
stop_tray_watcher
before=$(issued)
start next plain "$build_exe"
wait_for 90 "grep -q 'TVA-TEST ready' '$work/next.err'" || fail "next: the page got ready"
check "next: the start refreshes with the stored token" "wait_for 60 '[ \$(issued) -gt $before ]'"
check "no stored token was ever refused" "! grep -q '^refresh-refused' '$work/service.log'"
signal_child TERM "$pid"
wait_end "$pid" 30 SIGTERM
pid=""
check "next: ends with 0" "[ '$status' = 0 ]"

[ "$failures" -eq 0 ] || {
  cp "$work"/*.err "$work/service.log" "$shots/" 2>/dev/null
  say "service log:"
  cat "$work/service.log" "$work/click.err" 2>/dev/null
  grep -h 'update\|work to keep\|restart' "$logfile" | tail -20
  tray_report
}
say "$failures failed"
[ "$failures" -eq 0 ]

#!/usr/bin/env bash
# The tray's first line follows the session until the page sends lines of its own (run
# through with-display): a StatusNotifier watcher and host of the test's own show the tray,
# and the stand-in service (fake_site.py) signs the window in. Signed in, the tray never
# says "Not signed in": not after a sign-in, and not in the first seconds of a start signed
# in from the keyring; signed out again, it does. The page's own lines need the account's
# summary, which the stand-in holds until the test lets it go: until then the first line is
# the session's, however slowly the program starts (the request limit is longer than the test).
#   tray_session_test.sh <tolvara-connect> <folder for screenshots>
set -uo pipefail
test_name=tray_session_test
here=$(cd "$(dirname "$0")" && pwd)
. "$here/checks.sh"
exe=$1 shots="$2/tray-session-shots" work=$(mktemp -d)
mkdir -p "$shots"

start_fake_site
start_tray_watcher

# The page may have switched the menu to either language.
signed_out_line='^(Not signed in|Chưa đăng nhập)\|off$'
signed_in_line='^(Signed in|Đã đăng nhập)\|off$'
says_signed_in() { status_lines | grep -qE "$signed_in_line"; }
says_signed_out() { status_lines | grep -qE "$signed_out_line"; }
logged() { grep -q -- "$1" "$work/err" "$work/out"; }
# The page hears of a second start with a link of the program: each one signs it out, or
# in again. The second start ends once it has passed the link on.
toggle() {
  "$exe" "tolvara://sell?source=00000000-0000-4000-8000-000000000001" >/dev/null 2>&1 &
  wait_end $! 120 "its start"
}

# 1. Signed out, signed in, signed out and in again, the page's own lines held back.
: >"$work/summary-hold"
export TVA_REQUEST_LIMIT_MS=$held_request_limit_ms
cat >"$work/page-test.js" <<'JS'
(async () => {
  const b = window.__TVA_BRIDGE__;
  const say = (...a) => console.log('TVA-TEST ' + a.join(' '));
  while (!document.querySelector('[data-view="sign-in"]')) await new Promise((r) => setTimeout(r, 100));
  let signedIn = false;
  let times = 0;
  const signIn = async () => {
    await b.invoke('auth_start', { locale: 'en' });
    await b.invoke('auth_submit_code', { code: 'ABCD2345' });
    signedIn = true;
    times += 1;
    say('signed in', times);
  };
  const h = b.transformCallback(async (m) => {
    if (!String(m.payload).startsWith('sell:')) return;
    if (!signedIn) return signIn();
    await b.invoke('auth_sign_out', {});
    signedIn = false;
    say('signed out');
  });
  await b.invoke('plugin:event|listen', { event: 'app://action', target: { kind: 'Any' }, handler: h });
  say('listening');
  await signIn();
})().catch((e) => console.log('TVA-TEST error ' + JSON.stringify(e)));
JS
TVA_TEST_SCRIPT="$work/page-test.js" TVA_API_ORIGIN="$origin" TVA_SITE_ORIGIN="$origin" "$exe" >"$work/out" 2>"$work/err" &
prog=$!
# A start of the program is waited for up to three minutes: a loaded machine takes that long.
wait_for 180 "[ -s '$work/items' ]" || fail "the tray item registered"
wait_for 180 "logged 'TVA-TEST signed in 1'" || fail "the page signed in"
check "signed in, the tray says so" "wait_for 30 says_signed_in"
toggle
wait_for 60 "logged 'TVA-TEST signed out'" || fail "the page signed out"
check "signed out, the tray says so" "wait_for 30 says_signed_out"
toggle
wait_for 60 "logged 'TVA-TEST signed in 2'" || fail "the page signed in again"
check "signed in again, the tray says so" "wait_for 30 says_signed_in"
rm -f "$work/summary-hold"
end_process "$prog"
prog=""
check "the program ends with 0" "[ '$status' = 0 ]"

# 2. A start signed in from the keyring: from the moment the tray is there until the page's
#    lines come, every reading of the menu. The page's lines wait until the tray has said
#    Signed in.
: >"$work/items"
: >"$work/seen"
: >"$work/summary-hold"
TVA_API_ORIGIN="$origin" TVA_SITE_ORIGIN="$origin" "$exe" >"$work/out" 2>"$work/err" &
prog=$!
wait_for 180 "[ -s '$work/items' ]" || fail "the tray item registered at the signed-in start"
# A reading of the menu, kept with the others.
read_lines() { status_lines >"$work/now"; cat "$work/now" >>"$work/seen"; }
reads_signed_in() { read_lines; grep -qE "$signed_in_line" "$work/now"; }
# Lines of the page's own: disabled lines that are neither of the two above.
reads_page_lines() { read_lines; grep -q '|off$' "$work/now" && ! grep -qE "$signed_out_line|$signed_in_line" "$work/now"; }
check "until the page's lines, it says Signed in" "wait_for 60 reads_signed_in"
rm -f "$work/summary-hold"
check "the page's lines come" "wait_for 180 reads_page_lines"
check "signed in from the start, the tray never says Not signed in" "! grep -qE '$signed_out_line' '$work/seen'"
[ "$failures" -eq 0 ] || { say "lines seen:"; sort "$work/seen" | uniq -c; }
end_process "$prog"
prog=""

[ "$failures" -eq 0 ] || tray_report
say "$failures failed"
[ "$failures" -eq 0 ]

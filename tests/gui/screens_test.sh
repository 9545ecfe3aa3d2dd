#!/usr/bin/env bash
# The program's window against a stand-in service (fake_site.py): signed in with a typed
# code, the Overview screen shows the account and its chart, the Activity screen its
# requests. Run through with-display.
#   screens_test.sh <tolvara-connect> <folder for screenshots>
set -uo pipefail
exe=$1
shots="$2/screens-shots"
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$shots"
work=$(mktemp -d)
test_name=screens_test
. "$(dirname "$0")/checks.sh"

start_fake_site

cat >"$work/page-test.js" <<'JS'
(async () => {
  const b = window.__TVA_BRIDGE__;
  const say = (...a) => console.log('TVA-TEST ' + a.join(' '));
  const until = async (find) => {
    for (let i = 0; i < 600; i += 1) {
      const found = find();
      if (found) return found;
      await new Promise((r) => setTimeout(r, 100));
    }
    return null;
  };
  const text = (selector) => document.querySelector(selector)?.textContent ?? null;
  await b.invoke('auth_start', { locale: 'en' }).catch((e) => say('auth_start', JSON.stringify(e)));
  await b.invoke('auth_submit_code', { code: 'ABCD2345' }).then(() => say('signed in'), (e) => say('sign-in failed', JSON.stringify(e)));
  const nav = await until(() => (document.querySelectorAll('nav .nav-item').length === 5 ? document.querySelectorAll('nav .nav-item') : null));
  if (!nav) return say('no navigation');
  nav[0].click();
  say('overview account', await until(() => text('[data-card="account"] .row-label')));
  say('overview balance', await until(() => text('[data-card="account"] [data-part="balance"] .figure')));
  say('overview chart', await until(() => document.querySelectorAll('[data-card="chart"] .bar').length), await until(() => text('[data-card="chart"] .ranking .row-label')));
  say('overview machine', await until(() => text('[data-card="machines"] [data-part="machines"] .row-label')));
  nav[2].click();
  say('activity request', await until(() => text('[data-request="req-1"] .row-label')));
  say('done');
})();
JS

TVA_TEST_SCRIPT="$work/page-test.js" TVA_API_ORIGIN="$origin" TVA_SITE_ORIGIN="$origin" "$exe" >"$work/out" 2>"$work/err" &
prog=$!
wait_with_progress 120 "grep -q 'TVA-TEST done' '$work/err' '$work/out'" 'TVA-TEST' "$work/err" "$work/out" ||
  fail "the page went through both screens"
import -window root "$shots/last.png" 2>/dev/null || true
log=$(cat "$work/err" "$work/out")
check "the typed code signs in at the stand-in service" "grep -q 'TVA-TEST signed in' <<<\"\$log\""
check "the Overview shows the account" "grep -q 'TVA-TEST overview account Mai From The Fake' <<<\"\$log\""
check "the Overview shows the balance" "grep -q 'TVA-TEST overview balance \\\$42.50' <<<\"\$log\""
check "the Overview draws the chart and ranks the model" "grep -q 'TVA-TEST overview chart 2 fake-model-one' <<<\"\$log\""
check "the Overview lists the machine" "grep -q 'TVA-TEST overview machine Fake desk' <<<\"\$log\""
check "the Activity screen lists the request" "grep -q 'TVA-TEST activity request fake-model-one' <<<\"\$log\""
check "the account calls carry the session" "grep -q 'GET /api/v1/connect-app/summary Bearer fake-access' '$work/requests.log'"
[ "$failures" -eq 0 ] || { say "page output:"; grep 'TVA-TEST' <<<"$log"; }
say "$failures failed"
[ "$failures" -eq 0 ]

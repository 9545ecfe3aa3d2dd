#!/usr/bin/env bash
# The Antigravity panel and the Sell screen of the program (run through with-display) against
# the fake service and a fake local model server: signed in with a code, the Connect screen's
# Antigravity panel shows that the relay is not available on this system; the Sell screen
# lists the supplier's source and earnings, checks the typed address of the local model
# server and reports its models to the service.
#   sell_test.sh <tolvara-connect> <fake_service_process> <folder for screenshots>
set -uo pipefail
exe=$1
fake=$2
shots="$3/sell-shots"
mkdir -p "$shots"
work=$(mktemp -d)
pid=""
fake_pid=""
local_pid=""

test_name=sell_test
. "$(dirname "$0")/checks.sh"
finish() {
  at_exit_end_program "$pid"
  end_process "$local_pid"
  stop_fake_service
  rm -rf "$work"
  at_exit_status
}
trap finish EXIT

start_fake_service "$fake"

# The local model server: an OpenAI-style model list on a free port, written to a file.
cat >"$work/local.py" <<'PY'
import sys
sys.dont_write_bytecode = True
sys.path.insert(0, sys.argv[2])
from stand_in import NOT_FOUND, JsonHandler, serve  # noqa: E402


class Models(JsonHandler):
    def do_GET(self):
        if self.path.split("?")[0] != "/v1/models":
            return self.send(404, NOT_FOUND)
        self.send(200, {"object": "list", "data": [
            {"id": "fake-model-one", "object": "model"}, {"id": "fake-model-two", "object": "model"}]})


serve(Models, sys.argv[1])
PY
python3 "$work/local.py" "$work/local-port" "$(dirname "$0")" 4>&- &
local_pid=$!
wait_for 30 "[ -s '$work/local-port' ]" || fail "the local model server started"
local_url="http://127.0.0.1:$(cat "$work/local-port" 2>/dev/null)"

script="$work/page-test.js"
sed "s|@LOCAL_URL@|$local_url|" >"$script" <<'JS'
(async () => {
  const b = window.__TVA_BRIDGE__;
  const say = (...a) => console.log('TVA-TEST ' + a.join(' '));
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (find, ms = 90000) => {
    for (const end = Date.now() + ms; Date.now() < end; await sleep(100)) {
      const found = find();
      if (found) return found;
    }
    return null;
  };
  const text = (selector) => document.querySelector(selector)?.textContent ?? null;
  if (localStorage.getItem('tva.lang') !== 'en') {
    localStorage.setItem('tva.lang', 'en');
    localStorage.setItem('tva.choice.onboarding.done', '1');
    location.reload();
    return;
  }
  await until(() => document.querySelector('[data-view="sign-in"]'));
  await b.invoke('auth_start', { locale: 'en' }).catch((e) => say('auth_start', JSON.stringify(e)));
  await b.invoke('auth_submit_code', { code: 'ABCD1234' }).then(
    () => say('signed in'),
    (e) => say('auth_submit_code', JSON.stringify(e)),
  );

  // The Antigravity panel, chosen in the Connect screen's chooser (wide or narrow).
  const chooser = await until(() => document.querySelector('.connect-chooser'));
  if (!chooser) return say('no chooser');
  const wide = chooser.querySelector('[data-tool="antigravity"]');
  if (wide) wide.click();
  else {
    chooser.querySelector('.picker-field').click();
    const option = await until(() => [...document.querySelectorAll('[role="option"]')].find((o) => o.textContent.includes('Antigravity')));
    if (!option) return say('no antigravity option');
    option.click();
  }
  const panel = await until(() => document.querySelector('.relay-panel[data-relay-state]'));
  say('relay state', panel && panel.getAttribute('data-relay-state'));
  say('relay notice', panel && panel.querySelector('.notice, [role="status"], p')?.textContent);
  say('relay buttons', panel ? panel.querySelectorAll('button').length : -1);
  say('antigravity shown');
  await sleep(3000); // room for the screenshot

  // The Sell screen.
  const nav = await until(() => (document.querySelectorAll('nav .nav-item').length === 5 ? document.querySelectorAll('nav .nav-item') : null));
  if (!nav) return say('no navigation');
  nav[3].click();
  const source = await until(() => document.querySelector('[data-screen="sell"] .source-entry'));
  say('source', source && source.querySelector('.choice-label')?.textContent, '|', source && source.querySelector('.choice-text .small')?.textContent);
  say('earnings total', await until(() => text('.sell-screen .earnings .earnings-total')));
  say('earnings lines', [...document.querySelectorAll('.sell-screen .earnings p.small')].map((p) => p.textContent).join(' | '));
  say('earnings row', [...document.querySelectorAll('.sell-screen .earnings-rows li')].map((li) => [...li.children].map((c) => c.textContent).join(' / ')).join(' | '));
  say('status card', document.querySelectorAll('.sell-screen .status-card').length);

  // The local tool: once detection and its check are over, the address is typed under "Other".
  const local = await until(() => document.querySelector('.sell-screen .local-tool'));
  if (!local) return say('no local tool');
  await until(() => (local.querySelector('.choice-list') || [...local.querySelectorAll('p')].some((p) => p.textContent.startsWith('No tool answered'))) && !local.textContent.includes('Checking…'));
  local.querySelector('.disclosure-title').click();
  const field = await until(() => local.querySelector('input[type="url"]'));
  if (!field) return say('no address field');
  const url = '@LOCAL_URL@';
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(field, url);
  field.dispatchEvent(new Event('input', { bubbles: true }));
  await until(() => local.querySelector('.disclosure-hint')?.textContent === url);
  field.dispatchEvent(new FocusEvent('blur'));
  say('check', await until(() => {
    const line = local.querySelector('.check-line');
    return line && !local.textContent.includes('Checking…') ? line.textContent : null;
  }));
  const start = [...document.querySelectorAll('.sell-screen .card.local .card-foot button')].find((button) => button.textContent.includes('Start selling'));
  say('source selected', await until(() => document.querySelector('.sell-screen .source-entry [role="radio"][aria-checked="true"]')) ? 'true' : 'false');
  say('start enabled', start ? String(!start.disabled) : 'missing');
  local.querySelector('.check-line')?.scrollIntoView({ block: 'center' });
  say('sell shown');
  await sleep(3000); // room for the screenshot
  say('done');
})();
JS

# The session goes into the keyring: a login keyring, created and unlocked with a password.
eval "$(printf 'test-password' | gnome-keyring-daemon --unlock --components=secrets 4>&-)"

# Neither holds the fake service's input open.
TVA_API_ORIGIN="$origin" TVA_TEST_SCRIPT="$script" "$exe" >"$work/program.out" 2>"$work/program.err" 4>&- &
pid=$!
err="$work/program.err"
wait_for 180 "grep -q 'TVA-TEST antigravity shown' '$err'" || fail "the Antigravity panel was shown"
import -window root "$shots/antigravity.png" 2>/dev/null || true
wait_for 180 "grep -q 'TVA-TEST sell shown' '$err'" || fail "the Sell screen was shown"
import -window root "$shots/sell.png" 2>/dev/null || true
wait_for 60 "grep -q 'TVA-TEST done' '$err'" || fail "the page script ended"
wait_for 30 "grep -q '^local-models ' '$work/fake.err'" || fail "the service heard of the local models"
check "the sign-in with a code went through" "grep -q 'TVA-TEST signed in' '$err'"
check "the Antigravity panel is in its unsupported state" "grep -q 'TVA-TEST relay state unsupported' '$err'"
check "the panel says the relay is not available here" \
  "grep -q 'TVA-TEST relay notice Not available on this system yet: macOS and Windows only.' '$err'"
check "the panel offers no action" "grep -q 'TVA-TEST relay buttons 0' '$err'"
check "the Sell screen lists the approved source, not connected" \
  "grep -q 'TVA-TEST source Home gateway | 2 models · Approved · not connected' '$err'"
check "the source is selected" "grep -q 'TVA-TEST source selected true' '$err'"
check "the earnings add up the days" "grep -q 'TVA-TEST earnings total \\\$3.75' '$err'"
check "the earnings count the requests and the money waiting" \
  "grep -q 'TVA-TEST earnings lines 13 requests answered | \\\$0.50 waiting to be posted to your balance' '$err'"
check "the earnings list the source" "grep -q 'TVA-TEST earnings row Home gateway / 13 / \\\$3.75' '$err'"
check "nothing is selling: no status card" "grep -q 'TVA-TEST status card 0' '$err'"
check "the typed local server answers with its models" "grep -q 'TVA-TEST check It answers: 2 models.' '$err'"
check "selling can start with the source and the local server" "grep -q 'TVA-TEST start enabled true' '$err'"
check "the service is told the local server's models" \
  "grep -q '^local-models .*\"models\":\\[\"fake-model-one\",\"fake-model-two\"\\]' '$work/fake.err'"
[ "$failures" -eq 0 ] || { grep 'TVA-TEST' "$err"; cat "$work/fake.err"; tail -20 "$err"; }
say "$failures failed"
[ "$failures" -eq 0 ]

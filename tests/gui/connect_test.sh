#!/usr/bin/env bash
# The Connect screen of the program (run through with-display) against the fake service: it
# signs in with a code, then the screen lists the tools found in the prepared home and the
# service's keys.
#   connect_test.sh <tolvara-connect> <fake_service_process> <folder for screenshots>
set -uo pipefail
exe=$1
fake=$2
shots="$3/connect-shots"
mkdir -p "$shots"
work=$(mktemp -d)
pid=""
fake_pid=""

test_name=connect_test
. "$(dirname "$0")/checks.sh"
finish() {
  at_exit_end_program "$pid"
  stop_fake_service
  rm -rf "$work"
  at_exit_status
}
trap finish EXIT

start_fake_service "$fake"

# The home: Claude Code set to the service with the account's key, Codex installed and not set.
key="tv-0123456789abcdef-abc123-0123456789abcdef0123456789abcdef"
mkdir -p "$HOME/bin" "$HOME/.claude"
for tool in claude codex; do printf '#!/bin/sh\necho 1.0.0\n' >"$HOME/bin/$tool" && chmod +x "$HOME/bin/$tool"; done
printf '{"env": {"ANTHROPIC_BASE_URL": "%s", "ANTHROPIC_AUTH_TOKEN": "%s"}}\n' "$origin" "$key" >"$HOME/.claude/settings.json"
printf 'PATH="$HOME/bin:$PATH"\n' >"$HOME/.profile"
cp "$HOME/.profile" "$HOME/.bash_profile"
export PATH="$HOME/bin:$PATH"

script="$work/page-test.js"
cat >"$script" <<'JS'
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
  // The key picker shows once the account's keys are in; the status line names the key from then.
  const key = await until(() => document.querySelector('.key-picker .picker-field'));
  say('key', key && key.getAttribute('aria-label'));
  const status = await until(() => {
    const line = document.querySelector('.tool-panel .tool-status');
    return line && line.textContent.includes('·') ? line.textContent : null;
  });
  say('status', status);
  document.querySelector('.connect-chooser .picker-field').click();
  await until(() => document.querySelectorAll('[role="option"]').length > 0);
  for (const option of document.querySelectorAll('[role="option"]')) say('option', option.textContent);
  say('ready');
})();
JS

# The session goes into the keyring: a login keyring, created and unlocked with a password.
eval "$(printf 'test-password' | gnome-keyring-daemon --unlock --components=secrets 4>&-)"

# Neither holds the fake service's input open.
TVA_API_ORIGIN="$origin" TVA_TEST_SCRIPT="$script" "$exe" >"$work/program.out" 2>"$work/program.err" 4>&- &
pid=$!
err="$work/program.err"
wait_for 180 "grep -q 'TVA-TEST ready' '$err'" || fail "the page got ready"
import -window root "$shots/connect.png" 2>/dev/null || true
check "the sign-in with a code went through" "grep -q 'TVA-TEST signed in' '$err'"
check "Claude Code reads as connected with the account's key" \
  "grep -q 'TVA-TEST status Connected to TOLVARA · Key Work laptop' '$err'"
check "the key picker offers the active key" "grep -q 'TVA-TEST key API key: Work laptop' '$err'"
check "the chooser lists Codex as installed and not connected" "grep -q 'TVA-TEST option ChatGPT Codex CLI / App.*Not connected' '$err'"
check "the chooser lists a tool that is not installed" "grep -q 'TVA-TEST option OpenCode.*Not installed' '$err'"
[ "$failures" -eq 0 ] || { grep 'TVA-TEST' "$err"; tail -20 "$err"; }
say "$failures failed"
[ "$failures" -eq 0 ]

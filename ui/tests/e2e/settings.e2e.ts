// The Settings screen against the stand-in shell: sign-out with or without revoking this
// computer's keys, the phone sign-in, the alert switches, appearance, running, updates, help.

import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { ACCOUNT_ANSWERS, KEYS, SIGNED_IN_INFO } from './accountData';
import { IDLE_UPDATES, answer, callsOf, emitWhenHeard, openPage, release, tickUntil, useBrowser, type Setup } from './support';

useBrowser();

const NETWORK = { kind: 'network', status: null, code: null, message: 'connection refused' };
const INVITE = 'Qx7_-abcdefghijklmnopqrstuvwxyz0123456789AB';
const GOOD_INVITE = { invite: INVITE, qr_url: `https://tolvara.test/en/go/qr#i=${INVITE}`, expires_in: 125, poll_after_ms: 200 };
const DEVICE_KEYS = [
  { id: KEYS[0].id, name: 'Claude Code on test-machine', tool: 'claude-code', created_at: 0 },
  { id: KEYS[1].id, name: 'Codex on test-machine', tool: 'codex', created_at: 0 },
];

async function settings(setup: Setup = {}): Promise<Page> {
  const page = await openPage({
    ...setup,
    storage: { 'tva.lang': 'en', 'tva.choice.tab': 'settings', ...setup.storage },
    answers: { ...ACCOUNT_ANSWERS, desktop_prefs: { background: true, autostart: false }, device_keys: [], auth_sign_out: null, ...setup.answers },
  });
  const screen = page.locator('[data-screen="settings"]');
  if (setup.clock === 'paused') await tickUntil(page, async () => (await screen.count()) === 1);
  else await screen.waitFor();
  return page;
}

const card = (page: Page, name: string) => page.locator(`[data-card="${name}"]`);

describe('sign-out', () => {
  it('asks plainly when this computer made no keys, and can be cancelled', async () => {
    const page = await settings();
    await card(page, 'account').getByRole('button', { name: 'Sign out' }).click();
    const dialog = page.getByRole('dialog');
    expect(await dialog.locator('h2').textContent()).toBe('Sign out of TOLVARA Connect?');
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    expect(await page.getByRole('dialog').count()).toBe(0);
    await card(page, 'account').getByRole('button', { name: 'Sign out' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Sign out' }).click();
    await page.locator('[data-view="sign-in"]').waitFor();
    expect(await callsOf(page, 'keys_revoke')).toEqual([]);
    expect(await callsOf(page, 'auth_sign_out')).toHaveLength(1);
  });

  it('keeps the keys when asked: no revocation', async () => {
    const page = await settings({ answers: { device_keys: DEVICE_KEYS } });
    await card(page, 'account').getByRole('button', { name: 'Sign out' }).click();
    const dialog = page.getByRole('dialog');
    expect(await dialog.locator('h2').textContent()).toBe("Revoke this computer's keys?");
    expect(await dialog.locator('[data-part="device-keys"] li').allTextContents()).toEqual(['Claude Code on test-machine', 'Codex on test-machine']);
    await dialog.getByRole('button', { name: 'Keep the keys' }).click();
    await page.locator('[data-view="sign-in"]').waitFor();
    expect(await callsOf(page, 'keys_revoke')).toEqual([]);
  });

  it('revokes the keys, and a failed revocation keeps the user signed in with the message', async () => {
    const page = await settings({ answers: { device_keys: DEVICE_KEYS, keys_revoke: null }, failures: { keys_revoke: [NETWORK] }, holds: ['keys_revoke'] });
    await card(page, 'account').getByRole('button', { name: 'Sign out' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByRole('button', { name: 'Revoke 2 keys and sign out' }).click();
    // While it runs the dialog stays and the other button is disabled.
    await expect.poll(() => dialog.getByRole('button', { name: 'Keep the keys' }).isDisabled()).toBe(true);
    await page.keyboard.press('Escape');
    expect(await page.getByRole('dialog').count()).toBe(1);
    expect(await release(page, 'keys_revoke')).toBe(1);
    await dialog.getByText('connection refused').waitFor();
    expect(await page.locator('[data-view="signed-in"]').count()).toBe(1);
    await dialog.getByRole('button', { name: 'Revoke 2 keys and sign out' }).click();
    await page.locator('[data-view="sign-in"]').waitFor();
    expect(await callsOf(page, 'keys_revoke')).toEqual([{ ids: [KEYS[0].id, KEYS[1].id] }, { ids: [KEYS[0].id, KEYS[1].id] }]);
  });

  it('shows the sign-in screen with the failure when signing out fails', async () => {
    const page = await settings({ failures: { auth_sign_out: [{ ...NETWORK, message: 'could not reach the service' }] } });
    await card(page, 'account').getByRole('button', { name: 'Sign out' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Sign out' }).click();
    await page.locator('[data-view="sign-in"]').getByText('could not reach the service').waitFor();
  });

  it('shows this computer, the server, and the warning when the session is not kept', async () => {
    const page = await settings({ answers: { app_info: { ...SIGNED_IN_INFO, persistent_session: false } } });
    const account = card(page, 'account');
    expect(await account.locator('dd').allTextContents()).toEqual(['test-machine', 'https://api.tolvara.test']);
    await account.getByText(/no system keychain/).waitFor();
    await account.getByRole('button', { name: 'Sessions on the web' }).click();
    expect(await callsOf(page, 'web_handoff')).toEqual([{ next: '/dashboard/account/security' }]);
  });
});

describe('phone sign-in', () => {
  const open = async (page: Page) => {
    await card(page, 'phone').getByRole('button', { name: 'Sign a phone in' }).click();
    return page.getByRole('dialog');
  };

  it('shows the QR code with its countdown, then the phone that claimed it, and allows it', async () => {
    // The page's time moves only as the test says until the countdown has been read.
    const page = await settings({
      clock: 'paused',
      answers: { go_qr_invite_create: GOOD_INVITE, go_qr_invite_status: { status: 'waiting' }, go_qr_invite_answer: null },
    });
    const dialog = await open(page);
    const qr = dialog.getByRole('img', { name: 'QR code for TOLVARA Go' });
    await tickUntil(page, async () => (await qr.count()) === 1);
    expect(await qr.getAttribute('data-modules')).toBe('37');
    const expires = dialog.locator('[data-part="expires"]');
    expect(await expires.textContent()).toBe('Expires in 02:05');
    // Its last step within these 60 s came less than a second before their end: 65 or 66 s,
    // as the steps fall against the answer.
    await page.clock.runFor(60_000);
    expect(await expires.textContent()).toMatch(/^Expires in 01:0[56]$/);
    await page.clock.resume();

    await answer(page, 'go_qr_invite_status', { status: 'claimed', phone: { device: 'x'.repeat(65), platform: 'android', app_version: '2.1', network: '203.0.113.9' } });
    await page.clock.runFor(400);
    await dialog.getByText('This phone wants to sign in to your account:').waitFor();
    expect(await dialog.locator('dd').allTextContents()).toEqual(['Unknown', 'Android · TOLVARA Go 2.1', '203.0.113.9']);
    await answer(page, 'go_qr_invite_status', { status: 'claimed' });
    await dialog.getByRole('button', { name: 'Allow' }).click();
    await dialog.getByText('Allowed. The phone is finishing signing in…').waitFor();
    expect(await callsOf(page, 'go_qr_invite_answer')).toEqual([{ invite: INVITE, allow: true }]);
    await answer(page, 'go_qr_invite_status', { status: 'signed_in' });
    await page.clock.runFor(400);
    await dialog.getByText(/The phone is signed in/).waitFor();
    await dialog.getByRole('button', { name: 'Devices on the web' }).click();
    await dialog.getByRole('button', { name: 'Done' }).click();
    expect(await page.getByRole('dialog').count()).toBe(0);
    expect(await callsOf(page, 'go_qr_invite_status')).toEqual(expect.arrayContaining([{ invite: INVITE }]));
  });

  it.each([
    ['another invite in the address', { ...GOOD_INVITE, qr_url: `https://tolvara.test/en/go/qr#i=${'B'.repeat(43)}` }],
    ['a poll period of 0', { ...GOOD_INVITE, poll_after_ms: 0 }],
    ['an address off the site', { ...GOOD_INVITE, qr_url: `https://elsewhere.test/en/go/qr#i=${INVITE}` }],
  ])('refuses %s, and shows a new code on request', async (_name, bad) => {
    const page = await settings({ answers: { go_qr_invite_create: bad } });
    const dialog = await open(page);
    await dialog.getByText('Could not make a QR code: Try again').waitFor();
    await answer(page, 'go_qr_invite_create', GOOD_INVITE);
    await dialog.getByRole('button', { name: 'Show a new code' }).click();
    await dialog.getByRole('img', { name: 'QR code for TOLVARA Go' }).waitFor();
  });

  it('says when phone sign-in is switched off, and ends on a denial or an expired code', async () => {
    const page = await settings({ failures: { go_qr_invite_create: [{ kind: 'http', status: 404, code: null, message: 'Not Found' }] }, answers: { go_qr_invite_create: GOOD_INVITE, go_qr_invite_status: { status: 'expired' } } });
    const dialog = await open(page);
    await dialog.getByText('TOLVARA Go is switched off on TOLVARA.').waitFor();
    await dialog.getByRole('button', { name: 'Show a new code' }).click();
    await dialog.getByText('The code expired. Show a new one to try again.').waitFor();
  });

  it('ends with the denial when the phone is denied here', async () => {
    const page = await settings({ answers: { go_qr_invite_create: GOOD_INVITE, go_qr_invite_status: { status: 'claimed', phone: { device: 'Pixel' } }, go_qr_invite_answer: null } });
    const dialog = await open(page);
    await dialog.getByRole('button', { name: 'Deny' }).click();
    await dialog.getByText('Denied. That phone cannot sign in.').waitFor();
    expect(await callsOf(page, 'go_qr_invite_answer')).toEqual([{ invite: INVITE, allow: false }]);
  });
});

describe('notifications, appearance and running', () => {
  it('stores the switches and the low-balance amount, and sends a test notification', async () => {
    const page = await settings({ storage: { 'tva.choice.alerts.drift': 'off' }, answers: { notify_show: null } });
    const alerts = card(page, 'alerts');
    expect(await alerts.locator('[data-group] h3').allTextContents()).toEqual(['Account and money', 'Tools', 'Selling and the app']);
    expect(await alerts.getByRole('switch', { name: /Settings changed by another program/ }).getAttribute('aria-checked')).toBe('false');
    await alerts.getByRole('switch', { name: /Spending limits/ }).click();
    expect(await page.evaluate(() => localStorage.getItem('tva.choice.alerts.limits'))).toBe('off');

    const amount = alerts.getByRole('textbox');
    await alerts.getByText('Under (USD)').waitFor();
    await alerts.getByText(/^No amount yet/).waitFor();
    await amount.fill('50 000,5');
    expect(await page.evaluate(() => localStorage.getItem('tva.choice.alerts.balance_threshold'))).toBe('500005');
    await alerts.getByText('Checked every 5 minutes while the app runs.', { exact: true }).waitFor();
    await amount.fill('-3');
    expect(await page.evaluate(() => localStorage.getItem('tva.choice.alerts.balance_threshold'))).toBe('');
    await alerts.getByRole('switch', { name: /Low balance/ }).click();
    expect(await amount.count()).toBe(0);

    await alerts.getByRole('button', { name: 'Send a test notification' }).click();
    await alerts.getByText(/^Sent\. If nothing showed up/).waitFor();
    const [sent] = await callsOf(page, 'notify_show');
    expect(sent).toMatchObject({ title: 'TOLVARA Connect', body: 'Notifications work.', quietSecs: 0 });
    expect(String(sent.tag)).toMatch(/^test\.\d+$/);
  });

  it('switches theme and language', async () => {
    const page = await settings();
    await card(page, 'appearance').getByRole('radio', { name: 'Dark' }).click();
    await expect.poll(() => page.evaluate(() => document.documentElement.className)).toBe('dark');
    await card(page, 'appearance').getByRole('radio', { name: 'Tiếng Việt' }).click();
    await expect.poll(() => page.evaluate(() => document.documentElement.lang)).toBe('vi');
    expect(await callsOf(page, 'set_language')).toContainEqual({ lang: 'vi' });
    expect(await page.evaluate(() => [localStorage.getItem('tva.theme'), localStorage.getItem('tva.lang')])).toEqual(['dark', 'vi']);
  });

  it('saves the running switches, takes the answer, and keeps the old state on failure', async () => {
    const page = await settings({ answers: { set_autostart: { background: true, autostart: true } }, failures: { set_background: [NETWORK] } });
    const running = card(page, 'running');
    const keep = running.getByRole('switch', { name: /Keep running/ });
    await expect.poll(() => keep.getAttribute('aria-checked')).toBe('true');
    await keep.click();
    await running.getByText('Could not save: connection refused').waitFor();
    expect(await keep.getAttribute('aria-checked')).toBe('true');
    await running.getByRole('switch', { name: /Open at login/ }).click();
    await expect.poll(() => running.getByRole('switch', { name: /Open at login/ }).getAttribute('aria-checked')).toBe('true');
    expect(await callsOf(page, 'set_autostart')).toEqual([{ enabled: true }]);
  });
});

describe('updates and help', () => {
  it('says so, and offers no check, when the build has no updates', async () => {
    const page = await settings({ answers: { updates_status: { ...IDLE_UPDATES, phase: 'unavailable' } } });
    const updates = card(page, 'updates');
    await expect.poll(() => updates.locator('[data-part="update-line"]').textContent()).toBe('Updates are not available in this build');
    expect(await updates.getByRole('button', { name: 'Check for updates' }).count()).toBe(0);
  });

  it('follows the update status: check, download, ready, restart and its failure', async () => {
    const page = await settings({ answers: { updates_check: null }, failures: { updates_install: [{ kind: 'other', status: null, code: null, message: 'signature mismatch' }] } });
    const updates = card(page, 'updates');
    expect(await updates.locator('.row-label').textContent()).toBe('Version 1.3.9');
    await updates.getByRole('button', { name: 'Check for updates' }).click();
    expect(await callsOf(page, 'updates_check')).toHaveLength(1);
    await emitWhenHeard(page, 'updates://status', { ...IDLE_UPDATES, phase: 'downloading', version: '1.4.0', downloaded: 5, total: 10 });
    await expect.poll(() => updates.locator('[data-part="update-line"]').textContent()).toBe('Downloading 1.4.0… 50%');
    expect(await updates.getByRole('button', { name: 'Check for updates' }).isDisabled()).toBe(true);
    await emitWhenHeard(page, 'updates://status', { ...IDLE_UPDATES, phase: 'up_to_date', last_checked: Date.parse('2026-12-13T08:05:00') });
    await expect.poll(() => updates.locator('[data-part="update-line"]').textContent()).toBe('You have the latest version · Checked at 08:05 AM');
    await emitWhenHeard(page, 'updates://status', { ...IDLE_UPDATES, phase: 'ready', version: '1.4.0', notes: 'Faster start.' });
    await updates.getByText('Version 1.4.0 is ready').waitFor();
    await updates.getByRole('button', { name: 'Restart to update' }).click();
    await updates.getByText('The update could not be installed: signature mismatch. Download it from the website instead.').waitFor();
  });

  it('names the files an earlier update left aside beside every phase, never as a failure', async () => {
    const page = await settings();
    const updates = card(page, 'updates');
    const aside = ['/opt/tolvara/.tolvara-connect.moved-aside', '/opt/tolvara/.tolvara-connect.moved-aside-2'];
    const note = `An earlier update left this beside the app; remove it if you do not need it: ${aside.join(', ')}`;
    const phases: [Record<string, unknown>, string][] = [
      [{ phase: 'up_to_date', last_checked: Date.parse('2026-12-13T08:05:00') }, 'You have the latest version · Checked at 08:05 AM'],
      [{ phase: 'checking' }, 'Checking…'],
      [{ phase: 'downloading', version: '1.4.0', downloaded: 5, total: 10 }, 'Downloading 1.4.0… 50%'],
      [{ phase: 'ready', version: '1.4.0' }, 'Version 1.4.0 is ready'],
      [{ phase: 'error', error: 'offline' }, 'Could not check: offline'],
    ];
    for (const [status, line] of phases) {
      await emitWhenHeard(page, 'updates://status', { ...IDLE_UPDATES, ...status, left_aside: aside });
      await expect.poll(() => updates.locator('[data-part="update-line"]').textContent()).toBe(line);
      expect(await updates.getByRole('status').filter({ hasText: note }).count()).toBe(1);
    }
    await emitWhenHeard(page, 'updates://status', { ...IDLE_UPDATES, phase: 'up_to_date' });
    await expect.poll(() => updates.getByText(note).count()).toBe(0);
  });

  it('opens the release notes, the diagnostic report, the guides and the log folder', async () => {
    const page = await settings({ answers: { open_logs: null, diagnostics: 'report\n' } });
    const help = card(page, 'help');
    expect(await help.locator('.mono').textContent()).toBe('linux-x64 · 1.3.9');
    await help.getByRole('button', { name: "What's New" }).click();
    await page.getByRole('dialog').getByRole('heading', { name: "What's new in 1.3.9" }).waitFor();
    await page.keyboard.press('Escape');
    await help.getByRole('button', { name: 'Diagnostic Report…' }).click();
    await page.getByRole('dialog').getByRole('heading', { name: 'Diagnostic report' }).waitFor();
    await page.keyboard.press('Escape');
    await help.getByRole('button', { name: 'Guides' }).click();
    await help.getByRole('button', { name: 'Open the log folder' }).click();
    expect(await callsOf(page, 'open_web')).toEqual([{ path: '/en/dashboard/docs' }]);
    expect(await callsOf(page, 'open_logs')).toHaveLength(1);
  });
});


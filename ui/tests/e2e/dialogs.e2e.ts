// The quick search and the dialogs over the screens: agent sign-in, software update and its
// banner, and the diagnostic report.

import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { ACCOUNT_ANSWERS } from './accountData';
import { IDLE_UPDATES, answer, callsOf, emitWhenHeard, failNext, openPage, release, useBrowser, type Setup } from './support';

useBrowser();

// Qwen Code's logo has no file: the neutral mark shows after the failed load.
const NO_QWEN_LOGO = /Failed to load resource.*404/;
const NETWORK = { kind: 'network', status: null, code: null, message: 'connection refused' };

async function signedIn(setup: Setup = {}): Promise<Page> {
  const page = await openPage({
    expectedConsole: NO_QWEN_LOGO,
    ...setup,
    storage: { 'tva.lang': 'en', 'tva.choice.tab': 'activity', ...setup.storage },
    answers: { ...ACCOUNT_ANSWERS, requests_list: { data: [] }, notifications_list: [], ...setup.answers },
  });
  await page.locator('[data-view="signed-in"]').waitFor();
  return page;
}

const options = (page: Page) => page.getByRole('dialog').getByRole('option');
const shown = (page: Page) => page.locator('[data-screen]').getAttribute('data-screen');

async function palette(page: Page): Promise<void> {
  await page.keyboard.press('Control+k');
  await page.getByRole('dialog').getByRole('heading', { name: 'Quick search' }).waitFor();
}

async function choose(page: Page, query: string): Promise<void> {
  await palette(page);
  await page.getByRole('combobox').fill(query);
  await options(page).first().click();
}

describe('quick search', () => {
  it.each([
    [null, ['Start selling…']],
    [{ running: true, settings: { paused: true } }, ['Resume selling', 'Stop selling']],
    [{ running: true, settings: { paused: false } }, ['Pause selling', 'Stop selling']],
  ])('with the selling status %j offers %j', async (status, selling) => {
    const page = await signedIn({ answers: status === null ? {} : { sell_status: status } });
    await palette(page);
    await expect.poll(async () => (await options(page).allTextContents()).filter((t) => /selling/i.test(t))).toEqual(selling);
    const all = await options(page).allTextContents();
    expect(all.slice(0, 6)).toEqual(['Overview1', 'Connect2', 'Activity3', 'Sell tokens4', 'Settings5', 'Antigravity']);
    expect(all.length).toBe(5 + 24 + 6 + selling.length + 4);
  });

  it('goes to screens and tools, finds Vietnamese keywords, refreshes and opens dialogs', async () => {
    const page = await signedIn({ answers: { diagnostics: 'report\n', updates_check: null } });
    await choose(page, 'overview');
    await expect.poll(() => shown(page)).toBe('overview');
    await choose(page, 'qwen');
    await expect.poll(() => shown(page)).toBe('connect');
    await choose(page, 'lam moi');
    await expect.poll(() => page.locator('[data-refresh]').getAttribute('data-refresh')).toBe('1');
    await choose(page, 'ho tro');
    await page.getByRole('dialog').getByRole('heading', { name: 'Diagnostic report' }).waitFor();
    await page.keyboard.press('Escape');
    await choose(page, 'nap tien');
    expect(await callsOf(page, 'web_handoff')).toEqual([{ next: '/dashboard/billing' }]);
  });

  it('pauses selling with a toast and says when stopping fails', async () => {
    const page = await signedIn({ answers: { sell_status: { running: true, settings: { paused: false } }, sell_pause: {} }, failures: { sell_stop: [NETWORK] } });
    const changed = page.evaluate(() => new Promise<boolean>((resolve) => addEventListener('tva:sell-changed', () => resolve(true), { once: true })));
    await choose(page, 'pause selling');
    await page.getByText('Selling paused.').waitFor();
    expect(await changed).toBe(true);
    expect(await callsOf(page, 'sell_pause')).toEqual([{ paused: true }]);
    await choose(page, 'stop selling');
    await page.getByText('connection refused').waitFor();
  });
});

describe('agent sign-in', () => {
  const REQUEST = { client_id: 'tolvara-cli', device_name: 'desk', callback: 'http://127.0.0.1:4545/callback' };

  it('shows the request and what the account holds, and allows it', async () => {
    const page = await signedIn({
      answers: { agent_sign_in_pending: REQUEST, agent_sign_in_inspect: { client_name: null, device_name: 'desk-2', app_sign_ins: 5, max_app_sign_ins: 5 }, agent_sign_in_answer: { approved: true, delivered: true } },
      holds: ['agent_sign_in_inspect'],
    });
    const dialog = page.locator('[data-dialog="agent-sign-in"]');
    await dialog.getByText('Checking the request…').waitFor();
    expect(await page.getByRole('button', { name: 'Allow' }).isDisabled()).toBe(true);
    expect(await release(page, 'agent_sign_in_inspect')).toBe(1);
    await dialog.getByText('5 apps are already signed in to this account. Allowing this one signs out the app unused the longest.').waitFor();
    expect(await page.getByRole('dialog').locator('h2').textContent()).toBe('Sign in TOLVARA CLI');
    await dialog.getByText('Computer: desk-2').waitFor();
    await dialog.getByText('The answer goes to http://127.0.0.1:4545/callback on this computer.').waitFor();
    await page.getByRole('button', { name: 'Allow' }).click();
    await page.getByText('TOLVARA CLI is signed in.').waitFor();
    expect(await page.getByRole('dialog').count()).toBe(0);
    expect(await callsOf(page, 'agent_sign_in_answer')).toEqual([{ approve: true }]);
  });

  it('tells when the answer was not taken, and keeps the dialog on a failure', async () => {
    const page = await signedIn({
      answers: { agent_sign_in_pending: { ...REQUEST, client_id: 'my-agent' }, agent_sign_in_inspect: { app_sign_ins: 1, max_app_sign_ins: 5 }, agent_sign_in_answer: { approved: false, delivered: false } },
      failures: { agent_sign_in_answer: [{ kind: 'other', status: null, code: null, message: 'No sign-in is waiting' }] },
    });
    const dialog = page.locator('[data-dialog="agent-sign-in"]');
    await dialog.getByText('It signs in as an app and uses none of your API keys (1 of 5 apps signed in).').waitFor();
    await page.getByRole('button', { name: 'Deny' }).click();
    await dialog.getByText('No sign-in is waiting').waitFor();
    await page.getByRole('button', { name: 'Deny' }).click();
    await page.getByText('my-agent did not take the answer; it may have stopped waiting. Start the sign-in again.').waitFor();
  });

  it('is dismissed by Escape, and follows a new request', async () => {
    const page = await signedIn({ answers: { agent_sign_in_pending: null, agent_sign_in_dismiss: null, agent_sign_in_inspect: {} } });
    await expect.poll(async () => (await callsOf(page, 'agent_sign_in_pending')).length).toBe(1);
    await answer(page, 'agent_sign_in_pending', REQUEST);
    await emitWhenHeard(page, 'agent-sign-in://request', null);
    await page.locator('[data-dialog="agent-sign-in"]').waitFor();
    await page.keyboard.press('Escape');
    await expect.poll(() => page.locator('[data-dialog="agent-sign-in"]').count()).toBe(0);
    expect(await callsOf(page, 'agent_sign_in_dismiss')).toHaveLength(1);
  });

  it('offers only the browser while signed out', async () => {
    const page = await openPage({ storage: { 'tva.lang': 'en' }, answers: { agent_sign_in_pending: REQUEST, agent_sign_in_browser: null } });
    const dialog = page.locator('[data-dialog="agent-sign-in"]');
    await dialog.getByText('Sign in to Connect first, or finish this sign-in in the browser.').waitFor();
    expect(await page.getByRole('button', { name: 'Allow' }).count()).toBe(0);
    await page.getByRole('button', { name: 'Use the browser' }).click();
    await expect.poll(() => dialog.count()).toBe(0);
    expect(await callsOf(page, 'agent_sign_in_inspect')).toEqual([]);
  });
});

describe('updates and the diagnostic report', () => {
  it('checks on opening, shows each phase, and restarts when ready', async () => {
    const page = await signedIn({ answers: { updates_check: null }, failures: { updates_install: [{ kind: 'other', status: null, code: null, message: 'bad signature' }] } });
    await emitWhenHeard(page, 'app://action', 'check_updates');
    const dialog = page.getByRole('dialog');
    await dialog.getByRole('heading', { name: 'Software Update' }).waitFor();
    await expect.poll(() => callsOf(page, 'updates_check')).toHaveLength(1);
    await emitWhenHeard(page, 'updates://status', { ...IDLE_UPDATES, phase: 'up_to_date' });
    await dialog.getByText('TOLVARA Connect 1.3.9 is the newest version.').waitFor();
    await emitWhenHeard(page, 'updates://status', { ...IDLE_UPDATES, phase: 'error', error: 'offline' });
    await dialog.getByText('Could not check: offline').waitFor();
    await dialog.getByRole('button', { name: 'Try again' }).click();
    await expect.poll(() => callsOf(page, 'updates_check')).toHaveLength(2);
    await emitWhenHeard(page, 'updates://status', { ...IDLE_UPDATES, phase: 'ready', version: '1.4.0', notes: '<b>Faster</b> start.' });
    await dialog.getByText('Version 1.4.0 is ready to install.').waitFor();
    await dialog.getByText('<b>Faster</b> start.').waitFor();
    await dialog.getByRole('button', { name: 'Restart to update' }).click();
    await dialog.getByText('The update could not be installed: bad signature. Download it from the website instead.').waitFor();
  });

  it('names the file an earlier update left aside when up to date and when an update is ready', async () => {
    const page = await signedIn({ answers: { updates_check: null } });
    await emitWhenHeard(page, 'app://action', 'check_updates');
    const dialog = page.getByRole('dialog');
    await expect.poll(() => callsOf(page, 'updates_check')).toHaveLength(1);
    const aside = { left_aside: ['/opt/tolvara/.tolvara-connect.moved-aside'] };
    const note = dialog.getByText('An earlier update left this beside the app; remove it if you do not need it: /opt/tolvara/.tolvara-connect.moved-aside');
    await emitWhenHeard(page, 'updates://status', { ...IDLE_UPDATES, phase: 'up_to_date', ...aside });
    await dialog.getByText('TOLVARA Connect 1.3.9 is the newest version.').waitFor();
    await note.waitFor();
    await emitWhenHeard(page, 'updates://status', { ...IDLE_UPDATES, phase: 'ready', version: '1.4.0', ...aside });
    await dialog.getByText('Version 1.4.0 is ready to install.').waitFor();
    expect(await note.count()).toBe(1);
    expect(await dialog.getByText(/Could not check/).count()).toBe(0);
  });

  it('shows the banner when an update is ready, with its notes and the website fallback', async () => {
    const page = await signedIn({
      answers: { updates_status: { ...IDLE_UPDATES, phase: 'ready', version: '1.4.0', notes: 'Faster start.' } },
      failures: { updates_install: [{ kind: 'other', status: null, code: null, message: 'bad signature' }] },
    });
    const banner = page.locator('[data-part="update-banner"]');
    await banner.getByText('Version 1.4.0 is ready.').waitFor();
    await banner.getByRole('button', { name: "What's new" }).click();
    await banner.getByText('Faster start.').waitFor();
    await banner.getByRole('button', { name: 'Restart to update' }).click();
    await banner.getByText(/bad signature/).waitFor();
    await banner.getByRole('button', { name: 'Download from the website' }).click();
    expect(await callsOf(page, 'open_web')).toEqual([{ path: '/en/dashboard/connect' }]);
  });

  it('shows the report with its time, sends it with a note, and shows failures', async () => {
    const page = await signedIn({ answers: { diagnostics: 'TOLVARA Connect 1.3.9\n', diagnostics_send: { id: '0123456789abcdef' } } });
    await emitWhenHeard(page, 'app://action', 'diagnostics');
    const dialog = page.getByRole('dialog');
    const code = dialog.locator('pre.code');
    await code.waitFor();
    expect(await code.textContent()).toMatch(/^TOLVARA Connect 1\.3\.9\nTime: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\n$/);
    await dialog.getByRole('textbox', { name: 'What happened' }).fill('It froze');
    await dialog.getByRole('button', { name: 'Send to support' }).click();
    await dialog.getByText('Sent. Report ID: 01234567').waitFor();
    expect(await callsOf(page, 'diagnostics_send')).toEqual([{ note: 'It froze' }]);
    expect(await dialog.getByRole('textbox', { name: 'What happened' }).inputValue()).toBe('');
    await failNext(page, 'diagnostics_send', NETWORK);
    await dialog.getByRole('button', { name: 'Send to support' }).click();
    await dialog.getByText('connection refused').waitFor();
  });

  it('shows a failed report', async () => {
    const page = await signedIn({ failures: { diagnostics: [NETWORK] } });
    await emitWhenHeard(page, 'app://action', 'diagnostics');
    await page.getByRole('dialog').getByText('connection refused').waitFor();
  });
});

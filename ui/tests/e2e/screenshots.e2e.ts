// Pictures of every state of the shell and the sign-in screen at the window's start size
// (440 x 760), in both languages and both themes, for a person to look at.

import { readFileSync } from 'node:fs';
import type { Page } from 'playwright-core';
import { afterAll, expect, it } from 'vitest';
import { ACCOUNT_ANSWERS } from './accountData';
import { APP_INFO, IDLE_UPDATES, SCREENSHOTS, closePage, emitWhenHeard, openPage, screenshotPath, useBrowser, type Setup } from './support';

useBrowser();

interface State {
  name: string;
  setup: Setup;
  /** Brings the page into the state; resolves once it is drawn. */
  reach: (page: Page) => Promise<unknown>;
}

const signedIn = { app_info: { ...APP_INFO, signed_in: true } };

// The signed-in screens with one account's data, opened on a screen.
const account = (tab: string, answers: Record<string, unknown> = {}): Setup => ({
  answers: {
    ...ACCOUNT_ANSWERS,
    requests_list: {
      data: [
        { request_id: 'r1', created_at: '2026-12-13T10:00:00Z', public_model: 'claude-sonnet', status: 'success', input_tokens: 1200, output_tokens: 40, total_latency_ms: 900 },
        { request_id: 'r2', created_at: '2026-12-13T09:00:00Z', public_model: 'gpt-5', status: 'rejected', status_code: 403, rejection: { message: 'Key paused' } },
      ],
      pagination: { page: 1, per_page: 30, total: 40, total_pages: 2 },
    },
    notifications_list: [{ id: 'n1', title: 'Plan renews soon', message: 'Your Pro plan renews on 31 January.', is_read: false, created_at: '2026-12-12T08:00:00Z' }],
    desktop_prefs: { background: true, autostart: false },
    ...answers,
  },
  storage: { 'tva.choice.tab': tab },
  // Qwen Code's logo has no file: the quick search shows the neutral mark after the failed load.
  expectedConsole: /Failed to load resource.*404/,
});
const INVITE = 'Qx7_-abcdefghijklmnopqrstuvwxyz0123456789AB';

const STATES: State[] = [
  { name: 'sign-in', setup: {}, reach: (page) => page.locator('[data-view="sign-in"]').waitFor() },
  {
    name: 'sign-in-waiting',
    setup: { answers: { app_info: { ...APP_INFO, persistent_session: false }, auth_start: null } },
    reach: async (page) => {
      await page.locator('[data-view="sign-in"] .button.primary').click();
      await page.locator('#sign-in-code').fill('abcd-efgh');
      await emitWhenHeard(page, 'auth://changed', { status: 'failed', error: null }, 2);
      await page.getByRole('alert').waitFor();
    },
  },
  {
    name: 'start-failed',
    setup: { failures: { app_info: [{ kind: 'network', status: null, code: null, message: 'error sending request: connection refused' }] } },
    reach: (page) => page.getByRole('alert').waitFor(),
  },
  { name: 'signed-in', setup: { answers: signedIn }, reach: (page) => page.locator('[data-view="signed-in"]').waitFor() },
  {
    name: 'more-menu',
    setup: { answers: signedIn },
    reach: async (page) => {
      await page.locator('.more-menu > button').click();
      await page.getByRole('menu').waitFor();
    },
  },
  {
    name: 'close-question',
    setup: { answers: signedIn },
    reach: async (page) => {
      await emitWhenHeard(page, 'app://action', 'ask_close');
      await page.getByRole('dialog').waitFor();
    },
  },
  {
    name: 'whats-new',
    setup: { answers: signedIn, storage: { 'tva.choice.seen_version': '1.3.8' } },
    reach: (page) => page.getByRole('dialog').waitFor(),
  },
  {
    name: 'update-required',
    setup: { answers: { updates_status: { ...IDLE_UPDATES, required: true, phase: 'downloading', version: '1.4.0', downloaded: 3355443, total: 8388608 } } },
    reach: (page) => page.locator('[data-view="update-required"]').waitFor(),
  },
  {
    name: 'update-required-failed',
    setup: { answers: { ...signedIn, updates_status: { ...IDLE_UPDATES, required: true, phase: 'error', version: '1.4.0', error: 'the download stalled' } } },
    reach: (page) => page.getByRole('alert').waitFor(),
  },
  { name: 'overview', setup: account('overview'), reach: (page) => page.locator('[data-card="chart"] .bar').first().waitFor() },
  { name: 'activity', setup: account('activity'), reach: (page) => page.locator('[data-request="r2"]').waitFor() },
  {
    name: 'activity-notices',
    setup: account('activity'),
    reach: async (page) => {
      await page.getByRole('tab').nth(1).click();
      await page.locator('[data-notice]').waitFor();
    },
  },
  { name: 'settings', setup: account('settings'), reach: (page) => page.locator('[data-card="running"] [role="switch"][aria-checked="true"]').waitFor() },
  {
    name: 'phone-sign-in',
    setup: account('settings', { go_qr_invite_create: { invite: INVITE, qr_url: `https://tolvara.test/en/go/qr#i=${INVITE}`, expires_in: 600, poll_after_ms: 60_000 } }),
    reach: async (page) => {
      await page.locator('[data-card="phone"] button').click();
      await page.locator('.qr-frame svg').waitFor();
    },
  },
  {
    name: 'palette',
    setup: account('overview'),
    reach: async (page) => {
      await page.locator('[data-screen="overview"]').waitFor();
      await page.keyboard.press('Control+k');
      await page.getByRole('option').first().waitFor();
    },
  },
  {
    name: 'agent-sign-in',
    setup: account('overview', {
      agent_sign_in_pending: { client_id: 'tolvara-cli', device_name: 'test-machine', callback: 'http://127.0.0.1:4545/callback' },
      agent_sign_in_inspect: { app_sign_ins: 2, max_app_sign_ins: 5 },
    }),
    reach: (page) => page.locator('.dialog-foot .button.primary:not([disabled])').waitFor(),
  },
  {
    name: 'update-ready',
    setup: account('overview', { updates_status: { ...IDLE_UPDATES, phase: 'ready', version: '1.4.0', notes: 'Faster start.' }, updates_check: null }),
    reach: async (page) => {
      await emitWhenHeard(page, 'app://action', 'check_updates');
      await page.locator('.dialog .release-notes').waitFor();
    },
  },
  {
    name: 'diagnostics',
    setup: account('overview', { diagnostics: 'TOLVARA Connect 1.3.9\nSystem: linux-x64\n' }),
    reach: async (page) => {
      await emitWhenHeard(page, 'app://action', 'diagnostics');
      await page.locator('.dialog pre.code').waitFor();
    },
  },
];

const WIDTH = 440;
const HEIGHT = 760;

/** The width and height written in a PNG file's header. */
function pngSize(file: string): { width: number; height: number } {
  const png = readFileSync(file);
  expect(png.toString('latin1', 12, 16)).toBe('IHDR');
  return { width: png.readUInt32BE(16), height: png.readUInt32BE(20) };
}

const CASES = ['vi', 'en'].flatMap((lang) =>
  (['light', 'dark'] as const).flatMap((theme) => STATES.map((state) => [state.name, lang, theme, state] as const)),
);

afterAll(() => {
  console.log(`page screenshots (${CASES.length}): ${SCREENSHOTS}`);
});

it.each(CASES)(`takes a screenshot at ${WIDTH} x ${HEIGHT}: %s, %s, %s`, async (_name, lang, theme, state) => {
  const page = await openPage({
    ...state.setup,
    viewport: { width: WIDTH, height: HEIGHT },
    storage: { 'tva.lang': lang, 'tva.theme': theme, ...state.setup.storage },
  });
  await state.reach(page);
  // What the page itself lays out in, and that nothing sticks out sideways.
  expect(await page.evaluate(() => [innerWidth, innerHeight, document.documentElement.scrollWidth])).toEqual([WIDTH, HEIGHT, WIDTH]);
  expect(await page.evaluate(() => document.documentElement.className)).toBe(theme);
  const file = screenshotPath(`${state.name}-${lang}-${theme}`);
  await page.screenshot({ path: file, animations: 'disabled' });
  expect(pngSize(file)).toEqual({ width: WIDTH, height: HEIGHT });
  await closePage(page);
});

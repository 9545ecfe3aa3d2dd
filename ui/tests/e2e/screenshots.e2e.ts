// Pictures of every state of the shell and the sign-in screen at the window's start size
// (440 x 760), in both languages and both themes, for a person to look at.

import { readFileSync } from 'node:fs';
import type { Page } from 'playwright-core';
import { afterAll, expect, it } from 'vitest';
import { APP_INFO, IDLE_UPDATES, SCREENSHOTS, closePage, emitWhenHeard, openPage, screenshotPath, useBrowser, type Setup } from './support';

useBrowser();

interface State {
  name: string;
  setup: Setup;
  /** Brings the page into the state; resolves once it is drawn. */
  reach: (page: Page) => Promise<unknown>;
}

const signedIn = { app_info: { ...APP_INFO, signed_in: true } };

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

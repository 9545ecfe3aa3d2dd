// Pictures of every state of the shell and the sign-in screen at the window's start size
// (440 x 760), in both languages and both themes, for a person to look at.

import type { Page } from 'playwright-core';
import { expect, it } from 'vitest';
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

it('takes screenshots of each state at 440 x 760 in both languages and both themes', async () => {
  const taken: string[] = [];
  for (const lang of ['vi', 'en']) {
    for (const theme of ['light', 'dark'] as const) {
      for (const state of STATES) {
        const page = await openPage({
          ...state.setup,
          storage: { 'tva.lang': lang, 'tva.theme': theme, ...state.setup.storage },
        });
        await state.reach(page);
        expect(page.viewportSize()).toEqual({ width: 440, height: 760 });
        expect(await page.evaluate(() => document.documentElement.className)).toBe(theme);
        const file = screenshotPath(`${state.name}-${lang}-${theme}`);
        await page.screenshot({ path: file, animations: 'disabled' });
        taken.push(file);
        await closePage(page);
      }
    }
  }
  console.log(`page screenshots (${taken.length}): ${SCREENSHOTS}`);
});

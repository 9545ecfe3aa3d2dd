// Pictures of the Sell screen, the sell wizard and the Connect screen's relay panel at the window's start size
// (440 x 760), in both languages and both themes, for a person to look at.

import type { Page } from 'playwright-core';
import { expect, it } from 'vitest';
import { closePage, openPage, screenshotPath, useBrowser, type Setup } from './support';
import { ON, RELAY_SCREEN_ANSWERS, RELAY_SCREEN_STORAGE } from './relay-fixtures';
import { ONLINE, SELL_ANSWERS, sellStatus } from './sell-fixtures';

useBrowser();

interface State {
  name: string;
  setup: Setup;
  reach: (page: Page) => Promise<unknown>;
}

const SELL: Setup = { answers: SELL_ANSWERS, storage: { 'tva.choice.tab': 'sell' }, expectedConsole: /Failed to load resource.*404/ };

const RELAY_ON = { ...ON, list_tolvara: true, listed: [{ model: 'glm-4.6', name: 'GLM 4.6' }] };

const STATES: State[] = [
  {
    name: 'sell-selling',
    setup: { ...SELL, answers: { ...SELL_ANSWERS, sell_status: sellStatus({ running: true, tunnel: ONLINE }) } },
    reach: (page) => page.locator('.status-card').waitFor(),
  },
  {
    name: 'sell-sources',
    setup: SELL,
    reach: (page) => page.locator('.local .check-line').waitFor(),
  },
  {
    name: 'sell-wizard',
    setup: { ...SELL, answers: { ...SELL_ANSWERS, supplier_sources: [] } },
    reach: (page) => page.locator('.model-picks').waitFor(),
  },
  {
    name: 'relay-unsupported',
    setup: { storage: RELAY_SCREEN_STORAGE, answers: { ...RELAY_SCREEN_ANSWERS, antigravity_status: { ...RELAY_ON, supported: false } } },
    reach: (page) => page.locator('[data-relay-state="unsupported"]').waitFor(),
  },
  {
    name: 'relay-on',
    setup: { storage: RELAY_SCREEN_STORAGE, answers: { ...RELAY_SCREEN_ANSWERS, antigravity_status: RELAY_ON }, expectedConsole: /Failed to load resource.*404/ },
    reach: (page) => page.locator('.map-row').waitFor(),
  },
];

const CASES = ['vi', 'en'].flatMap((lang) => (['light', 'dark'] as const).flatMap((theme) => STATES.map((state) => [state.name, lang, theme, state] as const)));

it.each(CASES)('takes a screenshot at 440 x 760: %s, %s, %s', async (_name, lang, theme, state) => {
  const page = await openPage({
    ...state.setup,
    viewport: { width: 440, height: 760 },
    storage: { 'tva.lang': lang, 'tva.theme': theme, ...state.setup.storage },
  });
  await state.reach(page);
  expect(await page.evaluate(() => document.documentElement.scrollWidth)).toBe(440);
  expect(await page.evaluate((name) => document.documentElement.classList.contains(name), theme)).toBe(true);
  await page.screenshot({ path: screenshotPath(`${state.name}-${lang}-${theme}`), animations: 'disabled' });
  await closePage(page);
});

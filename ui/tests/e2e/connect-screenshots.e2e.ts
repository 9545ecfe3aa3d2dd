// Pictures of the Connect screen's states at the window's start size (440 x 760), in both
// languages and both themes, for a person to look at.

import { readFileSync } from 'node:fs';
import type { Page } from 'playwright-core';
import { expect, it } from 'vitest';
import { APP_INFO, closePage, emitWhenHeard, openPage, screenshotPath, useBrowser, type Setup } from './support';
import { toolStatus } from './connect-fixtures';

useBrowser();

const tool = toolStatus;

const ANSWERS = {
  app_info: { ...APP_INFO, signed_in: true },
  detect_tools: [tool('claude-code', { connection: 'tolvara', key_prefix: 'tv-abcdefgh123456', models: [['sonnet', 'claude-sonnet-4']] }), tool('codex'), tool('crush')],
  keys_list: [{ id: 'k1', name: 'Work', key_prefix: 'tv-abcdefgh123456', status: 'active' }],
  key_models: [
    { id: 'claude-sonnet-4', name: 'Claude Sonnet 4', context_length: 200000 },
    { id: 'gpt-5-codex', name: 'GPT-5 Codex', context_length: 400000 },
  ],
  antigravity_status: { supported: false },
  catalog: { skills: [], addons: [] },
  summary: {},
  setup_run: 3,
  profiles_list: { profiles: [], active: {} },
  tool_health: { tool: 'codex', checks: [] },
  mcp_status: { targets: [], bridge: '/usr/bin/tolvara-connect' },
};

interface State {
  name: string;
  setup: Setup;
  reach: (page: Page) => Promise<unknown>;
}

const STATES: State[] = [
  {
    name: 'connect',
    setup: { storage: { 'tva.choice.quick_setup.dismissed_tools': '["codex","crush"]' } },
    reach: (page) => page.locator('.first-run').waitFor(),
  },
  {
    name: 'connect-run',
    setup: { storage: { 'tva.choice.onboarding.done': '1', 'tva.choice.tool': 'codex', 'tva.choice.quick_setup.dismissed_tools': '["codex","crush"]' } },
    reach: async (page) => {
      await page.locator('.tool-panel .action-row .button.primary:enabled').click();
      await emitWhenHeard(page, 'setup://line', { run: 3, level: 'ok', step: null, text: 'Codex 0.50 found', stderr: false });
      await emitWhenHeard(page, 'setup://line', { run: 3, level: 'fail', step: null, text: 'config.toml is not writable', stderr: false });
      await emitWhenHeard(page, 'setup://done', { run: 3, code: 1, cancelled: false, timed_out: false, error: null });
      await page.locator('.run-failure').scrollIntoViewIfNeeded();
    },
  },
  {
    name: 'connect-quick-setup',
    setup: { storage: { 'tva.choice.onboarding.done': '1' } },
    reach: async (page) => {
      await page.locator('.quick-banner .button.primary').click();
      await page.getByRole('dialog').waitFor();
    },
  },
];

const WIDTH = 440;
const HEIGHT = 760;

const CASES = ['vi', 'en'].flatMap((lang) =>
  (['light', 'dark'] as const).flatMap((theme) => STATES.map((state) => [state.name, lang, theme, state] as const)),
);

it.each(CASES)(`takes a screenshot at ${WIDTH} x ${HEIGHT}: %s, %s, %s`, async (_name, lang, theme, state) => {
  const page = await openPage({
    ...state.setup,
    answers: ANSWERS,
    viewport: { width: WIDTH, height: HEIGHT },
    storage: { 'tva.lang': lang, 'tva.theme': theme, ...state.setup.storage },
  });
  await state.reach(page);
  expect(await page.evaluate(() => [innerWidth, document.documentElement.scrollWidth])).toEqual([WIDTH, WIDTH]);
  const file = screenshotPath(`${state.name}-${lang}-${theme}`);
  await page.screenshot({ path: file, animations: 'disabled' });
  const png = readFileSync(file);
  expect([png.readUInt32BE(16), png.readUInt32BE(20)]).toEqual([WIDTH, HEIGHT]);
  await closePage(page);
});

// "Apply to the open tool" and "Check the open tool" from the quick search: each belongs to
// the tool open when it was chosen, runs once that tool's Setup tab is ready, and is dropped
// when that tool has nothing to apply.

import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { ACCOUNT_ANSWERS } from './accountData';
import { eventually, toolStatus } from './connect-fixtures';
import { callsOf, closePage, openPage, release, useBrowser, type Setup } from './support';

useBrowser();

const MISSING_LOGO = /Failed to load resource.*404/;
const KEYS = [{ id: 'k1', name: 'Work', key_prefix: 'tv-abcdefgh123456', status: 'active' }];
const CODEX_URL = 'https://api.tolvara.test/api/v1/connect/scripts/codex.sh?model=gpt-5-codex&lang=en';

async function start(setup: Setup & { tab: string; tool: string }): Promise<Page> {
  const page = await openPage({
    expectedConsole: MISSING_LOGO,
    ...setup,
    storage: { 'tva.lang': 'en', 'tva.choice.onboarding.done': '1', 'tva.choice.tab': setup.tab, 'tva.choice.tool': setup.tool },
    answers: {
      ...ACCOUNT_ANSWERS,
      detect_tools: [toolStatus('codex'), toolStatus('aider')],
      keys_list: KEYS,
      key_models: [{ id: 'gpt-5-codex', name: 'GPT-5 Codex', context_length: 400000 }],
      antigravity_status: { supported: false },
      catalog: { skills: [], addons: [] },
      setup_run: 5,
      tool_health: { tool: setup.tool, checks: [] },
      profiles_list: { profiles: [], active: {} },
      install_info: null,
      mcp_status: { targets: [], bridge: true },
      ...setup.answers,
    },
  });
  await page.locator(`[data-screen="${setup.tab}"]`).waitFor();
  return page;
}

async function choose(page: Page, entry: string): Promise<void> {
  await page.keyboard.press('Control+k');
  await page.getByRole('dialog').getByRole('heading', { name: 'Quick search' }).waitFor();
  await page.getByRole('combobox').fill(entry);
  await page.getByRole('dialog').getByRole('option', { name: entry }).click();
}

const applyButton = (page: Page) => page.locator('.tool-panel').getByRole('button', { name: /^Apply/ });

describe('apply and check from the quick search', () => {
  it('applies the remembered tool once its panel is ready when chosen on the Overview', async () => {
    const page = await start({ tab: 'overview', tool: 'codex' });
    await choose(page, 'Apply to the open tool');
    await page.locator('[data-screen="connect"]').waitFor();
    await eventually(() => callsOf(page, 'setup_run')).toEqual([{ request: { url: CODEX_URL, key_id: 'k1', assume_yes: false, project_dir: null } }]);
    await page.locator('.run-log').waitFor();
  });

  it('waits for keys that load slowly, then applies once', async () => {
    const page = await start({ tab: 'connect', tool: 'codex', holds: ['keys_list', 'keys_list'] });
    await page.locator('.tool-panel[data-panel="codex"]').waitFor();
    await choose(page, 'Apply to the open tool');
    expect(await callsOf(page, 'setup_run')).toEqual([]);
    await release(page, 'keys_list');
    await eventually(() => callsOf(page, 'setup_run')).toHaveLength(1);
    expect((await callsOf(page, 'setup_run'))[0]).toEqual({ request: { url: CODEX_URL, key_id: 'k1', assume_yes: false, project_dir: null } });
  });

  it('shows the Setup tab of the open tool when chosen on its Skills tab, and applies it', async () => {
    const page = await start({ tab: 'connect', tool: 'codex' });
    await page.getByRole('tab', { name: 'Skills' }).click();
    await choose(page, 'Apply to the open tool');
    await eventually(() => callsOf(page, 'setup_run')).toHaveLength(1);
    expect(await page.getByRole('tab', { name: 'Setup' }).getAttribute('aria-selected')).toBe('true');
  });

  it.each([
    ['Apply to the open tool', 'setup_run'],
    ['Check the open tool', 'tool_health'],
  ])('drops “%s” chosen while a tool without a Setup tab is open', async (entry, command) => {
    for (const other of ['cursor', 'antigravity']) {
      const page = await start({ tab: 'connect', tool: other });
      await page.locator(`.tool-panel[data-panel="${other}"]`).waitFor();
      await choose(page, entry);
      // Later the user opens a setup tool: nothing runs for it unasked.
      await page.getByRole('button', { name: /^Connect: / }).click();
      await page.getByRole('option', { name: /^ChatGPT Codex/ }).click();
      await eventually(() => applyButton(page).isEnabled()).toBe(true);
      await page.getByRole('tab', { name: 'Skills' }).click();
      await page.getByRole('tab', { name: 'Setup' }).click();
      await eventually(() => applyButton(page).isEnabled()).toBe(true);
      expect(await callsOf(page, command)).toEqual([]);
      await closePage(page);
    }
  });

  it('checks the open tool when chosen on the Overview', async () => {
    const page = await start({ tab: 'overview', tool: 'aider' });
    await choose(page, 'Check the open tool');
    await eventually(() => callsOf(page, 'tool_health')).toEqual([{ toolId: 'aider', quick: true }]);
  });
});

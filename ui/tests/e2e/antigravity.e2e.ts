// The Antigravity relay panel on the Connect screen in each kind of status, its actions, the
// screen's Antigravity line following it, and the model settings saved through antigravity_save.

import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { answer, callsOf, openPage, useBrowser, type Setup } from './support';
import { LINUX, OFF, ON, RELAY_SCREEN_ANSWERS, RELAY_SCREEN_STORAGE } from './relay-fixtures';

useBrowser();

async function panel(status: unknown, setup: Setup = {}): Promise<Page> {
  const page = await openPage({
    ...setup,
    // Some model logos have no picture.
    expectedConsole: /Failed to load resource.*404/,
    storage: { 'tva.lang': 'en', ...RELAY_SCREEN_STORAGE, ...setup.storage },
    answers: { ...RELAY_SCREEN_ANSWERS, antigravity_status: status, ...setup.answers },
  });
  await page.locator('.tool-panel[data-panel="antigravity"] .relay-panel[data-relay-state]').waitFor();
  return page;
}

const toast = (page: Page, text: string) => page.locator('.toast', { hasText: text }).waitFor();
const relayLine = (page: Page) => page.locator('.tool-panel .tool-status');

describe('the relay panel', () => {
  it('shows only the notice on a system where the relay is not available', async () => {
    const page = await panel(LINUX);
    await page.getByText('Not available on this system yet: macOS and Windows only.').waitFor();
    expect(await page.locator('.relay-panel').getAttribute('data-relay-state')).toBe('unsupported');
    expect(await page.locator('.relay-panel button').count()).toBe(0);
    expect(await relayLine(page).textContent()).toBe('Google models only');
  });

  it('keeps Turn on disabled without a key and asks for a model', async () => {
    const page = await panel(OFF, { answers: { keys_list: [] } });
    await page.getByText('Pick at least one model to turn it on.').waitFor();
    expect(await page.getByRole('button', { name: 'Turn on…' }).isDisabled()).toBe(true);
    expect(await page.getByText('Google may suspend the Google account signed in to Antigravity: use a spare one.').count()).toBe(1);
  });

  it('turns on after consent: saves the pending settings first, then enables and asks to restart Antigravity', async () => {
    const page = await panel({ ...OFF, models: { 'gemini-pro': 'glm-4.6' } }, { answers: { antigravity_save: { ...OFF, models: { 'gemini-pro': 'glm-4.6' }, key_id: 'k1', has_key: true } } });
    await answer(page, 'antigravity_enable', { status: ON, failed_step: null, cancelled: false, message: null });
    await page.getByRole('button', { name: 'Turn on…' }).click();
    const dialog = page.getByRole('dialog', { name: 'Turn on Antigravity through TOLVARA' });
    const turnOn = dialog.getByRole('button', { name: 'Turn on', exact: true });
    expect(await turnOn.isDisabled()).toBe(true);
    await dialog.getByRole('checkbox', { name: 'I use a spare Google account and accept the risk' }).check();
    await turnOn.click();
    await toast(page, 'Done. Antigravity now sends the mapped models to TOLVARA.');
    await page.getByText(/^Quit Antigravity completely/).waitFor();
    expect(await page.locator('.relay-panel').getAttribute('data-relay-state')).toBe('on');
    expect(await callsOf(page, 'antigravity_save')).toEqual([
      { keyId: 'k1', keyName: 'Laptop', models: { 'gemini-pro': 'glm-4.6' }, listTolvara: false, listed: [], quotaFallback: null },
    ]);
    expect(await callsOf(page, 'antigravity_enable')).toEqual([{}]);
  });

  it('names a cancelled step of the turn-on', async () => {
    const fix = { ...ON, installed: { ...ON.installed, login_item: false } };
    const page = await panel(fix, { answers: { antigravity_enable: { status: fix, failed_step: 'hosts', cancelled: true, message: null } } });
    await page.getByRole('button', { name: 'Set up again' }).click();
    await toast(page, 'Cancelled at the hosts entry. Nothing after it was changed.');
    // Nothing was changed, so nothing was saved first.
    expect(await callsOf(page, 'antigravity_save')).toEqual([]);
  });

  it('pauses and resumes, shows the recent turns, and removes the relay from the More menu', async () => {
    const page = await panel(ON, { answers: { antigravity_pause: { ...ON, paused: true } } });
    expect(await relayLine(page).textContent()).toBe('TOLVARA models on');
    await page.getByRole('button', { name: 'Pause' }).click();
    await toast(page, 'Paused. Antigravity uses Google models from the next message.');
    await page.getByRole('button', { name: 'Resume' }).waitFor();
    expect(await callsOf(page, 'antigravity_pause')).toEqual([{ paused: true }]);
    // The screen's Antigravity line follows the status the panel received.
    expect(await relayLine(page).textContent()).toBe('Paused · Google models only');

    await page.getByRole('tab', { name: 'Recent turns (1)' }).click();
    expect(await page.locator('.turn').textContent()).toContain('gemini-pro → glm-4.6');
    expect(await page.locator('.turn').textContent()).toContain('200 · 850 ms');

    await answer(page, 'antigravity_disable', { status: OFF, failed_step: null, cancelled: false, message: null });
    await page.locator('.relay-panel').getByRole('button', { name: 'More' }).click();
    await page.getByRole('menuitem', { name: 'Remove completely' }).click();
    await page.getByRole('dialog', { name: 'Remove completely' }).getByRole('button', { name: 'Remove completely' }).click();
    await toast(page, 'Removed. Antigravity talks to Google directly again.');
    expect(await page.locator('.relay-panel').getAttribute('data-relay-state')).toBe('off');
  });

  it('lists a listed model the key no longer offers, and its action opens the Models tab', async () => {
    const page = await panel({ ...ON, list_tolvara: true, listed: [{ model: 'retired-model', name: 'Retired' }] });
    await page.getByRole('tab', { name: 'On this computer' }).click();
    const problem = page.locator('[data-problem="gone"]');
    await problem.waitFor();
    expect(await problem.textContent()).toContain('The key no longer offers retired-model');
    await problem.getByRole('button', { name: 'Pick another model' }).click();
    expect(await page.getByRole('tab', { name: 'Models' }).getAttribute('aria-selected')).toBe('true');
    expect(await page.locator('.chip.warn').textContent()).toContain('Retired');
  });

  it('in Vietnamese too, the relay that runs an older version asks for a restart', async () => {
    const page = await panel({ ...ON, current: false }, { storage: { 'tva.lang': 'vi' } });
    await page.locator('[data-problem="stale"]').waitFor();
    expect(await page.locator('[data-problem]').count()).toBe(1);
    expect(await page.locator('.relay-panel').getAttribute('data-relay-state')).toBe('fix');
  });
});

describe('model settings', () => {
  it.each([
    [null, 0],
    ['glm-4.6', 1],
  ])('with the fallback %s, names the models out of quota now %i times', async (fallback, shown) => {
    const page = await panel({ ...ON, quota_fallback: fallback, relay: { ...ON.relay, out_of_quota: ['gemini-pro'] } });
    await page.getByRole('switch', { name: /quota runs out, answer with TOLVARA/ }).waitFor();
    expect(await page.getByRole('switch', { name: /quota runs out, answer with TOLVARA/ }).getAttribute('aria-checked')).toBe(String(fallback !== null));
    expect(await page.getByText("Google's quota is used up now for: gemini-pro").count()).toBe(shown);
  });

  it('edits the mapping, the listed models and the fallback, then saves them', async () => {
    const page = await panel(ON, { answers: { antigravity_save: ON } });
    await page.getByText('GLM 4.6').first().waitFor();

    // A custom Antigravity id: "tab_" ids and ids already mapped are refused.
    await page.getByRole('button', { name: 'Add', exact: true }).click();
    await page.getByRole('dialog', { name: 'Which Antigravity model?' }).getByText('Another model id…').click();
    const custom = page.getByRole('dialog', { name: 'Antigravity model id' });
    const next = custom.getByRole('button', { name: 'Next' });
    await custom.getByRole('textbox').fill('tab_flash');
    expect(await next.isDisabled()).toBe(true);
    await custom.getByRole('textbox').fill('gemini-pro');
    expect(await next.isDisabled()).toBe(true);
    await custom.getByRole('textbox').fill('gemini-3.1-pro-high');
    await custom.getByRole('textbox').press('Enter');
    await page.getByRole('dialog', { name: 'Answer with an TOLVARA model' }).getByText('Qwen3 Coder').click();
    await page.locator('[data-model="gemini-3.1-pro-high"]').waitFor();

    // The only Antigravity model the key also offers is mapped already: nothing to map by name.
    expect(await page.getByRole('button', { name: 'Map same-name models' }).count()).toBe(0);

    await page.getByRole('switch', { name: /quota runs out, answer with TOLVARA/ }).click();
    await page.getByRole('switch', { name: /Add TOLVARA models/ }).click();
    await page.getByRole('button', { name: 'Choose models…' }).click();
    const picker = page.getByRole('dialog', { name: 'TOLVARA models in Antigravity' });
    await picker.getByText('GLM 4.6').click();
    await picker.getByText('Qwen3 Coder').click();
    await picker.getByRole('button', { name: 'Close' }).first().click();

    await page.getByRole('region', { name: 'Unsaved changes' }).getByRole('button', { name: 'Save' }).click();
    await toast(page, 'Saved. Antigravity uses it from its next message.');
    expect(await callsOf(page, 'antigravity_save')).toEqual([
      {
        keyId: 'k1',
        keyName: 'Laptop',
        models: { 'gemini-pro': 'glm-4.6', 'gemini-3.1-pro-high': 'qwen3-coder' },
        listTolvara: true,
        listed: [
          { model: 'glm-4.6', name: 'GLM 4.6', context: null, max_output: null, images: null, pdf: null },
          { model: 'qwen3-coder', name: 'Qwen3 Coder', context: null, max_output: null, images: null, pdf: null },
        ],
        quotaFallback: 'gemini-pro',
      },
    ]);
    // The list switch is on: Antigravity has to be restarted to see the list.
    await page.getByText(/^Quit Antigravity completely/).waitFor();
  });

  it('offers to map same-name models and discards changes back to the saved settings', async () => {
    const page = await panel({ ...ON, models: {} });
    await page.getByText(/^None replaced: Antigravity.s own models stay with Google\.$/).waitFor();
    await page.getByRole('button', { name: 'Map same-name models' }).click();
    await page.locator('[data-model="gemini-pro"]').waitFor();
    await page.getByRole('region', { name: 'Unsaved changes' }).getByRole('button', { name: 'Discard' }).click();
    await page.getByText(/^None replaced/).waitFor();
    expect(await page.getByRole('region', { name: 'Unsaved changes' }).count()).toBe(0);
  });
});

// Shared controls in the browser, mounted alone by the test harness (tests/harness).

import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { openPage, useBrowser } from './support';

useBrowser();

const rows = (page: Page) => page.getByRole('option');
const rowTexts = (page: Page) => page.locator('.picker-label').allTextContents();
const activeRow = (page: Page) => page.locator('.picker-row.active .picker-label').textContent();
const foot = (page: Page) => page.locator('.picker-foot > span').first().textContent();
const output = (page: Page) => page.locator('output').textContent();

describe('the choice picker', () => {
  it('searches without case or diacritics, marks the match, and is driven from the keyboard', async () => {
    const page = await openPage({ harness: 'picker', expectedConsole: /Failed to load resource.*404/ });
    const field = page.getByRole('button', { name: 'Thing: English' });
    await field.click();
    expect(await page.getByRole('dialog').locator('h2').textContent()).toBe('Choose one');
    const search = page.getByRole('combobox');
    expect(await search.evaluate((el) => el === document.activeElement)).toBe(true);
    expect(await activeRow(page)).toBe('English');
    expect(await foot(page)).toBe('7 items');
    expect(await page.locator('.picker-heading').allInnerTexts()).toEqual(['LANGUAGES\n2', 'PLACES\n1', 'MODELS\n4']);
    // qwen has no logo file: the neutral mark stands in.
    await expect.poll(() => page.locator('.picker-row', { hasText: 'Qwen3 Coder' }).locator('.logo.neutral').count()).toBe(1);

    await search.pressSequentially('tieng viet');
    expect(await rowTexts(page)).toEqual(['Tiếng Việt']);
    expect(await page.locator('mark').allTextContents()).toEqual(['Tiếng', 'Việt']);
    expect(await foot(page)).toBe('1 of 7 items');

    await search.press('Escape');
    expect(await search.inputValue()).toBe('');
    expect(await rows(page).count()).toBe(7);

    await search.pressSequentially('duong');
    expect(await page.locator('mark').allTextContents()).toEqual(['Đường']);
    await search.fill('');

    await search.pressSequentially('GPT mini');
    expect(await rowTexts(page)).toEqual(['GPT-5 mini', 'Mini model']);
    expect(await activeRow(page)).toBe('GPT-5 mini');
    await search.press('ArrowDown');
    expect(await activeRow(page)).toBe('Mini model');
    await search.press('Enter');
    expect(await page.getByRole('dialog').count()).toBe(0);
    expect(await output(page)).toBe('mini');
    await page.getByRole('button', { name: 'Thing: Mini model' }).waitFor();
    expect(await page.locator('.picker-field').textContent()).toContain('Mini model · 32K');
    expect(await page.evaluate(() => document.activeElement?.className)).toBe('picker-field');
  });

  it('keeps the active row within the shown rows, says when nothing matches, and closes on a second Escape', async () => {
    const page = await openPage({ harness: 'picker', expectedConsole: /Failed to load resource.*404/ });
    await page.getByRole('button', { name: 'Thing: English' }).click();
    const search = page.getByRole('combobox');
    await search.press('ArrowUp');
    expect(await activeRow(page)).toBe('Tiếng Việt');
    await search.press('PageDown');
    expect(await activeRow(page)).toBe('Qwen3 Coder');
    await search.press('PageUp');
    expect(await activeRow(page)).toBe('Tiếng Việt');
    await page.locator('.picker-row', { hasText: 'Đường phố' }).hover();
    expect(await activeRow(page)).toBe('Đường phố');

    await search.pressSequentially('  zzz ');
    await page.getByText('Nothing matches “zzz”.').waitFor();
    await search.press('Enter');
    expect(await page.getByRole('dialog').count()).toBe(1);
    await page.getByRole('button', { name: 'Clear the search' }).click();
    expect(await rows(page).count()).toBe(7);
    await search.press('Escape');
    expect(await page.getByRole('dialog').count()).toBe(0);
    expect(await output(page)).toBe('en');
  });

  it('opens a multiple choice on the first pick, not on the first picked row of the list', async () => {
    const page = await openPage({ harness: 'picker-multi' });
    await page.getByRole('option', { name: 'Model 1', exact: true }).click();
    expect(await output(page)).toBe('m3,m1');
    await page.getByRole('button', { name: 'Done' }).click();
    await page.getByRole('button', { name: 'Open' }).click();
    expect(await activeRow(page)).toBe('Model 3');
  });

  it('picks several up to the maximum: "Pick all shown" cuts at 100, the rest are dimmed', async () => {
    const page = await openPage({ harness: 'picker-multi' });
    await page.getByRole('dialog').waitFor();
    expect(await activeRow(page)).toBe('Model 3');
    expect(await foot(page)).toBe('1 of 100 picked');
    await page.getByRole('button', { name: 'Pick all shown' }).click();
    const picked = (await output(page))?.split(',') ?? [];
    expect(picked).toHaveLength(100);
    expect(picked.slice(0, 4)).toEqual(['m3', 'm0', 'm1', 'm2']);
    expect(picked.at(-1)).toBe('m99');
    expect(await foot(page)).toBe('100 of 100 picked');
    const last = page.getByRole('option', { name: 'Model 119' });
    expect(await last.getAttribute('aria-disabled')).toBe('true');
    await last.click({ force: true });
    expect((await output(page))?.split(',')).toHaveLength(100);

    await page.getByRole('option', { name: 'Model 3', exact: true }).click();
    await last.click();
    expect((await output(page))?.split(',').at(-1)).toBe('m119');

    // Full: picking the shown rows adds nothing.
    const search = page.getByRole('combobox');
    await search.pressSequentially('model 11');
    expect(await rows(page).count()).toBe(11);
    const before = await output(page);
    await page.getByRole('button', { name: 'Pick all shown' }).click();
    expect(await output(page)).toBe(before);

    await search.fill('model 33');
    expect(await rowTexts(page)).toEqual(['Model 33']);
    await page.getByRole('button', { name: 'Clear all shown' }).click();
    expect(await foot(page)).toBe('99 of 100 picked');
    expect((await output(page))?.split(',')).not.toContain('m33');
    await page.getByRole('button', { name: 'Pick all shown' }).click();
    expect((await output(page))?.split(',').at(-1)).toBe('m33');
    await page.getByRole('combobox').fill('nothing');
    expect(await page.getByRole('button', { name: 'Pick all shown' }).isDisabled()).toBe(true);
    await page.getByRole('button', { name: 'Done' }).click();
    expect(await page.getByRole('dialog').count()).toBe(0);
  });
});

describe('toasts', () => {
  it('show at most three, go after 4 s (8 s with an action), and run their action', async () => {
    const page = await openPage({ harness: 'toasts', clock: true });
    const toasts = page.locator('.toast > span');
    for (let i = 0; i < 4; i += 1) await page.getByRole('button', { name: 'Plain' }).click();
    expect(await toasts.allTextContents()).toEqual(['Toast 2', 'Toast 3', 'Toast 4']);
    await page.getByRole('button', { name: 'With action' }).click();
    expect(await toasts.allTextContents()).toEqual(['Toast 3', 'Toast 4', 'Selling paused.']);
    await page.clock.fastForward(4_100);
    expect(await toasts.allTextContents()).toEqual(['Selling paused.']);
    await page.getByRole('button', { name: 'Undo' }).click();
    expect(await toasts.count()).toBe(0);
    expect(await output(page)).toBe('undone');

    await page.getByRole('button', { name: 'With action' }).click();
    await page.clock.fastForward(4_100);
    expect(await toasts.count()).toBe(1);
    await page.clock.fastForward(4_000);
    expect(await toasts.count()).toBe(0);
  });
});

describe('small controls', () => {
  it('InfoTip opens its note and closes on Escape or a press outside, giving the focus back', async () => {
    const page = await openPage({ harness: 'controls' });
    const tip = page.getByRole('button', { name: 'What is this?' });
    await tip.click();
    await page.getByRole('note').filter({ hasText: 'Alerts when the balance falls below it.' }).waitFor();
    await page.keyboard.press('Escape');
    expect(await page.getByRole('note').count()).toBe(0);
    expect(await tip.evaluate((el) => el === document.activeElement)).toBe(true);
    await tip.click();
    await page.getByRole('note').waitFor();
    await page.mouse.click(400, 600);
    expect(await page.getByRole('note').count()).toBe(0);
  });

  it('CopyButton writes the text and reads "Copied" for 2 s', async () => {
    const page = await openPage({ harness: 'controls', permissions: ['clipboard-read', 'clipboard-write'], clock: true });
    await page.getByRole('button', { name: 'Copy' }).click();
    await page.getByRole('button', { name: 'Copied' }).waitFor();
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe('copied text');
    await page.clock.fastForward(2_100);
    await page.getByRole('button', { name: 'Copy' }).waitFor();
  });
});

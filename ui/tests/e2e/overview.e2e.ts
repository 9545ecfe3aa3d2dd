// The Overview screen against the stand-in shell: the account, tools, the maker's apps,
// machines and sessions, usage and the chart, and the failures of each.

import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { ACCOUNT_ANSWERS, NOT_FOUND, NO_TOOLS, SUMMARY } from './accountData';
import { answer, callsOf, emitWhenHeard, failNext, hold, openPage, release, useBrowser, type Setup } from './support';

useBrowser();

const NETWORK = { kind: 'network', status: null, code: null, message: 'connection refused' };

async function overview(setup: Setup = {}): Promise<Page> {
  const page = await openPage({
    ...setup,
    storage: { 'tva.lang': 'en', 'tva.choice.tab': 'overview', ...setup.storage },
    answers: { ...ACCOUNT_ANSWERS, ...setup.answers },
  });
  await page.locator('[data-screen="overview"]').waitFor();
  return page;
}

const card = (page: Page, name: string) => page.locator(`[data-card="${name}"]`);

describe('Overview', () => {
  it('shows the account, plans with their quota bars, usage and the tray lines', async () => {
    const page = await overview();
    const account = card(page, 'account');
    await account.getByText('Lan Nguyen').waitFor();
    expect(await account.locator('.avatar').textContent()).toBe('L');
    expect(await account.locator('[data-part="balance"] .figure').allTextContents()).toEqual(['$12.50']);
    expect(await account.locator('.plan .row-label').allTextContents()).toEqual(['Pro · pro-2026', 'Tokens']);
    expect(await account.locator('.plan .muted').allTextContents()).toEqual([
      'Ends Jan 31, 2027 · Quota 85 / 100',
      'No end date · Quota 1,200 / 1,000 · Token pack for key Work',
    ]);
    expect(await account.locator('.quota-bar').evaluateAll((bars) => bars.map((b) => [b.getAttribute('data-tone'), (b.firstElementChild as HTMLElement).style.width]))).toEqual([
      ['warning', '85%'],
      ['danger', '100%'],
    ]);

    const usage = card(page, 'usage');
    expect(await usage.locator('[role="radio"][aria-checked="true"]').textContent()).toBe('24 hours');
    expect(await usage.locator('[data-cell="errors"]').textContent()).toBe('Errors1 33.3 %');
    expect(await usage.locator('[data-cell="spent"] .figure').textContent()).toBe('$0.42');
    expect(await usage.locator('[data-cell="tokens"] .figure').getAttribute('title')).toBe('1,200 in · 300 out');
    await usage.getByRole('radio', { name: '7 days' }).click();
    expect(await usage.locator('[data-cell="requests"] .figure').textContent()).toBe('250K');
    expect(await page.evaluate(() => localStorage.getItem('tva.choice.overview.window'))).toBe('7d');
    await usage.getByRole('radio', { name: '1 hour' }).click();
    expect(await usage.locator('[data-cell="errors"]').textContent()).toBe('Errors0');
    expect(await usage.locator('[data-cell="spent"] .figure').textContent()).toBe('$0.00');

    await expect.poll(() => callsOf(page, 'tray_status').then((c) => c.at(-1)?.lines)).toEqual(['Balance: $12.50', 'Requests, last 24 hours: 3', 'Tools on TOLVARA: 2 of 4']);
    await usage.locator('.link').click();
    expect(await callsOf(page, 'web_handoff')).toEqual([{ next: '/dashboard/usage' }]);
  });

  it('starts the usage window at 24 hours when "today" is stored', async () => {
    const page = await overview({ storage: { 'tva.choice.overview.window': 'today' } });
    expect(await card(page, 'usage').locator('[role="radio"][aria-checked="true"]').textContent()).toBe('24 hours');
  });

  it('lists the tools with the action for each and opens Connect on it', async () => {
    const page = await overview();
    const tools = card(page, 'tools');
    await tools.locator('[data-tool]').first().waitFor();
    const rows = await tools.locator('[data-tool]').evaluateAll((els) => els.map((el) => [el.getAttribute('data-tool'), el.querySelector('.muted')?.textContent?.trim(), el.querySelector('button')?.textContent]));
    expect(rows).toEqual([
      ['claude-code', 'Connected to TOLVARA · Key Work', 'Check'],
      ['codex', 'Connected to TOLVARA · Key sk-…999999 (a key not in this account)', 'Fix'],
      ['opencode', 'Uses api.other.test', 'Connect'],
      ['gemini-cli', 'Not connected', 'Connect'],
    ]);
    await tools.locator('[data-tool="claude-code"] button').click();
    await expect.poll(() => page.locator('[data-screen]').getAttribute('data-screen')).toBe('connect');
  });

  it('offers Open Connect when no tool is found', async () => {
    const page = await overview({ answers: { detect_tools: NO_TOOLS } });
    await card(page, 'tools').getByText('No tool found on this computer yet.').waitFor();
    await card(page, 'tools').getByRole('button', { name: 'Open Connect' }).click();
    await expect.poll(() => page.locator('[data-screen]').getAttribute('data-screen')).toBe('connect');
  });

  it('shows a failed first load with Try again, then a later failure as a warning over the figures', async () => {
    const page = await overview({ failures: { summary: [NETWORK] } });
    const alert = page.locator('[data-screen="overview"] > .notice.error');
    await alert.getByText('The figures could not be loaded: connection refused').waitFor();
    await alert.getByRole('button', { name: 'Try again' }).click();
    await card(page, 'account').getByText('Lan Nguyen').waitFor();
    expect(await alert.count()).toBe(0);

    await failNext(page, 'summary', NETWORK);
    await card(page, 'usage').getByRole('button', { name: 'Refresh' }).click();
    await page.locator('.notice.warning').getByText('The figures could not be loaded: connection refused').waitFor();
    expect(await card(page, 'account').getByText('Lan Nguyen').count()).toBe(1);
  });

  it('sends the page to sign-in when the session has ended', async () => {
    const page = await openPage({
      storage: { 'tva.lang': 'en', 'tva.choice.tab': 'overview' },
      answers: ACCOUNT_ANSWERS,
      failures: { summary: [{ kind: 'signed_out', status: 401, code: null, message: 'signed out' }] },
    });
    await page.locator('[data-view="sign-in"]').waitFor();
    expect(await callsOf(page, 'summary')).toHaveLength(1);
  });

  it('refreshes on the refresh tick, and when the window becomes visible', async () => {
    const page = await overview();
    await card(page, 'account').getByText('Lan Nguyen').waitFor();
    await expect.poll(async () => (await callsOf(page, 'summary')).length).toBeGreaterThanOrEqual(1);
    const before = (await callsOf(page, 'summary')).length;
    await page.keyboard.press('F5');
    await expect.poll(async () => (await callsOf(page, 'summary')).length).toBe(before + 1);
    await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
    await expect.poll(async () => (await callsOf(page, 'summary')).length).toBe(before + 2);
  });

  it("lists machines (five, then the rest) and sessions, and opens their web pages", async () => {
    const page = await overview();
    const machines = card(page, 'machines');
    await machines.locator('[data-part="machines"] li').first().waitFor();
    expect(await machines.locator('[data-part="machines"] .row-label').allTextContents()).toEqual(['test-machine This one', 'Phone', 'Desk', 'Old laptop', 'Tablet']);
    await machines.getByText('+2 more').waitFor();
    // The kinds are drawn as the page's own pictures, not as emoji that need a font.
    const icons = machines.locator('[data-part="machines"] .kind-icon');
    expect(await icons.locator('svg.machine-icon').count()).toBe(5);
    expect((await icons.allTextContents()).join('')).toBe('');
    expect(await machines.locator('[data-part="sessions"] .row-label').allTextContents()).toEqual(['Fix the build', 't2']);
    await machines.getByRole('button', { name: 'All sessions' }).click();
    await machines.getByRole('button', { name: 'Manage devices' }).click();
    expect(await callsOf(page, 'web_handoff')).toEqual([{ next: '/dashboard/agent/sessions' }, { next: '/dashboard/account/devices' }]);
  });

  it('says session sync is off on a 404 and offers no All sessions, while machines still show', async () => {
    const page = await overview({ failures: { agent_threads: [NOT_FOUND] } });
    const machines = card(page, 'machines');
    await machines.getByText('Session sync is off on this site.').waitFor();
    expect(await machines.getByRole('button', { name: 'All sessions' }).count()).toBe(0);
    expect(await machines.locator('[data-part="machines"] li').count()).toBe(6);
  });

  it('shows other failures of machines and sessions as their messages', async () => {
    const page = await overview({ failures: { agent_threads: [NETWORK], devices_list: [{ ...NETWORK, message: 'devices down' }] } });
    const machines = card(page, 'machines');
    await machines.getByText('devices down').waitFor();
    await machines.getByText('connection refused').waitFor();
    expect(await machines.getByRole('button', { name: 'All sessions' }).count()).toBe(1);
  });

  it('draws the chart and ranks models and keys', async () => {
    const page = await overview();
    const chart = card(page, 'chart');
    await chart.locator('.bar').first().waitFor();
    expect(await chart.locator('.bar').evaluateAll((bars) => bars.map((b) => b.getAttribute('data-height')))).toEqual(['100', '1', '50']);
    expect(await chart.locator('.bar').first().getAttribute('title')).toBe('2026-12-07 · 20 · $1.00');
    expect(await chart.locator('.chart-totals').textContent()).toBe('30 requests$1.50');
    expect(await chart.locator('.ranking .row-label').allTextContents()).toEqual(['claude-sonnet', 'gpt-5']);
    await chart.getByRole('radio', { name: 'API keys' }).click();
    expect(await chart.locator('.ranking .row-label').allTextContents()).toEqual(['Work · Claude Code CLI', 'No key']);
    expect(await chart.locator('.ranking .muted').first().textContent()).toBe('20 requests · $1.00');

    // The chart waits for the summary's time zone: one query, from the first day's start.
    const queries = async () => (await callsOf(page, 'usage_breakdown')).map((c) => c.query as Record<string, string>);
    expect(await queries()).toHaveLength(1);
    const first = (await queries())[0];
    expect(first.from).toMatch(/T00:00:00\.000Z$/);
    expect(first.granularity).toBe('1d');
    const count = (await queries()).length;
    await chart.getByRole('radio', { name: '30 days' }).click();
    await expect.poll(async () => (await queries()).length).toBe(count + 1);
    const last = (await queries()).at(-1) as Record<string, string>;
    expect((Date.parse(first.from) - Date.parse(last.from)) / 86_400_000).toBe(23);
  });

  it('asks for the chart only once the summary has answered, and per day only when it failed', async () => {
    const page = await overview({ holds: ['summary'] });
    await card(page, 'chart').waitFor();
    expect(await callsOf(page, 'usage_breakdown')).toEqual([]);
    await release(page, 'summary');
    await expect.poll(async () => (await callsOf(page, 'usage_breakdown')).map((c) => Object.keys(c.query as object))).toEqual([['from', 'granularity']]);

    const failed = await overview({ failures: { summary: [NETWORK] } });
    await expect.poll(() => callsOf(failed, 'usage_breakdown')).toEqual([{ query: { granularity: '1d' } }]);
  });

  it('shows thirty flat bars for thirty empty days, the empty text without rows, and a failure', async () => {
    const empty = Array.from({ length: 30 }, (_, i) => ({ usage_date: `2026-11-${String(i + 1).padStart(2, '0')}`, request_count: 0 }));
    const page = await overview({ answers: { usage_breakdown: { series: empty } } });
    const chart = card(page, 'chart');
    await chart.locator('.bar').first().waitFor();
    expect(new Set(await chart.locator('.bar').evaluateAll((bars) => bars.map((b) => b.getAttribute('data-height'))))).toEqual(new Set(['1']));
    expect(await chart.locator('.bar').count()).toBe(30);
    await answer(page, 'usage_breakdown', { series: [] });
    await chart.getByRole('radio', { name: '30 days' }).click();
    await chart.getByText('No requests in this period.').waitFor();
    await failNext(page, 'usage_breakdown', NETWORK);
    await chart.getByRole('radio', { name: '7 days' }).click();
    await chart.getByText('connection refused').waitFor();
  });

  it("installs the maker's app after the confirmation, following the run, and shows failures", async () => {
    const page = await overview({ answers: { suite_install_info: { command: 'curl -fsSL https://tolvara.test/cli.sh -o /tmp/x && sh /tmp/x' }, suite_install: 7, diagnostics: 'report\n' } });
    const suite = card(page, 'suite');
    await suite.locator('[data-app="cli"]').waitFor();
    expect(await suite.locator('[data-app] .muted').allTextContents()).toEqual(['Version 1.0.0 · 1.1.0 is out', 'Not installed', 'Not installed · Needs VS Code (its code command)']);
    expect(await suite.locator('[data-app="extension"] button').count()).toBe(0);

    await suite.locator('[data-app="cli"]').getByRole('button', { name: 'Update' }).click();
    const dialog = page.getByRole('dialog');
    expect(await dialog.locator('h2').textContent()).toBe('Update TOLVARA CLI');
    await dialog.getByText('curl -fsSL https://tolvara.test/cli.sh -o /tmp/x && sh /tmp/x').waitFor();
    await dialog.getByRole('button', { name: 'Run' }).click();
    await expect.poll(() => callsOf(page, 'suite_install')).toEqual([{ id: 'cli', lang: 'en' }]);
    expect(await suite.locator('[data-app="ide"] button').isDisabled()).toBe(true);
    // The shared run log follows it, with its Stop button.
    await suite.getByRole('button', { name: 'Stop' }).waitFor();
    await emitWhenHeard(page, 'setup://line', { run: 7, level: 'ok', step: null, text: 'Installed 1.1.0', stderr: false });
    await emitWhenHeard(page, 'setup://line', { run: 8, level: 'ok', step: null, text: 'another run', stderr: false });
    await emitWhenHeard(page, 'setup://done', { run: 7, code: 0, cancelled: false, timed_out: false, error: null });
    await suite.getByText('Done.').waitFor();
    expect(await suite.locator('.run-line').allTextContents()).toEqual(['✓Installed 1.1.0']);
    await expect.poll(async () => (await callsOf(page, 'suite_apps')).length).toBe(2);

    // A failed run names its cause and offers the diagnostic report.
    await answer(page, 'suite_install', 9);
    await suite.locator('[data-app="ide"]').getByRole('button', { name: 'Install' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Run' }).click();
    await emitWhenHeard(page, 'setup://line', { run: 9, level: 'fail', step: null, text: 'no space left on the disk', stderr: false });
    await emitWhenHeard(page, 'setup://done', { run: 9, code: 1, cancelled: false, timed_out: false, error: null });
    await suite.locator('.run-failure', { hasText: 'no space left on the disk' }).waitFor();
    expect(await suite.getByRole('alert').textContent()).toContain('Setting up TOLVARA Desktop did not finish.');
    await suite.getByRole('button', { name: 'Diagnostic Report…' }).click();
    await page.getByRole('dialog').getByRole('heading', { name: 'Diagnostic report' }).waitFor();
    await page.keyboard.press('Escape');

    await failNext(page, 'suite_install_info', { kind: 'other', status: null, code: null, message: 'unknown TOLVARA app' });
    await suite.locator('[data-app="ide"]').getByRole('button', { name: 'Install' }).click();
    await suite.getByText('unknown TOLVARA app').waitFor();
  });

  it('keeps the figures while a refresh is held, and leaves the screen without errors', async () => {
    const page = await overview({ holds: ['summary'] });
    expect(await card(page, 'account').locator('.placeholder-lines').count()).toBe(1);
    await hold(page, 'summary');
    expect(await release(page, 'summary')).toBe(1);
    await card(page, 'account').getByText('Lan Nguyen').waitFor();
    await page.getByRole('navigation').getByRole('button', { name: 'Activity' }).click();
    await page.locator('[data-screen="activity"]').waitFor();
    expect(SUMMARY.user.display_name).toBe('Lan Nguyen');
  });
});

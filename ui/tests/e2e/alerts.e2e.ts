// The background alerts against the stand-in shell, with the page's clock driven by the test.

import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { ACCOUNT_ANSWERS, KEYS, SUMMARY, TOOLS } from './accountData';
import { answer, callsOf, emitWhenHeard, failNext, listenerCount, openPage, tickUntil, useBrowser, type Setup } from './support';

useBrowser();

const NOTICE = { id: '0f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5b', type: 'info', title: 'Plan renewed', message: 'Thanks!', is_read: false, created_at: '2026-12-12T08:00:00Z' };

async function watching(setup: Setup = {}): Promise<Page> {
  const page = await openPage({
    clock: true,
    ...setup,
    storage: { 'tva.lang': 'en', 'tva.choice.tab': 'settings', ...setup.storage },
    answers: {
      ...ACCOUNT_ANSWERS,
      desktop_prefs: { background: true, autostart: false },
      notify_show: null,
      notifications_unread: { unread: 1 },
      notifications_list: [NOTICE],
      supplier_program: { profile: null },
      key_models: [{ id: 'claude-sonnet' }],
      ...setup.answers,
    },
  });
  // The watcher starts once the first screen has been drawn: its timers count from then.
  const started = async () => (await page.locator('[data-view="signed-in"]').count()) === 1 && (await listenerCount(page, 'tools://changed')) === 1;
  if (setup.clock === 'paused') {
    await tickUntil(page, started);
    return page;
  }
  await page.locator('[data-view="signed-in"]').waitFor();
  await page.clock.runFor(50);
  await expect.poll(started).toBe(true);
  return page;
}

const notified = async (page: Page) => (await callsOf(page, 'notify_show')).map((c) => [c.tag, c.title, c.body, c.quietSecs]);

describe('background alerts', () => {
  it('tells new service notices once, after 20 s', async () => {
    // Time stands still until the test moves it, so that no time passes unseen between the
    // watcher's start and the look at 19 s.
    const page = await watching({ clock: 'paused' });
    await page.clock.runFor(19_000);
    expect(await callsOf(page, 'notifications_unread')).toEqual([]);
    await page.clock.resume();
    await page.clock.runFor(1_500);
    await expect.poll(() => notified(page)).toEqual([[`server:${NOTICE.id}`, 'Plan renewed', 'Thanks!', 2_592_000]]);
    expect(await page.evaluate(() => localStorage.getItem('tva.choice.alerts.server_seen'))).toBe(NOTICE.created_at);
    await page.clock.runFor(300_000);
    await expect.poll(async () => (await callsOf(page, 'notifications_unread')).length).toBe(2);
    expect(await notified(page)).toHaveLength(1);
  });

  it('tells a low balance and a plan ending, then source changes, after 30 s', async () => {
    const now = Date.now();
    const summary = { ...SUMMARY, plans: [{ id: 'p1', plan_name: 'Pro', ends_at: new Date(now + 30 * 3_600_000).toISOString() }] };
    const page = await watching({
      storage: { 'tva.choice.alerts.balance_threshold': '20', 'tva.choice.alerts.server': 'off', 'tva.choice.alerts.sell_statuses': '{"s1":"testing","s2":"draft"}' },
      answers: {
        summary,
        supplier_program: { profile: { id: 'x' } },
        supplier_sources: [
          { id: 's1', name: 'Box', status: 'active' },
          { id: 's2', name: 'Other', status: 'pending_review' },
        ],
      },
    });
    await page.clock.runFor(31_000);
    await expect.poll(async () => (await notified(page)).length).toBe(3);
    const [balance, plan, source] = await notified(page);
    expect(balance.slice(1)).toEqual(['Balance is low: $12.50', 'It went under the $20.00 you set. Top up on the website so your requests keep going.', 3600]);
    expect(plan[1]).toBe('Plan Pro ends in less than 3 days');
    expect(source[0]).toMatch(/^source\.s1\.active\.\d+$/);
    expect(source[1]).toBe('Source Box is approved');
    expect(await page.evaluate(() => [localStorage.getItem('tva.choice.alerts.balance_low'), localStorage.getItem('tva.choice.alerts.sell_statuses')])).toEqual([
      '1',
      '{"s1":"active","s2":"pending_review"}',
    ]);
  });

  it('tells drift after the tools change, unless a setup just printed, and tells the Connect screen either way', async () => {
    const page = await watching({ storage: { 'tva.choice.alerts.server': 'off' } });
    await expect.poll(async () => (await callsOf(page, 'detect_tools')).length).toBeGreaterThanOrEqual(1);
    const drifted = TOOLS.map((t) => (t.id === 'claude-code' ? { ...t, connection: 'other', other_host: 'x.test' } : t));
    await answer(page, 'detect_tools', drifted);
    await emitWhenHeard(page, 'setup://line', { run: 1, level: 'info', step: null, text: 'x', stderr: false });
    const told = page.evaluate(() => new Promise<boolean>((resolve) => addEventListener('tva:tools-changed', () => resolve(true), { once: true })));
    await emitWhenHeard(page, 'tools://changed', null);
    await page.clock.runFor(1_600);
    expect(await told).toBe(true);
    expect(await notified(page)).toEqual([]);

    await answer(page, 'detect_tools', TOOLS);
    await emitWhenHeard(page, 'tools://changed', null);
    await page.clock.runFor(46_000);
    await expect.poll(async () => (await callsOf(page, 'detect_tools')).length).toBeGreaterThanOrEqual(3);
    await answer(page, 'detect_tools', drifted);
    await emitWhenHeard(page, 'tools://changed', null);
    await page.clock.runFor(1_600);
    await expect.poll(async () => (await notified(page)).map((n) => n[1])).toEqual(['Claude Code CLI no longer uses TOLVARA']);
  });

  it('tells once that selling stopped, and that an update is ready', async () => {
    const page = await watching({ storage: { 'tva.choice.alerts.server': 'off' } });
    for (const state of ['online', 'rejected', 'rejected']) {
      await emitWhenHeard(page, 'sell://status', { state, last_error: state === 'rejected' ? { code: 'suspended', message: 'x' } : null });
    }
    await emitWhenHeard(page, 'updates://status', { phase: 'ready', version: '1.4.0', current: '1.3.9' });
    await expect.poll(async () => (await notified(page)).map((n) => [n[1], n[2]])).toEqual([
      ['Selling stopped', 'Your supplier account is suspended. See the website.'],
      ['TOLVARA Connect 1.4.0 is ready', 'Restart the app to update.'],
    ]);
  });

  it("restores a tool from the tray, and opens Connect for one without a backup", async () => {
    const tools = TOOLS.map((t) => (t.id === 'codex' ? { ...t, has_backup: true } : t));
    const page = await watching({ storage: { 'tva.choice.alerts.server': 'off' }, answers: { detect_tools: tools, setup_run: 41, profile_mark: null, focus_window: null } });
    await emitWhenHeard(page, 'app://action', 'reset:codex');
    await expect.poll(() => callsOf(page, 'setup_run')).toEqual([
      { request: { url: 'https://api.tolvara.test/api/v1/connect/scripts/codex.sh?action=reset&lang=en', key_id: null, assume_yes: false } },
    ]);
    await emitWhenHeard(page, 'setup://done', { run: 41, code: 0, cancelled: false, timed_out: false, error: null }, 2);
    await expect.poll(async () => (await notified(page)).map((n) => n[1])).toEqual(['ChatGPT Codex CLI / App is back to its original settings']);
    expect(await callsOf(page, 'profile_mark')).toEqual([{ tool: 'codex', id: null }]);

    await emitWhenHeard(page, 'app://action', 'reset:aider');
    await expect.poll(() => page.locator('[data-screen]').getAttribute('data-screen')).toBe('connect');
    expect(await page.evaluate(() => localStorage.getItem('tva.choice.tool'))).toBe('aider');
    expect(await callsOf(page, 'focus_window')).toHaveLength(1);
  });

  it('tells a failed scan of a tray restore with its message', async () => {
    const page = await watching({ storage: { 'tva.choice.alerts.server': 'off' }, answers: { focus_window: null } });
    await expect.poll(async () => (await callsOf(page, 'detect_tools')).length).toBeGreaterThanOrEqual(1);
    await failNext(page, 'detect_tools', { kind: 'io', status: null, code: null, message: 'the scan broke' });
    await emitWhenHeard(page, 'app://action', 'reset:codex');
    await expect.poll(async () => (await notified(page)).map((n) => [n[1], n[2]])).toEqual([['Could not restore ChatGPT Codex CLI / App', 'the scan broke']]);
    expect(await callsOf(page, 'focus_window')).toEqual([]);
    expect(await page.locator('[data-screen]').getAttribute('data-screen')).toBe('settings');
  });

  it('tells the limit and the missing model of the key with the tool’s prefix, whatever its status', async () => {
    const limited = { ...KEYS[0], status: 'limited', spend_limits: { daily: 5 }, spend: { day: 6 } };
    const tools = TOOLS.map((t) => (t.id === 'claude-code' ? { ...t, models: [['model', 'gone-model']] } : t));
    const page = await watching({
      storage: { 'tva.choice.alerts.server': 'off' },
      answers: { keys_list: [limited, KEYS[1]], detect_tools: tools, summary: {} },
    });
    await page.clock.runFor(61_000);
    await expect.poll(async () => (await notified(page)).map((n) => n[1])).toEqual([
      'Key Work reached its spending limit',
      'Claude Code CLI uses a model its key no longer offers',
    ]);
    expect(await callsOf(page, 'key_models')).toEqual([{ keyId: KEYS[0].id }]);
  });

  it('applies a saved profile from the tray and tells a failed run', async () => {
    const profile = { id: 'ab12', tool: 'codex', tool_label: 'Codex', name: 'Fast', key_id: '11111111-1111-4111-8111-111111111111', models: { model: 'gpt-5' }, created_at: 0 };
    const page = await watching({ storage: { 'tva.choice.alerts.server': 'off' }, answers: { profiles_list: { profiles: [profile], active: {} }, setup_run: 9 } });
    await emitWhenHeard(page, 'app://action', 'profile:ab12');
    await expect.poll(() => callsOf(page, 'setup_run')).toEqual([
      { request: { url: 'https://api.tolvara.test/api/v1/connect/scripts/codex.sh?model=gpt-5&lang=en', key_id: profile.key_id, assume_yes: false } },
    ]);
    await emitWhenHeard(page, 'setup://done', { run: 9, code: 1, cancelled: false, timed_out: false, error: null }, 2);
    await expect.poll(async () => (await notified(page)).map((n) => [n[1], n[2]])).toEqual([['ChatGPT Codex CLI / App: could not apply profile Fast', 'Open TOLVARA Connect to see why.']]);
    expect(await callsOf(page, 'profile_mark')).toEqual([]);
  });
});

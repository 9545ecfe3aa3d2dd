// The Activity screen against the stand-in shell: requests with their filters, paging and
// details, and the notices with their read marks.

import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { ACCOUNT_ANSWERS, KEYS } from './accountData';
import { answer, callsOf, failNext, hold, openPage, release, useBrowser, type Setup } from './support';

useBrowser();

const NETWORK = { kind: 'network', status: null, code: null, message: 'connection refused' };

const request = (id: string, extra: Record<string, unknown> = {}) => ({
  request_id: id,
  created_at: '2026-12-13T10:00:00Z',
  public_model: 'claude-sonnet',
  model_name: 'Claude Sonnet',
  status: 'success',
  api_key: { id: KEYS[0].id, name: 'Work', prefix: 'sk-work12345678' },
  input_tokens: 1200,
  output_tokens: 30,
  user_charged: '0.25',
  price_currency: 'USD',
  total_latency_ms: 1500,
  client_api: 'anthropic',
  is_streaming: true,
  ...extra,
});

const PAGE_1 = {
  data: [
    request('r1'),
    request('r2', { status: 'rejected', status_code: 403, rejection: { message: 'Key paused' }, api_key: null, price_currency: null }),
    request('r3', { status: 'failed', failure_reason: 'something_new', status_code: 0 }),
    request('r4', { status: 'failed', failure_reason: 'service_busy', status_code: 529 }),
  ],
  pagination: { page: 1, per_page: 30, total: 6, total_pages: 2 },
};
const PAGE_2 = { data: [request('r4'), request('r5'), request('r6')], pagination: { page: 2, per_page: 30, total: 6, total_pages: 2 } };

const notice = (i: number, read = false) => ({ id: `0f8e2c1a-3b4d-4e5f-8a9b-${String(i).padStart(12, '0')}`, type: 'info', title: `Notice ${i}`, message: i === 1 ? 'Your plan renews soon.' : null, is_read: read, created_at: '2026-12-12T08:00:00Z' });

async function activity(setup: Setup = {}): Promise<Page> {
  const page = await openPage({
    ...setup,
    storage: { 'tva.lang': 'en', 'tva.choice.tab': 'activity', ...setup.storage },
    answers: { ...ACCOUNT_ANSWERS, requests_list: PAGE_1, notifications_list: [notice(1), notice(2, true)], ...setup.answers },
  });
  await page.locator('[data-screen="activity"]').waitFor();
  return page;
}

const entries = (page: Page) => page.locator('[data-request]');

describe('Activity requests', () => {
  it('shows each request with its failure line, expands one at a time, and pages without repeats', async () => {
    const page = await activity();
    await entries(page).first().waitFor();
    expect(await callsOf(page, 'requests_list')).toEqual([{ query: { page: '1', per_page: '30', with_total: 'true' } }]);
    const r1 = page.locator('[data-request="r1"]');
    expect(await r1.locator('.row-label').textContent()).toBe('Claude Sonnet');
    expect(await r1.locator('.entry-line').textContent()).toBe('Work · 1,200 → 30 · $0.25 · 1.5 s');
    expect(await page.locator('[data-request="r2"] [data-part="failure"]').textContent()).toBe('Refused before reaching a model (HTTP 403): Key paused');
    expect(await page.locator('[data-request="r2"] .entry-line').textContent()).toBe('No key · 1,200 → 30 · — · 1.5 s');
    expect(await page.locator('[data-request="r3"] [data-part="failure"]').textContent()).toBe('The request failed');
    expect(await page.locator('[data-request="r4"] [data-part="failure"]').textContent()).toBe('The model is overloaded (HTTP 529)');
    expect(await r1.locator('[data-part="failure"]').count()).toBe(0);

    await r1.locator('.entry-toggle').click();
    expect(await r1.locator('.details').textContent()).toBe('Request IDr1ModelclaudesonnetAPI keysk-work12345678APIanthropicStreamingYes'.replace('claudesonnet', 'claude-sonnet'));
    await page.locator('[data-request="r2"] .entry-toggle').click();
    expect(await page.locator('.details').count()).toBe(1);
    await page.locator('[data-request="r2"] .entry-toggle').click();
    expect(await page.locator('.details').count()).toBe(0);

    await answer(page, 'requests_list', PAGE_2);
    await page.getByRole('button', { name: 'Show more' }).click();
    await page.locator('[data-request="r6"]').waitFor();
    expect(await entries(page).evaluateAll((els) => els.map((e) => e.getAttribute('data-request')))).toEqual(['r1', 'r2', 'r3', 'r4', 'r5', 'r6']);
    expect((await callsOf(page, 'requests_list')).at(-1)).toEqual({ query: { page: '2', per_page: '30', with_total: 'true' } });
    expect(await page.getByRole('button', { name: 'Show more' }).count()).toBe(0);

    await page.getByRole('button', { name: 'Full log on the web' }).click();
    expect(await callsOf(page, 'open_web')).toEqual([{ path: '/en/dashboard/usage/requests' }]);
  });

  it('filters by failed requests and by key, starting again at page 1', async () => {
    const page = await activity();
    await entries(page).first().waitFor();
    await page.getByRole('radio', { name: 'Failed only' }).click();
    await expect.poll(async () => (await callsOf(page, 'requests_list')).at(-1)).toEqual({ query: { page: '1', per_page: '30', with_total: 'true', status: 'failed' } });
    await page.getByRole('button', { name: /^API key: All keys/ }).click();
    await page.getByRole('dialog').getByText('Home').click();
    await expect.poll(async () => (await callsOf(page, 'requests_list')).at(-1)).toEqual({
      query: { page: '1', per_page: '30', with_total: 'true', status: 'failed', api_key_id: KEYS[1].id },
    });
  });

  it.each(['en', 'vi'])('keeps each status filter on one line at 440 px (%s)', async (lang) => {
    const page = await activity({ storage: { 'tva.lang': lang } });
    await page.locator('[data-request]').first().waitFor();
    const lines = await page.locator('.filters .segmented button').evaluateAll((buttons) =>
      buttons.map((b) => {
        const range = document.createRange();
        range.selectNodeContents(b);
        return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
      }),
    );
    expect(lines).toEqual([1, 1]);
  });

  it('says when there are no requests, and shows no Show more without paging', async () => {
    const page = await activity({ answers: { requests_list: { data: [] } } });
    await page.getByText('No requests here yet.').waitFor();
    expect(await page.getByRole('button', { name: 'Show more' }).count()).toBe(0);
  });

  it('keeps the rows on a failed load and retries from the notice', async () => {
    const page = await activity();
    await entries(page).first().waitFor();
    await failNext(page, 'requests_list', NETWORK);
    await page.getByRole('button', { name: 'Refresh' }).click();
    const alert = page.getByRole('alert');
    await alert.getByText('connection refused').waitFor();
    expect(await entries(page).count()).toBe(4);
    await alert.getByRole('button', { name: 'Try again' }).click();
    await expect.poll(() => page.getByRole('alert').count()).toBe(0);
  });

  it('reloads page 1 on the refresh tick, busy while it loads', async () => {
    const page = await activity();
    await entries(page).first().waitFor();
    await hold(page, 'requests_list');
    await page.keyboard.press('F5');
    await expect.poll(() => page.getByRole('button', { name: 'Refresh' }).getAttribute('aria-busy')).toBe('true');
    expect(await release(page, 'requests_list')).toBe(1);
    await expect.poll(() => page.getByRole('button', { name: 'Refresh' }).getAttribute('aria-busy')).toBe(null);
  });
});

describe('Activity notices', () => {
  it('counts unread notices in the tab, marks one read at once, and all read', async () => {
    const forty = Array.from({ length: 40 }, (_, i) => notice(i + 1));
    const page = await activity({ answers: { notifications_list: forty, notification_read: null, notifications_read_all: null } });
    const tab = page.getByRole('tab', { name: /Notices/ });
    await expect.poll(() => tab.textContent()).toBe('Notices (40)');
    await tab.click();
    await page.locator('[data-notice]').first().waitFor();
    expect(await page.locator('[data-notice]').count()).toBe(30);

    await failNext(page, 'notification_read', NETWORK);
    await page.locator('[data-notice]').first().click();
    await expect.poll(() => tab.textContent()).toBe('Notices (39)');
    expect(await page.locator('[data-notice]').first().getAttribute('class')).toContain('read');
    expect(await callsOf(page, 'notification_read')).toEqual([{ id: forty[0].id }]);
    await page.locator('[data-notice]').first().click();
    expect(await callsOf(page, 'notification_read')).toHaveLength(1);
    expect(await page.getByRole('alert').count()).toBe(0);

    await answer(page, 'notifications_list', forty.map((n) => ({ ...n, is_read: true })));
    await page.getByRole('button', { name: 'Mark all read' }).click();
    await expect.poll(() => tab.textContent()).toBe('Notices');
    expect(await callsOf(page, 'notifications_read_all')).toHaveLength(1);
    expect(await page.getByRole('button', { name: 'Mark all read' }).count()).toBe(0);
  });

  it('shows failures of the notices, and the empty list', async () => {
    const page = await activity({ failures: { notifications_list: [NETWORK] } });
    await page.getByRole('tab', { name: 'Notices' }).click();
    await page.getByRole('alert').getByText('connection refused').waitFor();

    const empty = await activity({ answers: { notifications_list: [] } });
    await empty.getByRole('tab', { name: 'Notices' }).click();
    await empty.getByText('No notices.').waitFor();
  });

  it('shows a failed Mark all read', async () => {
    const page = await activity({ failures: { notifications_read_all: [NETWORK] } });
    await page.getByRole('tab', { name: /Notices/ }).click();
    await page.getByRole('button', { name: 'Mark all read' }).click();
    await page.getByRole('alert').getByText('connection refused').waitFor();
  });
});

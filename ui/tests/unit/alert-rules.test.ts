// The rules of the background alerts, with the time given to them.

import { describe, expect, it } from 'vitest';
import {
  balanceCheck,
  cleanTag,
  driftedTools,
  missingModelNotification,
  missingModels,
  newNotices,
  planNotifications,
  reachedLimit,
  readSources,
  readStatusMap,
  scriptUrl,
  sellStopped,
  sourceNotifications,
} from '../../src/alerts/rules';
import { translator } from '../../src/lib/i18n';
import { readAccountSummary } from '../../src/lib/summary';

const t = translator('en');
const NOW = Date.parse('2026-12-13T12:00:00Z');
const summaryWith = (raw: Record<string, unknown>) => readAccountSummary({ currency: { default: 'USD' }, ...raw });

describe('balance', () => {
  const wallet = (balance: number) => summaryWith({ wallets: [{ currency: 'USD', balance }] });

  it('without an amount is never low and never notifies', () => {
    expect(balanceCheck(wallet(1), null, false, NOW, t, 'en')).toEqual({ low: false, notification: null });
  });

  it('notifies once on going under, not while staying under, and again after rising and falling', () => {
    let wasLow = false;
    const seen: (string | null)[] = [];
    for (const balance of [60, 40, 30, 70, 20]) {
      const result = balanceCheck(wallet(balance), 50, wasLow, NOW, t, 'en');
      wasLow = result?.low ?? false;
      seen.push(result?.notification?.title ?? null);
    }
    expect(seen).toEqual([null, 'Balance is low: $40.00', null, null, 'Balance is low: $20.00']);
  });

  it('says the amount in the wallet currency and keeps the notice an hour quiet', () => {
    const n = balanceCheck(wallet(10), 50, false, NOW, t, 'en')?.notification;
    expect(n).toEqual({
      tag: `balance.${Math.floor(NOW / 3_600_000)}`,
      title: 'Balance is low: $10.00',
      body: 'It went under the $50.00 you set. Top up on the website so your requests keep going.',
      quietSecs: 3600,
    });
  });

  it('checks nothing without a wallet', () => {
    expect(balanceCheck(summaryWith({}), 50, false, NOW, t, 'en')).toBeNull();
  });
});

describe('plans', () => {
  const plan = (endsAt: string, id = 'p/1 x') => summaryWith({ plans: [{ id, plan_name: 'Pro', ends_at: endsAt }], time_zone: 'UTC' });

  it('gives the 3-day notice at 30 hours and the 1-day notice 20 hours later, under another tag', () => {
    const end = new Date(NOW + 30 * 3_600_000).toISOString();
    const [first] = planNotifications(plan(end), NOW, t, 'en');
    const [second] = planNotifications(plan(end), NOW + 20 * 3_600_000, t, 'en');
    expect(first.title).toBe('Plan Pro ends in less than 3 days');
    expect(second.title).toBe('Plan Pro ends within a day');
    expect(first.tag).toBe(`plan.p_1_x.${Math.floor(Date.parse(end) / 1000)}.3d`);
    expect(second.tag).toBe(`plan.p_1_x.${Math.floor(Date.parse(end) / 1000)}.1d`);
    expect(first.quietSecs).toBe(2_592_000);
  });

  it.each([
    ['past', -1],
    ['far', 80],
  ])('gives nothing for a %s end', (_, hours) => {
    expect(planNotifications(plan(new Date(NOW + hours * 3_600_000).toISOString()), NOW, t, 'en')).toEqual([]);
  });
});

describe('service notices', () => {
  const notice = (id: string, createdAt: string, isRead = false) => ({ id, type: '', title: id, message: null, isRead, createdAt });
  it('takes the unread ones after the last shown, oldest first, the last three', () => {
    const list = [
      notice('e', '2026-12-05T00:00:00Z'),
      notice('a', '2026-12-01T00:00:00Z'),
      notice('r', '2026-12-06T00:00:00Z', true),
      notice('d', '2026-12-04T00:00:00Z'),
      notice('c', '2026-12-03T00:00:00Z'),
      notice('b', '2026-12-02T00:00:00Z'),
    ];
    expect(newNotices(list, '2026-12-01T00:00:00Z').map((n) => n.id)).toEqual(['c', 'd', 'e']);
    expect(newNotices(list, null).map((n) => n.id)).toEqual(['c', 'd', 'e']);
    expect(newNotices(list, '2026-12-05T00:00:00Z')).toEqual([]);
  });
});

describe('selling', () => {
  it.each([
    ['draft', 'pending_review', null],
    ['testing', 'active', 'Source S is approved'],
    ['paused', 'active', null],
    ['active', 'changes_requested', 'TOLVARA asked for changes to S'],
    ['active', 'suspended', 'Source S was locked'],
    ['pending_review', 'rejected', 'Source S was not approved'],
    ['testing', 'test_failed', 'The test of S failed'],
  ])('a source going from %s to %s gives %j', (before, now, title) => {
    const sources = readSources([{ id: 's1', name: 'S', status: now }]);
    const found = sourceNotifications(sources, { s1: before }, NOW, t);
    expect(found.map((n) => n.title)).toEqual(title === null ? [] : [title]);
  });

  it('only records statuses on the first pass', () => {
    expect(sourceNotifications(readSources({ items: [{ id: 's1', status: 'active' }] }), {}, NOW, t)).toEqual([]);
  });

  it('tells the failed step, else the review note, else to open the app', () => {
    const sources = readSources({
      sources: [
        { id: 'a', name: 'A', status: 'test_failed', last_test: { status: 'failed', steps: [{ ok: true, message: 'fine' }, { status: 'failed', error: 'No models' }] } },
        { id: 'b', name: 'B', status: 'suspended', suspended_reason: 'Abuse' },
        { id: 'c', name: 'C', status: 'rejected' },
      ],
    });
    const bodies = sourceNotifications(sources, { a: 'testing', b: 'active', c: 'pending_review' }, NOW, t).map((n) => [n.tag, n.body, n.quietSecs]);
    const minute = Math.floor(NOW / 60_000);
    expect(bodies).toEqual([
      [`source.a.test_failed.${minute}`, 'No models. Open the Sell tokens tab to try again.', 0],
      [`source.b.suspended.${minute}`, 'Abuse', 0],
      [`source.c.rejected.${minute}`, 'Open the Sell tokens tab to see why.', 0],
    ]);
  });

  it('reads only text statuses from the stored map', () => {
    expect(readStatusMap('{"a":"active","b":3}')).toEqual({ a: 'active' });
    expect(readStatusMap('not json')).toEqual({});
    expect(readStatusMap('[1]')).toEqual({});
  });

  it('tells selling stopped once for online, rejected, rejected', () => {
    const events = [
      { state: 'online', last_error: null },
      { state: 'rejected', last_error: { code: 'replaced', message: 'x' } },
      { state: 'rejected', last_error: { code: 'replaced', message: 'x' } },
    ];
    let previous: string | null = null;
    const found = events.map((e) => {
      const n = sellStopped(e, previous, NOW, t);
      previous = e.state;
      return n?.body ?? null;
    });
    expect(found).toEqual([null, 'Another computer started selling this source, so this one stopped.', null]);
    expect(sellStopped({ state: 'rejected', last_error: { code: 'other', message: 'Went away' } }, null, NOW, t)?.body).toBe('Went away');
    expect(sellStopped({ state: 'rejected', last_error: null }, null, NOW, t)).toBeNull();
  });
});

describe('tools', () => {
  const tool = (id: string, connection: string, models: [string, string][] = []) => ({ id, connection, keyPrefix: null, models });

  it('counts a tool as drifted only when it used the service at the last scan', () => {
    const before = new Map([
      ['codex', 'tolvara'],
      ['aider', 'none'],
      ['crush', 'tolvara'],
    ]);
    expect(driftedTools(before, [tool('codex', 'other'), tool('aider', 'none'), tool('crush', 'tolvara'), tool('droid', 'none')])).toEqual(['codex']);
  });

  it.each([
    [{ spend_limits: { daily: 5, weekly: 10 }, spend: { day: '5', week: 20 } }, 'day'],
    [{ spend_limits: { daily: 0, weekly: '10' }, spend: { day: 50, week: '10.0' } }, 'week'],
    [{ spend_limits: { monthly: 10, total: 100 }, spend: { month: 9.99, total: 100 } }, 'total'],
    [{ spend_limits: { daily: 5 }, spend: {} }, null],
    [{}, null],
  ])('reads %j as the limit of %j', (entry, period) => {
    expect(reachedLimit(entry)).toBe(period);
  });

  it('finds each model a tool is set to that its key does not offer, once', () => {
    const t1 = tool('claude-code', 'tolvara', [
      ['opus', 'gone'],
      ['sonnet', 'kept'],
      ['haiku', 'gone'],
    ]);
    expect(missingModels(t1, ['kept'])).toEqual(['gone']);
  });

  it('cleans a model id into the tag alphabet and cuts it to 160', () => {
    expect(missingModelNotification('codex', 'gpt 5 <b>&x', t).tag).toBe('missing.codex.gpt_5__b__x');
    expect(missingModelNotification('codex', 'm'.repeat(300), t).tag).toHaveLength(160);
    expect(cleanTag('server:ab c#é')).toBe('server:ab_c__');
  });
});

describe('script address', () => {
  it.each([
    ['codex', 'apply', { model: 'gpt-5' }, 'https://api.tolvara.test/api/v1/connect/scripts/codex.sh?model=gpt-5&lang=en'],
    ['claude-code', 'apply', { fable: 'f', opus: 'o', sonnet: 's', haiku: 'h', subagent: 'a' }, 'https://api.tolvara.test/api/v1/connect/scripts/claude.sh?fable=f&opus=o&sonnet=s&haiku=h&subagent=a&lang=en'],
    ['claude-code', 'apply', { opus: 'o' }, null],
    ['codex', 'apply', { model: 'bad model' }, null],
    ['qwen-code', 'reset', {}, 'https://api.tolvara.test/api/v1/connect/scripts/qwen.sh?action=reset&lang=en'],
    ['goose', 'reset', {}, null],
  ] as const)('%s %s %j: %j', (tool, action, models, url) => {
    expect(scriptUrl('https://api.tolvara.test/v1/', tool, 'linux', action, 'en', models)).toBe(url);
  });
});

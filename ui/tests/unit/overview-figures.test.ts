// The Overview screen's figures: the chart's period in the account's time zone, bar heights,
// the ranking, the failure rate, the quota bar, machines, sessions and the maker's apps.

import { describe, expect, it } from 'vitest';
import {
  barHeights,
  chartQuery,
  dayStart,
  failureRate,
  keyUsageLabel,
  quotaBar,
  readMachines,
  readSessions,
  readSuiteApps,
  readUsageBreakdown,
  sortMachines,
  suiteState,
  topRows,
} from '../../src/screens/overview/usage';
import { readToolStatuses, toolStatusLine } from '../../src/screens/connect/model';
import { translator } from '../../src/lib/i18n';

describe('chart period', () => {
  it.each([
    ['Asia/Ho_Chi_Minh', 2026, 12, 13, '2026-12-12T17:00:00.000Z'],
    ['UTC', 2026, 3, 1, '2026-03-01T00:00:00.000Z'],
    ['America/New_York', 2026, 3, 8, '2026-03-08T05:00:00.000Z'], // the day summer time starts
    ['America/New_York', 2026, 3, 9, '2026-03-09T04:00:00.000Z'],
    ['Asia/Kolkata', 2026, 7, 1, '2026-06-30T18:30:00.000Z'],
    ['Pacific/Chatham', 2026, 1, 1, '2025-12-31T10:15:00.000Z'],
  ])('a day in %s (%i-%i-%i) starts at %s', (zone, y, m, d, iso) => {
    expect(new Date(dayStart(y, m, d, zone)).toISOString()).toBe(iso);
  });

  it('asks from the start of the first of 7 or 30 days, per day', () => {
    const now = Date.parse('2026-12-13T02:00:00Z'); // 09:00 on the 13th in Ho Chi Minh City
    expect(chartQuery(now, 'Asia/Ho_Chi_Minh', 7)).toEqual({ from: '2026-12-06T17:00:00.000Z', granularity: '1d' });
    expect(chartQuery(now, 'Asia/Ho_Chi_Minh', 30)).toEqual({ from: '2026-11-13T17:00:00.000Z', granularity: '1d' });
    // Across a month and a year.
    expect(chartQuery(Date.parse('2027-01-03T12:00:00Z'), 'UTC', 7).from).toBe('2026-12-28T00:00:00.000Z');
  });

  it('asks per day only when the zone cannot be worked out', () => {
    expect(chartQuery(Date.now(), 'Not/AZone', 7)).toEqual({ granularity: '1d' });
  });
});

describe('bars and ranking', () => {
  it('gives thirty 1 % bars for thirty empty days, and at least 3 % for a day with requests', () => {
    expect(barHeights(Array.from({ length: 30 }, () => ({ requests: 0 })))).toEqual(new Array(30).fill(1));
    expect(barHeights([{ requests: 1000 }, { requests: 1 }, { requests: 0 }, { requests: 500 }])).toEqual([100, 3, 1, 50]);
  });

  it('ranks by charge, then by requests, five at most', () => {
    const rows = [
      { model: 'a', requests: 5, inputTokens: 0, outputTokens: 0, charged: '1.5' },
      { model: 'b', requests: 9, inputTokens: 0, outputTokens: 0, charged: '1.5' },
      { model: 'c', requests: 1, inputTokens: 0, outputTokens: 0, charged: '20' },
      ...['d', 'e', 'f'].map((model) => ({ model, requests: 1, inputTokens: 0, outputTokens: 0, charged: '0' })),
    ];
    expect(topRows(rows).map((r) => r.model)).toEqual(['c', 'b', 'a', 'd', 'e']);
  });

  it('reads the breakdown defensively', () => {
    const b = readUsageBreakdown({
      currency: ' ',
      totals: { request_count: 3, total_charged: 1.25 },
      series: [{ bucket_start: '2026-12-01T00:00:00Z', request_count: '2' }, { usage_date: '2026-12-02' }],
      keys: [{ api_key_id: 'k1', name: 'Work', web_chat: true }],
      models: [{ model: 'm1' }, { model: 7 }],
    });
    expect(b.currency).toBeNull();
    expect(b.totals).toEqual({ requests: 3, inputTokens: 0, outputTokens: 0, charged: '1.25' });
    expect(b.series.map((r) => [r.date, r.requests, r.charged])).toEqual([
      ['2026-12-01', 2, '0'],
      ['2026-12-02', 0, '0'],
    ]);
    expect(b.keys[0]).toMatchObject({ id: 'k1', name: 'Work', webChat: true });
    expect(b.models.map((m) => m.model)).toEqual(['m1']);
  });

  it.each([
    ['Work', 'Claude Code CLI', 'Work · Claude Code CLI'],
    ['Claude Code CLI key', 'Claude Code CLI', 'Claude Code CLI key'],
    ['', 'Codex', 'Codex'],
    ['', null, 'No key'],
    ['Work', null, 'Work'],
  ])('labels a key row %j made by %j as %j', (name, tool, label) => {
    const row = { id: 'k', name, prefix: '', webChat: false, requests: 0, inputTokens: 0, outputTokens: 0, charged: '0' };
    expect(keyUsageLabel(row, tool, 'No key')).toBe(label);
  });
});

describe('usage cells and plans', () => {
  it.each([
    [0, 0, 'en', null],
    [1, 3, 'en', '33.3 %'],
    [1, 3, 'vi', '33,3 %'],
    [2, 4, 'en', '50 %'],
  ])('failed %i of %i gives the rate %j', (failed, requests, language, rate) => {
    expect(failureRate(failed, requests, language)).toBe(rate);
  });

  it.each([
    [85, 100, 0.85, 'warning'],
    [120, 100, 1, 'danger'],
    [100, 100, 1, 'danger'],
    [10, 100, 0.1, 'brand'],
    [-5, 100, 0, 'brand'],
  ])('quota %i of %i fills %f in %s', (used, limit, share, tone) => {
    expect(quotaBar(used, limit)).toEqual({ share, tone });
  });

  it('has no quota bar without a limit above 0', () => {
    expect(quotaBar(5, null)).toBeNull();
    expect(quotaBar(5, 0)).toBeNull();
  });
});

describe('machines and sessions', () => {
  it('keeps entries with a key and a name, and sorts this one, open ones, kind, then last use', () => {
    const rows = readMachines({
      machines: [
        { key: 'b1', label: 'Browser', kind: 'browser', last_used_at: '2026-12-10T00:00:00Z' },
        { key: 'p1', name: 'Phone', kind: 'phone', last_used_at: '2026-12-01T00:00:00Z' },
        { key: 'c-old', label: 'Old PC', last_used_at: '2026-01-01T00:00:00Z' },
        { key: 'c-none', label: 'No date' },
        { key: 'c-new', label: 'New PC', kind: 'tablet', last_used_at: '2026-12-12T00:00:00Z' },
        { key: 'here', label: 'This', is_current: true },
        { key: 'open', label: 'Open phone', kind: 'phone', online: true },
        { key: ' ', label: 'no key' },
        { key: 'x', label: ' ' },
      ],
    });
    expect(sortMachines(rows).map((m) => m.key)).toEqual(['here', 'open', 'c-new', 'c-old', 'c-none', 'p1', 'b1']);
  });

  it('titles a session by its id when it has no title, and drops one without an id', () => {
    expect(readSessions({ items: [{ id: 's1' }, { title: 'x' }, { id: 's2', title: 'Fix', project: 'api', device: ' ' }] })).toEqual([
      { id: 's1', title: 's1', project: null, device: null, updatedAt: null },
      { id: 's2', title: 'Fix', project: 'api', device: null, updatedAt: null },
    ]);
  });
});

describe("the maker's apps", () => {
  const t = translator('en');
  const text = (answer: Record<string, unknown>) => {
    const [app] = readSuiteApps([answer]);
    const state = suiteState(app);
    return [state.tone, state.parts.map(([k, p]) => t(k, p)).join(' · '), state.action];
  };
  it.each([
    [{ id: 'cli', installed: false, can_install: true }, ['off', 'Not installed', 'install']],
    [{ id: 'extension', installed: false, can_install: false }, ['off', 'Not installed · Needs VS Code (its code command)', null]],
    [{ id: 'ide', installed: false, can_install: false }, ['off', 'Not installed · No release for this system yet', null]],
    [{ id: 'extension', installed: true, version: '1.0', editors: ['VS Code', 'Cursor'] }, ['ok', 'Version 1.0 · In VS Code, Cursor · the editor keeps it up to date', null]],
    [{ id: 'cli', installed: true, version: '1.0', latest: '1.1', update: true, can_install: true }, ['warn', 'Version 1.0 · 1.1 is out', 'update']],
    [{ id: 'cli', installed: true, version: '1.0', latest: '1.1', update: true, can_install: false }, ['warn', 'Version 1.0 · 1.1 is out', null]],
    [{ id: 'ide', installed: true, latest: '2.0' }, ['ok', 'Installed · Up to date', 'open']],
    [{ id: 'cli', installed: true, version: '1.0' }, ['ok', 'Version 1.0', null]],
  ])('%j shows %j', (answer, expected) => {
    expect(text(answer)).toEqual(expected);
  });
});

describe('tool status line', () => {
  const t = translator('en');
  const keys = [{ id: 'k1', name: 'Work', keyPrefix: 'sk-abc123456789', status: 'active' }];
  it.each([
    [{ id: 'codex', cli: '/bin/codex', connection: 'tolvara', key_prefix: 'sk-abc123456789' }, 'ok', 'Connected to TOLVARA · Key Work'],
    [{ id: 'codex', cli: '/bin/codex', connection: 'tolvara', key_prefix: 'sk-zzzz99887766' }, 'warn', 'Connected to TOLVARA · Key sk-…887766 (a key not in this account)'],
    [{ id: 'codex', cli: '/bin/codex', connection: 'tolvara' }, 'warn', 'Connected to TOLVARA'],
    [{ id: 'codex', cli: '/bin/codex', connection: 'other', other_host: 'api.example.com' }, 'warn', 'Uses api.example.com'],
    [{ id: 'codex', cli: null, connection: 'none' }, 'off', 'Not installed'],
    [{ id: 'codex', cli: '/bin/codex', connection: 'none' }, 'off', 'Not connected'],
  ])('%j reads %s %j', (status, tone, text) => {
    const [tool] = readToolStatuses([status]);
    expect(toolStatusLine(tool, keys, t)).toMatchObject({ tone, text });
  });
});

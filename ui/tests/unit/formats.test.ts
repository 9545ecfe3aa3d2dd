import { describe, expect, it } from 'vitest';
import {
  formatBytes,
  formatClock,
  formatCount,
  formatDate,
  formatDayTime,
  formatLatency,
  formatMoney,
  formatNumber,
} from '../../src/lib/format';
import { readAccountSummary } from '../../src/lib/summary';
import { trayLines } from '../../src/lib/tray';

const usd = (rate: Record<string, unknown> = {}) =>
  readAccountSummary({ currency: { default: 'VND', display: 'USD', rates: [{ code: 'USD', rate: '25000', ...rate }] } });

describe('formatMoney', () => {
  it.each([
    ['VND without fraction digits', [250000, 'VND', 'en'], '₫250,000'],
    ['a decimal text', [' 12.5 ', 'USD', 'en'], '$12.50'],
    ['minus zero as zero', ['-0.00', 'USD', 'en'], '$0.00'],
    ['small VND with up to 3 digits', [0.5, 'VND', 'en'], '₫0.5'],
    ['small amounts with up to 2 more digits', [0.123, 'USD', 'en'], '$0.123'],
    ['tiny amounts with 3 significant digits', [0.001234, 'USD', 'en'], '$0.00123'],
    ['an amount that is not a decimal text', ['1e3', 'USD', 'en'], '—'],
    ['an amount that is not a number', ['abc', 'USD', 'en'], '—'],
    ['NaN', [Number.NaN, 'USD', 'en'], '—'],
    ['a currency that is not 3 capitals', [1, 'usd', 'en'], '—'],
    ['a code without a formatter', [12, 'XYZ', 'en'], '12.00 XYZ'],
  ] as const)('%s', (_name, [amount, currency, language], text) => {
    expect(formatMoney(amount, currency, language)).toBe(text);
  });

  it('shows amounts of the default currency in the display currency, approximately', () => {
    expect(formatMoney('250000', 'VND', 'en', usd())).toBe('≈ $10.00');
    expect(formatMoney('250000', 'VND', 'vi', usd())).toBe('≈ 10,00 US$');
  });

  it('never converts an amount in another currency, even with a rate for it', () => {
    const summary = readAccountSummary({
      currency: { default: 'VND', display: 'USD', rates: [{ code: 'USD', rate: 25000 }, { code: 'EUR', rate: 27000 }] },
    });
    expect(formatMoney(5, 'EUR', 'en', summary)).toBe('€5.00');
    expect(formatMoney(5, 'USD', 'en', summary)).toBe('$5.00');
  });

  it.each([
    ['a zero rate', { rate: '0' }, '₫250,000'],
    ['an unreadable rate', { rate: 'n/a' }, '₫250,000'],
    ['the rate’s decimals', { decimals: 4 }, '≈ $10.0000'],
    ['decimals outside 0..8', { decimals: 9 }, '≈ $10.00'],
    ['the rate’s symbol', { symbol: 'US$ ' }, '≈ US$ 10.00'],
    ['a blank symbol', { symbol: '  ' }, '≈ $10.00'],
  ])('conversion with %s', (_name, rate, text) => {
    expect(formatMoney(250000, 'VND', 'en', usd(rate))).toBe(text);
  });

  it('writes plain spaces instead of no-break spaces', () => {
    const text = formatMoney(250000, 'VND', 'vi');
    expect(text).toBe('250.000 ₫');
    expect(text).not.toMatch(/[\u00A0\u202F]/);
  });
});

describe('counts, numbers, latencies and sizes', () => {
  it.each([
    [99999, 'en', '99,999'],
    [123456, 'en', '123.4K'],
    [999999, 'en', '999.9K'],
    [1250000, 'en', '1.2M'],
    [-123456, 'en', '-123.4K'],
    [123456, 'vi', '123,4 N'],
    [Number.POSITIVE_INFINITY, 'en', '—'],
    [Number.NaN, 'en', '—'],
  ])('formatCount(%d, %s) is %s', (n, language, text) => {
    expect(formatCount(n, language)).toBe(text);
  });

  it('formatNumber shows the whole number with grouping', () => {
    expect(formatNumber(1234567.891, 'en')).toBe('1,234,567.891');
    expect(formatNumber(1234567, 'vi')).toBe('1.234.567');
  });

  it.each([
    [999.4, 'en', '999 ms'],
    [0, 'en', '0 ms'],
    [1000, 'en', '1 s'],
    [1234, 'en', '1.2 s'],
    [1234, 'vi', '1,2 s'],
    [null, 'en', '—'],
    [undefined, 'en', '—'],
  ])('formatLatency(%j, %s) is %s', (ms, language, text) => {
    expect(formatLatency(ms, language)).toBe(text);
  });

  it.each([
    [512, 'en', '512 B'],
    [1536, 'en', '1.5 KB'],
    [1536, 'vi', '1,5 KB'],
    [1048576, 'en', '1 MB'],
    [5 * 1024 ** 4, 'en', '5,120 GB'],
  ])('formatBytes(%d, %s) is %s', (n, language, text) => {
    expect(formatBytes(n, language)).toBe(text);
  });
});

describe('dates and times', () => {
  const evening = '2024-03-05T20:00:00Z';

  it('formats a date in the account’s time zone', () => {
    expect(formatDate(evening, 'Asia/Ho_Chi_Minh', 'en')).toBe('Mar 6, 2024');
    expect(formatDate(evening, 'UTC', 'en')).toBe('Mar 5, 2024');
  });

  it.each([formatDate, formatClock, formatDayTime])('%o shows a dash for no time or an unreadable one', (format) => {
    for (const value of [null, undefined, '', '  ', 'yesterday']) {
      expect((format as (t: unknown) => string)(value)).toBe('—');
    }
  });

  it('shows two-digit hours and minutes', () => {
    const t = new Date(2024, 0, 2, 9, 5).getTime();
    expect(formatClock(t, 'vi')).toBe('09:05');
    expect(formatDayTime(t, 'vi')).toMatch(/^09:05 02-01$|^02[/-]01,? 09:05$/);
  });
});

describe('readAccountSummary', () => {
  it.each([null, 'text', [], 42, { user: 'x', plans: {}, wallets: 'none', usage: 5, currency: [] }])(
    'reads %j with every default',
    (answer) => {
      const s = readAccountSummary(answer);
      expect(s.user).toEqual({ email: '', username: '', displayName: null, avatarUrl: null, locale: null });
      expect(s.plans).toEqual([]);
      expect(s.wallets).toEqual([]);
      expect(s.currency).toEqual({ default: 'VND', display: 'VND', rates: [] });
      expect(s.usage.map((u) => u.key)).toEqual(['1h', '24h', 'today', '7d', '30d', 'all']);
      expect(s.usage.every((u) => u.requests === 0 && u.charged.length === 0)).toBe(true);
      expect(s.timeZone).toBe('Asia/Ho_Chi_Minh');
      expect(s.generatedAt).toBeNull();
    },
  );

  it.each([
    ['vi', 'vi'],
    ['en', 'en'],
    ['en-US', 'en'],
    ['vi-VN', 'vi'],
    ['EN', 'en'],
    ['en_GB', 'en'],
    [' vi ', 'vi'],
    ['zh-Hant-TW', null],
    ['fr', null],
    ['fr-FR', null],
    ['eng', null],
    ['vie', null],
    ['en-', null],
    ['', null],
    [5, null],
  ])('takes the user locale %j as the language %j', (locale, language) => {
    expect(readAccountSummary({ user: { locale } }).user.locale).toBe(language);
  });

  it('reads each member by its rule', () => {
    const s = readAccountSummary({
      user: { email: 'a@b.c', username: 7, display_name: '  ', avatar_url: 'https://x/a.png', locale: 'fr' },
      plans: [
        { id: 'p1', plan_name: 'Pro', api_name: 'pro', ends_at: '', quota_limit: '100', quota_used: '12.5', api_key_name: 'k' },
        { plan_name: 'no id' },
        { id: 2, binding: 'key' },
      ],
      wallets: [{ currency: 'VND', balance: 1500 }, { balance: '9' }, { currency: 'USD', balance: null, status: 'frozen' }],
      currency: { default: 'USD', rates: [{ code: 'VND', rate: 0.00004, decimals: '2', symbol: 5 }, { rate: 1 }] },
      usage: [
        { key: '24h', requests: '12', failed: 2, input_tokens: 'many', charged: [{ currency: 'VND', amount: 10 }, { amount: 3 }] },
        { key: 'month', requests: 99 },
      ],
      time_zone: 'Europe/Paris',
      generated_at: '2024-01-01T00:00:00Z',
    });
    expect(s.user).toEqual({ email: 'a@b.c', username: '', displayName: null, avatarUrl: 'https://x/a.png', locale: null });
    expect(s.plans).toEqual([
      { id: 'p1', name: 'Pro', apiName: 'pro', endsAt: null, quotaLimit: null, quotaUsed: 12.5, binding: 'account', keyName: 'k' },
      { id: '2', name: '', apiName: '', endsAt: null, quotaLimit: null, quotaUsed: 0, binding: 'key', keyName: null },
    ]);
    expect(s.wallets).toEqual([
      { currency: 'VND', balance: '1500', status: 'active' },
      { currency: 'USD', balance: '0', status: 'frozen' },
    ]);
    expect(s.currency).toEqual({
      default: 'USD',
      display: 'USD',
      rates: [{ code: 'VND', rate: '0.00004', decimals: null, symbol: null }],
    });
    expect(s.usage[1]).toEqual({
      key: '24h', requests: 12, succeeded: 0, failed: 2, inputTokens: 0, outputTokens: 0, totalTokens: 0,
      charged: [{ currency: 'VND', amount: '10' }],
    });
    expect(s.usage.find((u) => u.key === 'all')?.requests).toBe(0);
    expect(s.timeZone).toBe('Europe/Paris');
  });
});

describe('trayLines', () => {
  const tool = (over: Record<string, unknown>) => ({ cli: null, desktop_app: null, connection: 'none', ...over });

  it('shows a balance of 0 in the default currency without wallets, and no tools line before a scan', () => {
    const s = readAccountSummary({ usage: [{ key: '24h', requests: 1234 }] });
    expect(trayLines(s, 'en')).toEqual(['Balance: ₫0', 'Requests, last 24 hours: 1,234']);
    expect(trayLines(s, 'vi')).toEqual(['Số dư: 0 ₫', 'Yêu cầu trong 24 giờ qua: 1.234']);
  });

  it('converts the first wallet and counts found and connected tools', () => {
    const s = readAccountSummary({
      wallets: [{ currency: 'VND', balance: '250000' }, { currency: 'VND', balance: '1' }],
      currency: { default: 'VND', display: 'USD', rates: [{ code: 'USD', rate: '25000' }] },
    });
    const tools = [
      tool({ cli: '/usr/bin/claude', connection: 'tolvara' }),
      tool({ desktop_app: true }),
      tool({ connection: 'other' }),
      tool({}),
    ];
    expect(trayLines(s, 'en', tools)).toEqual([
      'Balance: ≈ $10.00',
      'Requests, last 24 hours: 0',
      'Tools on TOLVARA: 1 of 3',
    ]);
    expect(trayLines(s, 'en', [tool({})])).toHaveLength(2);
  });
});

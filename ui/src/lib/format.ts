// Display formats shared by every screen: money, counts, dates, latencies and sizes, in the
// locale of the page's language (vi-VN or en-US).

import { localeTag, pageLanguage } from './i18n';
import type { AccountSummary, CurrencyRate } from './summary';

export const NONE = '—';

const DECIMAL_TEXT = /^\s*-?\d+(\.\d+)?\s*$/;
const CURRENCY_CODE = /^[A-Z]{3}$/;
const NO_BREAK_SPACES = /[\u00A0\u202F]/g;

function plainSpaces(text: string): string {
  return text.replace(NO_BREAK_SPACES, ' ');
}

function readAmount(amount: unknown): number | null {
  if (typeof amount === 'number') {
    return Number.isFinite(amount) ? amount : null;
  }
  if (typeof amount === 'string' && DECIMAL_TEXT.test(amount)) {
    return Number(amount.trim());
  }
  return null;
}

function knownCurrency(code: string): boolean {
  const supported = (Intl as { supportedValuesOf?: (key: string) => string[] }).supportedValuesOf;
  if (typeof supported !== 'function') {
    return true;
  }
  try {
    return supported('currency').includes(code);
  } catch {
    return true;
  }
}

interface Digits {
  minimumFractionDigits?: number;
  maximumFractionDigits?: number;
  maximumSignificantDigits?: number;
}

function fractionDigits(value: number, digits: number): Digits {
  const size = Math.abs(value);
  if (size === 0 || size >= 1) {
    return { minimumFractionDigits: digits, maximumFractionDigits: digits };
  }
  if (digits === 0) {
    return { minimumFractionDigits: 0, maximumFractionDigits: 3 };
  }
  if (size >= 10 ** -digits) {
    return { minimumFractionDigits: digits, maximumFractionDigits: digits + 2 };
  }
  return { maximumSignificantDigits: 3 };
}

function conversionRate(currency: string, summary: AccountSummary | null | undefined): CurrencyRate | null {
  if (!summary) {
    return null;
  }
  const { default: base, display, rates } = summary.currency;
  if (display === base || currency !== base) {
    return null;
  }
  const entry = rates.find((r) => r.code === display);
  if (!entry) {
    return null;
  }
  const rate = readAmount(entry.rate);
  return rate !== null && rate > 0 ? entry : null;
}

/**
 * An amount of money. An amount in the summary's default currency is shown in its display
 * currency ("≈ " in front) when a usable rate exists; other currencies are never converted.
 */
export function formatMoney(
  amount: unknown,
  currency: unknown,
  language: string = pageLanguage(),
  summary?: AccountSummary | null,
): string {
  let value = readAmount(amount);
  if (value === null || typeof currency !== 'string' || !CURRENCY_CODE.test(currency)) {
    return NONE;
  }
  let code = currency;
  let digits = code === 'VND' ? 0 : 2;
  let symbol: string | null = null;
  const rate = conversionRate(code, summary);
  if (rate) {
    value = value / (readAmount(rate.rate) as number);
    code = rate.code;
    digits = code === 'VND' ? 0 : 2;
    if (rate.decimals !== null && Number.isInteger(rate.decimals) && rate.decimals >= 0 && rate.decimals <= 8) {
      digits = rate.decimals;
    }
    symbol = rate.symbol !== null && rate.symbol.trim() !== '' ? rate.symbol : null;
    if (!CURRENCY_CODE.test(code)) {
      return NONE;
    }
  }
  if (value === 0) {
    value = 0; // no minus zero
  }
  const locale = localeTag(language);
  const shape = fractionDigits(value, digits);
  let text: string;
  if (knownCurrency(code)) {
    try {
      const parts = new Intl.NumberFormat(locale, { style: 'currency', currency: code, ...shape }).formatToParts(value);
      text = parts.map((p) => (p.type === 'currency' && symbol !== null ? symbol : p.value)).join('');
    } catch {
      text = `${new Intl.NumberFormat(locale, shape).format(value)} ${code}`;
    }
  } else {
    text = `${new Intl.NumberFormat(locale, shape).format(value)} ${code}`;
  }
  if (rate) {
    text = `≈ ${text}`;
  }
  return plainSpaces(text);
}

/** Below 100000 the grouped number; from there the compact form, one fraction digit at most, cut. */
export function formatCount(n: unknown, language: string = pageLanguage()): string {
  if (typeof n !== 'number' || !Number.isFinite(n)) {
    return NONE;
  }
  const locale = localeTag(language);
  const size = Math.abs(n);
  if (size < 100000) {
    return plainSpaces(new Intl.NumberFormat(locale).format(n));
  }
  const exponent = Math.min(12, Math.floor(Math.log10(size) / 3) * 3);
  const scale = 10 ** exponent;
  const tenths = Math.trunc((size / scale) * 10 + 1e-9);
  const cut = (Math.sign(n) * tenths * scale) / 10;
  return plainSpaces(
    new Intl.NumberFormat(locale, { notation: 'compact', maximumFractionDigits: 1 }).format(cut),
  );
}

export function formatNumber(n: unknown, language: string = pageLanguage()): string {
  if (typeof n !== 'number' || !Number.isFinite(n)) {
    return NONE;
  }
  return plainSpaces(new Intl.NumberFormat(localeTag(language), { maximumFractionDigits: 20 }).format(n));
}

/** A time as a date text, a number of milliseconds since 1970, or a Date. */
export type TimeValue = string | number | Date | null | undefined;

function readTime(time: TimeValue): Date | null {
  if (time === null || time === undefined || time === '') {
    return null;
  }
  if (typeof time === 'string' && time.trim() === '') {
    return null;
  }
  const date = time instanceof Date ? time : new Date(time);
  return Number.isNaN(date.getTime()) ? null : date;
}

function formatTime(time: TimeValue, language: string, options: Intl.DateTimeFormatOptions): string {
  const date = readTime(time);
  if (!date) {
    return NONE;
  }
  const locale = localeTag(language);
  try {
    return plainSpaces(new Intl.DateTimeFormat(locale, options).format(date));
  } catch {
    // an unknown time zone: the computer's own
    const { timeZone: _ignored, ...rest } = options;
    return plainSpaces(new Intl.DateTimeFormat(locale, rest).format(date));
  }
}

export function formatDate(time: TimeValue, timeZone?: string | null, language: string = pageLanguage()): string {
  return formatTime(time, language, { dateStyle: 'medium', ...(timeZone ? { timeZone } : {}) });
}

export function formatClock(time: TimeValue, language: string = pageLanguage()): string {
  return formatTime(time, language, { hour: '2-digit', minute: '2-digit' });
}

export function formatDayTime(time: TimeValue, language: string = pageLanguage()): string {
  return formatTime(time, language, { day: '2-digit', month: '2-digit', hour: '2-digit', minute: '2-digit' });
}

export function formatLatency(ms: unknown, language: string = pageLanguage()): string {
  if (typeof ms !== 'number' || !Number.isFinite(ms)) {
    return NONE;
  }
  if (ms < 1000) {
    return `${Math.round(ms)} ms`;
  }
  const seconds = new Intl.NumberFormat(localeTag(language), { maximumFractionDigits: 1 }).format(ms / 1000);
  return plainSpaces(`${seconds} s`);
}

const BYTE_UNITS = ['B', 'KB', 'MB', 'GB'] as const;

export function formatBytes(n: unknown, language: string = pageLanguage()): string {
  if (typeof n !== 'number' || !Number.isFinite(n)) {
    return NONE;
  }
  let value = n;
  let unit = 0;
  while (Math.abs(value) >= 1024 && unit < BYTE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const digits = unit === 0 ? 0 : 1;
  const number = new Intl.NumberFormat(localeTag(language), { maximumFractionDigits: digits }).format(value);
  return plainSpaces(`${number} ${BYTE_UNITS[unit]}`);
}

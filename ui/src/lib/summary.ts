// AccountSummary: the page's one reading of the `summary` answer. Every member is read
// defensively; a member of the wrong type takes its default.

export const USAGE_WINDOWS = ['1h', '24h', 'today', '7d', '30d', 'all'] as const;
export type UsageWindowKey = (typeof USAGE_WINDOWS)[number];

export interface SummaryUser {
  email: string;
  username: string;
  displayName: string | null;
  avatarUrl: string | null;
  locale: 'vi' | 'en' | null;
}

export interface SummaryPlan {
  id: string;
  name: string;
  apiName: string;
  endsAt: string | null;
  quotaLimit: number | null;
  quotaUsed: number;
  binding: string;
  keyName: string | null;
}

export interface SummaryWallet {
  currency: string;
  balance: string;
  status: string;
}

export interface CurrencyRate {
  code: string;
  rate: string;
  decimals: number | null;
  symbol: string | null;
}

export interface Charge {
  currency: string;
  amount: string;
}

export interface UsageWindow {
  key: UsageWindowKey;
  requests: number;
  succeeded: number;
  failed: number;
  inputTokens: number;
  outputTokens: number;
  totalTokens: number;
  charged: Charge[];
}

export interface AccountSummary {
  user: SummaryUser;
  plans: SummaryPlan[];
  wallets: SummaryWallet[];
  currency: { default: string; display: string; rates: CurrencyRate[] };
  usage: UsageWindow[];
  timeZone: string;
  generatedAt: string | null;
}

type Obj = Record<string, unknown>;

function obj(value: unknown): Obj {
  return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Obj) : {};
}

function list(value: unknown): Obj[] {
  return Array.isArray(value) ? value.filter((v) => typeof v === 'object' && v !== null && !Array.isArray(v)) : [];
}

function text(value: unknown, fallback: string): string {
  return typeof value === 'string' ? value : fallback;
}

function nonBlank(value: unknown): string | null {
  return typeof value === 'string' && value.trim() !== '' ? value : null;
}

const LOCALE = /^(vi|en)(?:[-_][a-z0-9]{1,8})*$/i;

/** The page language of a locale such as "en", "en-US", "vi_VN" or "EN"; none for any other. */
function localeLanguage(value: unknown): 'vi' | 'en' | null {
  const match = typeof value === 'string' ? LOCALE.exec(value.trim()) : null;
  return match ? (match[1].toLowerCase() as 'vi' | 'en') : null;
}

/** A number, or a text that reads fully as one. */
export function numeric(value: unknown): number | null {
  if (typeof value === 'number') {
    return Number.isFinite(value) ? value : null;
  }
  if (typeof value === 'string' && value.trim() !== '') {
    const n = Number(value.trim());
    return Number.isFinite(n) ? n : null;
  }
  return null;
}

/** A number or a text, as text. */
function amountText(value: unknown, fallback: string): string {
  if (typeof value === 'number' && Number.isFinite(value)) {
    return String(value);
  }
  return typeof value === 'string' ? value : fallback;
}

function idText(value: unknown): string | null {
  if (typeof value === 'string' && value !== '') {
    return value;
  }
  return typeof value === 'number' && Number.isFinite(value) ? String(value) : null;
}

function readUsage(entries: Obj[], key: UsageWindowKey): UsageWindow {
  const entry = entries.find((e) => e.key === key) ?? {};
  const count = (name: string) => numeric(entry[name]) ?? 0;
  return {
    key,
    requests: count('requests'),
    succeeded: count('succeeded'),
    failed: count('failed'),
    inputTokens: count('input_tokens'),
    outputTokens: count('output_tokens'),
    totalTokens: count('total_tokens'),
    charged: list(entry.charged)
      .filter((c) => typeof c.currency === 'string')
      .map((c) => ({ currency: c.currency as string, amount: amountText(c.amount, '0') })),
  };
}

export function readAccountSummary(answer: unknown): AccountSummary {
  const raw = obj(answer);
  const user = obj(raw.user);
  const currency = obj(raw.currency);
  const defaultCurrency = text(currency.default, 'VND');
  const usage = list(raw.usage);

  const plans: SummaryPlan[] = [];
  for (const p of list(raw.plans)) {
    const id = idText(p.id);
    if (id === null) {
      continue;
    }
    plans.push({
      id,
      name: text(p.plan_name, ''),
      apiName: text(p.api_name, ''),
      endsAt: nonBlank(p.ends_at),
      quotaLimit: typeof p.quota_limit === 'number' && Number.isFinite(p.quota_limit) ? p.quota_limit : null,
      quotaUsed: numeric(p.quota_used) ?? 0,
      binding: text(p.binding, 'account'),
      keyName: nonBlank(p.api_key_name),
    });
  }

  return {
    user: {
      email: text(user.email, ''),
      username: text(user.username, ''),
      displayName: nonBlank(user.display_name),
      avatarUrl: nonBlank(user.avatar_url),
      locale: localeLanguage(user.locale),
    },
    plans,
    wallets: list(raw.wallets)
      .filter((w) => typeof w.currency === 'string')
      .map((w) => ({
        currency: w.currency as string,
        balance: amountText(w.balance, '0'),
        status: text(w.status, 'active'),
      })),
    currency: {
      default: defaultCurrency,
      display: text(currency.display, defaultCurrency),
      rates: list(currency.rates)
        .filter((r) => typeof r.code === 'string')
        .map((r) => ({
          code: r.code as string,
          rate: amountText(r.rate, ''),
          decimals: typeof r.decimals === 'number' && Number.isFinite(r.decimals) ? r.decimals : null,
          symbol: typeof r.symbol === 'string' ? r.symbol : null,
        })),
    },
    usage: USAGE_WINDOWS.map((key) => readUsage(usage, key)),
    timeZone: nonBlank(raw.time_zone) ?? 'Asia/Ho_Chi_Minh',
    generatedAt: nonBlank(raw.generated_at),
  };
}

export function usageWindow(summary: AccountSummary, key: UsageWindowKey): UsageWindow {
  return summary.usage.find((u) => u.key === key) ?? readUsage([], key);
}

// The Overview screen's readings and figures: the usage breakdown and its chart, the failure
// rate, the machines and sessions of the account, and the maker's apps.

import { localeTag } from '../../lib/i18n';

type Obj = Record<string, unknown>;

const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);
const objects = (v: unknown): Obj[] => (Array.isArray(v) ? v.filter(isObj) : []);
const nonBlank = (v: unknown): string | null => (typeof v === 'string' && v.trim() !== '' ? v : null);
const count = (v: unknown): number => {
  const n = typeof v === 'number' ? v : typeof v === 'string' && v.trim() !== '' ? Number(v) : NaN;
  return Number.isFinite(n) ? n : 0;
};
const amount = (v: unknown): string => (typeof v === 'number' && Number.isFinite(v) ? String(v) : typeof v === 'string' ? v : '0');

export interface UsageFigures {
  requests: number;
  inputTokens: number;
  outputTokens: number;
  charged: string;
}

export interface SeriesRow extends UsageFigures {
  date: string;
}

export interface KeyUsage extends UsageFigures {
  id: string;
  name: string;
  prefix: string;
  webChat: boolean;
}

export interface ModelUsage extends UsageFigures {
  model: string;
}

export interface UsageBreakdown {
  currency: string | null;
  from: string;
  to: string;
  totals: UsageFigures;
  series: SeriesRow[];
  keys: KeyUsage[];
  models: ModelUsage[];
}

function figures(row: Obj): UsageFigures {
  return {
    requests: count(row.request_count),
    inputTokens: count(row.input_tokens),
    outputTokens: count(row.output_tokens),
    charged: amount(row.total_charged),
  };
}

export function readUsageBreakdown(answer: unknown): UsageBreakdown {
  const raw = isObj(answer) ? answer : {};
  return {
    currency: nonBlank(raw.currency),
    from: typeof raw.from === 'string' ? raw.from : '',
    to: typeof raw.to === 'string' ? raw.to : '',
    totals: figures(isObj(raw.totals) ? raw.totals : {}),
    series: objects(raw.series).map((row) => ({
      ...figures(row),
      date: typeof row.usage_date === 'string' && row.usage_date !== '' ? row.usage_date : typeof row.bucket_start === 'string' ? row.bucket_start.slice(0, 10) : '',
    })),
    keys: objects(raw.keys).map((row) => ({
      ...figures(row),
      id: typeof row.api_key_id === 'string' ? row.api_key_id : '',
      name: typeof row.name === 'string' ? row.name : '',
      prefix: typeof row.key_prefix === 'string' ? row.key_prefix : '',
      webChat: row.web_chat === true,
    })),
    models: objects(raw.models)
      .filter((row) => typeof row.model === 'string')
      .map((row) => ({ ...figures(row), model: row.model as string })),
  };
}

/** Failed out of requests as a percentage with one fraction digit at most; none when nothing failed. */
export function failureRate(failed: number, requests: number, language: string): string | null {
  if (!(failed > 0) || !(requests > 0)) return null;
  const rate = new Intl.NumberFormat(localeTag(language), { maximumFractionDigits: 1 }).format((failed / requests) * 100);
  return `${rate} %`;
}

/** The quota bar: the filled share and its colour; none without a limit above 0. */
export function quotaBar(used: number, limit: number | null): { share: number; tone: 'danger' | 'warning' | 'brand' } | null {
  if (limit === null || !(limit > 0)) return null;
  const ratio = used / limit;
  return {
    share: Math.min(1, Math.max(0, ratio)),
    tone: ratio >= 1 ? 'danger' : ratio >= 0.8 ? 'warning' : 'brand',
  };
}

// ---------------------------------------------------------------------------------------
// The chart's period in the account's time zone.

function wallClock(time: number, timeZone: string): { year: number; month: number; day: number; hour: number; minute: number; second: number } {
  const parts = new Intl.DateTimeFormat('en-US', {
    timeZone,
    hourCycle: 'h23',
    year: 'numeric',
    month: '2-digit',
    day: '2-digit',
    hour: '2-digit',
    minute: '2-digit',
    second: '2-digit',
  }).formatToParts(new Date(time));
  const part = (type: string) => Number(parts.find((p) => p.type === type)?.value);
  return { year: part('year'), month: part('month'), day: part('day'), hour: part('hour') % 24, minute: part('minute'), second: part('second') };
}

/** The instant at which the calendar day begins in the zone (found by correcting its UTC midnight). */
export function dayStart(year: number, month: number, day: number, timeZone: string): number {
  const midnight = Date.UTC(year, month - 1, day);
  let guess = midnight;
  for (let i = 0; i < 3; i += 1) {
    const c = wallClock(guess, timeZone);
    const shown = Date.UTC(c.year, c.month - 1, c.day, c.hour, c.minute, c.second);
    if (shown === midnight) break;
    guess -= shown - midnight;
  }
  return guess;
}

/** The usage_breakdown query of the chart: per day, from the start of the first of `days` days. */
export function chartQuery(now: number, timeZone: string, days: number): Record<string, string> {
  try {
    const today = wallClock(now, timeZone);
    if (![today.year, today.month, today.day].every(Number.isFinite)) return { granularity: '1d' };
    const first = new Date(Date.UTC(today.year, today.month - 1, today.day - (days - 1)));
    const from = dayStart(first.getUTCFullYear(), first.getUTCMonth() + 1, first.getUTCDate(), timeZone);
    return { from: new Date(from).toISOString(), granularity: '1d' };
  } catch {
    return { granularity: '1d' };
  }
}

/** Bar heights in percent: a share of the largest day, at least 3 for a day with requests and 1 without. */
export function barHeights(series: readonly { requests: number }[]): number[] {
  const top = Math.max(0, ...series.map((r) => r.requests));
  return series.map((r) => (r.requests > 0 ? Math.max(3, (r.requests / top) * 100) : 1));
}

/** The five rows used most: by charge, then by requests, highest first. */
export function topRows<T extends UsageFigures>(rows: readonly T[]): T[] {
  const charge = (r: T) => {
    const n = Number(r.charged);
    return Number.isFinite(n) ? n : 0;
  };
  return [...rows].sort((a, b) => charge(b) - charge(a) || b.requests - a.requests).slice(0, 5);
}

/** A key row's label: its name, with the tool that made it on this computer unless the name says so. */
export function keyUsageLabel(row: KeyUsage, toolLabel: string | null, noKey: string): string {
  if (row.name !== '') {
    return toolLabel && !row.name.includes(toolLabel) ? `${row.name} · ${toolLabel}` : row.name;
  }
  return toolLabel ?? noKey;
}

// ---------------------------------------------------------------------------------------
// Machines and sessions.

export interface Machine {
  key: string;
  label: string;
  kind: 'computer' | 'phone' | 'browser';
  online: boolean;
  lastUsedAt: string | null;
  current: boolean;
}

const KIND_ORDER = { computer: 0, phone: 1, browser: 2 } as const;

export function readMachines(answer: unknown): Machine[] {
  const list = isObj(answer) ? objects(answer.machines) : [];
  const rows: Machine[] = [];
  for (const m of list) {
    const key = nonBlank(m.key);
    const label = nonBlank(m.label) ?? nonBlank(m.name);
    if (key === null || label === null) continue;
    rows.push({
      key,
      label,
      kind: m.kind === 'phone' || m.kind === 'browser' ? m.kind : 'computer',
      online: m.online === true,
      lastUsedAt: nonBlank(m.last_used_at),
      current: m.is_current === true,
    });
  }
  return rows;
}

/** This machine first, then the open ones, then by kind, then the last used first. */
export function sortMachines(rows: readonly Machine[]): Machine[] {
  return [...rows].sort((a, b) => {
    if (a.current !== b.current) return a.current ? -1 : 1;
    if (a.online !== b.online) return a.online ? -1 : 1;
    if (a.kind !== b.kind) return KIND_ORDER[a.kind] - KIND_ORDER[b.kind];
    if (a.lastUsedAt === b.lastUsedAt) return 0;
    if (a.lastUsedAt === null) return 1;
    if (b.lastUsedAt === null) return -1;
    return a.lastUsedAt < b.lastUsedAt ? 1 : -1;
  });
}

export interface Session {
  id: string;
  title: string;
  project: string | null;
  device: string | null;
  updatedAt: string | null;
}

export function readSessions(answer: unknown): Session[] {
  const list = isObj(answer) ? objects(answer.items) : [];
  const rows: Session[] = [];
  for (const s of list) {
    const id = nonBlank(s.id);
    if (id === null) continue;
    rows.push({ id, title: nonBlank(s.title) ?? id, project: nonBlank(s.project), device: nonBlank(s.device), updatedAt: nonBlank(s.updated_at) });
  }
  return rows;
}

// ---------------------------------------------------------------------------------------
// The maker's apps.

export interface SuiteApp {
  id: 'cli' | 'ide' | 'extension';
  installed: boolean;
  version: string | null;
  latest: string | null;
  update: boolean;
  canInstall: boolean;
  editors: string[];
}

export function readSuiteApps(answer: unknown): SuiteApp[] {
  const list = Array.isArray(answer) ? answer.filter(isObj) : isObj(answer) ? objects(answer.apps) : [];
  return list
    .filter((a) => a.id === 'cli' || a.id === 'ide' || a.id === 'extension')
    .map((a) => ({
      id: a.id as SuiteApp['id'],
      installed: a.installed === true,
      version: nonBlank(a.version),
      latest: nonBlank(a.latest),
      update: a.update === true,
      canInstall: a.can_install === true,
      editors: Array.isArray(a.editors) ? a.editors.filter((e): e is string => typeof e === 'string') : [],
    }));
}

export type SuiteAction = 'install' | 'update' | 'open' | null;

/** The dot, the text's parts (as text keys with parameters) and the one action of an app. */
export function suiteState(app: SuiteApp): { tone: 'ok' | 'warn' | 'off'; parts: [string, Record<string, string>?][]; action: SuiteAction } {
  if (!app.installed) {
    const parts: [string, Record<string, string>?][] = [['overview.suite.notInstalled']];
    if (!app.canInstall) {
      parts.push([app.id === 'extension' ? 'overview.suite.needsCode' : 'overview.suite.noRelease']);
      return { tone: 'off', parts, action: null };
    }
    return { tone: 'off', parts, action: 'install' };
  }
  const version: [string, Record<string, string>?] = app.version ? ['overview.suite.version', { version: app.version }] : ['overview.suite.installedNoVersion'];
  if (app.id === 'extension') {
    const parts = [version];
    if (app.editors.length > 0) parts.push(['overview.suite.editors', { editors: app.editors.join(', ') }]);
    parts.push(['overview.suite.editorUpdates']);
    return { tone: 'ok', parts, action: null };
  }
  if (app.update && app.latest) {
    return { tone: 'warn', parts: [version, ['overview.suite.newer', { version: app.latest }]], action: app.canInstall ? 'update' : null };
  }
  const parts = [version];
  if (app.latest) parts.push(['overview.suite.upToDate']);
  return { tone: 'ok', parts, action: app.id === 'ide' ? 'open' : null };
}

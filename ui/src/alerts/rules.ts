// The rules of the background alerts: what each check finds and the notification it gives.
// Pure: every routine is given the time, the stored values and the translator.

import { clientLabel } from '../lib/clients';
import { formatDate, formatMoney } from '../lib/format';
import type { Translate } from '../lib/i18n';
import { numeric, type AccountSummary } from '../lib/summary';
import type { NoticeItem } from '../screens/activity/requests';
import { reasonKey } from '../screens/sell/model';

export interface Notification {
  tag: string;
  title: string;
  body: string;
  quietSecs: number;
}

export const DAY_SECS = 86_400;
export const QUIET = { notice: 30 * DAY_SECS, plan: 30 * DAY_SECS, update: 30 * DAY_SECS, limit: DAY_SECS, model: DAY_SECS, balance: 3600, drift: 3600, none: 0 } as const;

const HOUR_MS = 3_600_000;
const MINUTE_MS = 60_000;
const TAG_LIMIT = 160;

/** A tag made from outside texts: only the tag alphabet, at most 160 characters. */
export function cleanTag(text: string): string {
  return text.replace(/[^A-Za-z0-9\-./:_]/g, '_').slice(0, TAG_LIMIT);
}

export const hoursSince1970 = (now: number) => Math.floor(now / HOUR_MS);
export const minutesSince1970 = (now: number) => Math.floor(now / MINUTE_MS);
export const daysSince1970 = (now: number) => Math.floor(now / (24 * HOUR_MS));

/** A tool's name in a text: its label, else its id. */
export const toolName = clientLabel;

// ---------------------------------------------------------------------------------------
// Service notices.

/** The unread notices newer than the last one shown, oldest first, the last three. */
export function newNotices(notices: readonly NoticeItem[], seen: string | null): NoticeItem[] {
  const seenAt = seen === null ? NaN : Date.parse(seen);
  return notices
    .filter((n) => !n.isRead && (Number.isNaN(seenAt) || Date.parse(n.createdAt) > seenAt))
    .sort((a, b) => Date.parse(a.createdAt) - Date.parse(b.createdAt))
    .slice(-3);
}

export function noticeNotification(notice: NoticeItem): Notification {
  return { tag: cleanTag(`server:${notice.id}`), title: notice.title, body: notice.message ?? '', quietSecs: QUIET.notice };
}

// ---------------------------------------------------------------------------------------
// Balance and plans.

/** Whether the first wallet is under the amount, and the notification when it just went under. */
export function balanceCheck(
  summary: AccountSummary,
  threshold: number | null,
  wasLow: boolean,
  now: number,
  t: Translate,
  language: string,
): { low: boolean; notification: Notification | null } | null {
  const wallet = summary.wallets[0];
  if (!wallet) return null;
  const balance = numeric(wallet.balance);
  const low = threshold !== null && balance !== null && balance < threshold;
  if (!low || wasLow) return { low, notification: null };
  return {
    low,
    notification: {
      tag: `balance.${hoursSince1970(now)}`,
      title: t('alerts.balance.title', { amount: formatMoney(wallet.balance, wallet.currency, language, summary) }),
      body: t('alerts.balance.body', { threshold: formatMoney(threshold, wallet.currency, language, summary) }),
      quietSecs: QUIET.balance,
    },
  };
}

export function planNotifications(summary: AccountSummary, now: number, t: Translate, language: string): Notification[] {
  const result: Notification[] = [];
  for (const plan of summary.plans) {
    const end = plan.endsAt === null ? NaN : Date.parse(plan.endsAt);
    if (Number.isNaN(end) || end <= now) continue;
    const left = end - now;
    const step = left <= 24 * HOUR_MS ? '1d' : left <= 72 * HOUR_MS ? '3d' : null;
    if (step === null) continue;
    const id = plan.id.replace(/[^A-Za-z0-9_-]/g, '_').slice(0, 64);
    result.push({
      tag: cleanTag(`plan.${id}.${Math.floor(end / 1000)}.${step}`),
      title: t(step === '1d' ? 'alerts.plan.day' : 'alerts.plan.days', { name: plan.name }),
      body: t('alerts.plan.body', { date: formatDate(plan.endsAt, summary.timeZone, language) }),
      quietSecs: QUIET.plan,
    });
  }
  return result;
}

// ---------------------------------------------------------------------------------------
// Selling sources and the tunnel.

export interface WatchedSource {
  id: string;
  name: string;
  status: string;
  failedStep: string | null;
  reviewNote: string | null;
}

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);
const nonBlank = (v: unknown): string | null => (typeof v === 'string' && v.trim() !== '' ? v : null);

function failedStep(source: Obj): string | null {
  const test = isObj(source.last_test) ? source.last_test : null;
  if (test === null || test.status !== 'failed' || !Array.isArray(test.steps)) return null;
  const step = test.steps.filter(isObj).find((s) => s.status === 'failed' || s.ok === false);
  if (!step) return null;
  return nonBlank(step.message) ?? nonBlank(step.error) ?? nonBlank(step.detail) ?? nonBlank(step.key);
}

export function readSources(answer: unknown): WatchedSource[] {
  const list = Array.isArray(answer) ? answer : isObj(answer) ? (Array.isArray(answer.items) ? answer.items : Array.isArray(answer.sources) ? answer.sources : []) : [];
  const result: WatchedSource[] = [];
  for (const s of list) {
    if (!isObj(s)) continue;
    const id = nonBlank(s.id);
    if (id === null) continue;
    result.push({
      id,
      name: nonBlank(s.name) ?? id,
      status: typeof s.status === 'string' ? s.status : '',
      failedStep: failedStep(s),
      reviewNote: nonBlank(s.review_note) ?? nonBlank(s.suspended_reason),
    });
  }
  return result;
}

/** The stored statuses: only text values count; an unreadable value counts as none. */
export function readStatusMap(stored: string | null): Record<string, string> {
  if (stored === null) return {};
  try {
    const value: unknown = JSON.parse(stored);
    if (!isObj(value)) return {};
    return Object.fromEntries(Object.entries(value).filter(([, v]) => typeof v === 'string')) as Record<string, string>;
  } catch {
    return {};
  }
}

const BEFORE_APPROVAL = ['pending_review', 'testing', 'test_failed', 'changes_requested', 'draft'];

export function sourceChange(current: string, previous: string): 'approved' | 'changes' | 'suspended' | 'rejected' | 'failed' | null {
  if (current === previous) return null;
  if (current === 'active') return BEFORE_APPROVAL.includes(previous) ? 'approved' : null;
  if (current === 'changes_requested') return 'changes';
  if (current === 'suspended') return 'suspended';
  if (current === 'rejected') return 'rejected';
  if (current === 'test_failed') return 'failed';
  return null;
}

export function sourceNotifications(sources: readonly WatchedSource[], previous: Record<string, string>, now: number, t: Translate): Notification[] {
  const result: Notification[] = [];
  for (const source of sources) {
    const before = previous[source.id];
    if (before === undefined) continue;
    const change = sourceChange(source.status, before);
    if (change === null) continue;
    let body: string;
    if (change === 'approved') body = t('alerts.sell.approvedBody');
    else if (change === 'failed' && source.failedStep !== null) body = t('alerts.sell.failedBody', { step: source.failedStep });
    else body = source.reviewNote ?? t('alerts.sell.openApp');
    result.push({
      tag: cleanTag(`source.${source.id}.${source.status}.${minutesSince1970(now)}`),
      title: t(`alerts.sell.${change}`, { name: source.name }),
      body,
      quietSecs: QUIET.none,
    });
  }
  return result;
}

/** The notice for a tunnel that has just been refused, given the state of the event before. */
export function sellStopped(event: unknown, previousState: string | null, now: number, t: Translate): Notification | null {
  if (!isObj(event) || event.state !== 'rejected' || previousState === 'rejected' || !isObj(event.last_error)) return null;
  const code = typeof event.last_error.code === 'string' ? event.last_error.code : '';
  const reason = reasonKey(code);
  const body = reason !== null ? t(reason) : typeof event.last_error.message === 'string' ? event.last_error.message : '';
  return { tag: `sell.stopped.${minutesSince1970(now)}`, title: t('alerts.sell.stopped'), body, quietSecs: QUIET.none };
}

// ---------------------------------------------------------------------------------------
// Tools: drift, spending limits and missing models.

export interface ScannedTool {
  id: string;
  connection: string;
  keyPrefix: string | null;
  models: [string, string][];
}

/** The tools that used the service at the last scan and do not now; unseen tools never count. */
export function driftedTools(before: ReadonlyMap<string, string>, tools: readonly ScannedTool[]): string[] {
  return tools.filter((tool) => before.get(tool.id) === 'tolvara' && tool.connection !== 'tolvara').map((tool) => tool.id);
}

export function driftNotification(tool: string, now: number, t: Translate): Notification {
  return {
    tag: cleanTag(`drift.${tool}.${hoursSince1970(now)}`),
    title: t('alerts.drift.title', { tool: toolName(tool) }),
    body: t('alerts.drift.body'),
    quietSecs: QUIET.drift,
  };
}

const PERIODS: readonly [string, string, 'day' | 'week' | 'month' | 'total'][] = [
  ['daily', 'day', 'day'],
  ['weekly', 'week', 'week'],
  ['monthly', 'month', 'month'],
  ['total', 'total', 'total'],
];

/** The first period whose limit (above 0) the spend has reached, from a keys_list entry. */
export function reachedLimit(entry: unknown): 'day' | 'week' | 'month' | 'total' | null {
  if (!isObj(entry)) return null;
  const limits = isObj(entry.spend_limits) ? entry.spend_limits : {};
  const spend = isObj(entry.spend) ? entry.spend : {};
  for (const [limitName, spendName, period] of PERIODS) {
    const limit = numeric(limits[limitName]);
    const spent = numeric(spend[spendName]);
    if (limit !== null && limit > 0 && spent !== null && spent >= limit) return period;
  }
  return null;
}

export function limitNotification(key: { id: string; name: string }, period: string, now: number, t: Translate): Notification {
  return {
    tag: cleanTag(`limit.${key.id}.${period}.${daysSince1970(now)}`),
    title: t('alerts.limit.title', { key: key.name }),
    body: t(`alerts.limit.${period}`),
    quietSecs: QUIET.limit,
  };
}

/** The models a tool is set to that its key does not offer, each once. */
export function missingModels(tool: ScannedTool, offered: readonly string[]): string[] {
  const set = new Set(offered);
  return [...new Set(tool.models.map(([, model]) => model))].filter((model) => !set.has(model));
}

export function missingModelNotification(tool: string, model: string, t: Translate): Notification {
  return {
    tag: `missing.${tool}.${model}`.replace(/[^A-Za-z0-9._:/-]/g, '_').slice(0, TAG_LIMIT),
    title: t('alerts.models.title', { tool: toolName(tool) }),
    body: t('alerts.models.body', { model }),
    quietSecs: QUIET.model,
  };
}

// ---------------------------------------------------------------------------------------
// Setup scripts for the tray's profile and restore actions: the Connect screen's addresses.

export { ScriptNames, scriptUrl } from '../screens/connect/runs';

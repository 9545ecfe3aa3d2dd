// The Sell screen's reading of the program's and the service's answers: the seller status,
// the supplier program, the sources, the earnings, and what the status card shows.

import { localeTag, pageLanguage } from '../../lib/i18n';
import { isObj, nonBlank, num, obj, text, texts } from '../../lib/read';

/** A number, or a text that is not blank, as text; else the fallback. */
export function amountText(value: unknown, fallback: string): string {
  if (typeof value === 'number' && Number.isFinite(value)) return String(value);
  return nonBlank(value) ?? fallback;
}

// ---------------------------------------------------------------------------------------
// Seller status (sell_status and the answers of the other sell_* commands)

export interface Hours {
  start: string;
  end: string;
}

export interface SellSettings {
  source_id: string | null;
  source_name: string | null;
  local_url: string;
  local_kind: string;
  max_concurrency: number;
  hours: Hours | null;
  utc_offset_minutes: number;
  paused: boolean;
  selling: boolean;
}

export interface TunnelError {
  code: string | null;
  message: string;
}

export type TunnelState = 'connecting' | 'online' | 'waiting' | 'stopped' | 'rejected' | string;

export interface TunnelStatus {
  state: TunnelState;
  source_name: string | null;
  in_flight: number;
  max_concurrency: number;
  served: number;
  failed: number;
  retry_at: number | null;
  last_error: TunnelError | null;
}

export interface SellerStatus {
  settings: SellSettings;
  has_token: boolean;
  token_source: string | null;
  has_local_key: boolean;
  proxy: string | null;
  within_hours: boolean;
  running: boolean;
  tunnel: TunnelStatus | null;
  kinds: string[];
}

function readHours(value: unknown): Hours | null {
  const raw = obj(value);
  const start = text(raw.start);
  const end = text(raw.end);
  return isObj(value) && start !== null && end !== null ? { start, end } : null;
}

export function readTunnel(value: unknown): TunnelStatus | null {
  if (!isObj(value)) return null;
  const err = value.last_error;
  return {
    state: text(value.state) ?? 'stopped',
    source_name: nonBlank(value.source_name),
    in_flight: num(value.in_flight) ?? 0,
    max_concurrency: num(value.max_concurrency) ?? 0,
    served: num(value.served) ?? 0,
    failed: num(value.failed) ?? 0,
    retry_at: num(value.retry_at),
    last_error: isObj(err) ? { code: nonBlank(err.code), message: text(err.message) ?? '' } : null,
  };
}

export function readSellerStatus(answer: unknown): SellerStatus {
  const raw = obj(answer);
  const s = obj(raw.settings);
  return {
    settings: {
      source_id: nonBlank(s.source_id),
      source_name: nonBlank(s.source_name),
      local_url: text(s.local_url) ?? '',
      local_kind: text(s.local_kind) ?? '',
      max_concurrency: num(s.max_concurrency) ?? 1,
      hours: readHours(s.hours),
      utc_offset_minutes: num(s.utc_offset_minutes) ?? 0,
      paused: s.paused === true,
      selling: s.selling === true,
    },
    has_token: raw.has_token === true,
    token_source: text(raw.token_source),
    has_local_key: raw.has_local_key === true,
    proxy: nonBlank(raw.proxy),
    within_hours: raw.within_hours !== false,
    running: raw.running === true,
    tunnel: readTunnel(raw.tunnel),
    kinds: texts(raw.kinds),
  };
}

/** Whether an answer is a seller status (it carries settings). */
export function isSellerStatus(answer: unknown): boolean {
  return isObj(answer) && isObj(answer.settings);
}

/** The status after a "sell://status" event. */
export function patchStatus(status: SellerStatus, event: unknown): SellerStatus {
  const tunnel = readTunnel(event);
  if (!tunnel) return status;
  return { ...status, tunnel, running: tunnel.state !== 'stopped' && tunnel.state !== 'rejected' };
}

export type Tone = 'ok' | 'warn' | 'off' | 'error';

/** The status card's state line: its tone and text key. */
export function stateLine(status: SellerStatus): { tone: Tone; key: string } {
  const { tunnel } = status;
  if (!tunnel || (!status.running && tunnel.state !== 'rejected')) return { tone: 'off', key: 'sell.state.stopped' };
  switch (tunnel.state) {
    case 'online':
      return status.settings.paused ? { tone: 'warn', key: 'sell.state.paused' } : { tone: 'ok', key: 'sell.state.online' };
    case 'connecting':
      return { tone: 'warn', key: 'sell.state.connecting' };
    case 'waiting':
      return { tone: 'warn', key: 'sell.state.waiting' };
    case 'rejected':
      return { tone: 'error', key: 'sell.state.rejected' };
    default:
      return { tone: 'off', key: 'sell.state.stopped' };
  }
}

const REASONS: Record<string, string> = {
  token_rotated: 'token',
  tunnel_token_invalid: 'token',
  replaced: 'replaced',
  suspended: 'suspended',
  source_closed: 'closed',
  source_not_tunnel: 'notTunnel',
  protocol_unsupported: 'update',
  tunnel_disabled: 'disabled',
  source_inactive: 'inactive',
  shutdown: 'shutdown',
  network: 'network',
  closed: 'network',
  timeout: 'network',
};

/** The text key of a last error's reason, or null when its code has none. */
export function reasonKey(code: string | null): string | null {
  return code !== null && Object.prototype.hasOwnProperty.call(REASONS, code) ? `sell.reason.${REASONS[code]}` : null;
}

/** Whole seconds until retry_at, never below 0. */
export function secondsLeft(retryAt: number, nowMs: number): number {
  return Math.max(0, Math.ceil(retryAt - nowMs / 1000));
}

// ---------------------------------------------------------------------------------------
// Supplier program, sources and earnings

export interface Eligibility {
  emailVerified: boolean;
  mfaEnabled: boolean;
  payoutAccount: boolean;
  depositReady: boolean;
  walletCoversDeposit: boolean;
  termsCurrent: boolean;
}

export interface SupplierProgram {
  programEnabled: boolean;
  tunnelEnabled: boolean;
  hasProfile: boolean;
  currency: string;
  earnedToday: string;
  requestsToday: number;
  depositAmount: string;
  depositHeld: boolean;
  walletAvailable: string | null;
  eligibility: Eligibility;
  maxModelsPerSource: number;
}

export function readSupplierProgram(answer: unknown): SupplierProgram {
  const raw = obj(answer);
  const e = obj(raw.eligibility);
  const max = num(raw.max_models_per_source);
  return {
    programEnabled: raw.program_enabled === true,
    tunnelEnabled: raw.tunnel_enabled === true,
    hasProfile: isObj(raw.profile),
    currency: nonBlank(raw.currency) ?? 'VND',
    earnedToday: amountText(obj(raw.stats).earned_today, '0'),
    requestsToday: num(obj(raw.stats).requests_today) ?? 0,
    depositAmount: amountText(raw.deposit_amount, '0'),
    depositHeld: obj(raw.deposit).status === 'held',
    walletAvailable: raw.wallet_available === null || raw.wallet_available === undefined ? null : amountText(raw.wallet_available, '0'),
    eligibility: {
      emailVerified: e.email_verified === true,
      mfaEnabled: e.mfa_enabled === true,
      payoutAccount: e.payout_account === true,
      depositReady: e.deposit_ready === true,
      walletCoversDeposit: e.wallet_covers_deposit === true,
      termsCurrent: e.terms_current === true,
    },
    maxModelsPerSource: max !== null && max > 0 ? max : 50,
  };
}

export interface SourceTunnel {
  online: boolean;
  paused: boolean;
  lastSeenAt: string | null;
  appVersion: string | null;
  platform: string | null;
  localKind: string | null;
  country: string | null;
  inFlight: number | null;
  tokenHint: string | null;
}

export interface SupplierSource {
  id: string;
  name: string;
  protocol: string | null;
  status: string;
  transport: 'tunnel' | 'https';
  modelCount: number;
  maxConcurrency: number | null;
  tunnel: SourceTunnel | null;
  failedStep: string | null;
  reviewNote: string | null;
}

/** The message of the first failed step of a failed test, else null. */
export function failedStep(lastTest: unknown): string | null {
  const test = obj(lastTest);
  if (test.status !== 'failed' || !Array.isArray(test.steps)) return null;
  const step = test.steps.map(obj).find((s) => s.status === 'failed' || s.ok === false);
  if (!step) return null;
  return nonBlank(step.message) ?? nonBlank(step.error) ?? nonBlank(step.detail) ?? nonBlank(step.key);
}

function readSource(value: unknown): SupplierSource | null {
  const raw = obj(value);
  const id = nonBlank(raw.id);
  if (id === null) return null;
  const max = num(raw.max_concurrency);
  const t = raw.tunnel;
  return {
    id,
    name: nonBlank(raw.name) ?? id,
    protocol: text(raw.protocol),
    status: text(raw.status) ?? '',
    transport: raw.transport === 'tunnel' ? 'tunnel' : 'https',
    modelCount: num(raw.model_count) ?? 0,
    maxConcurrency: max !== null && max > 0 ? max : null,
    tunnel: isObj(t)
      ? {
          online: t.online === true,
          paused: t.paused === true,
          lastSeenAt: text(t.last_seen_at),
          appVersion: text(t.app_version),
          platform: text(t.platform),
          localKind: text(t.local_kind),
          country: text(t.country),
          inFlight: num(t.in_flight),
          tokenHint: text(t.token_hint),
        }
      : null,
    failedStep: failedStep(raw.last_test),
    reviewNote: nonBlank(raw.review_note) ?? nonBlank(raw.suspended_reason),
  };
}

export function readSupplierSources(answer: unknown): SupplierSource[] {
  const raw = obj(answer);
  const list = Array.isArray(answer) ? answer : Array.isArray(raw.items) ? raw.items : Array.isArray(raw.sources) ? raw.sources : [];
  return list.map(readSource).filter((s): s is SupplierSource => s !== null);
}

function statusRank(status: string): number {
  return status === 'active' ? 0 : status === 'paused' ? 1 : 2;
}

/** The sources the screen lists: tunnel sources still open, active first, then paused, then by name. */
export function shownSources(sources: readonly SupplierSource[], language: string = pageLanguage()): SupplierSource[] {
  const collator = new Intl.Collator(localeTag(language));
  return sources
    .filter((s) => s.transport === 'tunnel' && s.status !== 'closed' && s.status !== 'rejected')
    .sort((a, b) => statusRank(a.status) - statusRank(b.status) || collator.compare(a.name, b.name));
}

const PROBLEM_STATUSES = new Set(['test_failed', 'changes_requested', 'suspended']);

export function isProblemStatus(status: string): boolean {
  return PROBLEM_STATUSES.has(status);
}

export function sourceTone(source: SupplierSource): Tone {
  if (source.tunnel?.online) return 'ok';
  return isProblemStatus(source.status) ? 'error' : 'off';
}

const SOURCE_STATUSES = ['active', 'paused', 'pending_review', 'draft', 'testing', 'test_failed', 'changes_requested', 'suspended'];

/** The source's status text, as translated by t. */
export function sourceStatusText(source: SupplierSource, t: (key: string) => string): string {
  const online = source.tunnel?.online === true;
  if (source.transport === 'tunnel' && source.status === 'active') {
    return online ? t('sell.sourceStatus.active') : t('sell.source.approvedOffline');
  }
  const base = SOURCE_STATUSES.includes(source.status) ? t(`sell.sourceStatus.${source.status}`) : source.status;
  return source.transport === 'tunnel' && online ? `${base} · ${t('sell.source.online')}` : base;
}

export interface EarningsRow {
  key: string;
  label: string;
  served: number;
  earned: string;
}

export interface SellEarnings {
  total: string;
  served: number;
  accrued: string;
  currency: string;
  byModel: EarningsRow[];
  bySource: EarningsRow[];
}

function numberOf(value: unknown): number {
  if (typeof value === 'number' && Number.isFinite(value)) return value;
  if (typeof value === 'string' && value.trim() !== '') {
    const n = Number(value.trim());
    return Number.isFinite(n) ? n : 0;
  }
  return 0;
}

function readRows(value: unknown): EarningsRow[] {
  if (!Array.isArray(value)) return [];
  return value
    .map(obj)
    .filter((r) => nonBlank(r.key) !== null)
    .map((r) => ({ key: r.key as string, label: nonBlank(r.label) ?? (r.key as string), served: num(r.served) ?? 0, earned: amountText(r.earned, '0') }));
}

export function readEarnings(answer: unknown): SellEarnings {
  const raw = obj(answer);
  const days = Array.isArray(raw.days) ? raw.days.map(obj) : [];
  const total = days.reduce((sum, d) => sum + numberOf(d.earned), 0);
  return {
    total: String(Math.round(total * 100) / 100),
    served: days.reduce((sum, d) => sum + (num(d.served) ?? 0), 0),
    accrued: amountText(raw.accrued, '0'),
    currency: nonBlank(raw.currency) ?? 'VND',
    byModel: readRows(raw.by_model),
    bySource: readRows(raw.by_source),
  };
}

/** Seller money: the locale's currency format, no fraction for VND and two otherwise. */
export function formatSellMoney(amount: unknown, currency: string, language: string = pageLanguage()): string {
  const code = currency.toUpperCase();
  const value = typeof amount === 'number' ? amount : typeof amount === 'string' && amount.trim() !== '' ? Number(amount.trim()) : NaN;
  if (!Number.isFinite(value)) return `${String(amount)} ${code}`;
  const digits = code === 'VND' ? 0 : 2;
  try {
    return new Intl.NumberFormat(localeTag(language), {
      style: 'currency',
      currency: code,
      minimumFractionDigits: digits,
      maximumFractionDigits: digits,
    })
      .format(value)
      .replace(/[\u00A0\u202F]/g, ' ');
  } catch {
    return `${value.toFixed(digits)} ${code}`;
  }
}

// ---------------------------------------------------------------------------------------
// Local kinds, options and the save input

export const LOCAL_KINDS: Readonly<Record<string, string>> = {
  '9router': '9router',
  cliproxyapi: 'CLIProxyAPI',
  litellm: 'LiteLLM',
  ollama: 'Ollama',
  lmstudio: 'LM Studio',
  newapi: 'new-api',
};

/** The kind's name; an unknown kind gives null (the caller shows its id or "Other"). */
export function kindName(kind: string): string | null {
  return Object.prototype.hasOwnProperty.call(LOCAL_KINDS, kind) ? LOCAL_KINDS[kind] : null;
}

const HH_MM = /^([01]\d|2[0-3]):[0-5]\d$/;

export function validTime(value: string): boolean {
  return HH_MM.test(value);
}

/** Requests at once from the field: a number clamped to 1..64, 1 when it is not one. */
export function clampConcurrency(value: unknown): number {
  const n = typeof value === 'number' ? value : typeof value === 'string' && value.trim() !== '' ? Number(value.trim()) : NaN;
  if (!Number.isFinite(n)) return 1;
  return Math.min(64, Math.max(1, Math.round(n)));
}

/** Minutes east of UTC of the computer's current zone. */
export function utcOffsetMinutes(now: Date = new Date()): number {
  const offset = -now.getTimezoneOffset();
  return offset === 0 ? 0 : offset;
}

export interface SaveInput {
  local_url: string;
  local_kind: string;
  max_concurrency: number;
  hours: Hours | null;
  utc_offset_minutes: number;
}

export interface OptionsForm {
  concurrency: string;
  hoursOn: boolean;
  from: string;
  to: string;
  proxy: string;
}

export interface ToolForm {
  url: string;
  kind: string;
  key: string;
}

export const DEFAULT_FROM = '22:00';
export const DEFAULT_TO = '07:00';

export function toolFormOf(status: SellerStatus): ToolForm {
  return { url: status.settings.local_url, kind: status.settings.local_kind, key: '' };
}

export function optionsFormOf(status: SellerStatus): OptionsForm {
  const { hours, max_concurrency } = status.settings;
  return { concurrency: String(max_concurrency), hoursOn: hours !== null, from: hours?.start ?? DEFAULT_FROM, to: hours?.end ?? DEFAULT_TO, proxy: '' };
}

/** The save input of the forms, or null when the hours are malformed. */
export function saveInput(tool: ToolForm, options: OptionsForm, offset: number): SaveInput | null {
  let hours: Hours | null = null;
  if (options.hoursOn) {
    if (!validTime(options.from) || !validTime(options.to)) return null;
    hours = { start: options.from, end: options.to };
  }
  return {
    local_url: tool.url.trim(),
    local_kind: tool.kind,
    max_concurrency: clampConcurrency(options.concurrency),
    hours,
    utc_offset_minutes: offset,
  };
}

/** A text argument that is left out when blank. */
export function optionalText(value: string): string | undefined {
  const trimmed = value.trim();
  return trimmed === '' ? undefined : trimmed;
}

// The sell wizard's reading of the service's models and what it derives: model matches,
// picks, the account steps still missing, the source's default name and the body it sends.

import { nonBlank, obj } from '../../lib/read';
import { kindName, type SupplierProgram } from './model';

export interface ListedPrices {
  input: string | null;
  output: string | null;
  cacheRead: string | null;
  cacheWrite: string | null;
  perRequest: string | null;
}

export interface SupplierModel {
  tableModelId: string;
  publicModelId: string;
  name: string;
  priceKind: 'request' | 'token';
  listed: ListedPrices;
  currency: string;
  requiresTools: boolean;
  requiresVision: boolean;
  contextWindow: number | null;
  maxOutputTokens: number | null;
}

function price(value: unknown): string | null {
  if (typeof value === 'number') return Number.isFinite(value) ? String(value) : null;
  return typeof value === 'string' && value.trim() !== '' ? value.trim() : null;
}

function positive(value: unknown): number | null {
  return typeof value === 'number' && Number.isFinite(value) && value > 0 ? value : null;
}

export function readSupplierModels(answer: unknown): SupplierModel[] {
  if (!Array.isArray(answer)) return [];
  return answer.flatMap((entry) => {
    const raw = obj(entry);
    const tableModelId = nonBlank(raw.table_model_id);
    const publicModelId = nonBlank(raw.public_model_id);
    if (tableModelId === null || publicModelId === null) return [];
    const listed = obj(raw.listed);
    return [
      {
        tableModelId,
        publicModelId,
        name: nonBlank(raw.display_name) ?? publicModelId,
        priceKind: raw.price_kind === 'request' ? 'request' : 'token',
        listed: {
          input: price(listed.input_per_million),
          output: price(listed.output_per_million),
          cacheRead: price(listed.cache_read_per_million),
          cacheWrite: price(listed.cache_write_per_million),
          perRequest: price(listed.per_request),
        },
        currency: nonBlank(raw.currency) ?? 'VND',
        requiresTools: raw.requires_tools === true,
        requiresVision: raw.requires_vision === true,
        contextWindow: positive(raw.context_window),
        maxOutputTokens: positive(raw.max_output_tokens),
      } satisfies SupplierModel,
    ];
  });
}

export const ORIGIN_KINDS = ['self_hosted', 'official_key', 'subscription_account', 'reseller', 'other'] as const;
export type OriginKind = (typeof ORIGIN_KINDS)[number];

/** The origin a tool kind suggests, or null. */
export function defaultOrigin(kind: string): OriginKind | null {
  return kind === 'ollama' || kind === 'lmstudio' ? 'self_hosted' : null;
}

/** The part after the last "/", lower-cased, with everything outside a-z and 0-9 removed. */
export function shortForm(id: string): string {
  return id
    .slice(id.lastIndexOf('/') + 1)
    .toLowerCase()
    .replace(/[^a-z0-9]/g, '');
}

export interface ModelMatch {
  model: SupplierModel;
  localId: string;
}

/** Each supplier model with the local model that serves it: exact id, else ignoring case, else by short form. */
export function matchModels(models: readonly SupplierModel[], localIds: readonly string[]): ModelMatch[] {
  return models.flatMap((model) => {
    const id = model.publicModelId;
    const lower = id.toLowerCase();
    const short = shortForm(id);
    const localId =
      localIds.find((l) => l === id) ?? localIds.find((l) => l.toLowerCase() === lower) ?? (short === '' ? undefined : localIds.find((l) => shortForm(l) === short));
    return localId === undefined ? [] : [{ model, localId }];
  });
}

export function pickMatches(matches: readonly ModelMatch[], unticked: ReadonlySet<string>, max: number): ModelMatch[] {
  return matches.filter((m) => !unticked.has(m.model.tableModelId)).slice(0, max);
}

export type AccountStep = 'email' | 'mfa' | 'payout' | 'terms' | 'deposit';

export function missingSteps(program: SupplierProgram): AccountStep[] {
  const e = program.eligibility;
  const steps: AccountStep[] = [];
  if (!e.emailVerified) steps.push('email');
  if (!e.mfaEnabled) steps.push('mfa');
  if (!e.payoutAccount) steps.push('payout');
  if (program.hasProfile && !e.termsCurrent) steps.push('terms');
  if (!e.depositReady && !e.walletCoversDeposit) steps.push('deposit');
  return steps;
}

export function accountReady(program: SupplierProgram): boolean {
  return program.hasProfile && missingSteps(program).length === 0;
}

export function depositDue(program: SupplierProgram): boolean {
  const amount = Number(program.depositAmount);
  return !program.depositHeld && Number.isFinite(amount) && amount > 0;
}

/** The kind's name and the computer's name. */
export function defaultSourceName(kind: string, device: string | null, otherText: string): string {
  return `${kindName(kind) ?? otherText} · ${device ?? ''}`;
}

/** The name the source is created and started with: trimmed, cut to 100 characters. */
export function sourceName(typed: string, fallback: string): string {
  const trimmed = typed.trim();
  return (trimmed === '' ? fallback.trim() : trimmed).slice(0, 100);
}

export interface WizardFacts {
  toolReady: boolean;
  accountReady: boolean;
  modelsReady: boolean;
  origin: OriginKind | null;
  tunnelEnabled: boolean;
}

export function canSend(f: WizardFacts): boolean {
  return f.toolReady && f.accountReady && f.modelsReady && f.origin !== null && f.tunnelEnabled;
}

export function activeStep(f: WizardFacts): 1 | 2 | 3 | 4 {
  if (!f.toolReady) return 1;
  if (!f.accountReady) return 2;
  if (!f.modelsReady) return 3;
  return 4;
}

function sourceConcurrency(value: unknown): number {
  const n = typeof value === 'number' && Number.isFinite(value) ? Math.round(value) : 0;
  return n === 0 ? 1 : Math.min(64, Math.max(1, n));
}

/** The body of supplier_source_create and supplier_source_update. */
export function sourceBody(name: string, origin: OriginKind, maxConcurrency: unknown, picks: readonly ModelMatch[]): Record<string, unknown> {
  return {
    name: name.trim().slice(0, 100),
    protocol: 'openai_chat',
    transport: 'tunnel',
    origin_kind: origin,
    max_concurrency: sourceConcurrency(maxConcurrency),
    models: picks.map(({ model, localId }) => {
      const entry: Record<string, unknown> = {
        table_model_id: model.tableModelId,
        upstream_model_id: localId,
        supports_tools: model.requiresTools,
        supports_vision: model.requiresVision,
      };
      if (model.priceKind === 'request') {
        entry.per_request = model.listed.perRequest;
      } else {
        entry.input_per_million = model.listed.input;
        entry.output_per_million = model.listed.output;
        if (model.listed.cacheRead !== null) entry.cache_read_per_million = model.listed.cacheRead;
        if (model.listed.cacheWrite !== null) entry.cache_write_per_million = model.listed.cacheWrite;
      }
      return entry;
    }),
  };
}

/** The id of the source in a create or update answer, or null. */
export function answeredSourceId(answer: unknown): string | null {
  const raw = obj(answer);
  const id = raw.id ?? obj(raw.source).id;
  return typeof id === 'string' && id.trim() !== '' ? id : null;
}


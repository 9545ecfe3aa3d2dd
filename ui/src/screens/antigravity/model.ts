// The relay panel's reading of the relay status and what it derives from it: how far the
// relay is set up, the main action, the problems to show, and the settings being edited.

import { isObj, num, obj, text, texts } from '../../lib/read';
import type { KeyModel, KeyRecord } from '../connect/model';

export interface RelayTurn {
  at: number | null;
  model: string;
  to: string;
  target: string | null;
  status: number | null;
  ms: number | null;
  google_quota: boolean;
}

export interface RelayListing {
  added: number;
  skipped: string[];
  at: number | null;
  error: string | null;
}

export interface RelayAnswer {
  to_tolvara: number;
  to_google: number;
  last_error: string | null;
  recent: RelayTurn[];
  listing: RelayListing | null;
  out_of_quota: string[];
}

export interface AgModel {
  id: string;
  name: string | null;
  seen: boolean;
}

export interface AntigravityStatus {
  supported: boolean;
  apps: string[];
  installed: {
    ca: boolean;
    ca_every_host: boolean | null;
    trusted: boolean;
    hosts: { ours: boolean; older: boolean; others: string[] };
    login_item: boolean;
    ca_variable: string;
  };
  relay: RelayAnswer | null;
  stateError: string | null;
  current: boolean;
  key_id: string | null;
  has_key: boolean;
  paused: boolean;
  models: Record<string, string>;
  antigravity_models: AgModel[];
  list_tolvara: boolean;
  listed: { model: string; name: string | null }[];
  quota_fallback: string | null;
}

function readRelay(value: unknown): RelayAnswer | null {
  if (!isObj(value)) return null;
  const listing = value.listing;
  return {
    to_tolvara: num(value.to_tolvara) ?? 0,
    to_google: num(value.to_google) ?? 0,
    last_error: text(obj(value.last_error).message),
    recent: Array.isArray(value.recent)
      ? value.recent.map(obj).map((t) => ({
          at: num(t.at),
          model: text(t.model) ?? '',
          to: text(t.to) ?? '',
          target: text(t.target),
          status: num(t.status),
          ms: num(t.ms),
          google_quota: t.google_quota === true,
        }))
      : [],
    listing: isObj(listing)
      ? { added: num(listing.added) ?? 0, skipped: texts(listing.skipped), at: num(listing.at), error: text(listing.error) }
      : null,
    out_of_quota: texts(value.out_of_quota),
  };
}

export function readRelayStatus(answer: unknown): AntigravityStatus {
  const raw = obj(answer);
  const installed = obj(raw.installed);
  const hosts = obj(installed.hosts);
  const models: Record<string, string> = {};
  for (const [k, v] of Object.entries(obj(raw.models))) if (typeof v === 'string') models[k] = v;
  return {
    supported: raw.supported === true,
    apps: texts(raw.apps),
    installed: {
      ca: installed.ca === true,
      ca_every_host: typeof installed.ca_every_host === 'boolean' ? installed.ca_every_host : null,
      trusted: installed.trusted === true,
      hosts: { ours: hosts.ours === true, older: hosts.older === true, others: texts(hosts.others) },
      login_item: installed.login_item === true,
      ca_variable: text(installed.ca_variable) ?? 'ours',
    },
    relay: readRelay(raw.relay),
    stateError: text(obj(raw.state).error),
    current: raw.current === true,
    key_id: text(raw.key_id),
    has_key: raw.has_key === true,
    paused: raw.paused === true,
    models,
    antigravity_models: Array.isArray(raw.antigravity_models)
      ? raw.antigravity_models.map(obj).filter((m) => typeof m.id === 'string' && m.id !== '').map((m) => ({ id: m.id as string, name: text(m.name), seen: m.seen === true }))
      : [],
    list_tolvara: raw.list_tolvara === true,
    listed: Array.isArray(raw.listed) ? raw.listed.map(obj).filter((l) => typeof l.model === 'string').map((l) => ({ model: l.model as string, name: text(l.name) })) : [],
    quota_fallback: text(raw.quota_fallback),
  };
}

/** The step result of enabling and removing. */
export interface StepResult {
  status: AntigravityStatus | null;
  failed_step: string | null;
  cancelled: boolean;
  message: string | null;
}

export function readStepResult(answer: unknown): StepResult {
  const raw = obj(answer);
  return {
    status: isObj(raw.status) ? readRelayStatus(raw.status) : null,
    failed_step: text(raw.failed_step),
    cancelled: raw.cancelled === true,
    message: text(raw.message),
  };
}

// ---------------------------------------------------------------------------------------
// Derived values

export function caTrusted(s: AntigravityStatus): boolean {
  return s.installed.trusted && s.installed.ca_every_host !== false && s.installed.ca_variable === 'ours';
}

export function anythingInstalled(s: AntigravityStatus): boolean {
  return s.installed.ca || s.installed.trusted || s.installed.hosts.ours || s.installed.login_item;
}

export function complete(s: AntigravityStatus): boolean {
  return caTrusted(s) && s.installed.hosts.ours && s.installed.login_item && s.relay !== null && s.current;
}

export type RelayState = 'off' | 'unsupported' | 'fix' | 'paused' | 'on';

export function relayState(s: AntigravityStatus | null): RelayState {
  if (!s) return 'off';
  if (!s.supported) return 'unsupported';
  if (!anythingInstalled(s)) return 'off';
  if (!complete(s)) return 'fix';
  return s.paused ? 'paused' : 'on';
}

export type MainAction = 'enable' | 'pause' | 'resume' | 'fix' | null;

export function mainAction(state: RelayState): MainAction {
  switch (state) {
    case 'off':
      return 'enable';
    case 'on':
      return 'pause';
    case 'paused':
      return 'resume';
    case 'fix':
      return 'fix';
    default:
      return null;
  }
}

export type SetupStep = 'trust' | 'relay' | 'hosts' | 'loginItem';

export function setupSteps(s: AntigravityStatus): { step: SetupStep; ok: boolean }[] {
  return [
    { step: 'trust', ok: caTrusted(s) },
    { step: 'relay', ok: s.relay !== null && s.current },
    { step: 'hosts', ok: s.installed.hosts.ours },
    { step: 'loginItem', ok: s.installed.login_item },
  ];
}

export type Tone = 'ok' | 'warn' | 'off';

/** The tone of the relay's line on the Connect screen. */
export function relayTone(s: AntigravityStatus | null): Tone {
  if (!s || !s.supported) return 'off';
  if (!anythingInstalled(s)) return 'off';
  return complete(s) ? 'ok' : 'warn';
}

export function relayPaused(s: AntigravityStatus | null): boolean {
  return s !== null && s.paused && relayTone(s) !== 'off';
}

// ---------------------------------------------------------------------------------------
// Pending settings

export interface Pending {
  models: Record<string, string>;
  keyId: string | null;
  listTolvara: boolean;
  listed: string[];
  fallback: string | null;
}

export function pendingOf(s: AntigravityStatus): Pending {
  return { models: { ...s.models }, keyId: s.key_id, listTolvara: s.list_tolvara, listed: s.listed.map((l) => l.model), fallback: s.quota_fallback };
}

export type KeyOption = Pick<KeyRecord, 'id' | 'name' | 'keyPrefix'>;

/** The pending key when it is an active key, else the first active key, else none. */
export function effectiveKey(pendingKey: string | null, keys: readonly KeyOption[]): KeyOption | null {
  return keys.find((k) => k.id === pendingKey) ?? keys[0] ?? null;
}

function sameSet(a: readonly string[], b: readonly string[]): boolean {
  const x = new Set(a);
  const y = new Set(b);
  return x.size === y.size && [...x].every((v) => y.has(v));
}

function sameMapping(a: Record<string, string>, b: Record<string, string>): boolean {
  const ka = Object.keys(a);
  return ka.length === Object.keys(b).length && ka.every((k) => Object.prototype.hasOwnProperty.call(b, k) && b[k] === a[k]);
}

export function pendingDiffers(p: Pending, s: AntigravityStatus, key: KeyOption | null): boolean {
  return (
    !sameMapping(p.models, s.models) ||
    (key?.id ?? null) !== s.key_id ||
    !s.has_key ||
    p.listTolvara !== s.list_tolvara ||
    p.fallback !== s.quota_fallback ||
    !sameSet(p.listed, s.listed.map((l) => l.model))
  );
}

/** Whether the relay may be turned on: a key and at least one model for it to answer. */
export function canTurnOn(p: Pending, key: KeyOption | null): boolean {
  return key !== null && (Object.keys(p.models).length > 0 || (p.listTolvara && p.listed.length > 0) || p.fallback !== null);
}

export function chatModels(models: readonly KeyModel[]): KeyModel[] {
  return models.filter((m) => m.chat !== false);
}

export interface ListedPick {
  model: string;
  name: string;
  context: number | null;
  max_output: number | null;
  images: boolean | null;
  pdf: boolean | null;
}

export const LISTED_LIMIT = 100;

/** The listed picks to save: the key's models in its order, then picks it lacks, at most 100. */
export function listedPicks(picked: readonly string[], models: readonly KeyModel[], status: AntigravityStatus): ListedPick[] {
  const chosen = new Set(picked);
  const fromList: ListedPick[] = models
    .filter((m) => chosen.has(m.id))
    .map((m) => ({ model: m.id, name: m.name || m.id, context: m.context_length ?? null, max_output: m.max_output_tokens ?? null, images: m.vision ?? null, pdf: m.documents ?? null }));
  const known = new Set(models.map((m) => m.id));
  const rest: ListedPick[] = picked
    .filter((id) => !known.has(id))
    .map((id) => ({ model: id, name: status.listed.find((l) => l.model === id)?.name || id, context: null, max_output: null, images: null, pdf: null }));
  return [...fromList, ...rest].slice(0, LISTED_LIMIT);
}

// ---------------------------------------------------------------------------------------
// Problems

export type ProblemAction = 'enable' | 'restart' | 'folder' | 'models' | null;

export interface Problem {
  id: string;
  tone: 'error' | 'warn' | 'info';
  key: string;
  params?: Record<string, string>;
  action: ProblemAction;
}

export interface ProblemInputs {
  /** Mapped targets the loaded key list does not offer (none while loading). */
  missingTargets: string[];
  /** Listed picks the loaded, non-empty list does not offer (only while the list switch is on). */
  goneListed: string[];
}

export function problems(s: AntigravityStatus, inputs: ProblemInputs, t: (key: string) => string): Problem[] {
  if (!s.supported) return [{ id: 'unsupported', tone: 'info', key: 'antigravity.unsupported', action: null }];
  const list: Problem[] = [];
  const installed = anythingInstalled(s);
  const { ca, ca_every_host, hosts, trusted, ca_variable, login_item } = s.installed;
  if (installed && s.relay === null && s.stateError) {
    list.push({ id: 'relayError', tone: 'error', key: 'antigravity.problems.relayError', params: { message: s.stateError }, action: login_item ? 'restart' : 'enable' });
  }
  if (s.relay !== null && !s.current) list.push({ id: 'stale', tone: 'warn', key: 'antigravity.stale', action: 'restart' });
  if (ca && (ca_every_host === false || hosts.older)) list.push({ id: 'upgrade', tone: 'warn', key: 'antigravity.upgrade', action: 'enable' });
  if (ca && trusted && ca_variable === 'missing') list.push({ id: 'caVariableMissing', tone: 'warn', key: 'antigravity.caVariableMissing', action: 'enable' });
  if (ca && ca_variable === 'other') list.push({ id: 'caVariableOther', tone: 'warn', key: 'antigravity.caVariableOther', action: 'folder' });
  if (hosts.others.length > 0) list.push({ id: 'otherHosts', tone: 'warn', key: 'antigravity.other', params: { lines: hosts.others.join(' · ') }, action: null });
  if (inputs.missingTargets.length > 0) {
    list.push({ id: 'missing', tone: 'warn', key: 'antigravity.missingTargets', params: { models: inputs.missingTargets.join(', ') }, action: 'models' });
  }
  if (inputs.goneListed.length > 0) {
    list.push({ id: 'gone', tone: 'warn', key: 'antigravity.problems.listedGone', params: { models: inputs.goneListed.join(', ') }, action: 'models' });
  }
  if (s.list_tolvara && s.relay?.listing?.error) {
    list.push({ id: 'listing', tone: 'warn', key: 'antigravity.listed.lastError', params: { message: s.relay.listing.error }, action: null });
  }
  if (installed && !complete(s) && !list.some((p) => p.action === 'enable' || p.action === 'restart')) {
    const skipTrust = list.some((p) => p.id === 'caVariableOther');
    const steps = setupSteps(s)
      .filter((st) => !st.ok && !(skipTrust && st.step === 'trust'))
      .map((st) => t(`antigravity.problems.stepShort.${st.step}`));
    if (steps.length > 0) list.push({ id: 'unfinished', tone: 'warn', key: 'antigravity.problems.unfinished', params: { steps: steps.join(', ') }, action: 'enable' });
  }
  if (!installed && s.apps.length === 0) list.push({ id: 'noApps', tone: 'info', key: 'antigravity.noApps', action: null });
  return list;
}

export const STEP_NAMES = ['trust', 'hosts', 'login_item', 'start', 'files'];

// ---------------------------------------------------------------------------------------
// Model settings helpers

const CUSTOM_ID = /^[A-Za-z0-9._\-/:]{1,200}$/;

/** Whether a typed Antigravity model id may be added to the mapping. */
export function validCustomId(id: string, mapping: Record<string, string>): boolean {
  const trimmed = id.trim();
  return CUSTOM_ID.test(trimmed) && !trimmed.startsWith('tab_') && !Object.prototype.hasOwnProperty.call(mapping, trimmed);
}

/** The mapping with every Antigravity model the key also offers mapped to itself; null when nothing would be added. */
export function sameNameMapping(s: AntigravityStatus, mapping: Record<string, string>, offered: ReadonlySet<string>): Record<string, string> | null {
  const ids = [...s.antigravity_models.map((m) => m.id), ...Object.keys(mapping).filter((id) => !s.antigravity_models.some((m) => m.id === id))];
  const next = { ...mapping };
  let added = false;
  for (const id of ids) {
    if (offered.has(id) && !Object.prototype.hasOwnProperty.call(next, id)) {
      next[id] = id;
      added = true;
    }
  }
  return added ? next : null;
}

/** The fallback when its switch is turned on: the current one, else a chat model that reads images, else the first chat model. */
export function fallbackOnTurnOn(current: string | null, models: readonly KeyModel[]): string | null {
  if (current !== null) return current;
  const chat = chatModels(models);
  return (chat.find((m) => m.vision === true) ?? chat[0])?.id ?? null;
}

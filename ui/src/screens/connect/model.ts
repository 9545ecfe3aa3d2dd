// What the Connect screen knows about tools, keys and models, read defensively from the
// program's answers, and the rules that pick a tool's key, its models and its status line.

import { ClientApps, clientApp } from '../../lib/clients';
import type { Tone } from '../../lib/picker';
import { readChoice, writeChoice } from '../../lib/prefs';
import type { Translate } from '../../lib/i18n';
import { relayPaused, relayTone, type AntigravityStatus } from '../antigravity/model';

export type Connection = 'tolvara' | 'other' | 'none';

export interface ToolStatus {
  id: string;
  cli: string | null;
  desktop_app: string | null;
  config_path: string | null;
  config_exists: boolean;
  connection: Connection;
  key_prefix: string | null;
  other_host: string | null;
  /** [role, model id] pairs. */
  models: [string, string][];
  has_backup: boolean;
}

export interface KeyRecord {
  id: string;
  name: string;
  keyPrefix: string;
  status: string;
}

/** One model of a key's model list. */
export interface KeyModel {
  id: string;
  name: string | null;
  context_length: number | null;
  max_output_tokens: number | null;
  /** Whether it reads images and documents; null when the service does not say. */
  vision: boolean | null;
  documents: boolean | null;
  chat: boolean;
}

/** The tools that the service's setup scripts can configure, in display order. */
export const SetupTools = ['claude-code', 'codex', 'opencode', 'kilo', 'droid', 'crush', 'gemini-cli', 'qwen-code', 'aider'] as const;

/** Claude Code's model slots; every other tool has the single slot "model". */
export const ModelSlots = ['fable', 'opus', 'sonnet', 'haiku', 'subagent'] as const;

export const ANTIGRAVITY = 'antigravity';

type Obj = Record<string, unknown>;

export function obj(value: unknown): Obj {
  return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Obj) : {};
}

export function list(value: unknown): unknown[] {
  return Array.isArray(value) ? value : [];
}

export function textOr<T>(value: unknown, fallback: T): string | T {
  return typeof value === 'string' ? value : fallback;
}

function numberOrNull(value: unknown): number | null {
  return typeof value === 'number' && Number.isFinite(value) ? value : null;
}

export function isSetupTool(id: string): boolean {
  return (SetupTools as readonly string[]).includes(id);
}

export function slotsOf(tool: string): readonly string[] {
  return tool === 'claude-code' ? ModelSlots : ['model'];
}

export function readToolStatuses(answer: unknown): ToolStatus[] {
  return list(answer).flatMap((entry) => {
    const raw = obj(entry);
    if (typeof raw.id !== 'string' || raw.id === '') return [];
    const connection: Connection = raw.connection === 'tolvara' || raw.connection === 'other' ? raw.connection : 'none';
    const models = list(raw.models).flatMap((pair) =>
      Array.isArray(pair) && typeof pair[0] === 'string' && typeof pair[1] === 'string' ? [[pair[0], pair[1]] as [string, string]] : [],
    );
    return [
      {
        id: raw.id,
        cli: textOr(raw.cli, null) || null,
        desktop_app: textOr(raw.desktop_app, null) || null,
        config_path: textOr(raw.config_path, null),
        config_exists: raw.config_exists === true,
        connection,
        key_prefix: textOr(raw.key_prefix, null) || null,
        other_host: textOr(raw.other_host, null),
        models,
        has_backup: raw.has_backup === true,
      },
    ];
  });
}

export function isInstalled(status: ToolStatus | undefined): boolean {
  return Boolean(status && (status.cli || status.desktop_app));
}

export function readKey(entry: unknown): KeyRecord | null {
  const raw = obj(entry);
  if (typeof raw.id !== 'string' || raw.id === '') return null;
  return {
    id: raw.id,
    name: typeof raw.name === 'string' ? raw.name : '—',
    keyPrefix: textOr(raw.key_prefix, ''),
    status: textOr(raw.status, 'active'),
  };
}

/** Every key of keys_list, whatever its status, in the answer's order. */
export function readKeys(answer: unknown): KeyRecord[] {
  return (Array.isArray(answer) ? answer : list(obj(answer).data)).map(readKey).filter((key): key is KeyRecord => key !== null);
}

/** The keys of keys_list that are active, in the answer's order. */
export function readActiveKeys(answer: unknown): KeyRecord[] {
  return readKeys(answer).filter((key) => key.status === 'active');
}

/** The key list with a key created in the page put first. */
export function withKeyFirst(keys: readonly KeyRecord[], key: KeyRecord): KeyRecord[] {
  return [key, ...keys.filter((k) => k.id !== key.id)];
}

export function readKeyModels(answer: unknown): KeyModel[] {
  const raw = Array.isArray(answer) ? answer : list(obj(answer).models ?? obj(answer).data);
  return raw.flatMap((entry) => {
    const m = obj(entry);
    if (typeof m.id !== 'string' || m.id === '') return [];
    return [
      {
        id: m.id,
        name: textOr(m.name, null),
        context_length: numberOrNull(m.context_length),
        max_output_tokens: numberOrNull(m.max_output_tokens),
        vision: typeof m.vision === 'boolean' ? m.vision : null,
        documents: typeof m.documents === 'boolean' ? m.documents : null,
        chat: m.chat !== false,
      },
    ];
  });
}

/** The last six characters of a key prefix. */
export function prefixTail(prefix: string): string {
  return prefix.slice(-6);
}

/** A key prefix as the status line names an unknown key: "xx-…" and its last six characters. */
export function shortPrefix(prefix: string): string {
  if (prefix.length <= 10) return prefix;
  const head = /^[a-z]{2}-/.test(prefix) ? prefix.slice(0, 3) : '';
  return `${head}…${prefixTail(prefix)}`;
}

export interface StatusLine {
  tone: Tone;
  text: string;
}

export function toolStatusLine(status: ToolStatus | undefined, keys: readonly KeyRecord[], t: Translate): StatusLine {
  if (!status) return { tone: 'off', text: '' };
  if (status.connection === 'tolvara') {
    const connected = t('connect.status.tolvara');
    const prefix = status.key_prefix;
    if (!prefix) return { tone: 'warn', text: connected };
    const key = keys.find((k) => k.keyPrefix === prefix);
    if (key) return { tone: 'ok', text: `${connected} · ${t('connect.usesKey', { name: key.name })}` };
    return { tone: 'warn', text: `${connected} · ${t('connect.usesKey', { name: shortPrefix(prefix) })} (${t('connect.unknownKey')})` };
  }
  if (status.connection === 'other') {
    return { tone: 'warn', text: t('connect.status.other', { host: status.other_host ?? '?' }) };
  }
  if (!isInstalled(status)) return { tone: 'off', text: t('connect.status.notInstalled') };
  return { tone: 'off', text: t('connect.status.none') };
}

/** The Antigravity entry's line, from the last relay status the screen or the relay panel received. */
export function antigravityLine(status: AntigravityStatus | null, t: Translate): StatusLine {
  if (relayPaused(status)) return { tone: 'off', text: t('antigravity.statusPaused') };
  const tone = relayTone(status);
  const text = tone === 'ok' ? t('antigravity.statusOn') : tone === 'warn' ? t('antigravity.statusPartial') : t('antigravity.statusOff');
  return { tone, text };
}

/** The tool opened first: the remembered one when it is on the screen's list, else Claude Code. */
export function rememberedTool(): string {
  const tool = readChoice('tool');
  return tool !== null && isScreenTool(tool) ? tool : 'claude-code';
}

export function isScreenTool(id: unknown): id is string {
  return typeof id === 'string' && (id === ANTIGRAVITY || clientApp(id) !== undefined);
}

export type TabId = 'setup' | 'skills' | 'addons' | 'manual';

export function toolTabs(tool: string): TabId[] {
  if (tool === ANTIGRAVITY) return [];
  if (isSetupTool(tool)) return ['setup', 'skills', 'addons'];
  if (tool === 'claude-desktop') return ['manual', 'skills', 'addons'];
  return [];
}

/** The tab shown for a tool: the current tab when the tool has it, else its first, else manual. */
export function shownTab(tool: string, current: TabId): TabId {
  const tabs = toolTabs(tool);
  return tabs.includes(current) ? current : (tabs[0] ?? 'manual');
}

export const OtherTools = ClientApps.filter((app) => !isSetupTool(app.id));

/** A tool's key: the panel's pick, the configured key, the remembered ones, else the first key. */
export function chooseKey(tool: string, keys: readonly KeyRecord[], picked: string | null, configuredPrefix: string | null): string | null {
  const active = (id: string | null | undefined) => (id ? keys.some((k) => k.id === id) : false);
  const configured = configuredPrefix ? keys.find((k) => k.keyPrefix === configuredPrefix)?.id : undefined;
  const candidates = [picked, configured, readChoice(`key:${tool}`), readChoice('key')];
  const found = candidates.find(active);
  if (found) return found;
  return keys[0]?.id ?? null;
}

export function rememberKey(tool: string, id: string): void {
  writeChoice(`key:${tool}`, id);
  writeChoice('key', id);
}

const lower = (s: string) => s.toLowerCase();

/** The model a slot takes when nothing was picked, configured or remembered. */
export function defaultModels(tool: string, models: readonly string[]): Record<string, string> {
  const result: Record<string, string> = {};
  if (models.length === 0) return result;
  const containing = (word: string) => models.find((id) => lower(id).includes(word));
  if (tool === 'claude-code') {
    const base = containing('sonnet') ?? models[0];
    for (const slot of ModelSlots) {
      result[slot] = slot === 'subagent' ? base : (containing(slot) ?? base);
    }
  } else if (tool === 'codex') {
    result.model = containing('codex') ?? containing('gpt') ?? models[0];
  } else {
    result.model = models[0];
  }
  return result;
}

/** The configured model of a role. */
export function configuredModel(status: ToolStatus | undefined, role: string): string | undefined {
  return status?.models.find(([r]) => r === role)?.[1];
}

/** Each slot's value: the pick, the configured model, the remembered one (if the key offers it), else the default. */
export function modelSlots(
  tool: string,
  models: readonly string[],
  configured: readonly [string, string][],
  picks: Readonly<Record<string, string>>,
): Record<string, string | null> {
  const defaults = defaultModels(tool, models);
  const result: Record<string, string | null> = {};
  for (const slot of slotsOf(tool)) {
    const candidates = [picks[slot], configured.find(([role]) => role === slot)?.[1], readChoice(`model.${tool}.${slot}`)];
    result[slot] = candidates.find((c): c is string => typeof c === 'string' && models.includes(c)) ?? defaults[slot] ?? null;
  }
  return result;
}

export function rememberModel(tool: string, slot: string, id: string): void {
  writeChoice(`model.${tool}.${slot}`, id);
}

export function slotLabel(slot: string, t: Translate): string {
  return slot === 'model' ? t('connect.model') : t(`connect.slots.${slot}`);
}

// The account's keys and the coding tools as the signed-in screens read them, and the one-line
// status of a tool that the screens show beside its name.

import type { Translate } from '../../lib/i18n';
import type { Tone } from '../../lib/picker';

/** The tools that have a setup panel, in the order the program reports them. */
export const SetupTools = ['claude-code', 'codex', 'opencode', 'kilo', 'droid', 'crush', 'gemini-cli', 'qwen-code', 'aider'] as const;

export interface KeyRecord {
  id: string;
  name: string;
  keyPrefix: string;
  status: string;
}

export interface ToolStatus {
  id: string;
  cli: string | null;
  desktop_app: unknown;
  connection: string;
  key_prefix: string | null;
  other_host: string | null;
  models: [string, string][];
  has_backup: boolean;
}

type Obj = Record<string, unknown>;

const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);
const textOr = <T,>(v: unknown, fallback: T): string | T => (typeof v === 'string' ? v : fallback);

/** The active keys of a keys_list answer, in its order. */
export function readKeyRecords(answer: unknown): KeyRecord[] {
  const list = Array.isArray(answer) ? answer : isObj(answer) && Array.isArray(answer.data) ? answer.data : [];
  return list
    .filter(isObj)
    .filter((k) => typeof k.id === 'string' && k.id !== '')
    .map((k) => ({
      id: k.id as string,
      name: textOr(k.name, '—'),
      keyPrefix: textOr(k.key_prefix, ''),
      status: textOr(k.status, 'active'),
    }))
    .filter((k) => k.status === 'active');
}

/** The tools of a detect_tools answer; none when the answer is not a list. */
export function readToolStatuses(answer: unknown): ToolStatus[] | null {
  if (!Array.isArray(answer)) return null;
  return answer
    .filter(isObj)
    .filter((t) => typeof t.id === 'string')
    .map((t) => ({
      id: t.id as string,
      cli: typeof t.cli === 'string' && t.cli !== '' ? t.cli : null,
      desktop_app: t.desktop_app ?? null,
      connection: textOr(t.connection, 'none'),
      key_prefix: typeof t.key_prefix === 'string' && t.key_prefix !== '' ? t.key_prefix : null,
      other_host: typeof t.other_host === 'string' ? t.other_host : null,
      models: Array.isArray(t.models)
        ? t.models.filter((p): p is [string, string] => Array.isArray(p) && typeof p[0] === 'string' && typeof p[1] === 'string')
        : [],
      has_backup: t.has_backup === true,
    }));
}

export function installed(tool: ToolStatus): boolean {
  return tool.cli !== null || Boolean(tool.desktop_app);
}

/** An API key prefix as people know it: "sk-…" and its last 6 characters when it is long. */
export function shortPrefix(prefix: string): string {
  return prefix.length > 10 ? `${prefix.slice(0, 3)}…${prefix.slice(-6)}` : prefix;
}

export interface StatusLine {
  tone: Tone;
  text: string;
  /** The account key the tool uses, when one matched. */
  key: KeyRecord | null;
}

export function toolStatusLine(tool: ToolStatus | null | undefined, keys: readonly KeyRecord[], t: Translate): StatusLine {
  if (!tool) return { tone: 'off', text: '', key: null };
  if (tool.connection === 'tolvara') {
    const key = tool.key_prefix === null ? null : (keys.find((k) => k.keyPrefix === tool.key_prefix) ?? null);
    let text = t('connect.status.tolvara');
    if (key) text += ` · ${t('connect.usesKey', { name: key.name })}`;
    else if (tool.key_prefix !== null) {
      text += ` · ${t('connect.usesKey', { name: shortPrefix(tool.key_prefix) })} (${t('connect.unknownKey')})`;
    }
    return { tone: key ? 'ok' : 'warn', text, key };
  }
  if (tool.connection === 'other') return { tone: 'warn', text: t('connect.status.other', { host: tool.other_host ?? '?' }), key: null };
  if (!installed(tool)) return { tone: 'off', text: t('connect.status.notInstalled'), key: null };
  return { tone: 'off', text: t('connect.status.none'), key: null };
}

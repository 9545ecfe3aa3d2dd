// The program's own answers that the whole page reads: AppInfo (app_info) and UpdateStatus
// (updates_status and "updates://status"), read defensively.

export interface AppInfo {
  version: string;
  platform: string;
  /** "linux", "macos" or "windows". */
  os: string;
  api_url: string;
  site_url: string;
  device: string | null;
  signed_in: boolean;
  persistent_session: boolean;
}

/** "unavailable": this build has no updates (it carries no key to verify them). */
export type UpdatePhase = 'idle' | 'checking' | 'up_to_date' | 'downloading' | 'ready' | 'error' | 'unavailable';

const PHASES: readonly UpdatePhase[] = ['idle', 'checking', 'up_to_date', 'downloading', 'ready', 'error', 'unavailable'];

export interface UpdateStatus {
  phase: UpdatePhase;
  current: string;
  version: string | null;
  notes: string | null;
  pub_date: string | null;
  required: boolean;
  downloaded: number;
  total: number | null;
  last_checked: number | null;
  error: string | null;
  /** Files an earlier update took out of the program's place and left beside it: a note in any phase. */
  left_aside: string[];
}

type Obj = Record<string, unknown>;

function obj(value: unknown): Obj {
  return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Obj) : {};
}

function text(value: unknown, fallback: string): string {
  return typeof value === 'string' ? value : fallback;
}

function textOrNull(value: unknown): string | null {
  return typeof value === 'string' ? value : null;
}

function texts(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((v): v is string => typeof v === 'string' && v !== '') : [];
}

function count(value: unknown): number | null {
  return typeof value === 'number' && Number.isFinite(value) ? value : null;
}

export function readAppInfo(answer: unknown): AppInfo {
  const raw = obj(answer);
  return {
    version: text(raw.version, ''),
    platform: text(raw.platform, ''),
    os: text(raw.os, 'linux'),
    api_url: text(raw.api_url, ''),
    site_url: text(raw.site_url, ''),
    device: textOrNull(raw.device),
    signed_in: raw.signed_in === true,
    // Only an explicit false means the session is not kept.
    persistent_session: raw.persistent_session !== false,
  };
}

export function readUpdateStatus(answer: unknown): UpdateStatus {
  const raw = obj(answer);
  const phase = PHASES.find((p) => p === raw.phase) ?? 'idle';
  return {
    phase,
    current: text(raw.current, ''),
    version: textOrNull(raw.version),
    notes: textOrNull(raw.notes),
    pub_date: textOrNull(raw.pub_date),
    required: raw.required === true,
    downloaded: count(raw.downloaded) ?? 0,
    total: count(raw.total),
    last_checked: count(raw.last_checked),
    error: textOrNull(raw.error),
    left_aside: texts(raw.left_aside),
  };
}

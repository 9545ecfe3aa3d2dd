// Setup runs as the page sees them: the address of a tool's setup or restore script, the
// lines and end of a run as the program reports them, and how a run's end reads.

import { normalizeGatewayUrl } from '../../lib/clients';
import { ModelSlots, obj } from './model';

export const ScriptNames: Readonly<Record<string, string>> = {
  'claude-code': 'claude',
  codex: 'codex',
  opencode: 'opencode',
  kilo: 'kilo',
  droid: 'droid',
  crush: 'crush',
  'gemini-cli': 'gemini',
  'qwen-code': 'qwen',
  aider: 'aider',
};

const MODEL_ID = /^[A-Za-z0-9][A-Za-z0-9._:/@+\-[\]]{0,255}$/;

export function validModelId(value: unknown): value is string {
  return typeof value === 'string' && MODEL_ID.test(value);
}

export function scriptLang(language: string): string {
  return language === 'vi' || language === 'en' ? language : 'en';
}

export function scriptExtension(os: string): string {
  return os === 'windows' ? 'ps1' : 'sh';
}

/** The root of the service's script addresses; null when the API address is not usable. */
export function scriptBase(apiUrl: string): string | null {
  try {
    return normalizeGatewayUrl(apiUrl);
  } catch {
    return null;
  }
}

/** The address of a tool's setup ("apply") or restore ("reset") script; null when there is none. */
export function scriptUrl(
  apiUrl: string,
  tool: string,
  os: string,
  action: 'apply' | 'reset',
  language: string,
  models: Readonly<Record<string, string | null | undefined>> = {},
): string | null {
  const name = ScriptNames[tool];
  if (!name) return null;
  const base = scriptBase(apiUrl);
  if (base === null) return null;
  const params = new URLSearchParams();
  if (action === 'reset') {
    params.append('action', 'reset');
  } else {
    const slots = tool === 'claude-code' ? ModelSlots : ['model'];
    for (const slot of slots) {
      const model = models[slot];
      if (!validModelId(model)) return null;
      params.append(slot, model);
    }
  }
  params.append('lang', scriptLang(language));
  return `${base}/api/v1/connect/scripts/${name}.${scriptExtension(os)}?${params.toString()}`;
}

export interface RunRequest {
  url: string;
  key_id: string | null;
  assume_yes: boolean;
  project_dir?: string | null;
}

export interface RunLine {
  run: number;
  level: 'info' | 'warn' | 'fail' | 'ok' | null;
  text: string;
  stderr: boolean;
}

export interface RunEnd {
  run: number;
  code: number | null;
  cancelled: boolean;
  timed_out: boolean;
  error: string | null;
}

const LEVELS = ['info', 'warn', 'fail', 'ok'] as const;

export function readRunLine(payload: unknown): RunLine | null {
  const raw = obj(payload);
  if (typeof raw.run !== 'number') return null;
  const level = LEVELS.find((l) => l === raw.level) ?? null;
  return { run: raw.run, level, text: typeof raw.text === 'string' ? raw.text : '', stderr: raw.stderr === true };
}

export function readRunEnd(payload: unknown): RunEnd | null {
  const raw = obj(payload);
  if (typeof raw.run !== 'number') return null;
  return {
    run: raw.run,
    code: typeof raw.code === 'number' ? raw.code : null,
    cancelled: raw.cancelled === true,
    timed_out: raw.timed_out === true,
    error: typeof raw.error === 'string' ? raw.error : null,
  };
}

export function runSucceeded(end: RunEnd | null): boolean {
  return end !== null && end.code === 0 && !end.cancelled && !end.timed_out && end.error === null;
}

export const LINE_LIMIT = 500;

/** The lines with one more, keeping the last 500. */
export function withLine(lines: readonly RunLine[], line: RunLine): RunLine[] {
  const next = [...lines, line];
  return next.length > LINE_LIMIT ? next.slice(next.length - LINE_LIMIT) : next;
}

/** What went wrong in a failed run, as its first line says it; null when the code is all there is. */
export function failureText(end: RunEnd, lines: readonly RunLine[]): string | null {
  if (end.error !== null) return end.error;
  const lastFail = [...lines].reverse().find((l) => l.level === 'fail' && l.text.trim() !== '');
  if (lastFail) return lastFail.text.trim();
  const lastErr = [...lines].reverse().find((l) => l.stderr && l.text.trim() !== '');
  if (lastErr) return lastErr.text.trim().slice(0, 300);
  return null;
}

/**
 * Follows one run: lines and the end that arrive while the run's number is not known yet are
 * kept, then taken once `started` names the run.
 */
export class RunFollower {
  run: number | null = null;
  lines: RunLine[] = [];
  end: RunEnd | null = null;
  private buffering = false;
  private early: { lines: RunLine[]; ends: RunEnd[] } = { lines: [], ends: [] };

  /** Before the start is asked for: forget the last run and keep what arrives. */
  starting(): void {
    this.run = null;
    this.lines = [];
    this.end = null;
    this.buffering = true;
    this.early = { lines: [], ends: [] };
  }

  /** The run number is known; true when its end had already arrived. */
  started(run: number): boolean {
    this.run = run;
    this.lines = this.early.lines.filter((l) => l.run === run).slice(-LINE_LIMIT);
    const end = this.early.ends.find((e) => e.run === run) ?? null;
    this.stopBuffering();
    if (end) {
      this.finish(end);
      return true;
    }
    return false;
  }

  /** The start failed or was given up. */
  stopBuffering(): void {
    this.buffering = false;
    this.early = { lines: [], ends: [] };
  }

  /** True when the line belongs to the followed run. */
  line(line: RunLine): boolean {
    if (this.run === null) {
      if (this.buffering) this.early.lines = withLine(this.early.lines, line);
      return false;
    }
    if (line.run !== this.run) return false;
    this.lines = withLine(this.lines, line);
    return true;
  }

  /** True when the end finishes the followed run. */
  ended(end: RunEnd): boolean {
    if (this.run === null) {
      if (this.buffering) this.early.ends.push(end);
      return false;
    }
    if (end.run !== this.run) return false;
    this.finish(end);
    return true;
  }

  private finish(end: RunEnd): void {
    this.run = null;
    this.end = end;
  }
}

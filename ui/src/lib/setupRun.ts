// Following one setup run of the program: its lines and its end. The listeners are in place
// before the run starts, so that no line of a fast run is lost.

import { BackendEvents, type Unlisten } from './client';

export interface RunLine {
  level: string | null;
  text: string;
}

export interface RunEnd {
  code: number | null;
  cancelled: boolean;
  timedOut: boolean;
  error: string | null;
}

export function runSucceeded(end: RunEnd | null): boolean {
  return end !== null && end.code === 0 && !end.cancelled && !end.timedOut && end.error === null;
}

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null;

export function readRunEnd(payload: Obj): RunEnd {
  return {
    code: typeof payload.code === 'number' ? payload.code : null,
    cancelled: payload.cancelled === true,
    timedOut: payload.timed_out === true,
    error: typeof payload.error === 'string' && payload.error !== '' ? payload.error : null,
  };
}

/**
 * Starts a run with `start` (which answers the run number) and follows it. Events that come
 * before the number is known are kept and sorted out once it is. Resolves with the run's end,
 * or with null when no end came within `limitMs`; rejects when the start fails or answers no run number.
 */
export async function followRun(start: () => Promise<unknown>, onLine: (line: RunLine) => void, limitMs: number): Promise<RunEnd | null> {
  let run: number | null = null;
  const early: { kind: 'line' | 'done'; payload: Obj }[] = [];
  let finish: (end: RunEnd | null) => void = () => undefined;
  const ended = new Promise<RunEnd | null>((resolve) => {
    finish = resolve;
  });
  const take = (kind: 'line' | 'done', payload: Obj) => {
    if (payload.run !== run) return;
    if (kind === 'line') onLine({ level: typeof payload.level === 'string' ? payload.level : null, text: typeof payload.text === 'string' ? payload.text : '' });
    else finish(readRunEnd(payload));
  };
  const handler = (kind: 'line' | 'done') => (payload: unknown) => {
    if (!isObj(payload)) return;
    if (run === null) early.push({ kind, payload });
    else take(kind, payload);
  };
  const stops: Promise<Unlisten>[] = [BackendEvents.setupLine(handler('line')), BackendEvents.setupDone(handler('done'))];
  const stopAll = () => stops.forEach((s) => s.then((stop) => stop()).catch(() => undefined));
  try {
    await Promise.all(stops);
    const answer = await start();
    if (typeof answer !== 'number') throw new Error(String(answer));
    run = answer;
    early.splice(0).forEach((e) => take(e.kind, e.payload));
    const timer = setTimeout(() => finish(null), limitMs);
    const end = await ended;
    clearTimeout(timer);
    return end;
  } finally {
    stopAll();
  }
}

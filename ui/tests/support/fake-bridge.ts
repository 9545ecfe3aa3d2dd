// Loads the real bridge script into this process with a fake WebKit message handler, so the
// page client is tested against the exact code the shell injects.

import { readFileSync } from 'node:fs';
import { runInThisContext } from 'node:vm';
import { fileURLToPath } from 'node:url';

export const BRIDGE_PATH = fileURLToPath(new URL('../../bridge/tva-bridge.js', import.meta.url));

export interface PostedCall {
  cmd: string;
  args: Record<string, unknown>;
  raw: unknown;
}

type Reply = { ok: unknown } | { err: unknown };
type Answer = (args: Record<string, unknown>) => Reply | Promise<Reply>;

export interface FakeShell {
  calls: PostedCall[];
  /** Answers per command; a command without one fails with a text, as the shell does. */
  answers: Map<string, Answer>;
  listeners: Map<number, { event: string; handler: number }>;
  emit(event: string, payload: unknown): number;
}

declare global {
  // eslint-disable-next-line no-var
  var webkit: unknown;
}

export function installBridge(): FakeShell {
  const g = globalThis as { __TVA_BRIDGE__?: unknown };
  if (!g.__TVA_BRIDGE__) {
    runInThisContext(readFileSync(BRIDGE_PATH, 'utf8'), { filename: BRIDGE_PATH });
  }
  let nextEventId = 1;
  const shell: FakeShell = {
    calls: [],
    answers: new Map(),
    listeners: new Map(),
    emit(event, payload) {
      const bridge = (globalThis as unknown as { __TVA_BRIDGE__: { dispatch(id: number, m: unknown): void } }).__TVA_BRIDGE__;
      let delivered = 0;
      for (const [eventId, l] of shell.listeners) {
        if (l.event === event) {
          bridge.dispatch(l.handler, { event, id: eventId, payload });
          delivered += 1;
        }
      }
      return delivered;
    },
  };
  shell.answers.set('plugin:event|listen', (args) => {
    const id = nextEventId++;
    shell.listeners.set(id, { event: String(args.event), handler: Number(args.handler) });
    return { ok: id };
  });
  shell.answers.set('plugin:event|unlisten', (args) => {
    shell.listeners.delete(Number(args.eventId));
    return { ok: null };
  });
  globalThis.webkit = {
    messageHandlers: {
      tva: {
        // As the shell does it: the answer goes back through the bridge's answer(), as JSON text.
        postMessage(raw: unknown) {
          const { cmd, args, call, page } = JSON.parse(String(raw)) as {
            cmd: string;
            args: Record<string, unknown>;
            call: number;
            page: string;
          };
          shell.calls.push({ cmd, args, raw });
          const answer = shell.answers.get(cmd);
          const reply: Promise<Reply> = answer
            ? Promise.resolve().then(() => answer(args))
            : Promise.resolve({ err: `unknown command ${cmd}` });
          void reply.then((r) => bridge().answer(page, call, JSON.stringify(r)));
        },
      },
    },
  };
  return shell;
}

export function bridge() {
  return (globalThis as unknown as {
    __TVA_BRIDGE__: {
      invoke(cmd: string, args?: unknown): Promise<unknown>;
      answer(page: string, call: number, reply: unknown): boolean;
      transformCallback(fn: (m: unknown) => void, once?: boolean): number;
      unregisterCallback(id: number): void;
      dispatch(id: number, m: unknown): void;
    };
  }).__TVA_BRIDGE__;
}

/** A Map-backed local storage; `refuse` makes every access throw like a locked-down webview. */
export function fakeStorage(seed: Record<string, string> = {}, refuse = false) {
  const data = new Map(Object.entries(seed));
  const guard = () => {
    if (refuse) throw new Error('SecurityError: storage is disabled');
  };
  const storage = {
    data,
    getItem(k: string) {
      guard();
      return data.has(k) ? (data.get(k) as string) : null;
    },
    setItem(k: string, v: string) {
      guard();
      data.set(k, String(v));
    },
    removeItem(k: string) {
      guard();
      data.delete(k);
    },
  };
  Object.defineProperty(globalThis, 'localStorage', { value: storage, configurable: true, writable: true });
  return storage;
}

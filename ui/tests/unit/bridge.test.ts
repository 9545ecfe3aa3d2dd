import { readFileSync } from 'node:fs';
import { createContext, runInContext } from 'node:vm';
import { describe, expect, it } from 'vitest';
import { BRIDGE_PATH } from '../support/fake-bridge';

const SOURCE = readFileSync(BRIDGE_PATH, 'utf8');

interface Bridge {
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  transformCallback(fn: (m: unknown) => void, once?: boolean): number;
  unregisterCallback(id: number): void;
  dispatch(id: number, m: unknown): boolean;
}

/** A fresh window with the bridge loaded; `reply` answers every posted message. */
function load(reply?: (text: unknown) => unknown) {
  const posted: unknown[] = [];
  const window: Record<string, unknown> = {};
  if (reply) {
    window.webkit = {
      messageHandlers: {
        tva: {
          postMessage(text: unknown) {
            posted.push(text);
            return reply(text);
          },
        },
      },
    };
  }
  const context = createContext({ window, JSON, Promise, Map, Object, Number, String, TypeError });
  runInContext(SOURCE, context);
  return { window, posted, bridge: window.__TVA_BRIDGE__ as Bridge, context };
}

describe('bridge invoke', () => {
  it('posts the JSON text of {cmd, args}, with an empty object for no args', async () => {
    const { bridge, posted } = load(() => Promise.resolve('{"ok":1}'));
    await bridge.invoke('keys_list');
    await bridge.invoke('key_models', { keyId: 'k1' });
    expect(posted).toEqual(['{"cmd":"keys_list","args":{}}', '{"cmd":"key_models","args":{"keyId":"k1"}}']);
  });

  it.each([
    ['a result', '{"ok":{"a":[1,2]}}', { resolves: { a: [1, 2] } }],
    ['a null result', '{"ok":null}', { resolves: null }],
    ['an ApiError', '{"err":{"kind":"http","status":404,"code":null,"message":"not found"}}', {
      rejects: { kind: 'http', status: 404, code: null, message: 'not found' },
    }],
    ['a refusal text', '{"err":"unknown command nope"}', { rejects: 'unknown command nope' }],
    ['an already parsed reply', { ok: 7 }, { resolves: 7 }],
    ['text that is not JSON', 'oops', { rejects: 'bad reply from the program: not JSON' }],
    ['a reply without ok or err', '{"other":1}', { rejects: 'bad reply from the program' }],
  ])('reads %s', async (_name, reply, outcome) => {
    const { bridge } = load(() => Promise.resolve(reply));
    const call = bridge.invoke('x');
    if ('resolves' in outcome) {
      await expect(call).resolves.toEqual(outcome.resolves);
    } else {
      await expect(call).rejects.toEqual(outcome.rejects);
    }
  });

  it('rejects with the message when the shell fails the message itself', async () => {
    const { bridge } = load(() => Promise.reject(new Error('handler gone')));
    await expect(bridge.invoke('x')).rejects.toBe('handler gone');
  });

  it('rejects when there is no message handler', async () => {
    const { bridge } = load();
    await expect(bridge.invoke('x')).rejects.toBe('the program bridge is not available');
  });

  it('rejects arguments that cannot become JSON without posting', async () => {
    const { bridge, posted } = load(() => Promise.resolve('{"ok":1}'));
    const loop: Record<string, unknown> = {};
    loop.self = loop;
    await expect(bridge.invoke('x', loop)).rejects.toMatch(/^invalid args for command x/);
    expect(posted).toEqual([]);
  });
});

describe('bridge callbacks', () => {
  it('numbers callbacks with new positive integers and delivers events to them', () => {
    const { bridge } = load();
    const seen: unknown[] = [];
    const a = bridge.transformCallback((m) => seen.push(['a', m]));
    const b = bridge.transformCallback((m) => seen.push(['b', m]));
    expect(a).toBeGreaterThan(0);
    expect(b).toBeGreaterThan(a);
    bridge.dispatch(b, { event: 'e', id: 3, payload: 1 });
    bridge.dispatch(a, { event: 'e', id: 4, payload: 2 });
    bridge.dispatch(a, { event: 'e', id: 4, payload: 3 });
    expect(seen).toEqual([
      ['b', { event: 'e', id: 3, payload: 1 }],
      ['a', { event: 'e', id: 4, payload: 2 }],
      ['a', { event: 'e', id: 4, payload: 3 }],
    ]);
  });

  it('parses a message given as JSON text and never runs it', () => {
    const { bridge, window } = load();
    const seen: unknown[] = [];
    const id = bridge.transformCallback((m) => seen.push(m));
    bridge.dispatch(id, '{"event":"setup://line","id":1,"payload":{"text":"\\"); window.hacked = 1; //"}}');
    expect(seen).toEqual([{ event: 'setup://line', id: 1, payload: { text: '"); window.hacked = 1; //' } }]);
    expect(window.hacked).toBeUndefined();
  });

  it('drops a once callback after its first call, and unregistered or unknown ids are ignored', () => {
    const { bridge } = load();
    const seen: unknown[] = [];
    const once = bridge.transformCallback((m) => seen.push(['once', m]), true);
    const gone = bridge.transformCallback((m) => seen.push(['gone', m]));
    bridge.unregisterCallback(gone);
    // The shell counts an event as taken only when the bridge says that a callback ran.
    expect([bridge.dispatch(once, 1), bridge.dispatch(once, 2), bridge.dispatch(gone, 3), bridge.dispatch(9999, 4)]).toEqual([
      true,
      false,
      false,
      false,
    ]);
    expect(seen).toEqual([['once', 1]]);
  });

  it('keeps the first bridge and its callbacks when the script runs again', () => {
    const { bridge, window, context } = load();
    const seen: unknown[] = [];
    const id = bridge.transformCallback((m) => seen.push(m));
    runInContext(SOURCE, context);
    expect(window.__TVA_BRIDGE__).toBe(bridge);
    bridge.dispatch(id, 'null');
    expect(seen).toEqual([null]);
    expect(() => {
      window.__TVA_BRIDGE__ = {};
    }).toThrow();
  });
});

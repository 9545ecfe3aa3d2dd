import { readFileSync } from 'node:fs';
import { createContext, runInContext } from 'node:vm';
import { describe, expect, it } from 'vitest';
import { BRIDGE_PATH } from '../support/fake-bridge';

const SOURCE = readFileSync(BRIDGE_PATH, 'utf8');

interface Bridge {
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  answer(page: string, call: number, reply: unknown): boolean;
  transformCallback(fn: (m: unknown) => void, once?: boolean): number;
  unregisterCallback(id: number): void;
  dispatch(id: number, m: unknown): boolean;
}

interface Posted {
  cmd: string;
  args: unknown;
  call: number;
  page: string;
}

/** A fresh window with the bridge loaded; `reply`, when given, answers every posted message
 * through the bridge's answer(), as the shell does. */
function load(reply?: (text: unknown) => unknown) {
  const posted: unknown[] = [];
  const window: Record<string, unknown> = { crypto: globalThis.crypto };
  const context = createContext({ window, JSON, Promise, Map, Object, Number, String, TypeError });
  window.webkit = {
    messageHandlers: {
      tva: {
        postMessage(text: unknown) {
          posted.push(text);
          if (!reply) return;
          const { call, page } = JSON.parse(String(text)) as Posted;
          void Promise.resolve(reply(text)).then((r) => bridge.answer(page, call, r));
        },
      },
    },
  };
  runInContext(SOURCE, context);
  const bridge = window.__TVA_BRIDGE__ as Bridge;
  return { window, posted, bridge, context };
}

const read = (text: unknown) => JSON.parse(String(text)) as Posted;

describe('bridge invoke', () => {
  it('posts the JSON text of {cmd, args, call, page}, with an empty object for no args', async () => {
    const { bridge, posted } = load(() => '{"ok":1}');
    await bridge.invoke('keys_list');
    await bridge.invoke('key_models', { keyId: 'k1' });
    const [first, second] = posted.map(read);
    expect([first.cmd, first.args, second.cmd, second.args]).toEqual(['keys_list', {}, 'key_models', { keyId: 'k1' }]);
    expect(String(posted[0])).toMatch(/^\{"cmd":"keys_list","args":\{\},"call":1,"page":"[0-9a-f]{32}"\}$/);
    expect(second.call).toBe(2);
    expect(second.page).toBe(first.page);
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
    const { bridge } = load(() => reply);
    const call = bridge.invoke('x');
    if ('resolves' in outcome) {
      await expect(call).resolves.toEqual(outcome.resolves);
    } else {
      await expect(call).rejects.toEqual(outcome.rejects);
    }
  });

  it('settles each call by its own answer, in whatever order the answers come', async () => {
    const { bridge, posted } = load();
    const first = bridge.invoke('a');
    const second = bridge.invoke('b');
    const [a, b] = posted.map(read);
    expect(bridge.answer(b.page, b.call, '{"ok":"b"}')).toBe(true);
    expect(bridge.answer(a.page, a.call, '{"ok":"a"}')).toBe(true);
    await expect(Promise.all([first, second])).resolves.toEqual(['a', 'b']);
  });

  it.each([
    ['another document', (p: Posted) => ['0'.repeat(32), p.call]],
    ['a call never made', (p: Posted) => [p.page, p.call + 1]],
    ['no document', (p: Posted) => [undefined, p.call]],
  ] as const)('ignores an answer meant for %s', async (_name, address) => {
    const { bridge, posted } = load();
    let settled = false;
    void bridge.invoke('x').then(() => (settled = true));
    const [page, call] = address(read(posted[0]));
    expect(bridge.answer(page as string, call as number, '{"ok":"wrong"}')).toBe(false);
    await Promise.resolve();
    expect(settled).toBe(false);
  });

  it('settles a call once: a second answer for it is ignored', async () => {
    const { bridge, posted } = load();
    const call = bridge.invoke('x');
    const p = read(posted[0]);
    expect(bridge.answer(p.page, p.call, '{"ok":1}')).toBe(true);
    expect(bridge.answer(p.page, p.call, '{"ok":2}')).toBe(false);
    await expect(call).resolves.toBe(1);
  });

  it('gives every loaded document a token of its own', () => {
    const one = load();
    const two = load();
    void one.bridge.invoke('x');
    void two.bridge.invoke('x');
    expect(read(one.posted[0]).page).not.toBe(read(two.posted[0]).page);
  });

  it('rejects with the message when posting fails', async () => {
    const { bridge, window } = load();
    (window.webkit as { messageHandlers: { tva: { postMessage(): void } } }).messageHandlers.tva.postMessage = () => {
      throw new Error('handler gone');
    };
    await expect(bridge.invoke('x')).rejects.toBe('handler gone');
  });

  it('rejects when there is no message handler', async () => {
    const { bridge, window } = load();
    delete window.webkit;
    await expect(bridge.invoke('x')).rejects.toBe('the program bridge is not available');
  });

  it('rejects arguments that cannot become JSON without posting', async () => {
    const { bridge, posted } = load(() => '{"ok":1}');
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

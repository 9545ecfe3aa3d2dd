import { beforeEach, describe, expect, it } from 'vitest';
import { installBridge, type FakeShell } from '../support/fake-bridge';
import {
  BackendEvents,
  COMMANDS,
  CommandClient,
  commandArgs,
  errorText,
  invoke,
  isApiError,
  listen,
  methodName,
  readSessionWaiting,
} from '../../src/lib/client';

let shell: FakeShell;
const tick = () => new Promise((r) => setTimeout(r, 0));

beforeEach(() => {
  shell = installBridge();
});

function answer(cmd: string, ok: unknown = null) {
  shell.answers.set(cmd, () => ({ ok }));
}

describe('errors', () => {
  it.each([
    [{ kind: 'http', status: 404, code: null, message: 'not found' }, 'not found'],
    ['invalid args `paused` for command `antigravity_pause`', 'invalid args `paused` for command `antigravity_pause`'],
    [new Error('boom'), 'boom'],
    [{ message: 'no kind' }, '[object Object]'],
    [null, 'null'],
    [42, '42'],
  ])('errorText(%j) is %j', (value, text) => {
    expect(errorText(value)).toBe(text);
  });

  it.each([
    [{ kind: 'network', message: 'offline' }, true],
    [{ message: 'no kind' }, false],
    [{ kind: 'other' }, false],
    [null, false],
    ['text', false],
  ])('isApiError(%j) is %s', (value, expected) => {
    expect(isApiError(value)).toBe(expected);
  });
});

describe('invoke', () => {
  it('resolves with the result and rejects with the error value unchanged', async () => {
    answer('keys_list', [{ id: 'a' }]);
    const apiError = { kind: 'signed_out', status: null, code: null, message: 'signed out' };
    shell.answers.set('summary', () => ({ err: apiError }));
    await expect(invoke('keys_list')).resolves.toEqual([{ id: 'a' }]);
    await expect(invoke('summary')).rejects.toEqual(apiError);
    await expect(invoke('nope')).rejects.toBe('unknown command nope');
    expect(shell.calls.map((c) => c.args)).toEqual([{}, {}, {}]);
  });
});

describe('CommandClient', () => {
  // The method names, spelled out here without the client's own conversion.
  const camel = (command: string) =>
    command === 'notify_show' ? 'notify' : command.split('_').map((w, i) => (i === 0 ? w : w[0].toUpperCase() + w.slice(1))).join('');

  it.each([
    ['keys_list', 'keysList'],
    ['go_qr_invite_create', 'goQrInviteCreate'],
    ['notify_show', 'notify'],
    ['agent_sign_in_answer', 'agentSignInAnswer'],
    ['summary', 'summary'],
  ])('methodName(%j) is %j', (command, method) => {
    expect(methodName(command)).toBe(method);
    expect(camel(command)).toBe(method);
  });

  it('has exactly one method per command, named after it, that sends that command with its values by key', async () => {
    const client = CommandClient as unknown as Record<string, (...values: unknown[]) => Promise<unknown>>;
    const commands = Object.keys(COMMANDS) as (keyof typeof COMMANDS)[];
    expect(Object.keys(client).sort()).toEqual(commands.map(camel).sort());
    for (const command of commands) {
      answer(command);
      const keys: readonly string[] = COMMANDS[command];
      const values = keys.map((key) => `${command}.${key}`);
      shell.calls.length = 0;
      await client[camel(command)](...values);
      expect(shell.calls.map((c) => [c.cmd, c.args])).toEqual([[command, Object.fromEntries(keys.map((key, i) => [key, values[i]]))]]);
    }
  });

  it.each([
    ['key_create', ['Work'], { name: 'Work', tool: null }],
    ['key_create', ['Work', 'codex'], { name: 'Work', tool: 'codex' }],
    ['tool_health', ['claude-code'], { toolId: 'claude-code', quick: false }],
    ['tool_health', ['claude-code', true], { toolId: 'claude-code', quick: true }],
    ['notify_show', ['t', 'Title', 'Body'], { tag: 't', title: 'Title', body: 'Body', quietSecs: null }],
    ['notify_show', ['t', 'Title', 'Body', 0], { tag: 't', title: 'Title', body: 'Body', quietSecs: 0 }],
    ['sell_check', ['http://127.0.0.1:11434'], { localUrl: 'http://127.0.0.1:11434', localKey: null }],
    ['sell_save', [{ url: 'u' }], { input: { url: 'u' }, localKey: null, proxy: null }],
    ['profile_save', [{ id: '', name: 'A' }], { profile: { id: '', name: 'A', created_at: 0 } }],
    ['profile_save', [{ id: 'p', created_at: 1700000000 }], { profile: { id: 'p', created_at: 1700000000 } }],
    ['antigravity_save', ['k', null, {}, true, [], null], {
      keyId: 'k', keyName: null, models: {}, listTolvara: true, listed: [], quotaFallback: null,
    }],
    ['go_qr_invite_answer', ['inv', false], { invite: 'inv', allow: false }],
    ['keys_list', [], {}],
  ] as const)('%s(%j) sends %j', (command, values, args) => {
    expect(commandArgs(command, values)).toEqual(args);
  });

  it('sends tool null as a present key, not a missing one', async () => {
    answer('key_create', { id: 'new' });
    await CommandClient.keyCreate('Laptop');
    expect(shell.calls[0].raw).toMatch(/^\{"cmd":"key_create","args":\{"name":"Laptop","tool":null\},"call":\d+,"page":"[0-9a-f]{32}"\}$/);
  });
});

describe('listen and unlisten', () => {
  it('registers a callback, asks the program to listen, and delivers later events', async () => {
    const seen: unknown[] = [];
    const stop = await listen('auth://changed', (e) => seen.push(e));
    const call = shell.calls[0];
    expect(call.cmd).toBe('plugin:event|listen');
    expect(call.args).toEqual({ event: 'auth://changed', target: { kind: 'Any' }, handler: expect.any(Number) });
    expect(call.args.handler).toBeGreaterThan(0);
    shell.emit('auth://changed', { status: 'working' });
    shell.emit('updates://status', { phase: 'idle' });
    expect(seen).toEqual([{ event: 'auth://changed', id: expect.any(Number), payload: { status: 'working' } }]);
    await stop();
  });

  it('removes the local handler before it tells the program', async () => {
    const seen: unknown[] = [];
    const stop = await listen('tools://changed', () => seen.push('event'));
    const [eventId] = [...shell.listeners.keys()];
    let deliveredWhileUnlistening = -1;
    shell.answers.set('plugin:event|unlisten', (args) => {
      // the program still holds the listener here: only the page side forgot it
      deliveredWhileUnlistening = shell.emit('tools://changed', null);
      shell.listeners.delete(Number(args.eventId));
      return { ok: null };
    });
    await stop();
    expect(shell.calls.at(-1)).toMatchObject({
      cmd: 'plugin:event|unlisten',
      args: { event: 'tools://changed', eventId },
    });
    expect(deliveredWhileUnlistening).toBe(1);
    expect(seen).toEqual([]);
  });

  it('forgets the callback and passes the error on when the program refuses to listen', async () => {
    shell.answers.set('plugin:event|listen', () => ({ err: 'not allowed' }));
    const seen: unknown[] = [];
    await expect(listen('sell://status', (e) => seen.push(e))).rejects.toBe('not allowed');
    const handler = Number(shell.calls[0].args.handler);
    (globalThis as unknown as { __TVA_BRIDGE__: { dispatch(id: number, m: unknown): void } }).__TVA_BRIDGE__.dispatch(
      handler,
      { event: 'sell://status', id: 1, payload: {} },
    );
    expect(seen).toEqual([]);
  });
});

describe('BackendEvents', () => {
  it('hands the payload to the handler, and nothing for agent sign-in requests', async () => {
    const got: unknown[] = [];
    const stops = await Promise.all([
      BackendEvents.auth((p) => got.push(['auth', p])),
      BackendEvents.action((p) => got.push(['action', p])),
      BackendEvents.agentSignIn((...args: unknown[]) => got.push(['agent', args.length])),
    ]);
    expect(shell.calls.map((c) => c.args.event)).toEqual([
      'auth://changed',
      'app://action',
      'agent-sign-in://request',
    ]);
    shell.emit('app://action', 'tab:sell');
    shell.emit('auth://changed', { status: 'signed_in' });
    shell.emit('agent-sign-in://request', { secret: 'x' });
    await Promise.all(stops.map((stop) => stop()));
    shell.emit('app://action', 'refresh');
    await tick();
    expect(got).toEqual([
      ['action', 'tab:sell'],
      ['auth', { status: 'signed_in' }],
      ['agent', 0],
    ]);
  });
});

describe('session://waiting', () => {
  it('tells whether a call waits for another copy of the program', async () => {
    const seen: boolean[] = [];
    const stop = await BackendEvents.sessionWaiting((p) => seen.push(readSessionWaiting(p)));
    shell.emit('session://waiting', { waiting: true });
    shell.emit('session://waiting', { waiting: false });
    // Anything but a true "waiting" shows no wait.
    for (const payload of [null, 'waiting', { waiting: 'true' }, {}]) shell.emit('session://waiting', payload);
    await stop();
    expect(seen).toEqual([true, false, false, false, false, false]);
  });
});

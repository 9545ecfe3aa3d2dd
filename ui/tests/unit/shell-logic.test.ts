import { afterEach, describe, expect, it } from 'vitest';
import { programAction, paletteShortcut, shellShortcut, type KeyPress } from '../../src/shell/keys';
import { queueIntent, sellActionSource, takeIntents } from '../../src/shell/intents';
import { TOAST_LIMIT, toastLifetime, withToast } from '../../src/shell/toasts';
import { rememberedScreen } from '../../src/shell/screens';
import { signedOutGuard } from '../../src/shell/context';
import { fakeStorage } from '../support/fake-bridge';

const UUID = '0f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5b';

const key = (k: string, mods: Partial<KeyPress> = {}): KeyPress => ({
  key: k,
  ctrlKey: false,
  metaKey: false,
  altKey: false,
  shiftKey: false,
  ...mods,
});

describe('sellActionSource', () => {
  it.each([
    [`sell:${UUID}`, UUID],
    [`sell:${UUID.toUpperCase()}`, null],
    [`sell:${UUID}x`, null],
    [`sell:${UUID.slice(0, -1)}`, null],
    [`sell: ${UUID}`, null],
    [`sell:${UUID.replace(/-/g, '')}`, null],
    [`Sell:${UUID}`, null],
    ['sell:', null],
    [null, null],
    [42, null],
  ])('%j → %j', (text, id) => {
    expect(sellActionSource(text)).toBe(id);
  });
});

describe('program actions', () => {
  it.each([
    [`sell:${UUID}`, { kind: 'sell', source: UUID }],
    ['sell:ABC', null],
    ['palette', { kind: 'palette' }],
    ['check_updates', { kind: 'dialog', dialog: 'updates' }],
    ['whats_new', { kind: 'dialog', dialog: 'whats_new' }],
    ['diagnostics', { kind: 'dialog', dialog: 'diagnostics' }],
    ['ask_close', { kind: 'dialog', dialog: 'close' }],
    ['refresh', { kind: 'refresh' }],
    ['tab:activity', { kind: 'screen', screen: 'activity' }],
    ['tab:nowhere', null],
    ['tab:', null],
    ['profile:abc', null],
    ['reset:claude-code', null],
    ['toString', null],
    ['', null],
    [{ action: 'palette' }, null],
  ])('%j → %j', (action, effect) => {
    expect(programAction(action)).toEqual(effect);
  });
});

describe('shortcuts', () => {
  it.each([
    [key('k', { ctrlKey: true }), 'linux', true],
    [key('K', { ctrlKey: true }), 'windows', true],
    [key('k', { ctrlKey: true, shiftKey: true }), 'linux', false],
    [key('k', { ctrlKey: true, altKey: true }), 'linux', false],
    [key('k', { ctrlKey: true, metaKey: true }), 'linux', false],
    [key('k', { metaKey: true }), 'linux', false],
    [key('k', { metaKey: true }), 'macos', true],
    [key('k', { ctrlKey: true }), 'macos', false],
    [key('k', { metaKey: true, ctrlKey: true }), 'macos', false],
    [key('j', { ctrlKey: true }), 'linux', false],
  ])('paletteShortcut %j on %s: %s', (event, os, result) => {
    expect(paletteShortcut(event, os)).toBe(result);
  });

  it.each([
    [key('k', { ctrlKey: true }), 'linux', true, { kind: 'palette' }],
    [key('k', { ctrlKey: true }), 'linux', false, null],
    [key('k', { ctrlKey: true }), null, true, null],
    [key('F5'), 'linux', false, { kind: 'refresh' }],
    [key('r', { ctrlKey: true }), 'linux', true, { kind: 'refresh' }],
    [key('R', { ctrlKey: true, shiftKey: true }), 'windows', true, { kind: 'refresh' }],
    [key('r', { ctrlKey: true, altKey: true }), 'linux', true, null],
    [key('r'), 'linux', true, null],
    [key(',', { ctrlKey: true }), 'linux', true, { kind: 'screen', screen: 'settings' }],
    [key('1', { ctrlKey: true }), 'linux', true, { kind: 'screen', screen: 'overview' }],
    [key('5', { ctrlKey: true }), 'linux', false, { kind: 'screen', screen: 'settings' }],
    [key('6', { ctrlKey: true }), 'linux', true, null],
    [key('3', { ctrlKey: true, altKey: true }), 'linux', true, null],
    [key('3'), 'linux', true, null],
    [key('F5'), 'macos', true, null],
    [key('r', { ctrlKey: true }), 'macos', true, null],
    [key('2', { ctrlKey: true }), 'macos', true, null],
    [key(',', { ctrlKey: true }), 'macos', true, null],
    [key('k', { metaKey: true }), 'macos', true, { kind: 'palette' }],
  ])('%j on %s (signed in: %s) → %j', (event, os, signedIn, effect) => {
    expect(shellShortcut(event, os, signedIn)).toEqual(effect);
  });
});

describe('intent queue', () => {
  afterEach(() => {
    takeIntents(['tool', 'apply', 'check', 'sell-source']);
  });

  it('keeps one intent of each kind, the newest in the place of the older, and hands them out in queue order', () => {
    queueIntent({ kind: 'tool', tool: 'codex' });
    queueIntent({ kind: 'apply' });
    queueIntent({ kind: 'sell-source', source: 'a' });
    queueIntent({ kind: 'tool', tool: 'aider' });
    expect(takeIntents(['check'])).toEqual([]);
    expect(takeIntents(['tool', 'apply'])).toEqual([{ kind: 'tool', tool: 'aider' }, { kind: 'apply' }]);
    expect(takeIntents(['tool', 'apply'])).toEqual([]);
    expect(takeIntents(['sell-source'])).toEqual([{ kind: 'sell-source', source: 'a' }]);
  });
});

describe('signedOutGuard', () => {
  const ended = { kind: 'signed_out', status: 401, code: null, message: 'signed out' };
  it.each([
    ['a session the service ended', ended, ['signed out', 'error']],
    ['another service failure', { kind: 'http', status: 500, code: null, message: 'down' }, ['error']],
    ['a text refusal', 'invalid args `x` for command `summary`', ['error']],
    ['a value with the kind but no message', { kind: 'signed_out' }, ['error']],
  ])('with %s passes the same error on, signing out first only for that kind', async (_what, error, expected) => {
    const seen: string[] = [];
    const failing = signedOutGuard(
      () => seen.push('signed out'),
      () => Promise.reject(error),
    ).catch((e: unknown) => {
      seen.push('error');
      expect(e).toBe(error);
    });
    await failing;
    expect(seen).toEqual(expected);
  });

  it('answers with the result of a call that succeeds', async () => {
    let signedOut = false;
    await expect(signedOutGuard(() => (signedOut = true), () => Promise.resolve(42))).resolves.toBe(42);
    expect(signedOut).toBe(false);
  });
});

describe('toasts', () => {
  it('shows at most three: a fourth drops the oldest', () => {
    let list: string[] = [];
    for (const text of ['one', 'two', 'three', 'four']) list = withToast(list, text);
    expect(TOAST_LIMIT).toBe(3);
    expect(list).toEqual(['two', 'three', 'four']);
    expect(withToast([], 'only')).toEqual(['only']);
  });

  it('keeps a toast with an action longer', () => {
    expect(toastLifetime({ text: 'x' })).toBe(4000);
    expect(toastLifetime({ text: 'x', action: { label: 'Undo', run: () => undefined } })).toBe(8000);
  });
});

describe('the first screen', () => {
  it.each([
    [{}, 'connect'],
    [{ 'tva.choice.tab': 'nowhere' }, 'connect'],
    [{ 'tva.choice.tab': 'Activity' }, 'connect'],
    [{ 'tva.choice.tab': 'sell' }, 'sell'],
  ])('with %j it is %s', (seed, screen) => {
    fakeStorage(seed);
    expect(rememberedScreen()).toBe(screen);
  });
});

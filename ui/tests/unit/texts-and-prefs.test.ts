import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { fakeStorage, installBridge, type FakeShell } from '../support/fake-bridge';
import {
  chooseLanguage,
  chosenLanguage,
  localeTag,
  pageLanguage,
  setPageLanguage,
  startLanguage,
  translate,
  watchLanguage,
} from '../../src/lib/i18n';
import { applyTheme, readChoice, readPref, storedTheme, writeChoice, writePref } from '../../src/lib/prefs';

describe('translate', () => {
  it.each([
    ['en', 'common.retry', undefined, 'Try again'],
    ['vi', 'common.retry', undefined, 'Thử lại'],
    ['en', 'update.available', undefined, 'Version {version} is ready.'],
    ['en', 'update.available', { version: '1.4.0' }, 'Version 1.4.0 is ready.'],
    ['en', 'update.requiredBody', { current: '1.3.9' }, 'Version 1.3.9 is no longer supported. Version {version} is downloading…'],
    ['en', 'chart.days', { count: 0 }, '0 days'],
    ['en', 'login.failed', { message: "$& and $1 stay as typed" }, 'Sign-in failed: $& and $1 stay as typed'],
    ['en', 'login.failed', { message: '{version}' }, 'Sign-in failed: {version}'],
    ['en', 'nav', undefined, 'nav'],
    ['en', 'nav.nowhere', undefined, 'nav.nowhere'],
    ['en', 'common.retry.deeper', undefined, 'common.retry.deeper'],
    ['en', 'constructor', undefined, 'constructor'],
    ['en', 'common.toString', undefined, 'common.toString'],
    ['fr', 'common.retry', undefined, 'common.retry'],
    ['toString', 'common.retry', undefined, 'common.retry'],
  ] as const)('%s %s %j → %j', (language, key, params, text) => {
    expect(translate(language, key, params)).toBe(text);
  });

  it('fills a placeholder only from the parameters’ own members', () => {
    expect(translate('en', 'settings.version', Object.create({ version: 'inherited' }))).toBe('Version {version}');
  });

  it.each([
    ['vi', 'vi-VN'],
    ['en', 'en-US'],
    ['fr', 'vi-VN'],
    ['', 'vi-VN'],
  ])('localeTag(%j) is %s', (language, tag) => {
    expect(localeTag(language)).toBe(tag);
  });
});

describe('the page language', () => {
  let shell: FakeShell;
  beforeEach(() => {
    shell = installBridge();
    setPageLanguage('vi');
  });

  it.each([
    [{}, null, 'vi'],
    [{ 'tva.lang': 'fr' }, null, 'vi'],
    [{ 'tva.lang': 'fr', 'tva.account_lang': 'en' }, null, 'en'],
    [{ 'tva.account_lang': 'en' }, null, 'en'],
    [{ 'tva.lang': 'vi', 'tva.account_lang': 'en' }, 'vi', 'vi'],
    [{ 'tva.lang': 'en', 'tva.account_lang': 'vi' }, 'en', 'en'],
    [{ 'tva.account_lang': 'en-US' }, null, 'vi'],
  ])('with %j the choice is %s and the page starts in %s', (seed, chosen, start) => {
    fakeStorage(seed);
    expect(chosenLanguage()).toBe(chosen);
    expect(startLanguage()).toBe(start);
  });

  it('starts in Vietnamese when the webview refuses storage', () => {
    fakeStorage({ 'tva.lang': 'en' }, true);
    expect(startLanguage()).toBe('vi');
  });

  it('chooseLanguage switches the page, stores the choice and tells the program', async () => {
    const storage = fakeStorage();
    shell.answers.set('set_language', () => ({ ok: null }));
    const seen: string[] = [];
    const stop = watchLanguage((l) => seen.push(l));
    chooseLanguage('en');
    stop();
    expect(pageLanguage()).toBe('en');
    expect(seen).toEqual(['en']);
    expect(storage.data.get('tva.lang')).toBe('en');
    expect(shell.calls).toEqual([
      { cmd: 'set_language', args: { lang: 'en' }, raw: expect.stringMatching(/^\{"cmd":"set_language","args":\{"lang":"en"\},"call":/) },
    ]);
  });

  it('chooseLanguage goes on when the program or the storage refuses', async () => {
    fakeStorage({}, true);
    shell.answers.set('set_language', () => ({ err: { kind: 'other', status: null, code: null, message: 'lang lock' } }));
    const unhandled: unknown[] = [];
    const onUnhandled = (e: unknown) => unhandled.push(e);
    process.on('unhandledRejection', onUnhandled);
    expect(() => chooseLanguage('en')).not.toThrow();
    await new Promise((r) => setTimeout(r, 10));
    process.off('unhandledRejection', onUnhandled);
    expect(pageLanguage()).toBe('en');
    expect(unhandled).toEqual([]);
  });
});

describe('local preferences', () => {
  it('keeps every value under tva. and every choice under tva.choice.', () => {
    const storage = fakeStorage();
    writePref('theme', 'dark');
    writeChoice('model.claude-code.opus', 'model-x');
    writeChoice('key:codex', 'k1');
    expect([...storage.data]).toEqual([
      ['tva.theme', 'dark'],
      ['tva.choice.model.claude-code.opus', 'model-x'],
      ['tva.choice.key:codex', 'k1'],
    ]);
    expect(readChoice('key:codex')).toBe('k1');
    expect(readPref('choice.key:codex')).toBe('k1');
    expect(readChoice('tab')).toBeNull();
  });

  it('never fails when the webview refuses storage', () => {
    fakeStorage({ 'tva.theme': 'dark' }, true);
    expect(readPref('theme')).toBeNull();
    expect(() => writeChoice('tab', 'sell')).not.toThrow();
    Object.defineProperty(globalThis, 'localStorage', {
      configurable: true,
      get() {
        throw new Error('SecurityError');
      },
    });
    expect(readChoice('tab')).toBeNull();
    expect(() => writePref('lang', 'en')).not.toThrow();
    expect(storedTheme()).toBe('system');
  });

  it.each([
    [undefined, 'system'],
    ['light', 'light'],
    ['dark', 'dark'],
    ['system', 'system'],
    ['Dark', 'system'],
    ['', 'system'],
  ])('tva.theme %j reads as %s', (value, theme) => {
    fakeStorage(value === undefined ? {} : { 'tva.theme': value });
    expect(storedTheme()).toBe(theme);
  });
});

describe('applyTheme', () => {
  const saved = { document: globalThis.document, matchMedia: (globalThis as { matchMedia?: unknown }).matchMedia };
  let classes: Set<string>;
  let style: { colorScheme?: string };

  function fakeDocument(prefersDark: boolean, initial: string[]) {
    classes = new Set(initial);
    style = {};
    Object.assign(globalThis, {
      document: {
        documentElement: {
          classList: { add: (c: string) => classes.add(c), remove: (c: string) => classes.delete(c) },
          style,
        },
      },
      matchMedia: (q: string) => ({ matches: prefersDark && q === '(prefers-color-scheme: dark)' }),
    });
  }

  afterEach(() => {
    Object.assign(globalThis, saved);
  });

  it.each([
    ['dark', false, ['light'], 'dark'],
    ['light', true, ['dark'], 'light'],
    ['system', true, ['light'], 'dark'],
    ['system', false, ['dark'], 'light'],
  ] as const)('theme %s with a dark system %s gives %s', (theme, prefersDark, initial, mode) => {
    fakeDocument(prefersDark, [...initial]);
    expect(applyTheme(theme)).toBe(mode);
    expect([...classes]).toEqual([mode]);
    expect(style.colorScheme).toBe(mode);
  });
});

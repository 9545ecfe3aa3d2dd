import { beforeEach, describe, expect, it } from 'vitest';
import { translator } from '../../src/lib/i18n';
import {
  antigravityLine,
  chooseKey,
  modelSlots,
  readActiveKeys,
  readToolStatuses,
  rememberedTool,
  shownTab,
  toolStatusLine,
  type KeyRecord,
  type ToolStatus,
} from '../../src/screens/connect/model';
import { RunFollower, failureText, readRunEnd, readRunLine, scriptUrl, type RunLine } from '../../src/screens/connect/runs';
import {
  allDismissed,
  configFilePath,
  dismissCandidates,
  dismissedFor,
  hintFilePath,
  keyLimitExceeded,
  modelSummary,
  quickCandidates,
} from '../../src/screens/connect/setup';
import { readRelayStatus } from '../../src/screens/antigravity/model';
import { fakeStorage } from '../support/fake-bridge';

const t = translator('en');
const API = 'https://api.tolvara.test/v1/';

const status = (over: Partial<ToolStatus> & { id: string }): ToolStatus => ({
  cli: '/usr/bin/x',
  desktop_app: null,
  config_path: null,
  config_exists: true,
  connection: 'none',
  key_prefix: null,
  other_host: null,
  models: [],
  has_backup: false,
  ...over,
});

const KEYS: KeyRecord[] = [
  { id: 'k1', name: 'Work', keyPrefix: 'tv-abcdefghij123456', status: 'active' },
  { id: 'k2', name: 'Home', keyPrefix: 'tv-zzzzzzzzzz654321', status: 'active' },
];

beforeEach(() => {
  fakeStorage();
});

describe('reading the program’s answers', () => {
  it('keeps active keys with an id, in order, with defaults', () => {
    const keys = readActiveKeys([
      { id: 'a', name: 'A', key_prefix: 'tv-1', status: 'active' },
      { id: 'b', status: 'revoked' },
      { name: 'no id' },
      { id: 'c' },
      'junk',
    ]);
    expect(keys).toEqual([
      { id: 'a', name: 'A', keyPrefix: 'tv-1', status: 'active' },
      { id: 'c', name: '—', keyPrefix: '', status: 'active' },
    ]);
  });

  it('reads tool statuses defensively', () => {
    const [tool] = readToolStatuses([{ id: 'codex', cli: '/bin/codex', connection: 'weird', models: [['model', 'gpt-5'], ['bad']] }, { cli: 'x' }]);
    expect(tool).toMatchObject({ id: 'codex', connection: 'none', models: [['model', 'gpt-5']], has_backup: false });
    expect(readToolStatuses(null)).toEqual([]);
  });
});

describe('toolStatusLine', () => {
  it.each([
    ['no status', undefined, 'off', ''],
    ['connected with a known key', status({ id: 'c', connection: 'tolvara', key_prefix: KEYS[1].keyPrefix }), 'ok', 'Connected to TOLVARA · Key Home'],
    ['connected with a revoked key', status({ id: 'c', connection: 'tolvara', key_prefix: 'tv-revokedkey998877' }), 'warn', 'Connected to TOLVARA · Key tv-…998877 (a key not in this account)'],
    ['connected with a short prefix', status({ id: 'c', connection: 'tolvara', key_prefix: 'tv-short' }), 'warn', 'Connected to TOLVARA · Key tv-short (a key not in this account)'],
    ['connected without a prefix', status({ id: 'c', connection: 'tolvara' }), 'warn', 'Connected to TOLVARA'],
    ['another host', status({ id: 'c', connection: 'other', other_host: 'api.other.test' }), 'warn', 'Uses api.other.test'],
    ['another unknown host', status({ id: 'c', connection: 'other' }), 'warn', 'Uses ?'],
    ['not installed', status({ id: 'c', cli: null }), 'off', 'Not installed'],
    ['not connected', status({ id: 'c' }), 'off', 'Not connected'],
  ])('%s', (_name, tool, tone, text) => {
    expect(toolStatusLine(tool, KEYS, t)).toEqual({ tone, text });
  });
});

describe('antigravityLine', () => {
  const FULL = { ca: true, ca_every_host: true, trusted: true, hosts: { ours: true }, login_item: true, ca_variable: 'ours' };
  const relay = (over: Record<string, unknown>) =>
    readRelayStatus({ supported: true, installed: FULL, relay: { to_tolvara: 0, to_google: 0 }, current: true, ...over });
  it.each([
    ['no status yet', null, 'off', 'Google models only'],
    ['not supported here', readRelayStatus({ supported: false, installed: FULL, paused: true }), 'off', 'Google models only'],
    ['fully set up', relay({}), 'ok', 'TOLVARA models on'],
    ['set up, relay not answering', relay({ relay: null }), 'warn', 'Not finished'],
    ['paused', relay({ paused: true }), 'off', 'Paused · Google models only'],
    ['paused with nothing installed', relay({ paused: true, installed: {} }), 'off', 'Google models only'],
  ])('%s', (_name, status, tone, text) => {
    expect(antigravityLine(status, t)).toEqual({ tone, text });
  });
});

describe('tool and tab choice', () => {
  it.each([
    [undefined, 'claude-code'],
    ['nothing-like-it', 'claude-code'],
    ['antigravity', 'antigravity'],
    ['cursor', 'cursor'],
  ])('remembered %s opens %s', (stored, tool) => {
    fakeStorage(stored ? { 'tva.choice.tool': stored } : {});
    expect(rememberedTool()).toBe(tool);
  });

  it.each([
    ['cursor', 'skills', 'manual'],
    ['codex', 'manual', 'setup'],
    ['codex', 'addons', 'addons'],
    ['claude-desktop', 'setup', 'manual'],
    ['claude-desktop', 'skills', 'skills'],
  ] as const)('%s with tab %s shows %s', (tool, tab, shown) => {
    expect(shownTab(tool, tab)).toBe(shown);
  });
});

describe('chooseKey', () => {
  it('prefers the pick, then the configured key, then the remembered ones, else the first key', () => {
    const storage = fakeStorage({ 'tva.choice.key': 'k2' });
    expect(chooseKey('codex', KEYS, null, null)).toBe('k2');
    storage.data.set('tva.choice.key:codex', 'k1');
    expect(chooseKey('codex', KEYS, null, null)).toBe('k1');
    expect(chooseKey('codex', KEYS, null, KEYS[1].keyPrefix)).toBe('k2');
    expect(chooseKey('codex', KEYS, 'k1', KEYS[1].keyPrefix)).toBe('k1');
    expect(chooseKey('codex', KEYS, 'gone', 'tv-unknown')).toBe('k1');
  });

  it('never offers a key that is not active, and none without keys', () => {
    fakeStorage({ 'tva.choice.key': 'revoked' });
    expect(chooseKey('codex', KEYS.slice(1), null, null)).toBe('k2');
    expect(chooseKey('codex', [], null, null)).toBeNull();
  });
});

describe('modelSlots', () => {
  it('gives Claude Code’s slots their defaults by name, else the sonnet base', () => {
    expect(modelSlots('claude-code', ['x-opus-1', 'x-sonnet-2'], [], {})).toEqual({
      fable: 'x-sonnet-2',
      opus: 'x-opus-1',
      sonnet: 'x-sonnet-2',
      haiku: 'x-sonnet-2',
      subagent: 'x-sonnet-2',
    });
  });

  it.each([
    ['codex', ['o3', 'gpt-5-codex'], 'gpt-5-codex'],
    ['codex', ['o3', 'gpt-5'], 'gpt-5'],
    ['codex', ['o3', 'o4'], 'o3'],
    ['crush', ['b', 'a'], 'b'],
  ])('%s with %j takes %s', (tool, models, model) => {
    expect(modelSlots(tool, models, [], {})).toEqual({ model });
  });

  it('prefers pick, configured, remembered, each only when the key offers it', () => {
    const models = ['a', 'b', 'c', 'd'];
    const storage = fakeStorage({ 'tva.choice.model.crush.model': 'c' });
    expect(modelSlots('crush', models, [], {}).model).toBe('c');
    expect(modelSlots('crush', models, [['model', 'b']], {}).model).toBe('b');
    expect(modelSlots('crush', models, [['model', 'b']], { model: 'd' }).model).toBe('d');
    expect(modelSlots('crush', models, [['model', 'zz']], { model: 'yy' }).model).toBe('c');
    storage.data.clear();
    expect(modelSlots('crush', [], [], {})).toEqual({ model: null });
  });
});

describe('scriptUrl', () => {
  it.each([
    ['codex apply in English', ['codex', 'linux', 'apply', 'en', { model: 'gpt-5' }], 'https://api.tolvara.test/api/v1/connect/scripts/codex.sh?model=gpt-5&lang=en'],
    ['codex on Windows', ['codex', 'windows', 'apply', 'en', { model: 'gpt-5' }], 'https://api.tolvara.test/api/v1/connect/scripts/codex.ps1?model=gpt-5&lang=en'],
    ['codex restore', ['codex', 'linux', 'reset', 'en', {}], 'https://api.tolvara.test/api/v1/connect/scripts/codex.sh?action=reset&lang=en'],
    ['another language', ['gemini-cli', 'linux', 'apply', 'fr', { model: 'g-2' }], 'https://api.tolvara.test/api/v1/connect/scripts/gemini.sh?model=g-2&lang=en'],
    [
      'claude code slots in order',
      ['claude-code', 'linux', 'apply', 'vi', { subagent: 'e', haiku: 'd', sonnet: 'c', opus: 'b', fable: 'a' }],
      'https://api.tolvara.test/api/v1/connect/scripts/claude.sh?fable=a&opus=b&sonnet=c&haiku=d&subagent=e&lang=vi',
    ],
    ['claude code with an empty slot', ['claude-code', 'linux', 'apply', 'en', { fable: 'a', opus: 'b', sonnet: 'c', haiku: 'd' }], null],
    ['an invalid model', ['codex', 'linux', 'apply', 'en', { model: 'gpt 5' }], null],
    ['a client without a script', ['cursor', 'linux', 'apply', 'en', { model: 'm' }], null],
  ] as const)('%s', (_name, [tool, os, action, lang, models], url) => {
    expect(scriptUrl(API, tool, os, action, lang, models)).toBe(url);
  });
});

describe('following a run', () => {
  const line = (run: number, text: string, over: Partial<RunLine> = {}): RunLine => ({ run, level: 'info', text, stderr: false, ...over });
  const end = (run: number, code: number | null = 0) => ({ run, code, cancelled: false, timed_out: false, error: null });

  it('keeps lines and the end that arrive before the run number is known', () => {
    const f = new RunFollower();
    f.starting();
    expect(f.line(line(7, 'early'))).toBe(false);
    f.line(line(6, 'another run'));
    f.ended(end(7));
    expect(f.started(7)).toBe(true);
    expect(f.lines.map((l) => l.text)).toEqual(['early']);
    expect(f.end).toEqual(end(7));
    expect(f.run).toBeNull();
  });

  it('follows only its own run once the number is known, and keeps the last 500 lines', () => {
    const f = new RunFollower();
    f.starting();
    expect(f.started(3)).toBe(false);
    for (let i = 0; i < 600; i += 1) f.line(line(3, `l${i}`));
    expect(f.line(line(4, 'other'))).toBe(false);
    expect(f.lines).toHaveLength(500);
    expect(f.lines[0].text).toBe('l100');
    expect(f.ended(end(4))).toBe(false);
    expect(f.ended(end(3, 1))).toBe(true);
    expect(f.end?.code).toBe(1);
  });

  it('drops what arrived when the start failed', () => {
    const f = new RunFollower();
    f.starting();
    f.line(line(1, 'x'));
    f.stopBuffering();
    f.line(line(1, 'y'));
    expect(f.started(1)).toBe(false);
    expect(f.lines).toEqual([]);
  });

  it('reads events defensively', () => {
    expect(readRunLine({ run: 1, level: 'loud', text: 'x' })).toEqual({ run: 1, level: null, text: 'x', stderr: false });
    expect(readRunLine({ level: 'ok' })).toBeNull();
    expect(readRunEnd({ run: 2, code: null, cancelled: true })).toEqual({ run: 2, code: null, cancelled: true, timed_out: false, error: null });
  });

  it.each([
    ['the end’s error first', { error: 'refused' }, [line(1, 'bad', { level: 'fail' })], 'refused'],
    ['then the last non-blank fail line', {}, [line(1, ' first ', { level: 'fail' }), line(1, '  ', { level: 'fail' }), line(1, 'err', { stderr: true })], 'first'],
    ['then the last stderr line, cut to 300', {}, [line(1, '   ', { level: 'fail' }), line(1, ` ${'b'.repeat(400)} `, { stderr: true, level: null }), line(1, '', { stderr: true })], 'b'.repeat(300)],
    ['a stderr line reading boom', {}, [line(1, '', { level: 'fail' }), line(1, 'boom', { stderr: true, level: null })], 'boom'],
    ['else nothing', {}, [line(1, 'ok')], null],
  ])('failure text: %s', (_name, over, lines, text) => {
    expect(failureText({ run: 1, code: 2, cancelled: false, timed_out: false, error: null, ...over }, lines)).toBe(text);
  });
});

describe('configFilePath', () => {
  it.each([
    ['claude-code', 'linux', '/home/a/proj/', '/home/a/proj/.claude/settings.local.json'],
    ['claude-code', 'linux', '/', '/.claude/settings.local.json'],
    ['aider', 'linux', '  /w  ', '/w/.aider.conf.yml'],
    ['droid', 'windows', 'C:\\work\\', 'C:\\work\\.factory\\settings.local.json'],
    ['claude-code', 'linux', null, '~/.claude/settings.json'],
    ['crush', 'windows', null, '%LOCALAPPDATA%\\crush\\crush.json'],
    ['aider', 'linux', null, '~/.aider.conf.yml'],
    ['opencode', 'linux', 'bad\u0007folder', '~/.config/opencode/opencode.json'],
    ['codex', 'linux', '/p', ''],
  ])('%s on %s with %j', (tool, os, folder, path) => {
    expect(configFilePath(tool, os, folder)).toBe(path);
  });

  it('names the project file without a leading ./ in the hint', () => {
    expect(hintFilePath('claude-code', 'linux', '')).toBe('.claude/settings.local.json');
    expect(hintFilePath('kilo', 'windows', '')).toBe('.kilo\\kilo.jsonc');
  });
});

describe('modelSummary', () => {
  const models = [
    { id: 'a', name: 'Claude Opus 4', context_length: null, max_output_tokens: null, vision: false, documents: false, chat: true },
    { id: 'b', name: 'Claude Sonnet 4', context_length: null, max_output_tokens: null, vision: false, documents: false, chat: true },
  ];
  it.each([
    [['a', 'b', 'b', null], 'Opus 4 · Sonnet 4'],
    [['a'], 'Claude Opus 4'],
    [['a', 'zz'], 'Claude Opus 4 · zz'],
  ])('%j reads %s', (values, text) => {
    expect(modelSummary(values, models)).toBe(text);
  });
});

describe('quick setup', () => {
  const tools = [
    status({ id: 'codex' }),
    status({ id: 'kilo' }),
    status({ id: 'claude-code', connection: 'tolvara' }),
    status({ id: 'crush', connection: 'other' }),
    status({ id: 'aider', cli: null }),
    status({ id: 'cursor' }),
  ];

  it('offers installed setup tools not on the service, without Kilo', () => {
    expect(quickCandidates(tools).map((t) => t.id)).toEqual(['codex', 'crush']);
  });

  it('shows again for a new candidate and stores all on Later', () => {
    const storage = fakeStorage({ 'tva.choice.quick_setup.dismissed_tools': '["codex","crush"]' });
    expect(allDismissed(['codex', 'crush', 'droid'], dismissedFor(['codex', 'crush', 'droid']))).toBe(false);
    dismissCandidates(['codex', 'crush', 'droid']);
    expect(JSON.parse(storage.data.get('tva.choice.quick_setup.dismissed_tools') ?? '')).toEqual(['codex', 'crush', 'droid']);
  });

  it.each(['not json', '{"a":1}', '"codex"'])('reads %s as an empty list', (text) => {
    fakeStorage({ 'tva.choice.quick_setup.dismissed_tools': text });
    expect(dismissedFor(['codex'])).toEqual([]);
  });

  it('takes the older flag as the tools found at that moment, once', () => {
    const storage = fakeStorage({ 'tva.choice.quick_setup.dismissed': '1' });
    expect(dismissedFor(['codex'])).toEqual(['codex']);
    expect(storage.data.get('tva.choice.quick_setup.dismissed_tools')).toBe('["codex"]');
    expect(allDismissed(['codex', 'crush'], dismissedFor(['codex', 'crush']))).toBe(false);
    expect(storage.data.get('tva.choice.quick_setup.dismissed')).toBe('1');
  });

  it('stops at the key limit: 10 keys, 8 in use, 3 needed', () => {
    expect(keyLimitExceeded(10, 8, 3)).toBe(true);
    expect(keyLimitExceeded(10, 8, 2)).toBe(false);
    expect(keyLimitExceeded(null, 80, 3)).toBe(false);
  });
});

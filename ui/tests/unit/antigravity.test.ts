import { describe, expect, it } from 'vitest';
import { translator } from '../../src/lib/i18n';
import {
  canTurnOn,
  effectiveKey,
  fallbackOnTurnOn,
  listedPicks,
  mainAction,
  pendingDiffers,
  pendingOf,
  problems,
  readRelayStatus,
  readStepResult,
  relayPaused,
  relayState,
  relayTone,
  sameNameMapping,
  validCustomId,
  type ProblemInputs,
} from '../../src/screens/antigravity/model';
import { readKeyModels } from '../../src/screens/connect/model';

const t = translator('en');

/** The status of a relay that is fully set up, with changes on top. */
function relay(over: Record<string, unknown> = {}, installed: Record<string, unknown> = {}) {
  return readRelayStatus({
    supported: true,
    apps: ['Antigravity'],
    installed: { ca: true, ca_every_host: true, trusted: true, hosts: { ours: true, older: false, others: [] }, login_item: true, ca_variable: 'ours', ...installed },
    relay: { to_tolvara: 3, to_google: 9, recent: [] },
    state: null,
    current: true,
    key_id: 'k1',
    has_key: true,
    paused: false,
    models: { 'gemini-pro': 'glm-4.6' },
    antigravity_models: [
      { id: 'gemini-pro', name: 'Gemini Pro', seen: true },
      { id: 'claude-sonnet', name: 'Claude Sonnet', seen: true },
    ],
    list_tolvara: false,
    listed: [],
    quota_fallback: null,
    ...over,
  });
}

const NOTHING = { ca: false, ca_every_host: false, trusted: false, hosts: { ours: false, older: false, others: [] }, login_item: false, ca_variable: 'missing' };
const KEYS = [
  { id: 'k1', name: 'Laptop', keyPrefix: 'sk-abc123456' },
  { id: 'k2', name: 'Spare', keyPrefix: 'sk-def654321' },
];
const none: ProblemInputs = { missingTargets: [], goneListed: [] };
const ids = (s: ReturnType<typeof relay>, inputs = none) => problems(s, inputs, t).map((p) => p.id);

describe('relay state', () => {
  it('is unsupported on this system whatever else the status says', () => {
    const linux = readRelayStatus({ supported: false, installed: { ca: true }, relay: null });
    expect(relayState(linux)).toBe('unsupported');
    expect(mainAction('unsupported')).toBeNull();
    expect(relayTone(linux)).toBe('off');
    expect(problems(linux, none, t).map((p) => p.key)).toEqual(['antigravity.unsupported']);
  });

  it.each([
    [null, 'off', 'enable', 'off'],
    [relay({}, NOTHING), 'off', 'enable', 'off'],
    [relay(), 'on', 'pause', 'ok'],
    [relay({ paused: true }), 'paused', 'resume', 'ok'],
    [relay({ current: false }), 'fix', 'fix', 'warn'],
    [relay({ relay: null }), 'fix', 'fix', 'warn'],
    [relay({}, { ca_variable: 'missing' }), 'fix', 'fix', 'warn'],
    [relay({}, { ca_every_host: false }), 'fix', 'fix', 'warn'],
  ])('%j is %s with the main action %s and the tone %s', (status, state, action, tone) => {
    expect(relayState(status)).toBe(state);
    expect(mainAction(relayState(status))).toBe(action);
    expect(relayTone(status)).toBe(tone);
  });

  it('counts as paused for the Connect line only when something is installed', () => {
    expect(relayPaused(relay({ paused: true }))).toBe(true);
    expect(relayPaused(relay({ paused: true }, NOTHING))).toBe(false);
  });

  it('reads a step result with its status', () => {
    const r = readStepResult({ status: { supported: true }, failed_step: 'hosts', cancelled: true, message: null });
    expect(r).toMatchObject({ failed_step: 'hosts', cancelled: true, message: null, status: { supported: true } });
    expect(readStepResult(null)).toEqual({ status: null, failed_step: null, cancelled: false, message: null });
  });
});

describe('problems', () => {
  it('reports an older relay with a restart and then not the unfinished steps', () => {
    const list = problems(relay({ current: false }), none, t);
    expect(list.map((p) => [p.id, p.action])).toEqual([['stale', 'restart']]);
  });

  it('lists the unfinished steps but not the certificate when another certificate file is named', () => {
    const s = relay({}, { trusted: false, ca_variable: 'other', login_item: false });
    const list = problems(s, none, t);
    expect(list.map((p) => p.id)).toEqual(['caVariableOther', 'unfinished']);
    expect(t(list[1].key, list[1].params)).toBe('Not finished: starting at login.');
  });

  it('keeps the order of the rules', () => {
    const s = relay(
      { relay: { listing: { error: 'HTTP 401' } }, current: true, list_tolvara: true },
      { ca_every_host: false, ca_variable: 'missing', hosts: { ours: true, older: true, others: ['1.2.3.4 cloudcode-pa.googleapis.com'] } },
    );
    expect(ids(s, { missingTargets: ['gone-model'], goneListed: ['old-listed'] })).toEqual(['upgrade', 'caVariableMissing', 'otherHosts', 'missing', 'gone', 'listing']);
  });

  it('reports a relay that could not start, with a restart only when it starts at login', () => {
    const failed = (login: boolean) => problems(relay({ relay: null, state: { error: 'port 443 in use' } }, { login_item: login }), none, t)[0];
    expect(failed(true)).toMatchObject({ id: 'relayError', tone: 'error', action: 'restart', params: { message: 'port 443 in use' } });
    expect(failed(false).action).toBe('enable');
  });

  it('says Antigravity was not found only when nothing is installed and no app was seen', () => {
    expect(ids(relay({ apps: [] }, NOTHING))).toEqual(['noApps']);
    expect(ids(relay({}, NOTHING))).toEqual([]);
  });
});

describe('pending settings', () => {
  it('takes the effective key from the pending one, else the first active key', () => {
    expect(effectiveKey('k2', KEYS)?.id).toBe('k2');
    expect(effectiveKey('revoked', KEYS)?.id).toBe('k1');
    expect(effectiveKey('k1', [])).toBeNull();
  });

  it('differs from the status by mapping, key, missing secret, switch, fallback or listed set', () => {
    const s = relay({ listed: [{ model: 'a' }, { model: 'b' }] });
    const p = pendingOf(s);
    const k1 = KEYS[0];
    expect(pendingDiffers(p, s, k1)).toBe(false);
    expect(pendingDiffers({ ...p, listed: ['b', 'a'] }, s, k1)).toBe(false);
    expect(pendingDiffers({ ...p, listed: ['a'] }, s, k1)).toBe(true);
    expect(pendingDiffers({ ...p, models: { 'gemini-pro': 'other' } }, s, k1)).toBe(true);
    expect(pendingDiffers({ ...p, models: {} }, s, k1)).toBe(true);
    expect(pendingDiffers(p, s, KEYS[1])).toBe(true);
    expect(pendingDiffers(p, relay({ has_key: false, listed: [{ model: 'a' }, { model: 'b' }] }), k1)).toBe(true);
    expect(pendingDiffers({ ...p, fallback: 'x' }, s, k1)).toBe(true);
    expect(pendingDiffers({ ...p, listTolvara: true }, s, k1)).toBe(true);
  });

  it('can turn on with a key and at least one model to answer', () => {
    const p = { models: {}, keyId: 'k1', listTolvara: false, listed: ['a'], fallback: null };
    expect(canTurnOn(p, null)).toBe(false);
    expect(canTurnOn(p, KEYS[0])).toBe(false);
    expect(canTurnOn({ ...p, listTolvara: true }, KEYS[0])).toBe(true);
    expect(canTurnOn({ ...p, fallback: 'm' }, KEYS[0])).toBe(true);
    expect(canTurnOn({ ...p, models: { a: 'b' } }, KEYS[0])).toBe(true);
  });

  it('sends listed picks in the key list’s order, then the others, at most 100', () => {
    const models = readKeyModels([
      { id: 'm1', name: 'One', context_length: 1000, max_output_tokens: 100, vision: true, documents: false },
      { id: 'm2' },
    ]);
    const s = relay({ listed: [{ model: 'gone', name: 'Gone model' }] });
    expect(listedPicks(['gone', 'm2', 'm1', 'extra'], models, s)).toEqual([
      { model: 'm1', name: 'One', context: 1000, max_output: 100, images: true, pdf: false },
      { model: 'm2', name: 'm2', context: null, max_output: null, images: null, pdf: null },
      { model: 'gone', name: 'Gone model', context: null, max_output: null, images: null, pdf: null },
      { model: 'extra', name: 'extra', context: null, max_output: null, images: null, pdf: null },
    ]);
    const many = Array.from({ length: 120 }, (_, i) => `x${i}`);
    expect(listedPicks(many, [], s)).toHaveLength(100);
  });
});

describe('model settings', () => {
  it.each([
    ['gemini-3.1-pro-high', true],
    ['  models/gemini:pro_2.5  ', true],
    ['tab_flash', false],
    ['with space', false],
    ['', false],
    ['x'.repeat(201), false],
    ['gemini-pro', false],
  ])('a custom id %j may be added: %s', (id, ok) => {
    expect(validCustomId(id, { 'gemini-pro': 'glm' })).toBe(ok);
  });

  it('maps same-name models only when it adds entries', () => {
    const s = relay({ models: {} });
    expect(sameNameMapping(s, {}, new Set(['gemini-pro', 'claude-sonnet', 'other']))).toEqual({ 'gemini-pro': 'gemini-pro', 'claude-sonnet': 'claude-sonnet' });
    expect(sameNameMapping(s, { 'gemini-pro': 'x', 'claude-sonnet': 'y' }, new Set(['gemini-pro', 'claude-sonnet']))).toBeNull();
    expect(sameNameMapping(s, {}, new Set(['nothing-shared']))).toBeNull();
  });

  it('turns the fallback on with the current one, else a chat model that reads images, else the first chat model', () => {
    const models = readKeyModels([{ id: 'embed', chat: false, vision: true }, { id: 'text' }, { id: 'eyes', vision: true }]);
    expect(fallbackOnTurnOn(null, models)).toBe('eyes');
    expect(fallbackOnTurnOn('kept', models)).toBe('kept');
    expect(fallbackOnTurnOn(null, readKeyModels([{ id: 'text' }]))).toBe('text');
    expect(fallbackOnTurnOn(null, [])).toBeNull();
  });
});

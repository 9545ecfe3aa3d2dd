import { describe, expect, it } from 'vitest';
import {
  clampConcurrency,
  failedStep,
  formatSellMoney,
  optionsFormOf,
  patchStatus,
  readEarnings,
  readSellerStatus,
  readSupplierProgram,
  readSupplierSources,
  reasonKey,
  saveInput,
  secondsLeft,
  shownSources,
  sourceStatusText,
  stateLine,
  validTime,
} from '../../src/screens/sell/model';
import {
  accountReady,
  activeStep,
  answeredSourceId,
  canSend,
  defaultSourceName,
  depositDue,
  matchModels,
  missingSteps,
  pickMatches,
  readSupplierModels,
  shortForm,
  sourceBody,
  sourceName,
} from '../../src/screens/sell/wizardModel';
import { translator } from '../../src/lib/i18n';

const t = translator('en');

function status(over: { running?: boolean; paused?: boolean; tunnel?: unknown; hours?: unknown } = {}) {
  return readSellerStatus({
    settings: { local_url: 'http://127.0.0.1:11434', local_kind: 'ollama', max_concurrency: 4, hours: over.hours ?? null, paused: over.paused ?? false },
    running: over.running ?? true,
    tunnel: over.tunnel ?? null,
    kinds: ['ollama'],
  });
}

describe('seller status', () => {
  it.each([
    [{ running: false, tunnel: { state: 'online' } }, 'off', 'sell.state.stopped'],
    [{ tunnel: null }, 'off', 'sell.state.stopped'],
    [{ tunnel: { state: 'online' }, paused: true }, 'warn', 'sell.state.paused'],
    [{ tunnel: { state: 'online' } }, 'ok', 'sell.state.online'],
    [{ tunnel: { state: 'connecting' } }, 'warn', 'sell.state.connecting'],
    [{ tunnel: { state: 'waiting' } }, 'warn', 'sell.state.waiting'],
    [{ running: false, tunnel: { state: 'rejected' } }, 'error', 'sell.state.rejected'],
    [{ tunnel: { state: 'strange' } }, 'off', 'sell.state.stopped'],
  ])('%j shows %s %s', (over, tone, key) => {
    expect(stateLine(status(over))).toEqual({ tone, key });
  });

  it('takes a status event as the tunnel and stops running at stopped or rejected', () => {
    const s = status({ running: false });
    expect(patchStatus(s, { state: 'online', served: 3 })).toMatchObject({ running: true, tunnel: { state: 'online', served: 3 } });
    expect(patchStatus(status(), { state: 'rejected', last_error: { code: 'replaced', message: 'x' } })).toMatchObject({
      running: false,
      tunnel: { last_error: { code: 'replaced' } },
    });
    expect(patchStatus(s, 'nonsense')).toBe(s);
  });

  it.each([
    ['token_rotated', 'sell.reason.token'],
    ['tunnel_token_invalid', 'sell.reason.token'],
    ['timeout', 'sell.reason.network'],
    ['closed', 'sell.reason.network'],
    ['source_inactive', 'sell.reason.inactive'],
    ['something_new', null],
    [null, null],
    ['toString', null],
  ])('the code %s gives the reason %s', (code, key) => {
    expect(reasonKey(code)).toBe(key);
  });

  it('counts the retry down to 0 and stays there', () => {
    const at = 1_000_000;
    expect([0, 1000, 2000, 5000, 9000].map((ms) => secondsLeft(at + 5, at * 1000 + ms))).toEqual([5, 4, 3, 0, 0]);
  });
});

describe('options and saving', () => {
  it('fills the hour fields with 22:00 and 07:00 when no hours are saved', () => {
    expect(optionsFormOf(status())).toEqual({ concurrency: '4', hoursOn: false, from: '22:00', to: '07:00', proxy: '' });
    expect(optionsFormOf(status({ hours: { start: '09:00', end: '17:30' } }))).toMatchObject({ hoursOn: true, from: '09:00', to: '17:30' });
  });

  it.each([
    ['00:00', true],
    ['23:59', true],
    ['9:00', false],
    ['24:00', false],
    ['12:60', false],
    ['12:5', false],
    [' 12:00', false],
  ])('reads %s as a time: %s', (text, ok) => {
    expect(validTime(text)).toBe(ok);
  });

  it.each([
    ['0', 1],
    ['200', 64],
    ['abc', 1],
    ['', 1],
    ['8', 8],
    ['2.6', 3],
  ])('requests at once typed as %s are saved as %i', (typed, n) => {
    expect(clampConcurrency(typed)).toBe(n);
  });

  it('builds the save input, or nothing when hours are malformed', () => {
    const tool = { url: '  http://127.0.0.1:4000  ', kind: 'litellm', key: '' };
    const options = { concurrency: '200', hoursOn: true, from: '22:00', to: '07:00', proxy: '' };
    expect(saveInput(tool, options, 420)).toEqual({
      local_url: 'http://127.0.0.1:4000',
      local_kind: 'litellm',
      max_concurrency: 64,
      hours: { start: '22:00', end: '07:00' },
      utc_offset_minutes: 420,
    });
    expect(saveInput(tool, { ...options, from: '7:00' }, 0)).toBeNull();
    expect(saveInput(tool, { ...options, from: '7:00', hoursOn: false }, 0)?.hours).toBeNull();
  });
});

describe('supplier program and sources', () => {
  it('reads the program defensively', () => {
    expect(readSupplierProgram({})).toMatchObject({
      programEnabled: false,
      hasProfile: false,
      currency: 'VND',
      earnedToday: '0',
      requestsToday: 0,
      walletAvailable: null,
      maxModelsPerSource: 50,
    });
    const p = readSupplierProgram({
      program_enabled: true,
      tunnel_enabled: 'yes',
      profile: {},
      stats: { earned_today: 1250.5, requests_today: 12 },
      deposit: { status: 'held' },
      wallet_available: '  ',
      max_models_per_source: 0,
    });
    expect(p).toMatchObject({ programEnabled: true, tunnelEnabled: false, hasProfile: true, earnedToday: '1250.5', requestsToday: 12, depositHeld: true, walletAvailable: '0', maxModelsPerSource: 50 });
  });

  it('reads sources from a list, items or sources, and drops those without an id', () => {
    const one = { id: 'a', transport: 'tunnel', status: 'active' };
    expect(readSupplierSources([one, { id: ' ' }, { name: 'x' }]).map((s) => s.id)).toEqual(['a']);
    expect(readSupplierSources({ items: [one] })).toHaveLength(1);
    expect(readSupplierSources({ sources: [one] })).toHaveLength(1);
    expect(readSupplierSources({ data: [one] })).toEqual([]);
    expect(readSupplierSources('x')).toEqual([]);
  });

  it('shows open tunnel sources only, active first, then paused, then by name', () => {
    const sources = readSupplierSources([
      { id: '1', name: 'b', transport: 'tunnel', status: 'draft' },
      { id: '2', name: 'a', transport: 'tunnel', status: 'testing' },
      { id: '3', name: 'z', transport: 'tunnel', status: 'active' },
      { id: '4', name: 'y', transport: 'tunnel', status: 'paused' },
      { id: '5', name: 'c', transport: 'https', status: 'active' },
      { id: '6', name: 'd', transport: 'tunnel', status: 'closed' },
      { id: '7', name: 'e', transport: 'tunnel', status: 'rejected' },
    ]);
    expect(shownSources(sources, 'en').map((s) => s.id)).toEqual(['3', '4', '2', '1']);
    expect(shownSources(sources.filter((s) => ['5', '6', '7'].includes(s.id)))).toEqual([]);
  });

  it.each([
    [{ status: 'failed', steps: [{ ok: true, message: 'fine' }, { status: 'failed', message: ' ', error: 'no answer' }] }, 'no answer'],
    [{ status: 'failed', steps: [{ ok: false, key: 'models' }] }, 'models'],
    [{ status: 'passed', steps: [{ ok: false, message: 'x' }] }, null],
    [{ status: 'failed', steps: 'x' }, null],
    [{ status: 'failed', steps: [{ ok: true }] }, null],
  ])('the failed step of %j is %s', (test, step) => {
    expect(failedStep(test)).toBe(step);
  });

  it.each([
    [{ status: 'active', tunnel: { online: true } }, 'Selling'],
    [{ status: 'active' }, 'Approved · not connected'],
    [{ status: 'testing', tunnel: { online: true } }, 'Testing · connected'],
    [{ status: 'suspended' }, 'Locked'],
    [{ status: 'brand_new' }, 'brand_new'],
  ])('a tunnel source %j reads %s', (raw, text) => {
    const [source] = readSupplierSources([{ id: 'x', transport: 'tunnel', ...raw }]);
    expect(sourceStatusText(source, t)).toBe(text);
  });
});

describe('earnings and money', () => {
  it('sums the days and keeps the breakdown rows with a key', () => {
    const e = readEarnings({
      days: [{ served: 3, earned: '10.105' }, { served: 2, earned: 5.2 }, { earned: 'x' }],
      by_model: [{ key: 'm', served: 5, earned: 15 }, { key: '' }],
      by_source: [{ key: 's', label: 'Source', earned: '1' }],
    });
    expect(e).toMatchObject({ total: '15.31', served: 5, accrued: '0', currency: 'VND' });
    expect(e.byModel).toEqual([{ key: 'm', label: 'm', served: 5, earned: '15' }]);
    expect(e.bySource[0].label).toBe('Source');
  });

  it.each([
    [12500, 'vnd', 'en', /^₫12,500$/],
    ['3.5', 'USD', 'en', /^\$3\.50$/],
    ['n/a', 'usd', 'en', /^n\/a USD$/],
    [12500, 'VND', 'vi', /^12\.500 ₫$/],
  ])('formats %s %s in %s', (amount, currency, language, shape) => {
    expect(formatSellMoney(amount, currency, language)).toMatch(shape);
  });
});

const MODELS = readSupplierModels([
  { table_model_id: 't1', public_model_id: 'qwen/Qwen3-Coder-30B', display_name: 'Qwen3 Coder', listed: { input_per_million: 10, output_per_million: '20', cache_read_per_million: 1 } },
  { table_model_id: 't2', public_model_id: 'llama-3.1-8b', price_kind: 'request', listed: { per_request: 5 }, requires_tools: true },
  { table_model_id: 't3', public_model_id: 'GPT-OSS-20B' },
  { table_model_id: 't4', public_model_id: 'not-local' },
  { table_model_id: '', public_model_id: 'skipped' },
]);

describe('wizard', () => {
  it('matches exactly, then ignoring case, then by short form', () => {
    const matches = matchModels(MODELS, ['library/qwen3_coder-30b', 'llama-3.1-8b', 'gpt-oss-20b', 'other']);
    expect(matches.map((m) => [m.model.tableModelId, m.localId])).toEqual([
      ['t1', 'library/qwen3_coder-30b'],
      ['t2', 'llama-3.1-8b'],
      ['t3', 'gpt-oss-20b'],
    ]);
    expect(shortForm('a/b/Qwen3-Coder_30B')).toBe('qwen3coder30b');
  });

  it('picks at most the limit, leaving out unticked ones', () => {
    const matches = matchModels(MODELS, ['qwen3-coder-30b', 'llama-3.1-8b', 'gpt-oss-20b']);
    expect(pickMatches(matches, new Set(), 2).map((m) => m.model.tableModelId)).toEqual(['t1', 't2']);
    expect(pickMatches(matches, new Set(['t1']), 2).map((m) => m.model.tableModelId)).toEqual(['t2', 't3']);
  });

  it('lists the missing account steps in order', () => {
    const none = readSupplierProgram({ profile: {} });
    expect(missingSteps(none)).toEqual(['email', 'mfa', 'payout', 'terms', 'deposit']);
    expect(missingSteps(readSupplierProgram({}))).toEqual(['email', 'mfa', 'payout', 'deposit']);
    const ready = readSupplierProgram({
      profile: {},
      eligibility: { email_verified: true, mfa_enabled: true, payout_account: true, terms_current: true, wallet_covers_deposit: true },
    });
    expect(missingSteps(ready)).toEqual([]);
    expect(accountReady(ready)).toBe(true);
  });

  it('asks for a deposit only when one is not held and the amount is above 0', () => {
    expect(depositDue(readSupplierProgram({ deposit_amount: 500000 }))).toBe(true);
    expect(depositDue(readSupplierProgram({ deposit_amount: 500000, deposit: { status: 'held' } }))).toBe(false);
    expect(depositDue(readSupplierProgram({ deposit_amount: '0' }))).toBe(false);
  });

  it('names the source after the tool and the computer unless a name is typed', () => {
    const fallback = defaultSourceName('lmstudio', 'my-pc', 'Other');
    expect(fallback).toBe('LM Studio · my-pc');
    expect(defaultSourceName('weird', 'my-pc', 'Other')).toBe('Other · my-pc');
    expect(sourceName('   ', fallback)).toBe(fallback);
    expect(sourceName(' Mine ', fallback)).toBe('Mine');
    // The same name goes into the source body and to sell_start: both cut to 100 characters.
    const long = `  ${'n'.repeat(120)} `;
    expect(sourceName(long, fallback)).toBe('n'.repeat(100));
    expect(sourceName('', `${'p'.repeat(98)} · my-pc`)).toBe(`${'p'.repeat(98)} ·`);
    expect(sourceBody(sourceName(long, fallback), 'other', 1, []).name).toBe(sourceName(long, fallback));
  });

  it('moves through the steps and sends only when all is ready', () => {
    const facts = { toolReady: true, accountReady: true, modelsReady: true, origin: 'self_hosted' as const, tunnelEnabled: true };
    expect(activeStep({ ...facts, toolReady: false })).toBe(1);
    expect(activeStep({ ...facts, accountReady: false })).toBe(2);
    expect(activeStep({ ...facts, modelsReady: false })).toBe(3);
    expect(activeStep(facts)).toBe(4);
    expect(canSend(facts)).toBe(true);
    expect(canSend({ ...facts, origin: null })).toBe(false);
    expect(canSend({ ...facts, tunnelEnabled: false })).toBe(false);
  });

  it('builds the source body with the prices of each kind of model', () => {
    const picks = matchModels(MODELS, ['qwen3-coder-30b', 'llama-3.1-8b']);
    const body = sourceBody(`  ${'n'.repeat(120)} `, 'official_key', 0, picks);
    expect(body).toEqual({
      name: 'n'.repeat(100),
      protocol: 'openai_chat',
      transport: 'tunnel',
      origin_kind: 'official_key',
      max_concurrency: 1,
      models: [
        { table_model_id: 't1', upstream_model_id: 'qwen3-coder-30b', supports_tools: false, supports_vision: false, input_per_million: '10', output_per_million: '20', cache_read_per_million: '1' },
        { table_model_id: 't2', upstream_model_id: 'llama-3.1-8b', supports_tools: true, supports_vision: false, per_request: '5' },
      ],
    });
    expect(sourceBody('x', 'other', 99.6, []).max_concurrency).toBe(64);
  });

  it('finds the id of the answered source', () => {
    expect(answeredSourceId({ id: 'abc' })).toBe('abc');
    expect(answeredSourceId({ source: { id: 'def' } })).toBe('def');
    expect(answeredSourceId({ id: ' ' })).toBeNull();
    expect(answeredSourceId(null)).toBeNull();
  });
});

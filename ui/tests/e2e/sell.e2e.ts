// The Sell screen: starting, pausing and stopping, status events, options, and the wizard
// from the tool to the review.

import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { answer, callsOf, emit, emitWhenHeard, hold, listenerCount, openPage, release, useBrowser, type Setup } from './support';
import { ACTIVE_SOURCE, NEW_SOURCE_ID, ONLINE, READY_PROGRAM, SELL_ANSWERS, SOURCE_ID, sellStatus } from './sell-fixtures';

useBrowser();

async function sellScreen(setup: Setup = {}): Promise<Page> {
  const page = await openPage({
    ...setup,
    storage: { 'tva.lang': 'en', 'tva.choice.tab': 'sell', ...setup.storage },
    answers: { ...SELL_ANSWERS, ...setup.answers },
  });
  await page.locator('[data-screen="sell"]').waitFor();
  return page;
}

const stateText = (page: Page) => page.locator('.state-line').textContent();

describe('selling from the screen', () => {
  it('saves and starts with the selected source, then pauses, resumes and stops', async () => {
    const page = await sellScreen({ answers: { sell_save: sellStatus() } });
    await page.getByText('It answers: 2 models.').waitFor();
    await answer(page, 'sell_start', sellStatus({ running: true, tunnel: ONLINE }));
    await page.getByRole('button', { name: 'Start selling' }).click();
    await expect.poll(() => stateText(page)).toBe('Selling');
    expect(await callsOf(page, 'sell_save')).toEqual([
      {
        input: { local_url: 'http://127.0.0.1:11434', local_kind: 'ollama', max_concurrency: 4, hours: null, utc_offset_minutes: 0 },
        localKey: null,
        proxy: null,
      },
    ]);
    expect(await callsOf(page, 'sell_start')).toEqual([{ sourceId: SOURCE_ID, sourceName: 'Home Ollama' }]);
    expect(await page.locator('.status-card').textContent()).toContain('1 of 4 running · 12 answered · 1 failed');
    // Preferences already keep the app running: no question, and it is not asked again.
    await expect.poll(() => page.evaluate(() => localStorage.getItem('tva.choice.sell.asked_background'))).toBe('1');

    await answer(page, 'sell_pause', sellStatus({ running: true, paused: true, tunnel: ONLINE }));
    await page.getByRole('button', { name: 'Pause' }).click();
    await page.getByRole('button', { name: 'Resume' }).waitFor();
    expect(await stateText(page)).toBe('Paused');
    await answer(page, 'sell_pause', sellStatus({ running: true, tunnel: ONLINE }));
    await page.getByRole('button', { name: 'Resume' }).click();
    await page.getByRole('button', { name: 'Pause' }).waitFor();
    expect(await callsOf(page, 'sell_pause')).toEqual([{ paused: true }, { paused: false }]);

    await answer(page, 'sell_stop', sellStatus({ running: false, tunnel: { ...ONLINE, state: 'stopped' } }));
    await page.getByRole('button', { name: 'Stop selling' }).click();
    await page.locator('.status-card').waitFor({ state: 'detached' });
    expect(await callsOf(page, 'sell_stop')).toEqual([{}]);
  });

  it('asks to keep running in the background after a start, and sets both preferences', async () => {
    const page = await sellScreen({
      answers: { sell_save: sellStatus(), sell_start: sellStatus({ running: true, tunnel: ONLINE }), desktop_prefs: { background: null, autostart: false }, set_background: null, set_autostart: null },
    });
    await page.getByText('It answers: 2 models.').waitFor();
    await page.getByRole('button', { name: 'Start selling' }).click();
    await page.getByRole('dialog', { name: 'Keep selling in the background?' }).waitFor();
    await page.getByRole('button', { name: 'Keep it running' }).click();
    await page.getByText('The app now stays in the tray and opens when you log in.').waitFor();
    expect(await callsOf(page, 'set_background')).toEqual([{ background: true }]);
    expect(await callsOf(page, 'set_autostart')).toEqual([{ enabled: true }]);
    expect(await page.evaluate(() => localStorage.getItem('tva.choice.sell.asked_background'))).toBe('1');
  });

  it('follows status events: connecting, waiting with a countdown, and a rejection with its reason', async () => {
    const page = await sellScreen({ answers: { sell_status: sellStatus({ running: true, tunnel: { ...ONLINE, state: 'connecting' } }) }, clock: true });
    await expect.poll(() => stateText(page)).toBe('Connecting…');
    // The screen's listener besides the background alerts' one.
    await expect.poll(() => listenerCount(page, 'sell://status')).toBe(2);
    // The page's time stands still from a whole second on, and moves only as the test says.
    const at = Math.ceil((await page.evaluate(() => Date.now())) / 1000) + 2;
    await page.clock.pauseAt(at * 1000);
    await emit(page, 'sell://status', { ...ONLINE, state: 'waiting', retry_at: at + 5, last_error: { code: 'timeout', message: 'read timed out' } });
    await expect.poll(() => stateText(page)).toBe('Connection lost, trying again');
    const seconds = async () => Number(/in (\d+) s/.exec((await page.locator('.retry-in').textContent()) ?? '')?.[1]);
    expect(await seconds()).toBe(5);
    await page.getByText('The connection to TOLVARA dropped.').waitFor();
    const shown: number[] = [];
    for (let i = 0; i < 8; i += 1) {
      await page.clock.runFor(1_000);
      shown.push(await seconds());
    }
    expect(shown).toEqual([4, 3, 2, 1, 0, 0, 0, 0]);

    await emitWhenHeard(page, 'sell://status', { ...ONLINE, state: 'rejected', last_error: { code: 'replaced', message: 'another computer' } });
    await expect.poll(() => stateText(page)).toBe('Stopped');
    expect(await page.locator('.status-card .danger-text').textContent()).toBe('Another computer started selling this source, so this one stopped.');
    // Not running any more: no pause or stop.
    expect(await page.getByRole('button', { name: 'Stop selling' }).count()).toBe(0);
  });

  it('refuses malformed hours without saving, clamps requests at once, and removes the proxy with an empty text', async () => {
    const page = await sellScreen({ answers: { sell_status: sellStatus({ proxy: 'socks5h://127.0.0.1:1080' }), sell_save: sellStatus() } });
    await page.getByRole('button', { name: /^Options/ }).click();
    await page.getByLabel('Requests at once').fill('200');
    await page.getByRole('switch', { name: 'Sell only during these hours' }).click();
    expect(await page.getByRole('textbox', { name: 'From', exact: true }).inputValue()).toBe('22:00');
    expect(await page.getByRole('textbox', { name: 'To', exact: true }).inputValue()).toBe('07:00');
    await page.getByRole('textbox', { name: 'From', exact: true }).fill('9:00');
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await page.getByText('Write the hours as HH:MM.').waitFor();
    expect(await callsOf(page, 'sell_save')).toEqual([]);

    await page.getByRole('textbox', { name: 'From', exact: true }).fill('09:00');
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await page.getByText('Saved.').waitFor();
    expect((await callsOf(page, 'sell_save'))[0]).toMatchObject({ input: { max_concurrency: 64, hours: { start: '09:00', end: '07:00' } }, localKey: null, proxy: null });

    // The save answered no proxy; show one saved again to remove it.
    await answer(page, 'sell_status', sellStatus({ proxy: 'socks5h://127.0.0.1:1080' }));
    await page.evaluate(() => dispatchEvent(new CustomEvent('tva:sell-changed')));
    await page.getByText('Saved: socks5h://127.0.0.1:1080').waitFor();
    await page.getByRole('button', { name: 'Remove' }).click();
    await page.getByText(/^Optional: socks5:\/\//).waitFor();
    expect((await callsOf(page, 'sell_save'))[1]).toEqual({
      input: { local_url: 'http://127.0.0.1:11434', local_kind: 'ollama', max_concurrency: 4, hours: null, utc_offset_minutes: 0 },
      localKey: null,
      proxy: '',
    });
  });

  it('shows a failed source test with its step and sends it for review again', async () => {
    const failed = { ...ACTIVE_SOURCE, status: 'test_failed', last_test: { status: 'failed', steps: [{ ok: true }, { ok: false, message: 'no answer from /v1/models' }] } };
    const page = await sellScreen({ answers: { supplier_sources: [failed], supplier_source_action: null } });
    await page.getByText('The test failed: no answer from /v1/models').waitFor();
    await page.getByRole('button', { name: 'Try again' }).click();
    await page.getByText('Sent for review again.').waitFor();
    expect(await callsOf(page, 'supplier_source_action')).toEqual([{ id: SOURCE_ID, action: 'submit' }]);
    expect((await callsOf(page, 'supplier_sources')).length).toBeGreaterThanOrEqual(2);
  });

  it('a "sell:" action from the tray closes the wizard and selects that source', async () => {
    const second = { ...ACTIVE_SOURCE, id: NEW_SOURCE_ID, name: 'Work LiteLLM', status: 'paused' };
    const page = await sellScreen({ answers: { supplier_sources: [ACTIVE_SOURCE, second] } });
    await page.getByRole('button', { name: 'New source' }).click();
    await page.getByRole('heading', { name: 'Sell from this computer' }).waitFor();
    await emitWhenHeard(page, 'app://action', `sell:${NEW_SOURCE_ID}`);
    await page.locator(`[data-source="${NEW_SOURCE_ID}"] [role="radio"][aria-checked="true"]`).waitFor();
    expect(await page.getByRole('heading', { name: 'Sell from this computer' }).count()).toBe(0);
  });

  it('keeps the card’s New source button beside the empty state when no source is left', async () => {
    const page = await sellScreen({ answers: { supplier_sources: [] } });
    await page.getByRole('heading', { name: 'Sell from this computer' }).waitFor();
    // The tray's action closes the wizard; the source it names is gone.
    await emitWhenHeard(page, 'app://action', `sell:${NEW_SOURCE_ID}`);
    await page.getByText('You have no source that sells through the app yet.').waitFor();
    expect(await page.locator('.card.sources .card-head').getByRole('button', { name: 'New source' }).count()).toBe(1);
    await page.locator('.card.sources .card-head').getByRole('button', { name: 'New source' }).click();
    await page.getByRole('heading', { name: 'Sell from this computer' }).waitFor();
  });

  it('tells that the supplier program is not open and offers no wizard', async () => {
    const page = await sellScreen({ answers: { supplier_program: { ...READY_PROGRAM, program_enabled: false, profile: null } } });
    await page.getByText('The supplier program is not open yet.').waitFor();
    expect(await page.getByRole('heading', { name: 'Sell from this computer' }).count()).toBe(0);
    expect(await page.getByRole('heading', { name: 'Earnings' }).count()).toBe(0);
  });

  it('shows the account load failure with a retry, and the earnings of the period', async () => {
    const page = await sellScreen({ failures: { supplier_program: [{ kind: 'network', status: null, code: null, message: 'connection refused' }] } });
    await page.getByText('Could not load your supplier account: connection refused').waitFor();
    await page.getByRole('button', { name: 'Try again' }).click();
    await page.getByRole('heading', { name: 'Earnings' }).waitFor();
    await page.locator('.earnings-total', { hasText: '$3.25' }).waitFor();
    expect(await page.locator('.earnings').textContent()).toContain('$0.50 waiting to be posted to your balance');
    await page.getByRole('radio', { name: '30 days' }).click();
    await expect.poll(() => callsOf(page, 'supplier_earnings')).toEqual([{ days: 7 }, { days: 30 }]);
  });
});

describe('the wizard', () => {
  const wizardSetup = (over: Record<string, unknown> = {}): Setup => ({
    answers: {
      supplier_sources: [],
      sell_save: sellStatus(),
      supplier_source_create: { id: NEW_SOURCE_ID, name: 'Ollama · test-machine' },
      sell_start: sellStatus({ running: true, tunnel: { ...ONLINE, state: 'connecting' } }),
      supplier_source_action: null,
      ...over,
    },
  });

  async function fillToReview(page: Page): Promise<void> {
    await page.getByRole('heading', { name: 'Sell from this computer' }).waitFor();
    await page.getByText('Your account is ready to sell.').waitFor();
    await page.getByRole('checkbox', { name: /Qwen3 Coder/ }).waitFor();
    // The local id differs from the public one by its punctuation only.
    expect(await page.locator('.model-picks').textContent()).toContain('← llama3.1-8b');
    await page.getByRole('button', { name: /Where the capacity comes from/ }).waitFor();
  }

  it('goes from the tool to the review: saves, creates the source, connects, waits for online and submits', async () => {
    const page = await sellScreen({ ...wizardSetup(), holds: ['sell_status'], clock: true });
    // Held: the status answer arrives once the screen is drawn.
    await expect.poll(() => callsOf(page, 'sell_status')).toHaveLength(1);
    await release(page, 'sell_status');
    await fillToReview(page);
    // Ollama suggests its origin, so sending is possible at once.
    await page.getByRole('button', { name: 'Send for review' }).click();
    const dialog = page.getByRole('dialog', { name: 'Send this source for review?' });
    expect(await dialog.textContent()).toContain('2 models in “Ollama · test-machine”');
    await hold(page, 'sell_status');
    await dialog.getByRole('button', { name: 'Send for review' }).click();

    // Waiting for the tunnel: the status answer is held, so only the event can end the wait.
    await page.getByRole('button', { name: 'Connecting to TOLVARA…' }).waitFor();
    await expect.poll(() => callsOf(page, 'sell_status')).toHaveLength(2);
    // The wizard's wait, the screen's and the background alerts' listeners.
    await expect.poll(() => listenerCount(page, 'sell://status')).toBe(3);
    // Time stands still while the event is sent, so the wait's time limit cannot run out first.
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1_000);
    await emit(page, 'sell://status', ONLINE);
    await page.clock.resume();
    await page.getByText('Sent for review. Selling starts by itself once it is approved.').waitFor();
    await release(page, 'sell_status');

    const [save] = await callsOf(page, 'sell_save');
    expect(save).toEqual({ input: { local_url: 'http://127.0.0.1:11434', local_kind: 'ollama', max_concurrency: 4, hours: null, utc_offset_minutes: 0 }, localKey: null, proxy: null });
    expect(await callsOf(page, 'supplier_source_create')).toEqual([
      {
        body: {
          name: 'Ollama · test-machine',
          protocol: 'openai_chat',
          transport: 'tunnel',
          origin_kind: 'self_hosted',
          max_concurrency: 4,
          models: [
            { table_model_id: 't-llama', upstream_model_id: 'llama3.1-8b', supports_tools: false, supports_vision: false, input_per_million: '0.1', output_per_million: '0.2' },
            { table_model_id: 't-qwen', upstream_model_id: 'qwen3-coder-30b', supports_tools: false, supports_vision: false, input_per_million: '0.3', output_per_million: '1.2' },
          ],
        },
      },
    ]);
    expect(await callsOf(page, 'sell_start')).toEqual([{ sourceId: NEW_SOURCE_ID, sourceName: 'Ollama · test-machine' }]);
    expect(await callsOf(page, 'supplier_source_action')).toEqual([{ id: NEW_SOURCE_ID, action: 'submit' }]);
    expect(await page.evaluate(() => localStorage.getItem('tva.choice.sell.draft_source'))).toBe('');
  });

  it('replaces a draft the service no longer knows, and stops at a rejection with the draft kept', async () => {
    const page = await sellScreen({
      ...wizardSetup(),
      storage: { 'tva.choice.sell.draft_source': SOURCE_ID },
      failures: { supplier_source_update: [{ kind: 'http', status: 404, code: 'NOT_FOUND', message: 'no such source' }] },
    });
    await fillToReview(page);
    await page.getByRole('textbox', { name: 'Source name' }).fill('   ');
    await page.getByRole('button', { name: 'Send for review' }).click();
    await hold(page, 'sell_status');
    await page.getByRole('dialog').getByRole('button', { name: 'Send for review' }).click();
    await page.getByRole('button', { name: 'Connecting to TOLVARA…' }).waitFor();
    await emitWhenHeard(page, 'sell://status', { ...ONLINE, state: 'rejected' }, 3);
    await page.getByText('The app could not connect this source within 20 seconds. Check your network or proxy, then send it again.').waitFor();
    await release(page, 'sell_status');
    expect((await callsOf(page, 'supplier_source_update'))[0]).toMatchObject({ id: SOURCE_ID });
    expect((await callsOf(page, 'supplier_source_create'))[0]).toMatchObject({ body: { name: 'Ollama · test-machine' } });
    expect(await callsOf(page, 'supplier_source_action')).toEqual([]);
    expect(await page.evaluate(() => localStorage.getItem('tva.choice.sell.draft_source'))).toBe(NEW_SOURCE_ID);
  });

  it('reloads the account when the service says the supplier is not ready, and lists what is missing', async () => {
    const page = await sellScreen({
      ...wizardSetup({ sell_status: sellStatus({ running: true, tunnel: ONLINE }) }),
      failures: { supplier_source_action: [{ kind: 'http', status: 409, code: 'SUPPLIER_NOT_READY', message: 'Turn on two-step sign-in first' }] },
    });
    await fillToReview(page);
    await answer(page, 'supplier_program', { ...READY_PROGRAM, eligibility: { ...READY_PROGRAM.eligibility, mfa_enabled: false } });
    await page.getByRole('button', { name: 'Send for review' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Send for review' }).click();
    await page.getByText('Turn on two-step sign-in first').waitFor();
    await page.locator('[data-step="mfa"]', { hasText: 'Turn on two-step sign-in' }).waitFor();
    expect(await page.locator('.account-steps li').count()).toBe(1);
  });

  it('joins the program from step 2 once the terms are accepted', async () => {
    const page = await sellScreen({
      answers: { supplier_program: { ...READY_PROGRAM, profile: null }, supplier_sources: [], supplier_join: null },
    });
    await page.getByText('Shows once you are a supplier.').waitFor();
    const join = page.getByRole('button', { name: 'Become a supplier' });
    expect(await join.isDisabled()).toBe(true);
    await page.getByRole('checkbox', { name: 'I accept the TOLVARA supplier terms' }).check();
    await answer(page, 'supplier_program', READY_PROGRAM);
    await join.click();
    await page.getByText('Your account is ready to sell.').waitFor();
    expect(await callsOf(page, 'supplier_join')).toEqual([{ contactEmail: null }]);
  });

  it('shows the deposit in step 4 and in the confirmation only while it is not held', async () => {
    const page = await sellScreen(wizardSetup({ supplier_program: { ...READY_PROGRAM, deposit_amount: 50 } }));
    await fillToReview(page);
    await page.getByText('Sending takes a deposit of $50.00 from your wallet, once.').waitFor();
    await page.getByRole('button', { name: 'Send for review' }).click();
    expect(await page.getByRole('dialog').textContent()).toContain('Deposit: $50.00 is taken from your wallet ($20.00 available) and held while you sell.');
    await page.getByRole('dialog').getByRole('button', { name: 'Cancel' }).click();

    const held = await sellScreen(wizardSetup({ supplier_program: { ...READY_PROGRAM, deposit_amount: 50, deposit: { status: 'held' } } }));
    await fillToReview(held);
    await held.getByRole('button', { name: 'Send for review' }).click();
    expect(await held.getByRole('dialog').textContent()).not.toContain('Deposit');
    expect(await held.locator('.wizard').textContent()).not.toContain('Sending takes a deposit');
  });
});

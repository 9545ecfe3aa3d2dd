// Helpers of the browser tests: a page of the built app with the stand-in shell, the
// commands it sent, events delivered to it, and the checks every test ends with.

import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium, type Browser, type Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, expect, inject } from 'vitest';

export const UI = fileURLToPath(new URL('../..', import.meta.url));
export const DIST = join(UI, 'dist');
const BRIDGE = join(UI, 'bridge', 'tva-bridge.js');
const MOCK_SOURCE = readFileSync(join(UI, 'tests', 'e2e', 'mock-bridge.js'), 'utf8');
export const SCREENSHOTS = process.env.TVA_SCREENSHOTS ?? join(UI, 'test-results', 'screenshots');

export const APP_INFO = {
  version: '1.3.9',
  platform: 'linux-x64',
  os: 'linux',
  api_url: 'https://api.tolvara.test',
  site_url: 'https://tolvara.test',
  device: 'test-machine',
  signed_in: false,
  persistent_session: true,
};

export const IDLE_UPDATES = {
  phase: 'idle',
  current: '1.3.9',
  version: null,
  notes: null,
  pub_date: null,
  required: false,
  downloaded: 0,
  total: null,
  last_checked: null,
  error: null,
  left_aside: [],
};

export interface Setup {
  answers?: Record<string, unknown>;
  failures?: Record<string, unknown[]>;
  storage?: Record<string, string>;
  viewport?: { width: number; height: number };
  colorScheme?: 'light' | 'dark';
  /**
   * Installs Playwright's controllable clock before the page starts. It runs on by itself
   * unless 'paused': then the page's time moves only as the test says, from before its
   * start (see tickUntil).
   */
  clock?: boolean | 'paused';
  /** A control of the test harness (tests/harness) instead of the app, by name. */
  harness?: string;
  /** Console errors that are expected, such as a picture that is known to be missing. */
  expectedConsole?: RegExp;
  permissions?: string[];
  /** Commands whose first call stays unanswered until release, held from the page's start. */
  holds?: string[];
}

export interface MockCall {
  cmd: string;
  args: Record<string, unknown>;
}

let browser: Browser;
const open: { page: Page; problems: string[]; allowViolations: boolean }[] = [];

/** Registers the shared browser and the end-of-test checks for a test file. */
export function useBrowser(): void {
  beforeAll(async () => {
    browser = await chromium.connect(inject('browserEndpoint'));
  });
  afterAll(async () => {
    await browser?.close();
  });
  afterEach(async () => {
    for (const { page } of [...open]) await closePage(page);
  });
}

/** Ends a page: checks that it logged no error and broke no policy, then closes it. */
export async function closePage(page: Page): Promise<void> {
  const at = open.findIndex((entry) => entry.page === page);
  if (at === -1) return;
  const [{ problems, allowViolations }] = open.splice(at, 1);
  if (!allowViolations) {
    problems.push(...(await mockState<string[]>(page, 'violations')).map((v) => `policy: ${v}`));
  }
  problems.push(...(await svgLengthsWithUnits(page)));
  await page.context().close();
  expect(problems).toEqual([]);
}

/**
 * WebKit takes only plain numbers in the width and height attributes of an <svg> and logs an
 * error for any unit; Chromium accepts units, so the tests look for them themselves.
 */
function svgLengthsWithUnits(page: Page): Promise<string[]> {
  return page.evaluate(() =>
    [...document.querySelectorAll('svg')].flatMap((svg) =>
      ['width', 'height']
        .map((name) => [name, svg.getAttribute(name)] as const)
        .filter(([, value]) => value !== null && !/^\d+(\.\d+)?$/.test(value))
        .map(([name, value]) => `<svg class="${svg.getAttribute('class') ?? ''}"> ${name}="${value}"`),
    ),
  );
}

export function mockState<T>(page: Page, name: 'calls' | 'violations' | 'answers'): Promise<T> {
  return page.evaluate((n) => (window as unknown as { __TVA_MOCK__: Record<string, unknown> }).__TVA_MOCK__[n], name) as Promise<T>;
}

/** The built page in a fresh browser context, served under its security policy. */
export async function openPage(setup: Setup = {}, allowViolations = false): Promise<Page> {
  const context = await browser.newContext({
    viewport: setup.viewport ?? { width: 440, height: 760 },
    colorScheme: setup.colorScheme ?? 'light',
  });
  // Sized for a loaded machine, like the suite's limit of expect.poll().
  context.setDefaultTimeout(30_000);
  if (setup.permissions) await context.grantPermissions(setup.permissions);
  const page = await context.newPage();
  const problems: string[] = [];
  page.on('console', (m) => {
    if (m.type() === 'error' && !allowViolations && !setup.expectedConsole?.test(m.text())) problems.push(`console: ${m.text()}`);
  });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  open.push({ page, problems, allowViolations });
  const full = {
    answers: {
      app_info: APP_INFO,
      set_language: null,
      set_theme: null,
      updates_status: IDLE_UPDATES,
      tray_status: null,
      take_pending_action: null,
      ...setup.answers,
    },
    failures: setup.failures,
    storage: setup.storage,
    holds: setup.holds,
  };
  await page.addInitScript({ content: `(function () {\n${MOCK_SOURCE}\ninstallMock(${JSON.stringify(full)});\n})();` });
  await page.addInitScript({ path: BRIDGE });
  if (setup.clock) {
    const start = Date.now();
    await page.clock.install({ time: start });
    // Ahead of the clock however long the install took; no page runs yet to see the jump.
    if (setup.clock === 'paused') await page.clock.pauseAt(start + 10_000);
  }
  await page.goto(setup.harness ? `${inject('harnessOrigin')}/#${setup.harness}` : `${inject('pageOrigin')}/`);
  return page;
}

/**
 * Moves a paused page clock on in small steps until `ready` holds: the page's start and its
 * effects, and the stand-in shell's answers, wait on timers. Throws when it never holds.
 */
export async function tickUntil(page: Page, ready: () => Promise<boolean>): Promise<void> {
  for (let step = 0; step < 3_000; step += 1) {
    if (await ready()) return;
    await page.clock.runFor(16);
  }
  throw new Error('the page never got there on its paused clock');
}

export function calls(page: Page): Promise<MockCall[]> {
  return mockState<MockCall[]>(page, 'calls');
}

/** The calls of one command, as their argument objects. */
export async function callsOf(page: Page, cmd: string): Promise<Record<string, unknown>[]> {
  return (await calls(page)).filter((c) => c.cmd === cmd).map((c) => c.args);
}

/** Delivers an event to every listener of the page; resolves with how many got it. */
export function emit(page: Page, event: string, payload: unknown): Promise<number> {
  return page.evaluate(
    ([e, p]) => (window as unknown as { __TVA_MOCK__: { emit(e: unknown, p: unknown): number } }).__TVA_MOCK__.emit(e, p),
    [event, payload] as const,
  );
}

/** Emits once the page listens to the event (listening starts asynchronously). */
export async function emitWhenHeard(page: Page, event: string, payload: unknown, listeners = 1): Promise<void> {
  await expect.poll(() => listenerCount(page, event)).toBeGreaterThanOrEqual(listeners);
  await emit(page, event, payload);
}

export function listenerCount(page: Page, event: string): Promise<number> {
  return page.evaluate(
    (e) => [...(window as unknown as { __TVA_MOCK__: { listeners: Map<number, { event: string }> } }).__TVA_MOCK__.listeners.values()].filter((l) => l.event === e).length,
    event,
  );
}

/** Changes the stand-in shell's answer to a command from now on. */
export function answer(page: Page, cmd: string, value: unknown): Promise<void> {
  return page.evaluate(
    ([c, v]) => {
      (window as unknown as { __TVA_MOCK__: { answers: Record<string, unknown> } }).__TVA_MOCK__.answers[c as string] = v;
    },
    [cmd, value] as const,
  );
}

/** Makes the next call of a command fail with this error value. */
export function failNext(page: Page, cmd: string, error: unknown): Promise<void> {
  return page.evaluate(
    ([c, e]) => (window as unknown as { __TVA_MOCK__: { fail(c: unknown, e: unknown): void } }).__TVA_MOCK__.fail(c, e),
    [cmd, error] as const,
  );
}

/** Keeps the next call of a command unanswered until release. */
export function hold(page: Page, cmd: string): Promise<void> {
  return page.evaluate((c) => (window as unknown as { __TVA_MOCK__: { hold(c: unknown): void } }).__TVA_MOCK__.hold(c), cmd);
}

/** Answers the held calls of a command; resolves with how many there were. */
export function release(page: Page, cmd: string): Promise<number> {
  return page.evaluate((c) => (window as unknown as { __TVA_MOCK__: { release(c: unknown): number } }).__TVA_MOCK__.release(c), cmd);
}

export function documentLanguage(page: Page): Promise<string> {
  return page.evaluate(() => document.documentElement.lang);
}

export function screenshotPath(name: string): string {
  mkdirSync(SCREENSHOTS, { recursive: true });
  return join(SCREENSHOTS, `${name}.png`);
}

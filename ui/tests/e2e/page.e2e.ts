// The built page in Debian's Chromium, served under its exact security policy, talking to a
// stand-in for the desktop shell through the real bridge script.

import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium, type BrowserContext, type Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { servePage, type PageServer } from './server';

const UI = fileURLToPath(new URL('../..', import.meta.url));
const DIST = join(UI, 'dist');
const BRIDGE = join(UI, 'bridge', 'tva-bridge.js');
const MOCK_SOURCE = readFileSync(join(UI, 'tests', 'e2e', 'mock-bridge.js'), 'utf8');
const CHROMIUM = process.env.TVA_CHROMIUM ?? '/usr/bin/chromium';
const SCREENSHOTS = process.env.TVA_SCREENSHOTS ?? join(UI, 'test-results', 'screenshots');
const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

const APP_INFO = {
  version: '1.3.9',
  platform: 'linux-x64',
  os: 'linux',
  api_url: 'https://api.tolvara.test',
  site_url: 'https://tolvara.test',
  device: 'test-machine',
  signed_in: false,
  persistent_session: true,
};

interface Setup {
  answers?: Record<string, unknown>;
  failures?: Record<string, unknown[]>;
  storage?: Record<string, string>;
}

interface MockCall {
  cmd: string;
  args: Record<string, unknown>;
}

let server: PageServer;
let context: BrowserContext;
let userData: string;
const open: { page: Page; problems: string[]; allowViolations: boolean }[] = [];

beforeAll(async () => {
  if (!existsSync(join(DIST, 'index.html'))) {
    throw new Error('ui/dist is missing: run `npm run build` first');
  }
  if (!existsSync(CHROMIUM)) {
    throw new Error(`no Chromium at ${CHROMIUM} (set TVA_CHROMIUM)`);
  }
  server = await servePage(DIST);
  userData = mkdtempSync(join(tmpdir(), 'tva-page-chromium-'));
  context = await chromium.launchPersistentContext(userData, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: { width: 440, height: 760 },
  });
});

afterAll(async () => {
  await context?.close();
  await server?.close();
  if (userData) rmSync(userData, { recursive: true, force: true });
});

afterEach(async () => {
  for (const { page, problems, allowViolations } of open.splice(0)) {
    if (!allowViolations) {
      problems.push(...(await mockState<string[]>(page, 'violations')).map((v) => `policy: ${v}`));
    }
    await page.close();
    expect(problems).toEqual([]);
  }
});

async function mockState<T>(page: Page, name: 'calls' | 'violations'): Promise<T> {
  return page.evaluate((n) => (window as unknown as { __TVA_MOCK__: Record<string, unknown> }).__TVA_MOCK__[n], name) as Promise<T>;
}

async function openPage(setup: Setup, allowViolations = false): Promise<Page> {
  const page = await context.newPage();
  const problems: string[] = [];
  page.on('console', (m) => {
    if (m.type() === 'error' && !allowViolations) problems.push(`console: ${m.text()}`);
  });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  open.push({ page, problems, allowViolations });
  const full = { answers: { app_info: APP_INFO, set_language: null, ...setup.answers }, failures: setup.failures, storage: setup.storage };
  await page.addInitScript({ content: `(function () {\n${MOCK_SOURCE}\ninstallMock(${JSON.stringify(full)});\n})();` });
  await page.addInitScript({ path: BRIDGE });
  await page.goto(`${server.origin}/`);
  return page;
}

async function calls(page: Page): Promise<MockCall[]> {
  return mockState<MockCall[]>(page, 'calls');
}

function emit(page: Page, event: string, payload: unknown): Promise<number> {
  return page.evaluate(
    ([e, p]) => (window as unknown as { __TVA_MOCK__: { emit(e: unknown, p: unknown): number } }).__TVA_MOCK__.emit(e, p),
    [event, payload] as const,
  );
}

function files(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? files(path) : [path];
  });
}

describe('the built page', () => {
  it('is one page, one module script, one style sheet and the pictures, nothing else', () => {
    const html = readFileSync(join(DIST, 'index.html'), 'utf8');
    expect(html).toMatch(/<html lang="vi">/);
    expect(html).toMatch(/<title>TOLVARA Connect<\/title>/);
    const scripts = [...html.matchAll(/<script\b[^>]*>/g)].map((m) => m[0]);
    expect(scripts).toHaveLength(1);
    expect(scripts[0]).toMatch(/type="module"[^>]*src="\/assets\/index-[\w-]+\.js"/);
    expect(html).not.toMatch(/<script\b[^>]*>[^<]+<\/script>/);
    const sheets = [...html.matchAll(/<link\b[^>]*rel="stylesheet"[^>]*>/g)];
    expect(sheets).toHaveLength(1);
    expect(sheets[0][0]).toMatch(/href="\/assets\/index-[\w-]+\.css"/);
    expect(html).toMatch(/<div id="root"><\/div>/);
    expect(html).not.toMatch(/modulepreload/);

    const all = files(DIST).map((f) => `/${relative(DIST, f)}`).sort();
    const assets = all.filter((f) => f.startsWith('/assets/'));
    expect(assets.map((f) => f.replace(/index-[\w-]+\./, 'index-*.')).sort()).toEqual(['/assets/index-*.css', '/assets/index-*.js']);
    for (const asset of assets) expect(html).toContain(asset);
    const script = assets.find((f) => f.endsWith('.js')) as string;
    const guides = all.filter((f) => f.startsWith('/guides/'));
    expect(guides).toEqual([
      '/guides/claude-desktop/developer-menu.webp',
      '/guides/claude-desktop/egress-hosts.webp',
      '/guides/claude-desktop/enable-developer-mode.webp',
      '/guides/claude-desktop/gateway-settings.webp',
    ]);
    const providers = all.filter((f) => f.startsWith('/providers/'));
    expect(providers).toHaveLength(89);
    expect(providers.filter((f) => f.endsWith('.svg')).map((f) => f.slice(11, -4)).sort()).toEqual(
      ['anthropic-sdk', 'cc-switch', 'cherry-studio', 'claude-code', 'curl', 'custom', 'google', 'hunyuan', 'lobechat', 'meta', 'node', 'python', 'replicate'].sort(),
    );
    expect(all).toHaveLength(1 + 2 + guides.length + providers.length);

    const bundle = readFileSync(join(DIST, script.slice(1)), 'utf8');
    expect(bundle).not.toMatch(/\beval\s*\(|new Function\s*\(/);
  });
});

describe('the page in Chromium', () => {
  it('starts the session, follows sign-in events, and lets go of a view’s listener when the view goes', async () => {
    const page = await openPage({});
    await page.getByRole('heading', { name: 'Đăng nhập TOLVARA Connect' }).waitFor();
    await expect.poll(() => page.evaluate(() => document.documentElement.lang)).toBe('vi');

    let sent = await calls(page);
    expect(sent[0]).toEqual({ cmd: 'app_info', args: { lang: 'vi' } });
    const listens = sent.filter((c) => c.cmd === 'plugin:event|listen');
    expect(listens).toHaveLength(2);
    for (const l of listens) {
      expect(l.args).toEqual({ event: 'auth://changed', target: { kind: 'Any' }, handler: expect.any(Number) });
    }

    expect(await emit(page, 'auth://changed', { status: 'working', error: null })).toBe(2);
    await page.getByRole('status').filter({ hasText: 'Đang đăng nhập…' }).waitFor();
    await emit(page, 'auth://changed', { status: 'failed', error: { message: '<b>bad</b> code' } });
    await page.getByRole('status').filter({ hasText: 'Đăng nhập không thành công: <b>bad</b> code' }).waitFor();
    expect(await page.locator('[role=status] b').count()).toBe(0);

    (await page.evaluate(() => {
      const m = (window as unknown as { __TVA_MOCK__: { answers: Record<string, { signed_in: boolean }> } }).__TVA_MOCK__;
      m.answers.app_info = { ...m.answers.app_info, signed_in: true };
    }));
    await emit(page, 'auth://changed', { status: 'signed_in', error: null });
    await page.getByText('Tổng quan').waitFor();
    await expect.poll(async () => (await calls(page)).filter((c) => c.cmd === 'plugin:event|unlisten').length).toBe(1);

    sent = await calls(page);
    expect(sent.filter((c) => c.cmd === 'app_info')).toHaveLength(2);
    const unlisten = sent.find((c) => c.cmd === 'plugin:event|unlisten') as MockCall;
    const viewListen = await page.evaluate(() =>
      [...(window as unknown as { __TVA_MOCK__: { listeners: Map<number, unknown> } }).__TVA_MOCK__.listeners.keys()],
    );
    expect(unlisten.args).toEqual({ event: 'auth://changed', eventId: expect.any(Number) });
    expect(viewListen).not.toContain(unlisten.args.eventId);
    expect(viewListen).toHaveLength(1);

    // The shell's own listener still works; the gone view's handler is never called again.
    expect(await emit(page, 'auth://changed', { status: 'working' })).toBe(1);
    await emit(page, 'auth://changed', { status: 'signed_out' });
    await page.getByRole('heading', { name: 'Đăng nhập TOLVARA Connect' }).waitFor();
  });

  it('shows a failed start with its error text and tries again', async () => {
    const page = await openPage({
      failures: { app_info: [{ kind: 'network', status: null, code: null, message: 'the service cannot be reached' }] },
      storage: { 'tva.lang': 'en' },
    });
    await page.getByRole('alert').filter({ hasText: 'the service cannot be reached' }).waitFor();
    await page.getByRole('button', { name: 'Try again' }).click();
    await page.getByRole('heading', { name: 'Sign in to TOLVARA Connect' }).waitFor();
    expect((await calls(page)).filter((c) => c.cmd === 'app_info')).toEqual([
      { cmd: 'app_info', args: { lang: 'en' } },
      { cmd: 'app_info', args: { lang: 'en' } },
    ]);
  });

  it('starts in the account language without a choice, and keeps the user’s own choice', async () => {
    const page = await openPage({ storage: { 'tva.account_lang': 'en' } });
    await page.getByRole('heading', { name: 'Sign in to TOLVARA Connect' }).waitFor();
    expect((await calls(page))[0]).toEqual({ cmd: 'app_info', args: { lang: 'en' } });
    await expect.poll(() => page.evaluate(() => document.documentElement.lang)).toBe('en');
    await expect.poll(() => page.getByRole('button', { name: 'English' }).getAttribute('aria-pressed')).toBe('true');

    await page.getByRole('button', { name: 'Tiếng Việt' }).click();
    await page.getByRole('heading', { name: 'Đăng nhập TOLVARA Connect' }).waitFor();
    await expect.poll(() => page.evaluate(() => [document.documentElement.lang, localStorage.getItem('tva.lang')])).toEqual(['vi', 'vi']);
    await expect.poll(async () => (await calls(page)).filter((c) => c.cmd === 'set_language')).toEqual([
      { cmd: 'set_language', args: { lang: 'vi' } },
    ]);

    await page.reload();
    await page.getByRole('heading', { name: 'Đăng nhập TOLVARA Connect' }).waitFor();
    expect((await calls(page))[0]).toEqual({ cmd: 'app_info', args: { lang: 'vi' } });
  });

  it('applies the stored theme to the document', async () => {
    const page = await openPage({ storage: { 'tva.theme': 'dark' } });
    await page.getByRole('heading').first().waitFor();
    expect(await page.evaluate(() => [document.documentElement.className, document.documentElement.style.colorScheme])).toEqual([
      'dark',
      'dark',
    ]);
  });

  it('is held to its security policy: no eval, no inline script, no other connection, no frame', async () => {
    const page = await openPage({}, true);
    await page.getByRole('heading').first().waitFor();
    const outcome = await page.evaluate(async (elsewhere) => {
      const result: Record<string, string> = {};
      // Run from a page timer: code evaluated by the test driver itself is exempt from the policy.
      result.eval = await new Promise<string>((resolve) =>
        setTimeout(() => {
          try {
            // eslint-disable-next-line no-eval
            (0, eval)('1 + 1');
            resolve('ran');
          } catch (e) {
            resolve((e as Error).name);
          }
        }, 0),
      );
      const w = window as unknown as { inlineRan?: boolean };
      const script = document.createElement('script');
      script.textContent = 'window.inlineRan = true';
      document.body.append(script);
      result.inline = w.inlineRan ? 'ran' : 'blocked';
      try {
        await fetch(elsewhere);
        result.fetch = 'connected';
      } catch {
        result.fetch = 'blocked';
      }
      const frame = document.createElement('iframe');
      frame.src = '/index.html';
      document.body.append(frame);
      await new Promise((r) => setTimeout(r, 300));
      const image = new Image();
      image.src = 'data:image/gif;base64,R0lGODlhAQABAAAAACw=';
      await new Promise((r) => {
        image.onload = r;
        image.onerror = r;
      });
      return result;
    }, `http://127.0.0.2:9/`);
    expect(outcome).toEqual({ eval: 'EvalError', inline: 'blocked', fetch: 'blocked' });
    const violations = await mockState<string[]>(page, 'violations');
    expect(violations.map((v) => v.split(' ')[0]).sort()).toEqual(['connect-src', 'frame-src', 'script-src', 'script-src-elem'].sort());
  });

  it('loads every logo and guide picture under the policy', async () => {
    const page = await openPage({});
    await page.getByRole('heading').first().waitFor();
    const pictures = files(join(DIST, 'providers'))
      .concat(files(join(DIST, 'guides')))
      .map((f) => `/${relative(DIST, f)}`);
    const sizes = await page.evaluate(
      (paths) =>
        Promise.all(
          paths.map(
            (src) =>
              new Promise<[string, number, number]>((resolve) => {
                const image = new Image();
                image.onload = () => resolve([src, image.naturalWidth, image.naturalHeight]);
                image.onerror = () => resolve([src, 0, 0]);
                image.src = src;
              }),
          ),
        ),
      pictures,
    );
    expect(sizes.filter(([, w]) => w === 0)).toEqual([]);
    expect(Object.fromEntries(sizes.filter(([src]) => src.startsWith('/guides/')).map(([src, w, h]) => [src, [w, h]]))).toEqual({
      '/guides/claude-desktop/enable-developer-mode.webp': [605, 729],
      '/guides/claude-desktop/developer-menu.webp': [568, 643],
      '/guides/claude-desktop/gateway-settings.webp': [887, 714],
      '/guides/claude-desktop/egress-hosts.webp': [890, 686],
    });
  });

  it('takes screenshots at 440 x 760 in both languages and both themes', async () => {
    mkdirSync(SCREENSHOTS, { recursive: true });
    const taken: string[] = [];
    for (const lang of ['vi', 'en']) {
      for (const theme of ['light', 'dark']) {
        for (const signedIn of [false, true]) {
          const page = await openPage({
            answers: { app_info: { ...APP_INFO, signed_in: signedIn } },
            storage: { 'tva.lang': lang, 'tva.theme': theme },
          });
          await page.locator(`[data-view="${signedIn ? 'signed-in' : 'signed-out'}"]`).waitFor();
          expect(page.viewportSize()).toEqual({ width: 440, height: 760 });
          const file = join(SCREENSHOTS, `${signedIn ? 'signed-in' : 'signed-out'}-${lang}-${theme}.png`);
          await page.screenshot({ path: file });
          taken.push(file);
        }
      }
    }
    console.log(`page screenshots (${taken.length}): ${SCREENSHOTS}`);
  });
});

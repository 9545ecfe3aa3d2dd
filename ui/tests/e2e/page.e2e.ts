// The built page: its files, and the page in Chromium under its security policy with the
// stand-in shell.

import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { describe, expect, it } from 'vitest';
import { ACCOUNT_ANSWERS } from './accountData';
import { DIST, mockState, openPage, release, useBrowser } from './support';

useBrowser();

function files(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? files(path) : [path];
  });
}

describe('the built page', () => {
  it('is one page, one module script with the chunks it imports, one style sheet and the pictures, nothing else', () => {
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
    const css = assets.filter((f) => f.endsWith('.css'));
    const chunks = assets.filter((f) => f.endsWith('.js'));
    expect(css).toHaveLength(1);
    expect(html).toContain(css[0]);
    expect(assets).toEqual([...css, ...chunks].sort());
    // The module script is the entry; every other chunk is reached through its imports.
    const read = (asset: string) => readFileSync(join(DIST, asset.slice(1)), 'utf8');
    const entry = (/src="([^"]+)"/.exec(scripts[0]) as RegExpExecArray)[1];
    const reached = new Set<string>();
    for (const queue = [entry]; queue.length > 0; ) {
      const chunk = queue.pop() as string;
      if (reached.has(chunk)) continue;
      reached.add(chunk);
      for (const [, name] of read(chunk).matchAll(/["']\.\/([\w-]+\.js)["']/g)) queue.push(`/assets/${name}`);
    }
    expect([...reached].sort()).toEqual(chunks);
    const guides = all.filter((f) => f.startsWith('/guides/'));
    expect(guides).toEqual([
      '/guides/claude-desktop/developer-menu.webp',
      '/guides/claude-desktop/egress-hosts.webp',
      '/guides/claude-desktop/enable-developer-mode.webp',
      '/guides/claude-desktop/gateway-settings.webp',
    ]);
    const providers = all.filter((f) => f.startsWith('/providers/'));
    expect(providers).toHaveLength(93);
    expect(providers.filter((f) => f.endsWith('.svg')).map((f) => f.slice(11, -4)).sort()).toEqual(
      ['anthropic-sdk', 'cc-switch', 'cherry-studio', 'claude-code', 'curl', 'custom', 'google', 'hunyuan', 'lobechat', 'meta', 'node', 'python', 'replicate'].sort(),
    );
    expect(all).toHaveLength(1 + assets.length + guides.length + providers.length);

    for (const chunk of chunks) expect(read(chunk)).not.toMatch(/\beval\s*\(|new Function\s*\(/);
  });
});

describe('the page in Chromium', () => {
  it('is held to its security policy: no eval, no inline script, no other connection, no frame', async () => {
    const page = await openPage({}, true);
    await page.locator('[data-view]').first().waitFor();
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
      return result;
    }, `http://127.0.0.2:9/`);
    expect(outcome).toEqual({ eval: 'EvalError', inline: 'blocked', fetch: 'blocked' });
    // The refused frame is reported once the browser has tried to load it.
    const directives = async () => (await mockState<string[]>(page, 'violations')).map((v) => v.split(' ')[0]).sort();
    await expect.poll(directives).toEqual(['connect-src', 'frame-src', 'script-src', 'script-src-elem'].sort());
  });

  it('loads no screen code and starts no background work before the first screen is drawn', async () => {
    const page = await openPage({
      holds: ['app_info'],
      storage: { 'tva.lang': 'en', 'tva.choice.tab': 'activity' },
      answers: { ...ACCOUNT_ANSWERS, requests_list: { data: [] }, notifications_list: [], agent_sign_in_pending: null },
    });
    await page.locator('[data-view="loading"]').waitFor();
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 100)))));
    const scripts = () =>
      page.evaluate(() => [...new Set(performance.getEntriesByType('resource').map((e) => new URL(e.name).pathname).filter((p) => p.endsWith('.js')))]);
    const commands = async () => [...new Set((await mockState<{ cmd: string }[]>(page, 'calls')).map((c) => c.cmd))].sort();
    expect((await scripts()).map((p) => p.replace(/-[\w-]+\.js$/, ''))).toEqual(['/assets/index']);
    expect(await commands()).toEqual(['app_info', 'plugin:event|listen', 'set_theme', 'updates_status']);

    // Signed in: the shown screen loads, then once it is drawn the watchers start and the
    // other screens' code loads.
    await release(page, 'app_info');
    await page.locator('[data-screen="activity"]').waitFor();
    await expect.poll(commands).toEqual(expect.arrayContaining(['agent_sign_in_pending', 'detect_tools', 'take_pending_action']));
    await expect
      .poll(async () => (await scripts()).map((p) => p.replace(/^\/assets\/|-[\w-]+\.js$/g, '')).filter((n) => n.endsWith('Screen')).sort())
      .toEqual(['ActivityScreen', 'ConnectScreen', 'OverviewScreen', 'SellScreen', 'SettingsScreen']);
  });

  it('loads every logo and guide picture under the policy', async () => {
    const page = await openPage({});
    await page.locator('[data-view]').first().waitFor();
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

});

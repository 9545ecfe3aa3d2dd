import { beforeEach, describe, expect, it } from 'vitest';
import { installBridge, type FakeShell } from '../support/fake-bridge';
import { ClientApps, ClientAppConfigError, clientLabel, gatewayAddresses, normalizeGatewayUrl } from '../../src/lib/clients';
import { WebPages, openWebPage } from '../../src/lib/web';

describe('openWebPage', () => {
  let shell: FakeShell;
  beforeEach(() => {
    shell = installBridge();
    shell.answers.set('web_handoff', () => ({ ok: null }));
    shell.answers.set('open_web', () => ({ ok: null }));
  });

  const sent = () => shell.calls.map((c) => [c.cmd, c.args]);

  it.each([
    [WebPages.payout, 'en', [['web_handoff', { next: '/dashboard/commission?payout=account&return=supplier' }]]],
    [WebPages.topUp, 'vi', [['web_handoff', { next: '/dashboard/billing' }]]],
    ['/dashboard', 'vi', [['web_handoff', { next: '/dashboard' }]]],
    ['/account/', 'vi', [['web_handoff', { next: '/account/' }]]],
    ['/register', 'en', [['open_web', { path: '/en/register' }]]],
    ['/dashboard/../admin', 'vi', [['open_web', { path: '/vi/dashboard/../admin' }]]],
    ['/dashboard/x?next=..', 'vi', [['open_web', { path: '/vi/dashboard/x?next=..' }]]],
    ['/dashboard//evil.example', 'vi', [['open_web', { path: '/vi/dashboard//evil.example' }]]],
    ['/dashboardx', 'vi', [['open_web', { path: '/vi/dashboardx' }]]],
    ['/dashboard#top', 'vi', [['open_web', { path: '/vi/dashboard#top' }]]],
    ['/dashboard/a b', 'vi', [['open_web', { path: '/vi/dashboard/a b' }]]],
    ['/dashboard/usage?x=<y>', 'vi', [['open_web', { path: '/vi/dashboard/usage?x=<y>' }]]],
  ])('%s (%s)', async (path, language, calls) => {
    await openWebPage(path, language);
    expect(sent()).toEqual(calls);
  });

  it('falls back to the plain page when the hand-off fails', async () => {
    shell.answers.set('web_handoff', () => ({ err: { kind: 'signed_out', status: null, code: null, message: 'signed out' } }));
    await openWebPage(WebPages.usage, 'en');
    expect(sent()).toEqual([
      ['web_handoff', { next: '/dashboard/usage' }],
      ['open_web', { path: '/en/dashboard/usage' }],
    ]);
  });

  it('leaves a failure of the plain page to the caller', async () => {
    shell.answers.set('open_web', () => ({ err: 'not a site path' }));
    await expect(openWebPage('/register', 'vi')).rejects.toBe('not a site path');
  });
});

describe('normalizeGatewayUrl', () => {
  it.each([
    ['https://api.example.com/v1/', 'https://api.example.com'],
    ['  http://127.0.0.1:8080/api/v1  ', 'http://127.0.0.1:8080/api'],
    ['https://api.example.com', 'https://api.example.com'],
    ['https://api.example.com:443///', 'https://api.example.com'],
    ['https://api.example.com/v1/v1', 'https://api.example.com/v1'],
    ['https://api.example.com/v10', 'https://api.example.com/v10'],
    ['https://API.Example.com/Gateway/', 'https://api.example.com/Gateway'],
  ])('%j → %s', (text, root) => {
    expect(normalizeGatewayUrl(text)).toBe(root);
  });

  const MISSING = ['missing_base_url', 'Gateway URL must be provided.'];
  const INVALID = ['invalid_base_url', 'Gateway URL must be a valid HTTP(S) URL.'];
  const REFUSED = ['invalid_base_url', 'Gateway URL must use HTTP(S) without credentials, query, or fragment.'];

  it.each([
    ['', MISSING],
    ['   ', MISSING],
    ['api.example.com/v1', INVALID],
    ['https://', INVALID],
    ['ftp://api.example.com', REFUSED],
    ['javascript:alert(1)', REFUSED],
    ['https://user@api.example.com', REFUSED],
    ['https://user:secret@api.example.com', REFUSED],
    ['https://api.example.com/v1?key=1', REFUSED],
    ['https://api.example.com/v1?', REFUSED],
    ['https://api.example.com/#frag', REFUSED],
  ])('refuses %j', (text, [code, message]) => {
    let error: unknown;
    try {
      normalizeGatewayUrl(text);
    } catch (e) {
      error = e;
    }
    expect(error).toBeInstanceOf(ClientAppConfigError);
    expect(error).toMatchObject({ code, message });
  });

  it('derives the client addresses from the root', () => {
    expect(gatewayAddresses('https://api.example.com')).toEqual({
      root: 'https://api.example.com',
      openai: 'https://api.example.com/v1',
      anthropic: 'https://api.example.com',
    });
  });

  it('defaults the error code', () => {
    expect(new ClientAppConfigError('x').code).toBe('invalid_client_app_input');
  });
});

describe('ClientApps', () => {
  it('labels a known client by its row and any other id by itself', () => {
    expect(clientLabel('codex')).toBe('ChatGPT Codex CLI / App');
    expect(clientLabel('anthropic-sdk')).toBe('Anthropic SDK (Python)');
    expect(clientLabel('my-own-tool')).toBe('my-own-tool');
    expect(clientLabel('constructor')).toBe('constructor');
  });

  it('has unique ids, in groups app then cli then custom', () => {
    const ids = ClientApps.map((c) => c.id);
    expect(new Set(ids).size).toBe(ids.length);
    const groups = ClientApps.map((c) => c.group);
    expect(groups).toEqual([...groups].sort((a, b) => ['app', 'cli', 'custom'].indexOf(a) - ['app', 'cli', 'custom'].indexOf(b)));
  });
});

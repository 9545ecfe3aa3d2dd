import { describe, expect, it } from 'vitest';
import { ClientApps } from '../../src/lib/clients';
import { addonCommands, parseCatalog, shownSkills, skillsFolder, skillsScriptUrl, type Addon } from '../../src/screens/connect/catalog';
import { buildClientConfig, desktopModelId, type Snippet } from '../../src/screens/connect/snippets';

const API = 'https://api.tolvara.test';
const KEY = 'tv-secretkey1234';

const content = (s: Snippet, id: string) => s.files.find((f) => f.id === id)?.content;

describe('buildClientConfig', () => {
  it.each(ClientApps.map((app) => app.id))('%s builds with the placeholders and without a secret', (id) => {
    const s = buildClientConfig(id, { baseUrl: API });
    expect(s.containsSecret).toBe(false);
    expect(s.usesPlaceholderModel).toBe(true);
    expect(s.files.length + s.fields.length).toBeGreaterThan(0);
    expect(s.fields.every((f) => !f.secret)).toBe(true);
  });

  const exact: [string, { model?: string; apiKey?: string; slots?: Record<string, string> }, string, string][] = [
    [
      'claude-code',
      { model: 'claude-sonnet-4', slots: { opus: 'claude-opus-4' } },
      'shell',
      [
        "export ANTHROPIC_BASE_URL='https://api.tolvara.test'",
        "export ANTHROPIC_AUTH_TOKEN='YOUR_TOLVARA_API_KEY'",
        "export ANTHROPIC_MODEL='claude-sonnet-4'",
        "export ANTHROPIC_DEFAULT_FABLE_MODEL='claude-opus-4'",
        "export ANTHROPIC_DEFAULT_OPUS_MODEL='claude-opus-4'",
        "export ANTHROPIC_DEFAULT_SONNET_MODEL='claude-sonnet-4'",
        "export ANTHROPIC_DEFAULT_HAIKU_MODEL='claude-sonnet-4'",
        "export CLAUDE_CODE_SUBAGENT_MODEL='claude-sonnet-4'",
        "export CLAUDE_CODE_SUBAGENT_MODEL_FORCE='1'",
        "export CLAUDE_CODE_AUTO_MODE_SERVER='0'",
        'claude',
        '',
      ].join('\n'),
    ],
    [
      'codex',
      { model: 'gpt-5' },
      'config',
      [
        'model = "gpt-5"',
        'model_provider = "tolvara"',
        '',
        '[model_providers.tolvara]',
        'name = "TOLVARA"',
        'base_url = "https://api.tolvara.test/v1"',
        'env_key = "TOLVARA_API_KEY"',
        'wire_api = "responses"',
        'stream_max_retries = 12',
        'request_max_retries = 8',
        '',
      ].join('\n'),
    ],
    ['codex', { apiKey: KEY }, 'shell', `export TOLVARA_API_KEY='${KEY}'\ncodex\n`],
    ['gemini-cli', { apiKey: KEY }, 'env', `GEMINI_API_KEY="${KEY}"\nGOOGLE_GEMINI_BASE_URL="https://api.tolvara.test"\n`],
    [
      'aider',
      { model: 'm1' },
      'config',
      'model: "openai/m1"\nweak-model: "openai/m1"\neditor-model: "openai/m1"\nopenai-api-base: "https://api.tolvara.test/v1"\nopenai-api-key: "YOUR_TOLVARA_API_KEY"\nshow-model-warnings: false\n',
    ],
    [
      'goose',
      { model: 'm1' },
      'shell',
      "export GOOSE_PROVIDER=openai\nexport GOOSE_MODEL='m1'\nexport OPENAI_HOST='https://api.tolvara.test'\nexport OPENAI_API_KEY='YOUR_TOLVARA_API_KEY'\ngoose session\n",
    ],
    [
      'curl',
      { model: 'm1' },
      'request',
      [
        "export TOLVARA_API_KEY='YOUR_TOLVARA_API_KEY'",
        "curl 'https://api.tolvara.test/v1/chat/completions' \\",
        '  -H "Authorization: Bearer $TOLVARA_API_KEY" \\',
        '  -H "Content-Type: application/json" \\',
        `  -d '{"model":"m1","messages":[{"role":"user","content":"Hello"}],"max_tokens":64}'`,
        '',
      ].join('\n'),
    ],
    [
      'continue',
      { model: 'm1' },
      'config',
      'name: TOLVARA\nversion: 1.0.0\nschema: v1\nmodels:\n  - name: "TOLVARA m1"\n    provider: openai\n    model: "m1"\n    apiBase: "https://api.tolvara.test/v1"\n    apiKey: "YOUR_TOLVARA_API_KEY"\n    roles:\n      - chat\n      - edit\n      - apply\n',
    ],
    [
      'droid',
      { model: 'm1', apiKey: KEY },
      'config',
      `{\n  "customModels": [\n    {\n      "model": "m1",\n      "displayName": "m1 (TOLVARA)",\n      "baseUrl": "https://api.tolvara.test/v1",\n      "apiKey": "${KEY}",\n      "provider": "generic-chat-completion-api",\n      "maxOutputTokens": 16384\n    }\n  ]\n}\n`,
    ],
  ];

  it.each(exact)('%s %j writes the exact %s', (id, options, fileId, text) => {
    expect(content(buildClientConfig(id, { baseUrl: `${API}/v1/`, ...options }), fileId)).toBe(text);
  });

  it.each([
    ['opencode', 'config', { provider: { tolvara: { options: { baseURL: `${API}/v1`, apiKey: '{env:TOLVARA_API_KEY}' }, models: { m1: { name: 'm1' } } } }, model: 'tolvara/m1' }],
    ['crush', 'config', { providers: { tolvara: { base_url: `${API}/v1`, api_key: '$TOLVARA_API_KEY' } }, models: { large: { model: 'm1', provider: 'tolvara' }, small: { model: 'm1', provider: 'tolvara' } } }],
    ['qwen-code', 'config', { env: { TOLVARA_API_KEY: 'YOUR_TOLVARA_API_KEY' }, model: { name: 'm1' }, security: { auth: { selectedType: 'openai' } } }],
    ['zed', 'settings', { language_models: { openai_compatible: { tolvara: { api_url: `${API}/v1`, available_models: [{ name: 'm1', display_name: 'm1 (TOLVARA)', max_tokens: 128000 }] } } } }],
  ])('%s writes its JSON %s', (id, fileId, shape) => {
    const text = content(buildClientConfig(id, { baseUrl: API, model: 'm1' }), fileId) ?? '';
    expect(text.endsWith('}\n')).toBe(true);
    expect(JSON.parse(text)).toMatchObject(shape);
  });

  it.each([
    ['cursor', [['apiKey', KEY], ['baseUrl', `${API}/v1`], ['model', 'm1']]],
    ['cline', [['provider', 'OpenAI Compatible'], ['baseUrl', `${API}/v1`], ['apiKey', KEY], ['model', 'm1']]],
    ['cherry-studio', [['provider', 'OpenAI'], ['baseUrl', API], ['apiKey', KEY], ['model', 'm1']]],
    ['cc-switch', [['provider', 'Claude Code'], ['baseUrl', API], ['apiKey', KEY], ['model', 'm1']]],
    ['custom', [['openaiBaseUrl', `${API}/v1`], ['anthropicBaseUrl', API], ['apiKey', KEY], ['model', 'm1']]],
    ['claude-desktop', [['baseUrl', API], ['apiKey', KEY], ['model', 'claude-fw-6d31']]],
  ])('%s gives the fields %j, only the key secret', (id, fields) => {
    const s = buildClientConfig(id, { baseUrl: API, model: 'm1', apiKey: KEY });
    expect(s.fields.map((f) => [f.id, f.value])).toEqual(fields);
    expect(s.fields.filter((f) => f.secret).map((f) => f.id)).toEqual(['apiKey']);
    expect(s.containsSecret).toBe(true);
  });

  it.each([
    ['a query in the address', { baseUrl: `${API}?x=1` }, 'invalid_base_url'],
    ['a model with a space', { baseUrl: API, model: 'gpt 5' }, 'invalid_model'],
    ['a model with a quote', { baseUrl: API, model: "m'1" }, 'invalid_model'],
    ['a key with a quote', { baseUrl: API, apiKey: "tv-abc'defgh" }, 'invalid_api_key'],
    ['a short key', { baseUrl: API, apiKey: 'short' }, 'invalid_api_key'],
  ])('refuses %s', (_name, options, code) => {
    expect(() => buildClientConfig('claude-code', options)).toThrow(expect.objectContaining({ code }));
  });

  it('refuses an unknown client and a Codex wire API other than chat or responses', () => {
    expect(() => buildClientConfig('nope', { baseUrl: API })).toThrow(expect.objectContaining({ code: 'unsupported_tool' }));
    expect(() => buildClientConfig('codex', { baseUrl: API, codexWireApi: 'grpc' })).toThrow(expect.objectContaining({ code: 'invalid_wire_api' }));
    expect(content(buildClientConfig('codex', { baseUrl: API, codexWireApi: 'chat' }), 'config')).toContain('wire_api = "chat"');
  });
});

describe('desktopModelId', () => {
  const hex = (s: string) => Buffer.from(s, 'utf8').toString('hex');
  it.each([
    ['claude-sonnet-4', 'claude-sonnet-4'],
    ['gpt-5', 'claude-fw-6770742d35'],
    ['gpt-5[beta]', 'claude-fw-6770742d35[beta]'],
    ['claude-sonnet-4[1m]', `claude-fw-${hex('claude-sonnet-4[1m]')}[1m]`],
    ['claude-fw-abc', 'claude-fw-abc'],
    ['[x]', `claude-fw-${hex('[x]')}`],
    ['', ''],
    [null, ''],
  ])('%j → %s', (id, out) => {
    expect(desktopModelId(id)).toBe(out);
  });
});

const addon = (over: Partial<Addon> & { key: string }): Addon => ({
  name: over.key,
  summary: { vi: '', en: '' },
  targets: ['claude', 'codex', 'desktop'],
  default_selected: false,
  kind: 'mcp',
  ...over,
});

describe('catalog', () => {
  it('drops entries with a bad key, no name, or no usable target, and fills summaries across languages', () => {
    const catalog = parseCatalog({
      skills: [
        { key: 'good-one', name: 'Good', summary: { en: 'E' }, targets: ['claude', 'cursor'], default_selected: true },
        { key: 'Upper', name: 'x', targets: ['claude'] },
        { key: 'double--dash', name: 'x', targets: ['claude'] },
        { key: 'cursor-only', name: 'x', targets: ['cursor'] },
        { key: 'blank', name: '  ', targets: ['claude'] },
      ],
      addons: [
        { key: 'gw', name: 'Gateway', kind: 'mcp', url: 'https://api.tolvara.test/mcp', token_env: 'TOLVARA_API_KEY', targets: ['claude', 'x'] },
        { key: 'odd', name: 'Odd', kind: 'widget', targets: ['claude'] },
        { key: 'p', name: 'P', kind: 'claude_plugin', marketplace: { name: 'm', source: ' ' }, targets: ['claude'] },
      ],
    });
    expect(catalog.skills).toEqual([{ key: 'good-one', name: 'Good', summary: { vi: 'E', en: 'E' }, targets: ['claude'], default_selected: true }]);
    expect(catalog.addons.map((a) => [a.key, a.targets, a.marketplace])).toEqual([
      ['gw', ['claude'], undefined],
      ['p', ['claude'], undefined],
    ]);
    expect(parseCatalog({ skills: 'x' })).toEqual({ skills: [], addons: [] });
  });

  it('lists codex skills for TOLVARA and every skill for a target without one', () => {
    const catalog = parseCatalog({
      skills: [
        { key: 'a', name: 'A', targets: ['claude'] },
        { key: 'b', name: 'B', targets: ['codex'] },
      ],
    });
    expect(shownSkills(catalog, 'tolvara').map((s) => s.key)).toEqual(['b']);
    expect(shownSkills(catalog, 'cursor').map((s) => s.key)).toEqual(['a', 'b']);
    expect(skillsFolder('opencode', 'linux')).toBe('~/.config/opencode/skills');
    expect(skillsFolder('antigravity', 'windows')).toBe('%USERPROFILE%\\.gemini\\config\\skills');
    expect(skillsFolder('nowhere', 'linux')).toBe('~/.claude/skills');
  });

  it.each([
    [['a', 'b'], 'codex', 'install', 'vi', 'https://api.tolvara.test/api/v1/connect/skills/install.sh?skills=a%2Cb&target=codex&lang=vi'],
    [['a', 'a', 'Bad'], 'codex', 'remove', 'vi', 'https://api.tolvara.test/api/v1/connect/skills/install.sh?skills=a&target=codex&action=remove&lang=vi'],
    [['a'], 'elsewhere', 'install', 'de', 'https://api.tolvara.test/api/v1/connect/skills/install.sh?skills=a&target=claude&lang=en'],
    [['x'.repeat(65)], 'claude', 'install', 'en', null],
  ] as const)('skills %j for %s (%s, %s)', (skills, target, action, lang, url) => {
    expect(skillsScriptUrl(API, 'linux', target, skills, action, lang)).toBe(url);
  });
});

describe('addonCommands', () => {
  const gateway = addon({ key: 'tolvara', url: 'https://api.tolvara.test/mcp', token_env: 'TOLVARA_API_KEY' });

  it('gives the gateway a bearer header from the variable, or the key', () => {
    expect(addonCommands('claude', 'linux', ['tolvara'], [gateway]).shell).toBe(
      'claude mcp add -s user --transport http tolvara https://api.tolvara.test/mcp -H "Authorization: Bearer $TOLVARA_API_KEY"',
    );
    expect(addonCommands('claude', 'windows', ['tolvara'], [gateway]).shell).toMatch(/Bearer \$env:TOLVARA_API_KEY"$/);
    expect(addonCommands('claude', 'linux', ['tolvara'], [gateway], KEY).shell).toMatch(new RegExp(`Bearer ${KEY}"$`));
  });

  it('writes the gateway into Claude Desktop’s settings through mcp-remote', () => {
    const out = addonCommands('desktop', 'linux', ['tolvara'], [gateway]);
    expect(JSON.parse(out.desktop ?? '')).toEqual({
      mcpServers: {
        tolvara: {
          command: 'npx',
          args: ['-y', 'mcp-remote', 'https://api.tolvara.test/mcp', '--header', 'Authorization:${AUTH_HEADER}'],
          env: { AUTH_HEADER: 'Bearer <TOLVARA_API_KEY>' },
        },
      },
    });
    expect(out.needsNode).toBe(true);
    expect(out.shell).toBeNull();
    expect(out.tokenEnv).toBeNull();
  });

  it('gives one marketplace line per source and an install line per plugin', () => {
    const market = { name: 'mk', source: 'owner/plugins' };
    const addons = [addon({ key: 'p1', kind: 'claude_plugin', marketplace: market }), addon({ key: 'p2', kind: 'claude_plugin', marketplace: market })];
    expect(addonCommands('claude', 'linux', ['p1', 'p2'], addons).shell).toBe(
      'claude plugin marketplace add owner/plugins\nclaude plugin install p1@mk\nclaude plugin install p2@mk',
    );
  });

  it('builds the Codex lines, the in-app line and the notes', () => {
    const addons = [
      addon({ key: 'docs', command: ['npx', '-y', '@acme/docs-mcp'] }),
      addon({ key: 'web', url: 'https://mcp.example.test/sse?a=1&b=2', token_env: 'ACME_TOKEN', sign_in: true, name: 'Web' }),
      addon({ key: 'sk', kind: 'codex_skill' }),
    ];
    const out = addonCommands('codex', 'linux', ['docs', 'web', 'sk'], addons);
    expect(out.shell).toBe(
      [
        'codex mcp add docs -- npx -y @acme/docs-mcp',
        "codex mcp add web --url 'https://mcp.example.test/sse?a=1&b=2' --bearer-token-env-var ACME_TOKEN",
        'codex mcp login web',
      ].join('\n'),
    );
    expect(out.inApp).toBe('$skill-installer sk');
    expect(out.signIn).toEqual(['Web']);
    expect(out.tokenEnv).toBe('ACME_TOKEN');
    expect(out.needsNode).toBe(true);
  });

  it.each([
    ['a command word that runs another command', { command: ['npx', 'pkg;rm', '-rf'] }],
    ['a command word with a quote', { command: ['npx', "a'b"] }],
    ['a token variable that closes the quotes', { url: 'https://x.test/mcp', token_env: 'X" ; touch /tmp/p; "' }],
    ['a url with a quote', { url: 'https://x.test/"mcp' }],
    ['a url that is not http', { url: 'file:///etc/passwd' }],
    ['a marketplace source with a space', { kind: 'claude_plugin' as const, marketplace: { name: 'm', source: 'a b' } }],
  ])('drops an add-on with %s', (_name, over) => {
    const out = addonCommands('claude', 'linux', ['bad'], [addon({ key: 'bad', ...over })]);
    expect(out.shell).toBeNull();
  });
});

// Ready-made settings for every client the page knows: whole files, values for a settings
// form, shell lines and short example programs, built from the API address, an optional key
// and the chosen models. Pure functions; nothing here talks to the program.

import { ClientAppConfigError, clientApp, gatewayAddresses, normalizeGatewayUrl, type ClientProtocol } from '../../lib/clients';

export const KEY_VARIABLE = 'TOLVARA_API_KEY';
export const PLACEHOLDER_MODEL = 'MODEL_ID';
export const PLACEHOLDER_KEY = 'YOUR_TOLVARA_API_KEY';
export type CodexWireApi = 'chat' | 'responses';

export type SnippetLanguage = 'json' | 'shell' | 'toml' | 'yaml' | 'python' | 'javascript';
export type FieldId = 'provider' | 'baseUrl' | 'openaiBaseUrl' | 'anthropicBaseUrl' | 'apiKey' | 'model';

export interface SnippetFile {
  id: string;
  path: string | null;
  language: SnippetLanguage;
  merge: boolean;
  content: string;
}

export interface SnippetField {
  id: FieldId;
  value: string;
  secret: boolean;
}

export interface Snippet {
  id: string;
  label: string;
  protocol: ClientProtocol;
  files: SnippetFile[];
  fields: SnippetField[];
  containsSecret: boolean;
  usesPlaceholderModel: boolean;
}

export interface SnippetOptions {
  baseUrl: string;
  apiKey?: string | null;
  model?: string | null;
  slots?: Partial<Record<'fable' | 'opus' | 'sonnet' | 'haiku' | 'subagent', string | null>>;
  codexWireApi?: string;
}

const MODEL_RULE = /^[A-Za-z0-9][A-Za-z0-9._:/@+\-[\]]{0,255}$/;
const KEY_RULE = /^[A-Za-z0-9._~+/=-]{8,512}$/;

function checkedModel(value: string): string {
  if (!MODEL_RULE.test(value)) throw new ClientAppConfigError('Model id contains unsupported characters.', 'invalid_model');
  return value;
}

/** A value for a POSIX shell: single quotes, each quote inside written as '"'"'. */
export function shellQuote(value: string): string {
  return `'${value.replace(/'/g, `'"'"'`)}'`;
}

const js = (value: unknown) => JSON.stringify(value);
const jsonFile = (value: unknown) => `${JSON.stringify(value, null, 2)}\n`;
const lines = (...parts: string[]) => `${parts.join('\n')}\n`;

function file(id: string, path: string | null, language: SnippetLanguage, content: string, merge = false): SnippetFile {
  return { id, path, language, merge, content };
}

const OPENCODE_SCHEMA = 'https://opencode.ai/config.json';
const KILO_SCHEMA = 'https://kilo.ai/config.json';
const CRUSH_SCHEMA = 'https://charm.land/crush.json';

export function buildClientConfig(clientId: string, options: SnippetOptions): Snippet {
  const app = clientApp(clientId);
  if (!app) throw new ClientAppConfigError('Unsupported client tool.', 'unsupported_tool');
  const { root, openai, anthropic } = gatewayAddresses(normalizeGatewayUrl(options.baseUrl));

  const usesPlaceholderModel = !options.model;
  const model = options.model ? checkedModel(options.model) : PLACEHOLDER_MODEL;
  let key: string | null = null;
  if (options.apiKey) {
    if (!KEY_RULE.test(options.apiKey)) throw new ClientAppConfigError('API key contains unsupported characters.', 'invalid_api_key');
    key = options.apiKey;
  }
  const keyValue = key ?? PLACEHOLDER_KEY;
  const exportLine = `export ${KEY_VARIABLE}=${shellQuote(keyValue)}`;
  const keyField = (): SnippetField => ({ id: 'apiKey', value: keyValue, secret: key !== null });
  const field = (id: FieldId, value: string): SnippetField => ({ id, value, secret: false });

  const slot = (name: 'fable' | 'opus' | 'sonnet' | 'haiku' | 'subagent') => {
    const value = options.slots?.[name];
    return value ? checkedModel(value) : null;
  };
  const claudeEnv = (): [string, string][] => {
    const opus = slot('opus');
    return [
      ['ANTHROPIC_BASE_URL', anthropic],
      ['ANTHROPIC_AUTH_TOKEN', keyValue],
      ['ANTHROPIC_MODEL', model],
      ['ANTHROPIC_DEFAULT_FABLE_MODEL', slot('fable') ?? opus ?? model],
      ['ANTHROPIC_DEFAULT_OPUS_MODEL', opus ?? model],
      ['ANTHROPIC_DEFAULT_SONNET_MODEL', slot('sonnet') ?? model],
      ['ANTHROPIC_DEFAULT_HAIKU_MODEL', slot('haiku') ?? model],
      ['CLAUDE_CODE_SUBAGENT_MODEL', slot('subagent') ?? model],
      ['CLAUDE_CODE_SUBAGENT_MODEL_FORCE', '1'],
      ['CLAUDE_CODE_AUTO_MODE_SERVER', '0'],
    ];
  };
  const envObject = () => Object.fromEntries(claudeEnv());
  const openaiCompatible = (schema: string) => ({
    $schema: schema,
    provider: {
      tolvara: {
        npm: '@ai-sdk/openai-compatible',
        name: 'TOLVARA',
        options: { baseURL: openai, apiKey: `{env:${KEY_VARIABLE}}` },
        models: { [model]: { name: model } },
      },
    },
    model: `tolvara/${model}`,
  });

  let files: SnippetFile[] = [];
  let fields: SnippetField[] = [];

  switch (app.id) {
    case 'claude-code':
      files = [
        file('settings', '~/.claude/settings.json', 'json', jsonFile({ env: envObject() }), true),
        file('shell', null, 'shell', lines(...claudeEnv().map(([n, v]) => `export ${n}=${shellQuote(v)}`), 'claude')),
      ];
      break;
    case 'codex': {
      const wire = options.codexWireApi ?? 'responses';
      if (wire !== 'chat' && wire !== 'responses') throw new ClientAppConfigError('Unsupported Codex wire API.', 'invalid_wire_api');
      files = [
        file(
          'config',
          '~/.codex/config.toml',
          'toml',
          lines(
            `model = ${js(model)}`,
            'model_provider = "tolvara"',
            '',
            '[model_providers.tolvara]',
            'name = "TOLVARA"',
            `base_url = ${js(openai)}`,
            `env_key = ${js(KEY_VARIABLE)}`,
            `wire_api = ${js(wire)}`,
            'stream_max_retries = 12',
            'request_max_retries = 8',
          ),
          true,
        ),
        file('shell', null, 'shell', lines(exportLine, 'codex')),
      ];
      break;
    }
    case 'opencode':
      files = [file('config', 'opencode.json', 'json', jsonFile(openaiCompatible(OPENCODE_SCHEMA)), true), file('shell', null, 'shell', lines(exportLine, 'opencode'))];
      break;
    case 'kilo':
      files = [file('config', '~/.config/kilo/kilo.jsonc', 'json', jsonFile(openaiCompatible(KILO_SCHEMA)), true), file('shell', null, 'shell', lines(exportLine, 'kilo'))];
      break;
    case 'droid':
      files = [
        file(
          'config',
          '~/.factory/settings.json',
          'json',
          jsonFile({
            customModels: [
              {
                model,
                displayName: `${model} (TOLVARA)`,
                baseUrl: openai,
                apiKey: keyValue,
                provider: 'generic-chat-completion-api',
                maxOutputTokens: 16384,
              },
            ],
          }),
          true,
        ),
        file('shell', null, 'shell', lines('droid')),
      ];
      break;
    case 'crush': {
      const pick = { model, provider: 'tolvara' };
      files = [
        file(
          'config',
          '~/.config/crush/crush.json',
          'json',
          jsonFile({
            $schema: CRUSH_SCHEMA,
            providers: {
              tolvara: {
                name: 'TOLVARA',
                type: 'openai-compat',
                base_url: openai,
                api_key: `$${KEY_VARIABLE}`,
                models: [{ id: model, name: model, context_window: 128000, default_max_tokens: 16384 }],
              },
            },
            models: { large: pick, small: { ...pick } },
          }),
          true,
        ),
        file('shell', null, 'shell', lines(exportLine, 'crush')),
      ];
      break;
    }
    case 'gemini-cli':
      files = [
        file('settings', '~/.gemini/settings.json', 'json', jsonFile({ security: { auth: { selectedType: 'gemini-api-key' } }, model: { name: model } }), true),
        file('env', '~/.gemini/.env', 'shell', lines(`GEMINI_API_KEY=${js(keyValue)}`, `GOOGLE_GEMINI_BASE_URL=${js(root)}`), true),
        file('shell', null, 'shell', lines('gemini')),
      ];
      break;
    case 'qwen-code':
      files = [
        file(
          'config',
          '~/.qwen/settings.json',
          'json',
          jsonFile({
            modelProviders: { openai: [{ id: model, name: `${model} (TOLVARA)`, baseUrl: openai, envKey: KEY_VARIABLE }] },
            env: { [KEY_VARIABLE]: keyValue },
            security: { auth: { selectedType: 'openai' } },
            model: { name: model },
          }),
          true,
        ),
        file('shell', null, 'shell', lines('qwen')),
      ];
      break;
    case 'aider':
      files = [
        file(
          'config',
          '~/.aider.conf.yml',
          'yaml',
          lines(
            `model: ${js(`openai/${model}`)}`,
            `weak-model: ${js(`openai/${model}`)}`,
            `editor-model: ${js(`openai/${model}`)}`,
            `openai-api-base: ${js(openai)}`,
            `openai-api-key: ${js(keyValue)}`,
            'show-model-warnings: false',
          ),
          true,
        ),
        file('shell', null, 'shell', lines('aider')),
      ];
      break;
    case 'goose':
      files = [
        file(
          'shell',
          null,
          'shell',
          lines(
            'export GOOSE_PROVIDER=openai',
            `export GOOSE_MODEL=${shellQuote(model)}`,
            `export OPENAI_HOST=${shellQuote(root)}`,
            `export OPENAI_API_KEY=${shellQuote(keyValue)}`,
            'goose session',
          ),
        ),
      ];
      break;
    case 'zed':
      fields = [keyField()];
      files = [
        file(
          'settings',
          '~/.config/zed/settings.json',
          'json',
          jsonFile({
            language_models: {
              openai_compatible: {
                tolvara: { api_url: openai, available_models: [{ name: model, display_name: `${model} (TOLVARA)`, max_tokens: 128000 }] },
              },
            },
          }),
          true,
        ),
      ];
      break;
    case 'cursor':
      fields = [keyField(), field('baseUrl', openai), field('model', model)];
      break;
    case 'cline':
      fields = [field('provider', 'OpenAI Compatible'), field('baseUrl', openai), keyField(), field('model', model)];
      break;
    case 'continue':
      files = [
        file(
          'config',
          '~/.continue/config.yaml',
          'yaml',
          lines(
            'name: TOLVARA',
            'version: 1.0.0',
            'schema: v1',
            'models:',
            `  - name: ${js(`TOLVARA ${model}`)}`,
            '    provider: openai',
            `    model: ${js(model)}`,
            `    apiBase: ${js(openai)}`,
            `    apiKey: ${js(keyValue)}`,
            '    roles:',
            '      - chat',
            '      - edit',
            '      - apply',
          ),
          true,
        ),
      ];
      break;
    case 'cherry-studio':
      fields = [field('provider', 'OpenAI'), field('baseUrl', root), keyField(), field('model', model)];
      break;
    case 'lobechat':
      fields = [field('provider', 'OpenAI'), field('baseUrl', openai), keyField(), field('model', model)];
      break;
    case 'cc-switch':
      fields = [field('provider', 'Claude Code'), field('baseUrl', anthropic), keyField(), field('model', model)];
      files = [file('settings', '~/.claude/settings.json', 'json', jsonFile({ env: envObject() }), true)];
      break;
    case 'claude-desktop':
      fields = [field('baseUrl', anthropic), keyField(), field('model', desktopModelId(model))];
      break;
    case 'custom':
      fields = [field('openaiBaseUrl', openai), field('anthropicBaseUrl', anthropic), keyField(), field('model', model)];
      break;
    case 'curl':
      files = [
        file(
          'request',
          null,
          'shell',
          lines(
            exportLine,
            `curl ${shellQuote(`${openai}/chat/completions`)} \\`,
            `  -H "Authorization: Bearer $${KEY_VARIABLE}" \\`,
            '  -H "Content-Type: application/json" \\',
            `  -d ${shellQuote(JSON.stringify({ model, messages: [{ role: 'user', content: 'Hello' }], max_tokens: 64 }))}`,
          ),
        ),
      ];
      break;
    case 'python':
      files = [
        file('install', null, 'shell', lines('pip install openai', exportLine)),
        file(
          'code',
          'main.py',
          'python',
          lines(
            'import os',
            '',
            'from openai import OpenAI',
            '',
            `client = OpenAI(base_url=${js(openai)}, api_key=os.environ[${js(KEY_VARIABLE)}])`,
            '',
            'response = client.chat.completions.create(',
            `    model=${js(model)},`,
            '    messages=[{"role": "user", "content": "Hello"}],',
            ')',
            'print(response.choices[0].message.content)',
          ),
        ),
      ];
      break;
    case 'node':
      files = [
        file('install', null, 'shell', lines('npm install openai', exportLine)),
        file(
          'code',
          'main.mjs',
          'javascript',
          lines(
            "import OpenAI from 'openai';",
            '',
            `const client = new OpenAI({ baseURL: ${js(openai)}, apiKey: process.env.${KEY_VARIABLE} });`,
            '',
            'const response = await client.chat.completions.create({',
            `  model: ${js(model)},`,
            "  messages: [{ role: 'user', content: 'Hello' }],",
            '});',
            'console.log(response.choices[0].message.content);',
          ),
        ),
      ];
      break;
    case 'anthropic-sdk':
      files = [
        file('install', null, 'shell', lines('pip install anthropic', exportLine)),
        file(
          'code',
          'main.py',
          'python',
          lines(
            'import os',
            '',
            'from anthropic import Anthropic',
            '',
            `client = Anthropic(base_url=${js(anthropic)}, api_key=os.environ[${js(KEY_VARIABLE)}])`,
            '',
            'message = client.messages.create(',
            `    model=${js(model)},`,
            '    max_tokens=1024,',
            '    messages=[{"role": "user", "content": "Hello"}],',
            ')',
            'print("".join(block.text for block in message.content if block.type == "text"))',
          ),
        ),
      ];
      break;
    default:
      throw new ClientAppConfigError('Unsupported client tool.', 'unsupported_tool');
  }

  return { id: app.id, label: app.label, protocol: app.protocol, files, fields, containsSecret: key !== null, usesPlaceholderModel };
}

function hex(text: string): string {
  return [...new TextEncoder().encode(text)].map((b) => b.toString(16).padStart(2, '0')).join('');
}

/** The model id to type into the Claude desktop app, which takes only ids that look like its own. */
export function desktopModelId(value: unknown): string {
  if (typeof value !== 'string' || value === '') return '';
  if (value.startsWith('claude-fw-')) return value;
  if (value.length > 4 && value.slice(-4).toLowerCase() === '[1m]') return `claude-fw-${hex(value)}${value.slice(-4)}`;
  if (value.startsWith('claude-')) return value;
  const open = value.lastIndexOf('[');
  if (value.endsWith(']') && open > 0) {
    return `claude-fw-${hex(value.slice(0, open))}${value.slice(open)}`;
  }
  return `claude-fw-${hex(value)}`;
}

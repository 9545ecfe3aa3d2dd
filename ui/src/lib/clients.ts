// The client tools the page knows, and the rule that turns the program's API address into
// the root address that settings snippets and script addresses build on.

export type ClientGroup = 'app' | 'cli' | 'custom';
export type ClientProtocol = 'anthropic' | 'openai' | 'gemini';

export interface ClientApp {
  id: string;
  label: string;
  group: ClientGroup;
  protocol: ClientProtocol;
}

const row = (id: string, label: string, group: ClientGroup, protocol: ClientProtocol): ClientApp =>
  Object.freeze({ id, label, group, protocol });

/** In display order. */
export const ClientApps: readonly ClientApp[] = Object.freeze([
  row('claude-desktop', 'Claude Desktop', 'app', 'anthropic'),
  row('cline', 'Cline / Roo Code', 'app', 'openai'),
  row('cherry-studio', 'Cherry Studio', 'app', 'openai'),
  row('lobechat', 'LobeChat', 'app', 'openai'),
  row('continue', 'Continue', 'app', 'openai'),
  row('cc-switch', 'CC Switch', 'app', 'anthropic'),
  row('zed', 'Zed', 'app', 'openai'),
  row('cursor', 'Cursor', 'app', 'openai'),
  row('claude-code', 'Claude Code CLI', 'cli', 'anthropic'),
  row('codex', 'ChatGPT Codex CLI / App', 'cli', 'openai'),
  row('opencode', 'OpenCode', 'cli', 'openai'),
  row('kilo', 'Kilo Code CLI', 'cli', 'openai'),
  row('droid', 'Factory Droid', 'cli', 'openai'),
  row('crush', 'Crush', 'cli', 'openai'),
  row('gemini-cli', 'Gemini CLI', 'cli', 'gemini'),
  row('qwen-code', 'Qwen Code', 'cli', 'openai'),
  row('aider', 'aider', 'cli', 'openai'),
  row('goose', 'Goose', 'cli', 'openai'),
  row('curl', 'cURL', 'cli', 'openai'),
  row('custom', 'Custom', 'custom', 'openai'),
  row('python', 'Python (OpenAI SDK)', 'custom', 'openai'),
  row('node', 'Node.js (OpenAI SDK)', 'custom', 'openai'),
  row('anthropic-sdk', 'Anthropic SDK (Python)', 'custom', 'anthropic'),
]);

export function clientApp(id: string): ClientApp | undefined {
  return ClientApps.find((app) => app.id === id);
}

/** The label of a client id anywhere in the page: its label, or the id itself. */
export function clientLabel(id: string): string {
  return clientApp(id)?.label ?? id;
}

export type ClientAppConfigErrorCode =
  | 'missing_base_url'
  | 'invalid_base_url'
  | 'invalid_model'
  | 'invalid_api_key'
  | 'unsupported_tool'
  | 'invalid_wire_api'
  | 'invalid_client_app_input';

export class ClientAppConfigError extends Error {
  readonly code: ClientAppConfigErrorCode;

  constructor(message: string, code: ClientAppConfigErrorCode = 'invalid_client_app_input') {
    super(message);
    this.name = 'ClientAppConfigError';
    this.code = code;
  }
}

/** The gateway's root address: origin and path, without trailing slashes and one final "/v1". */
export function normalizeGatewayUrl(text: string): string {
  const trimmed = String(text ?? '').trim();
  if (trimmed === '') {
    throw new ClientAppConfigError('Gateway URL must be provided.', 'missing_base_url');
  }
  let url: URL;
  try {
    url = new URL(trimmed);
  } catch {
    throw new ClientAppConfigError('Gateway URL must be a valid HTTP(S) URL.', 'invalid_base_url');
  }
  if (
    (url.protocol !== 'http:' && url.protocol !== 'https:') ||
    url.username !== '' ||
    url.password !== '' ||
    url.search !== '' ||
    url.hash !== '' ||
    /[?#]/.test(trimmed)
  ) {
    throw new ClientAppConfigError(
      'Gateway URL must use HTTP(S) without credentials, query, or fragment.',
      'invalid_base_url',
    );
  }
  let path = url.pathname.replace(/\/+$/, '');
  if (path.endsWith('/v1')) {
    path = path.slice(0, -'/v1'.length);
  }
  return url.origin + path;
}

/** The addresses a client is given, from the normalised root. */
export function gatewayAddresses(root: string): { root: string; openai: string; anthropic: string } {
  return { root, openai: `${root}/v1`, anthropic: root };
}

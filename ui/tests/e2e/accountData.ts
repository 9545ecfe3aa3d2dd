// Service answers of one account, as the program hands them to the page, for the browser
// tests of the signed-in screens.

import { APP_INFO } from './support';

export const SIGNED_IN_INFO = { ...APP_INFO, signed_in: true };

export const SUMMARY = {
  user: { email: 'lan@example.com', username: 'lan', display_name: 'Lan Nguyen', avatar_url: null, locale: 'en' },
  plans: [
    { id: 'p1', plan_name: 'Pro', api_name: 'pro-2026', ends_at: '2027-01-31T00:00:00Z', quota_limit: 100, quota_used: 85, binding: 'account' },
    { id: 'p2', plan_name: 'Tokens', api_name: '', ends_at: null, quota_limit: 1000, quota_used: 1200, binding: 'key', api_key_name: 'Work' },
  ],
  wallets: [{ currency: 'USD', balance: '12.5', status: 'active' }],
  currency: { default: 'USD', display: 'USD', rates: [] },
  usage: [
    { key: '1h', requests: 0, succeeded: 0, failed: 0, input_tokens: 0, output_tokens: 0, total_tokens: 0, charged: [] },
    { key: '24h', requests: 3, succeeded: 2, failed: 1, input_tokens: 1200, output_tokens: 300, total_tokens: 1500, charged: [{ currency: 'USD', amount: '0.42' }] },
    { key: '7d', requests: 250000, succeeded: 249000, failed: 1000, input_tokens: 1, output_tokens: 2, total_tokens: 3, charged: [{ currency: 'USD', amount: '10' }] },
  ],
  time_zone: 'UTC',
  generated_at: '2026-12-13T12:00:00Z',
};

export const KEYS = [
  { id: '11111111-1111-4111-8111-111111111111', name: 'Work', key_prefix: 'sk-work12345678', status: 'active' },
  { id: '22222222-2222-4222-8222-222222222222', name: 'Home', key_prefix: 'sk-home87654321', status: 'active' },
];

const tool = (id: string, extra: Record<string, unknown> = {}) => ({
  id,
  cli: null,
  desktop_app: null,
  config_path: null,
  config_exists: false,
  connection: 'none',
  key_prefix: null,
  other_host: null,
  models: [],
  has_backup: false,
  ...extra,
});

export const TOOLS = [
  tool('claude-code', { cli: '/usr/bin/claude', connection: 'tolvara', key_prefix: 'sk-work12345678' }),
  tool('codex', { cli: '/usr/bin/codex', connection: 'tolvara', key_prefix: 'sk-gone99999999' }),
  tool('opencode', { cli: '/usr/bin/opencode', connection: 'other', other_host: 'api.other.test' }),
  tool('kilo'),
  tool('droid'),
  tool('crush'),
  tool('gemini-cli', { cli: '/usr/bin/gemini' }),
  tool('qwen-code'),
  tool('aider'),
];

export const NO_TOOLS = TOOLS.map((t) => ({ ...t, cli: null, connection: 'none', key_prefix: null }));

export const DEVICES = {
  machines: [
    { key: 'm1', label: 'Old laptop', kind: 'computer', online: false, last_used_at: '2026-12-01T10:00:00Z' },
    { key: 'm2', label: 'test-machine', kind: 'computer', online: true, is_current: true },
    { key: 'm3', label: 'Phone', kind: 'phone', online: true },
    { key: 'm4', name: 'Browser A', kind: 'browser', last_used_at: '2026-12-10T10:00:00Z' },
    { key: 'm5', label: 'Desk', kind: 'computer', last_used_at: '2026-12-12T10:00:00Z' },
    { key: 'm6', label: 'Tablet', kind: 'phone' },
    { key: 'm7', label: 'Browser B', kind: 'browser' },
  ],
};

export const THREADS = { items: [{ id: 't1', title: 'Fix the build', project: 'api', device: 'Desk', updated_at: '2026-12-12T09:00:00Z' }, { id: 't2' }] };

export const SUITE = [
  { id: 'cli', installed: true, version: '1.0.0', latest: '1.1.0', update: true, can_install: true, editors: [] },
  { id: 'ide', installed: false, version: null, latest: '2.0.0', update: false, can_install: true, editors: [] },
  { id: 'extension', installed: false, version: null, latest: null, update: false, can_install: false, editors: [] },
];

export const BREAKDOWN = {
  currency: 'USD',
  from: '2026-12-07T00:00:00Z',
  to: '2026-12-13T12:00:00Z',
  totals: { request_count: 30, input_tokens: 100, output_tokens: 50, total_charged: '1.5' },
  series: [
    { usage_date: '2026-12-07', request_count: 20, total_charged: '1' },
    { usage_date: '2026-12-08', request_count: 0, total_charged: '0' },
    { usage_date: '2026-12-09', request_count: 10, total_charged: '0.5' },
  ],
  keys: [
    { api_key_id: KEYS[0].id, name: 'Work', request_count: 20, total_charged: '1' },
    { api_key_id: 'k-x', name: '', request_count: 10, total_charged: '0.5' },
  ],
  models: [
    { model: 'claude-sonnet', request_count: 10, total_charged: '1' },
    { model: 'gpt-5', request_count: 20, total_charged: '0.5' },
  ],
};

export const ACCOUNT_ANSWERS = {
  app_info: SIGNED_IN_INFO,
  summary: SUMMARY,
  keys_list: KEYS,
  detect_tools: TOOLS,
  devices_list: DEVICES,
  agent_threads: THREADS,
  suite_apps: SUITE,
  usage_breakdown: BREAKDOWN,
  device_keys: [{ id: KEYS[0].id, name: 'Work', tool: 'claude-code', created_at: 0 }],
};

export const NOT_FOUND = { kind: 'http', status: 404, code: null, message: 'Not Found' };

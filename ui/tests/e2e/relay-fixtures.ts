// Relay statuses, keys and key models for the relay panel's browser tests, and the Connect
// screen opened on the Antigravity entry, where the panel lives.

import { APP_INFO } from './support';

export const KEYS = [
  { id: 'k1', name: 'Laptop', key_prefix: 'sk-tv-abc123', status: 'active' },
  { id: 'k2', name: 'Old', key_prefix: 'sk-tv-zzz999', status: 'revoked' },
];
export const KEY_MODELS = [
  { id: 'glm-4.6', name: 'GLM 4.6' },
  { id: 'gemini-pro', name: 'Gemini Pro (TOLVARA)', vision: true },
  { id: 'qwen3-coder', name: 'Qwen3 Coder' },
];

export const LINUX = {
  supported: false,
  apps: [],
  installed: { ca: false, ca_every_host: false, trusted: false, hosts: { ours: false, older: false, others: [] }, login_item: false, ca_variable: 'missing' },
  relay: null,
  state: null,
  current: false,
  key_id: null,
  key_name: null,
  has_key: false,
  paused: false,
  models: {},
  antigravity_models: [
    { id: 'gemini-pro', name: 'Gemini 3 Pro', seen: false },
    { id: 'claude-sonnet', name: 'Claude Sonnet', seen: false },
  ],
  list_tolvara: false,
  listed: [],
  quota_fallback: null,
  log_path: '/home/u/.local/share/x/antigravity/relay.log',
};

export const OFF = { ...LINUX, supported: true, apps: ['Antigravity'] };
export const ON = {
  ...OFF,
  installed: { ca: true, ca_every_host: true, trusted: true, hosts: { ours: true, older: false, others: [] }, login_item: true, ca_variable: 'ours' },
  relay: { version: '1.3.9', to_tolvara: 4, to_google: 20, recent: [{ at: 1767225600, model: 'gemini-pro', to: 'tolvara', target: 'glm-4.6', status: 200, ms: 850, google_quota: false }] },
  current: true,
  key_id: 'k1',
  key_name: 'Laptop',
  has_key: true,
  models: { 'gemini-pro': 'glm-4.6' },
};

/** The program's answers for the Connect screen around the relay panel (no tool detected). */
export const RELAY_SCREEN_ANSWERS = {
  app_info: { ...APP_INFO, signed_in: true },
  detect_tools: [],
  keys_list: KEYS,
  key_models: KEY_MODELS,
  catalog: { skills: [], addons: [] },
  summary: {},
};

/** Local storage that opens the Connect screen on the Antigravity entry, without the first-run card. */
export const RELAY_SCREEN_STORAGE = { 'tva.choice.onboarding.done': '1', 'tva.choice.tool': 'antigravity' };

// Answers of the program and the service for the Sell screen's browser tests.

import { APP_INFO } from './support';

export const SOURCE_ID = '5a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d';
export const NEW_SOURCE_ID = '6b2c3d4e-5f6a-4b7c-9d8e-0f1a2b3c4d5e';

export function sellStatus(over: { running?: boolean; paused?: boolean; tunnel?: unknown; proxy?: string | null; hours?: unknown; url?: string } = {}) {
  return {
    settings: {
      source_id: null,
      source_name: null,
      local_url: over.url ?? 'http://127.0.0.1:11434',
      local_kind: 'ollama',
      max_concurrency: 4,
      hours: over.hours ?? null,
      utc_offset_minutes: 0,
      paused: over.paused ?? false,
      selling: over.running ?? false,
    },
    has_token: false,
    token_source: null,
    has_local_key: false,
    proxy: over.proxy ?? null,
    within_hours: true,
    running: over.running ?? false,
    tunnel: over.tunnel ?? null,
    kinds: ['9router', 'cliproxyapi', 'litellm', 'ollama', 'lmstudio', 'newapi'],
  };
}

export const ONLINE = { state: 'online', source_name: 'Ollama · test-machine', in_flight: 1, max_concurrency: 4, served: 12, failed: 1, retry_at: null, last_error: null };

export const READY_PROGRAM = {
  program_enabled: true,
  tunnel_enabled: true,
  profile: { id: 'p' },
  currency: 'USD',
  stats: { earned_today: '1.5', requests_today: 7 },
  deposit_amount: 0,
  deposit: null,
  wallet_available: '20',
  eligibility: { email_verified: true, mfa_enabled: true, payout_account: true, deposit_ready: true, wallet_covers_deposit: true, terms_current: true },
  max_models_per_source: 0,
};

export const ACTIVE_SOURCE = { id: SOURCE_ID, name: 'Home Ollama', status: 'active', transport: 'tunnel', model_count: 2, tunnel: { online: false } };

export const MODELS = [
  { table_model_id: 't-llama', public_model_id: 'meta/Llama-3.1-8B', display_name: 'Llama 3.1 8B', listed: { input_per_million: 0.1, output_per_million: 0.2 }, currency: 'USD' },
  { table_model_id: 't-qwen', public_model_id: 'qwen3-coder-30b', display_name: 'Qwen3 Coder', listed: { input_per_million: '0.3', output_per_million: '1.2' }, currency: 'USD' },
  { table_model_id: 't-gone', public_model_id: 'not-served-here' },
];

export const SELL_ANSWERS = {
  app_info: { ...APP_INFO, signed_in: true },
  sell_status: sellStatus(),
  sell_detect: [{ kind: 'ollama', url: 'http://127.0.0.1:11434', status: 200, models: 2 }],
  sell_check: { ok: true, status: 200, models: ['llama3.1-8b', 'qwen3-coder-30b'], error: null },
  supplier_local_models: null,
  supplier_program: READY_PROGRAM,
  supplier_sources: [ACTIVE_SOURCE],
  supplier_earnings: {
    days: [{ served: 3, earned: '1.25' }, { served: 4, earned: '2' }],
    accrued: '0.5',
    currency: 'USD',
    by_source: [{ key: SOURCE_ID, label: 'Home Ollama', served: 7, earned: '3.25' }],
    by_model: [],
  },
  supplier_models: MODELS,
  desktop_prefs: { background: true, autostart: true },
};

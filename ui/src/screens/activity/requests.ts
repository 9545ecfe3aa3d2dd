// The Activity screen's readings: a page of requests, the query that asks for one, and the
// service's notices.

type Obj = Record<string, unknown>;

const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);
const nonBlank = (v: unknown): string | null => (typeof v === 'string' && v.trim() !== '' ? v : null);
const finite = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);

export const FailureReasons = [
  'client_closed',
  'service_error',
  'service_busy',
  'no_result',
  'bad_response',
  'not_routed',
  'invalid_request',
  'insufficient_funds',
  'rate_limited',
  'not_allowed',
] as const;
export type FailureReason = (typeof FailureReasons)[number];

export type RequestStatus = 'success' | 'failed' | 'unknown' | 'rejected';

export interface RequestRow {
  id: string;
  createdAt: string;
  model: string;
  modelName: string | null;
  status: RequestStatus;
  statusCode: number | null;
  failureReason: FailureReason | null;
  message: string | null;
  keyId: string | null;
  keyName: string | null;
  keyPrefix: string | null;
  latencyMs: number | null;
  inputTokens: number | null;
  outputTokens: number | null;
  charged: string | null;
  currency: string | null;
  streaming: boolean;
  clientApi: string | null;
}

export interface RequestPage {
  rows: RequestRow[];
  page: number;
  perPage: number;
  total: number;
  totalPages: number;
}

export const PER_PAGE = 30;
export const ALL_KEYS = '__all__';

function readRow(item: Obj): RequestRow | null {
  const id = nonBlank(item.request_id);
  if (id === null) return null;
  const key = isObj(item.api_key) ? item.api_key : {};
  const rejection = isObj(item.rejection) ? item.rejection : {};
  const status = item.status === 'success' || item.status === 'failed' || item.status === 'rejected' ? item.status : 'unknown';
  const reason = (FailureReasons as readonly unknown[]).includes(item.failure_reason) ? (item.failure_reason as FailureReason) : null;
  const charged = item.user_charged;
  return {
    id,
    createdAt: typeof item.created_at === 'string' ? item.created_at : '',
    model: nonBlank(item.public_model) ?? nonBlank(item.virtual_model) ?? '—',
    modelName: nonBlank(item.model_name),
    status,
    statusCode: finite(item.status_code),
    failureReason: reason,
    message: nonBlank(rejection.message),
    keyId: nonBlank(key.id),
    keyName: nonBlank(key.name),
    keyPrefix: nonBlank(key.prefix),
    latencyMs: finite(item.total_latency_ms),
    inputTokens: finite(item.input_tokens),
    outputTokens: finite(item.output_tokens),
    charged: charged === null || charged === undefined ? null : String(charged),
    currency: nonBlank(item.price_currency),
    streaming: item.is_streaming === true,
    clientApi: nonBlank(item.client_api),
  };
}

export function readRequestPage(answer: unknown): RequestPage {
  const raw = isObj(answer) ? answer : {};
  const paging = isObj(raw.pagination) ? raw.pagination : {};
  const rows = (Array.isArray(raw.data) ? raw.data : []).filter(isObj).map(readRow).filter((r): r is RequestRow => r !== null);
  return {
    rows,
    page: Math.max(1, finite(paging.page) ?? 1),
    perPage: Math.max(1, finite(paging.per_page) ?? PER_PAGE),
    total: finite(paging.total) ?? 0,
    totalPages: finite(paging.total_pages) ?? 0,
  };
}

/** The requests_list query: texts only. */
export function requestQuery(page: number, failedOnly: boolean, keyId: string): Record<string, string> {
  const query: Record<string, string> = { page: String(page), per_page: String(PER_PAGE), with_total: 'true' };
  if (failedOnly) query.status = 'failed';
  if (keyId !== ALL_KEYS) query.api_key_id = keyId;
  return query;
}

/** Page 1 replaces the list; a later page adds the rows not listed yet. */
export function mergeRows(shown: readonly RequestRow[], page: RequestPage, n: number): RequestRow[] {
  if (n === 1) return page.rows;
  const seen = new Set(shown.map((r) => r.id));
  return [...shown, ...page.rows.filter((r) => !seen.has(r.id))];
}

/** The failure line's text key, or none for a request that went well. */
export function failureKey(row: RequestRow): string | null {
  if (row.status === 'success') return null;
  if (row.status === 'rejected') return 'activity.rejected';
  return `activity.reasons.${row.failureReason ?? 'unknown'}`;
}

export function failureSuffix(row: RequestRow): string {
  let text = row.statusCode !== null && row.statusCode !== 0 ? ` (HTTP ${row.statusCode})` : '';
  if (row.message !== null) text += `: ${row.message}`;
  return text;
}

export interface NoticeItem {
  id: string;
  type: string;
  title: string;
  message: string | null;
  isRead: boolean;
  createdAt: string;
}

export function readNotices(answer: unknown): NoticeItem[] {
  const list = Array.isArray(answer) ? answer : isObj(answer) && Array.isArray(answer.data) ? answer.data : [];
  const items: NoticeItem[] = [];
  for (const n of list) {
    if (!isObj(n)) continue;
    const id = nonBlank(n.id);
    const title = nonBlank(n.title);
    if (id === null || title === null) continue;
    items.push({
      id,
      type: typeof n.type === 'string' ? n.type : '',
      title,
      message: nonBlank(n.message),
      isRead: n.is_read === true,
      createdAt: typeof n.created_at === 'string' ? n.created_at : '',
    });
  }
  return items;
}

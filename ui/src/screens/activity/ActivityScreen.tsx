// The Activity screen: the account's recent requests, thirty at a time with filters, and the
// service's notices with their read marks.

import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { ChoicePicker } from '../../controls/ChoicePicker';
import { Segmented } from '../../controls/form';
import { BusyButton, BusyLine, Notice, Spinner, StatusDot, type DotTone } from '../../controls/marks';
import { TabStrip } from '../../controls/reveal';
import { CommandClient, errorText } from '../../lib/client';
import { formatCount, formatDayTime, formatLatency, formatMoney, NONE } from '../../lib/format';
import { useLanguage } from '../../lib/language';
import { readAccountSummary, type AccountSummary } from '../../lib/summary';
import { useShell, useSignedOutGuard } from '../../shell/context';
import { readActiveKeys, type KeyRecord } from '../connect/model';
import {
  ALL_KEYS,
  failureKey,
  failureSuffix,
  mergeRows,
  readNotices,
  readRequestPage,
  requestQuery,
  type NoticeItem,
  type RequestRow,
} from './requests';
import '../screens.css';

const NOTICES_SHOWN = 30;
const ignore = () => undefined;

const DOTS: Record<RequestRow['status'], DotTone> = { success: 'ok', unknown: 'warn', failed: 'error', rejected: 'error' };

export function ActivityScreen() {
  const { t } = useLanguage();
  const guard = useSignedOutGuard();
  const [tab, setTab] = useState<'requests' | 'notices'>('requests');
  const [summary, setSummary] = useState<AccountSummary | null>(null);
  const [keys, setKeys] = useState<KeyRecord[]>([]);
  const [notices, setNotices] = useState<NoticeItem[] | null>(null);
  const [noticeError, setNoticeError] = useState<string | null>(null);
  const live = useRef(true);
  useEffect(() => () => void (live.current = false), []);

  const loadNotices = useCallback(() => {
    return guard(() => CommandClient.notificationsList()).then(
      (answer) => {
        if (!live.current) return;
        setNotices(readNotices(answer));
        setNoticeError(null);
      },
      (e: unknown) => {
        if (live.current) setNoticeError(errorText(e));
      },
    );
  }, [guard]);

  useEffect(() => {
    guard(() => CommandClient.summary()).then((answer) => live.current && setSummary(readAccountSummary(answer)), ignore);
    guard(() => CommandClient.keysList()).then((answer) => live.current && setKeys(readActiveKeys(answer)), ignore);
    loadNotices();
  }, []);

  const unread = (notices ?? []).filter((n) => !n.isRead).length;
  return (
    <section class="screen activity" data-screen="activity">
      <h1 class="screen-title">{t('nav.activity')}</h1>
      <TabStrip
        label={t('nav.activity')}
        tabs={[
          { id: 'requests', label: t('activity.requests') },
          { id: 'notices', label: unread > 0 ? `${t('activity.notices')} (${unread})` : t('activity.notices') },
        ]}
        selected={tab}
        onSelect={(id) => setTab(id as 'requests' | 'notices')}
      />
      {tab === 'requests' ? (
        <Requests summary={summary} keys={keys} />
      ) : (
        <Notices notices={notices} error={noticeError} onReload={loadNotices} onError={setNoticeError} onRead={(id) => setNotices((list) => (list ?? []).map((n) => (n.id === id ? { ...n, isRead: true } : n)))} />
      )}
    </section>
  );
}

function Requests({ summary, keys }: { summary: AccountSummary | null; keys: KeyRecord[] }) {
  const { t, language } = useLanguage();
  const { refreshTick } = useShell();
  const guard = useSignedOutGuard();
  const [failedOnly, setFailedOnly] = useState(false);
  const [keyId, setKeyId] = useState(ALL_KEYS);
  const [rows, setRows] = useState<RequestRow[]>([]);
  const [page, setPage] = useState(0);
  const [pages, setPages] = useState(0);
  const [busy, setBusy] = useState(false);
  const [loaded, setLoaded] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [expanded, setExpanded] = useState<string | null>(null);
  const attempt = useRef(0);
  const rowsRef = useRef(rows);
  rowsRef.current = rows;

  const load = useCallback(
    (n: number) => {
      const mine = ++attempt.current;
      setBusy(true);
      guard(() => CommandClient.requestsList(requestQuery(n, failedOnly, keyId))).then(
        (answer) => {
          if (mine !== attempt.current) return;
          const next = readRequestPage(answer);
          setRows(mergeRows(rowsRef.current, next, n));
          setPage(next.page);
          setPages(next.totalPages);
          setError(null);
          setBusy(false);
          setLoaded(true);
        },
        (e: unknown) => {
          if (mine !== attempt.current) return;
          setError(errorText(e));
          setBusy(false);
          setLoaded(true);
        },
      );
    },
    [failedOnly, keyId, guard],
  );
  useEffect(() => {
    load(1);
    return () => {
      attempt.current += 1;
    };
  }, [load, refreshTick]);

  const keyOptions = [
    { value: ALL_KEYS, label: t('activity.allKeys') },
    ...keys.map((k) => ({ value: k.id, label: k.name, detail: k.keyPrefix.slice(-6), monoDetail: true, keywords: k.keyPrefix })),
  ];

  return (
    <div class="panel" data-tab="requests">
      <div class="filters">
        <span class="label">{t('activity.status')}</span>
        <Segmented
          label={t('activity.status')}
          choices={[
            { value: 'all' as const, label: t('activity.all') },
            { value: 'failed' as const, label: t('activity.failedOnly') },
          ]}
          value={failedOnly ? 'failed' : 'all'}
          onChange={(v) => setFailedOnly(v === 'failed')}
        />
        <ChoicePicker
          value={keyId}
          options={keyOptions}
          onChange={setKeyId}
          label={t('connect.key')}
          title={t('picker.chooseKey')}
          searchHint={t('picker.searchKeys')}
        />
        <button type="button" class="icon-button" aria-label={t('common.refresh')} aria-busy={busy || undefined} disabled={busy} onClick={() => load(1)}>
          {busy ? <Spinner /> : <span aria-hidden="true">↻</span>}
        </button>
      </div>
      {error !== null && (
        <Notice
          tone="error"
          action={
            <button type="button" class="button" onClick={() => load(1)}>
              {t('common.retry')}
            </button>
          }
        >
          {error}
        </Notice>
      )}
      {rows.length === 0 && !busy && error === null && loaded && <p class="muted">{t('activity.empty')}</p>}
      <ul class="plain-list" data-part="requests">
        {rows.map((row) => (
          <li key={row.id}>
            <RequestEntry row={row} summary={summary} open={expanded === row.id} onToggle={() => setExpanded((e) => (e === row.id ? null : row.id))} />
          </li>
        ))}
      </ul>
      <div class="card-foot">
        {page < pages && (
          <BusyButton class="button" busy={busy} onClick={() => load(page + 1)}>
            {t('activity.more')}
          </BusyButton>
        )}
        <button type="button" class="link" onClick={() => CommandClient.openWeb(`/${language}/dashboard/usage/requests`).catch(ignore)}>
          {t('activity.onWeb')}
        </button>
      </div>
    </div>
  );
}

function RequestEntry({ row, summary, open, onToggle }: { row: RequestRow; summary: AccountSummary | null; open: boolean; onToggle: () => void }) {
  const { t, language } = useLanguage();
  const failure = failureKey(row);
  const charge = row.charged !== null && row.currency !== null && summary !== null ? formatMoney(row.charged, row.currency, language, summary) : NONE;
  const tokens = `${formatCount(row.inputTokens ?? 0, language)} → ${formatCount(row.outputTokens ?? 0, language)}`;
  return (
    <div class="entry" data-request={row.id} data-status={row.status}>
      <button type="button" class="entry-toggle" aria-expanded={open} onClick={onToggle}>
        <span class="entry-head">
          <StatusDot tone={DOTS[row.status]} />
          <span class="row-label" title={row.model}>
            {row.modelName ?? row.model}
          </span>
          <span class="muted small">{formatDayTime(row.createdAt, language)}</span>
        </span>
        <span class="muted small entry-line">{[row.keyName ?? t('activity.noKey'), tokens, charge, formatLatency(row.latencyMs, language)].join(' · ')}</span>
        {failure !== null && (
          <span class="small danger-text" data-part="failure">
            {t(failure)}
            {failureSuffix(row)}
          </span>
        )}
      </button>
      {open && (
        <dl class="details">
          <dt>{t('activity.requestId')}</dt>
          <dd class="mono">{row.id}</dd>
          <dt>{t('connect.model')}</dt>
          <dd>{row.model}</dd>
          {row.keyPrefix !== null && (
            <>
              <dt>{t('connect.key')}</dt>
              <dd class="mono">{row.keyPrefix}</dd>
            </>
          )}
          {row.clientApi !== null && (
            <>
              <dt>{t('activity.clientApi')}</dt>
              <dd>{row.clientApi}</dd>
            </>
          )}
          <dt>{t('activity.streaming')}</dt>
          <dd>{row.streaming ? t('common.yes') : t('common.no')}</dd>
        </dl>
      )}
    </div>
  );
}

function Notices({
  notices,
  error,
  onReload,
  onError,
  onRead,
}: {
  notices: NoticeItem[] | null;
  error: string | null;
  onReload: () => Promise<void>;
  onError: (message: string) => void;
  onRead: (id: string) => void;
}) {
  const { t, language } = useLanguage();
  const guard = useSignedOutGuard();
  const [busy, setBusy] = useState(false);
  const unread = (notices ?? []).some((n) => !n.isRead);

  const readAll = () => {
    setBusy(true);
    guard(() => CommandClient.notificationsReadAll())
      .then(onReload, (e: unknown) => onError(errorText(e)))
      .finally(() => setBusy(false));
  };
  const read = (notice: NoticeItem) => {
    if (notice.isRead) return;
    onRead(notice.id);
    guard(() => CommandClient.notificationRead(notice.id)).catch(ignore);
  };

  return (
    <div class="panel" data-tab="notices">
      {unread && (
        <div class="card-foot">
          <span />
          <BusyButton class="button ghost small" busy={busy} onClick={readAll}>
            {t('activity.readAll')}
          </BusyButton>
        </div>
      )}
      {error !== null && <Notice tone="error">{error}</Notice>}
      {notices === null ? (
        error === null && <BusyLine>{t('common.loading')}</BusyLine>
      ) : notices.length === 0 ? (
        <p class="muted">{t('activity.noNotices')}</p>
      ) : (
        <ul class="plain-list" data-part="notices">
          {notices.slice(0, NOTICES_SHOWN).map((n) => (
            <li key={n.id}>
              <button type="button" class={`entry ${n.isRead ? 'read' : 'unread'}`} data-notice={n.id} onClick={() => read(n)}>
                <span class="entry-head">
                  <span class="row-label">{n.title}</span>
                  <span class="muted small">{formatDayTime(n.createdAt, language)}</span>
                </span>
                {n.message !== null && <span class="small">{n.message}</span>}
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

// A panel's setup run: starting it, following its lines and end, and the log that shows them.

import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { BusyLine, Notice } from '../../controls/marks';
import { BackendEvents, CommandClient, errorText } from '../../lib/client';
import { useLanguage } from '../../lib/language';
import { useBackendEvent } from '../../lib/useBackendEvent';
import { useShell, useSignedOutGuard } from '../../shell/context';
import { RunFollower, failureText, readRunEnd, readRunLine, runSucceeded, type RunEnd, type RunLine, type RunRequest } from './runs';

export interface RunState {
  starting: boolean;
  running: boolean;
  action: string | null;
  lines: RunLine[];
  done: RunEnd | null;
  error: string | null;
}

export interface RunTracker extends RunState {
  run: (request: RunRequest, action: string) => Promise<void>;
  runWith: (start: () => Promise<unknown>, action: string) => Promise<void>;
  stop: () => void;
  clear: () => void;
}

export function useRunTracker(onFinish?: (end: RunEnd) => void): RunTracker {
  const guard = useSignedOutGuard();
  const follower = useRef(new RunFollower());
  const finish = useRef(onFinish);
  finish.current = onFinish;
  const [starting, setStarting] = useState(false);
  const [action, setAction] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [, setVersion] = useState(0);
  const redraw = () => setVersion((v) => v + 1);

  const finished = () => {
    const end = follower.current.end;
    redraw();
    if (end) finish.current?.(end);
  };

  useBackendEvent(BackendEvents.setupLine, (payload) => {
    const line = readRunLine(payload);
    if (line && follower.current.line(line)) redraw();
  });
  useBackendEvent(BackendEvents.setupDone, (payload) => {
    const end = readRunEnd(payload);
    if (end && follower.current.ended(end)) finished();
  });

  const runWith = useCallback(async (start: () => Promise<unknown>, label: string) => {
    const f = follower.current;
    f.starting();
    setError(null);
    setAction(label);
    setStarting(true);
    redraw();
    try {
      const run = await guard(start);
      if (typeof run !== 'number') throw new Error(String(run));
      if (f.started(run)) finished();
    } catch (e) {
      f.stopBuffering();
      setError(errorText(e));
    } finally {
      f.stopBuffering();
      setStarting(false);
      redraw();
    }
  }, []);

  const run = useCallback((request: RunRequest, label: string) => runWith(() => CommandClient.setupRun(request), label), [runWith]);

  const f = follower.current;
  const running = starting || f.run !== null;
  return {
    starting,
    running,
    action: running ? action : null,
    lines: f.lines,
    done: f.end,
    error,
    run,
    runWith,
    stop: () => {
      CommandClient.setupCancel().catch(() => undefined);
    },
    clear: () => {
      f.lines = [];
      f.end = null;
      setError(null);
      redraw();
    },
  };
}

const MARKS: Record<string, string> = { ok: '✓', info: '•', warn: '!', fail: '✕' };

export function RunLog({ tracker, tool }: { tracker: RunTracker; tool: string }) {
  const { t } = useLanguage();
  const { openDialog } = useShell();
  const box = useRef<HTMLDivElement>(null);
  const [rawOpen, setRawOpen] = useState(false);
  const { running, starting, lines, done, error } = tracker;

  useEffect(() => {
    const el = box.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [lines.length]);

  if (!running && lines.length === 0 && !done && error === null) return null;

  const levelled = lines.filter((l) => l.level !== null);
  const raw = lines.filter((l) => l.level === null && l.text.trim() !== '');

  let outcome = null;
  if (done && !running) {
    if (runSucceeded(done)) {
      outcome = <Notice tone="success">{t('connect.done')}</Notice>;
    } else if (done.cancelled) {
      outcome = <Notice tone="warning">{t('connect.cancelled')}</Notice>;
    } else if (done.timed_out) {
      outcome = <Notice tone="error">{t('connect.timedOut')}</Notice>;
    } else {
      const first = failureText(done, lines) ?? t('connect.exitCode', { code: done.code ?? '?' });
      outcome = (
        <Notice
          tone="error"
          action={
            <button type="button" class="button small" onClick={() => openDialog('diagnostics')}>
              {t('more.diagnostics')}
            </button>
          }
        >
          <span class="run-failure">{first}</span>
          {'\n'}
          {t('connect.failedNext', { tool })}
        </Notice>
      );
    }
  }

  return (
    <div class="run-log">
      {levelled.length > 0 && (
        <div class="run-lines" ref={box} role="log">
          {levelled.map((line, i) => (
            <div key={i} class={`run-line ${line.level}`}>
              <span class="run-mark" aria-hidden="true">
                {MARKS[line.level as string]}
              </span>
              <span>{line.text}</span>
            </div>
          ))}
        </div>
      )}
      {starting ? (
        <BusyLine>{t('connect.preparing')}</BusyLine>
      ) : (
        running && (
          <div class="row">
            <BusyLine>{t('connect.running')}</BusyLine>
            <button type="button" class="button small" onClick={tracker.stop}>
              {t('connect.stop')}
            </button>
          </div>
        )
      )}
      {raw.length > 0 && (
        <div class="run-raw">
          <button type="button" class="link-button" aria-expanded={rawOpen} onClick={() => setRawOpen(!rawOpen)}>
            {`${rawOpen ? t('common.hide') : t('common.show')} · ${raw.length} log`}
          </button>
          {rawOpen && <pre class="code">{raw.map((l) => l.text).join('\n')}</pre>}
        </div>
      )}
      {error !== null && <Notice tone="error">{error}</Notice>}
      {outcome}
    </div>
  );
}

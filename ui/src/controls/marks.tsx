// Small shared pieces: notices, empty states, status dots, badges, busy marks and buttons.

import type { ComponentChildren, JSX } from 'preact';

export type NoticeTone = 'info' | 'success' | 'warning' | 'error';

/** An inline banner; errors are announced as alerts, the rest as status. */
export function Notice({ tone = 'info', children, action }: { tone?: NoticeTone; children: ComponentChildren; action?: ComponentChildren }) {
  return (
    <div class={`notice ${tone}`} role={tone === 'error' ? 'alert' : 'status'}>
      <div class="notice-text">{children}</div>
      {action && <div class="notice-action">{action}</div>}
    </div>
  );
}

export function EmptyState({ icon, title, text, action }: { icon?: ComponentChildren; title: string; text?: ComponentChildren; action?: ComponentChildren }) {
  return (
    <div class="empty-state">
      {icon && <div class="empty-icon">{icon}</div>}
      <p class="empty-title">{title}</p>
      {text && <p class="muted">{text}</p>}
      {action}
    </div>
  );
}

export type DotTone = 'ok' | 'warn' | 'off' | 'error';

export function StatusDot({ tone, label }: { tone: DotTone; label?: string }) {
  return <span class={`dot ${tone}`} role={label ? 'img' : undefined} aria-label={label} aria-hidden={label ? undefined : true} />;
}

export type BadgeTone = 'neutral' | 'brand' | 'success' | 'warning' | 'danger';

export function Badge({ tone = 'neutral', children }: { tone?: BadgeTone; children: ComponentChildren }) {
  return <span class={`badge ${tone}`}>{children}</span>;
}

export function Spinner({ label }: { label?: string }) {
  return <span class="spinner" role={label ? 'img' : undefined} aria-label={label} aria-hidden={label ? undefined : true} />;
}

type ButtonProps = JSX.ButtonHTMLAttributes<HTMLButtonElement> & { busy?: boolean; autofocus?: boolean };

/** A button that shows a spinner and takes no press while busy. */
export function BusyButton({ busy = false, disabled, autofocus, children, class: cls, ...rest }: ButtonProps) {
  return (
    <button
      type="button"
      {...rest}
      class={cls ?? 'button'}
      disabled={disabled || busy}
      aria-busy={busy || undefined}
      data-autofocus={autofocus || undefined}
    >
      {busy && <Spinner />}
      {children}
    </button>
  );
}

/** A busy line: spinner and text. */
export function BusyLine({ children }: { children: ComponentChildren }) {
  return (
    <p class="busy-line" role="status">
      <Spinner />
      <span>{children}</span>
    </p>
  );
}

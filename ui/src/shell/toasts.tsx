// Short messages over the page. At most three show; each goes after 4 s, or 8 s when it
// carries an action.

import { useEffect, useState } from 'preact/hooks';

export type ToastTone = 'error' | 'success' | 'info';

export interface ToastAction {
  label: string;
  run: () => void;
}

export interface Toast {
  text: string;
  tone?: ToastTone;
  action?: ToastAction;
}

interface ShownToast extends Toast {
  id: number;
}

export const TOAST_LIMIT = 3;

/** The list after adding a toast: all but the newest two are dropped first. */
export function withToast<T>(list: readonly T[], toast: T): T[] {
  return [...list.slice(-(TOAST_LIMIT - 1)), toast];
}

export function toastLifetime(toast: Toast): number {
  return toast.action ? 8000 : 4000;
}

let shown: ShownToast[] = [];
let nextId = 1;
const watchers = new Set<(list: ShownToast[]) => void>();

function publish(list: ShownToast[]): void {
  shown = list;
  watchers.forEach((w) => w(list));
}

function dismiss(id: number): void {
  publish(shown.filter((t) => t.id !== id));
}

export function showToast(toast: Toast): void {
  const entry = { ...toast, id: nextId++ };
  publish(withToast(shown, entry));
  setTimeout(() => dismiss(entry.id), toastLifetime(toast));
}

export function Toasts() {
  const [list, setList] = useState(shown);
  useEffect(() => {
    watchers.add(setList);
    setList(shown);
    return () => {
      watchers.delete(setList);
    };
  }, []);
  return (
    <div class="toasts" aria-live="polite">
      {list.map((toast) => (
        <div key={toast.id} class={`toast ${toast.tone ?? 'info'}`} role={toast.tone === 'error' ? 'alert' : 'status'}>
          <span>{toast.text}</span>
          {toast.action && (
            <button
              type="button"
              class="link"
              onClick={() => {
                dismiss(toast.id);
                toast.action?.run();
              }}
            >
              {toast.action.label}
            </button>
          )}
        </div>
      ))}
    </div>
  );
}

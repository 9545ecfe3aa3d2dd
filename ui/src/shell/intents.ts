// Work handed from one part of the page to a screen that may not be shown yet: the shell,
// the palette and the alerts queue an intent, the screen takes it when it is shown.

import { useEffect, useRef } from 'preact/hooks';

export type Intent =
  | { kind: 'tool'; tool: string }
  | { kind: 'apply' }
  | { kind: 'check' }
  | { kind: 'sell-source'; source: string };

export type IntentKind = Intent['kind'];

export const INTENT_EVENT = 'tva:intent';

// At most one intent of each kind, in the order the kinds were first queued.
let queue: Intent[] = [];

/** Takes the place of a queued intent of the same kind (else joins the end), then tells the shown screens. */
export function queueIntent(intent: Intent): void {
  queue = queue.some((i) => i.kind === intent.kind) ? queue.map((i) => (i.kind === intent.kind ? intent : i)) : [...queue, intent];
  globalThis.dispatchEvent?.(new CustomEvent(INTENT_EVENT));
}

/** Removes the queued intents of these kinds and returns them in queue order. */
export function takeIntents(kinds: readonly IntentKind[]): Intent[] {
  const taken = queue.filter((i) => kinds.includes(i.kind));
  queue = queue.filter((i) => !kinds.includes(i.kind));
  return taken;
}

/** While the calling view is shown: takes its intents on mount and on every new one. */
export function useIntents(kinds: readonly IntentKind[], handler: (intent: Intent) => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  const key = kinds.join(' ');
  useEffect(() => {
    const wanted = key.split(' ') as IntentKind[];
    const take = () => takeIntents(wanted).forEach((intent) => latest.current(intent));
    take();
    addEventListener(INTENT_EVENT, take);
    return () => removeEventListener(INTENT_EVENT, take);
  }, [key]);
}

const SELL_ACTION = /^sell:([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})$/;

/** The seller source id of a "sell:" action with a lower-case UUID; null for anything else. */
export function sellActionSource(text: unknown): string | null {
  if (typeof text !== 'string') return null;
  const match = SELL_ACTION.exec(text);
  return match ? match[1] : null;
}

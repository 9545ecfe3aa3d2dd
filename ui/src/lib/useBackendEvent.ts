import { useEffect, useRef } from 'preact/hooks';
import type { Unlisten } from './client';

type Subscribe = (handler: (payload: unknown) => void) => Promise<Unlisten>;

/**
 * Follows one program event while the view is mounted. Leaving waits for the listen answer,
 * then unlistens, so no listener outlives its view.
 */
export function useBackendEvent(subscribe: Subscribe, handler: (payload: unknown) => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    let active = true;
    const pending = subscribe((payload) => {
      if (active) {
        latest.current(payload);
      }
    });
    pending.catch(() => undefined);
    return () => {
      active = false;
      pending.then((stop) => stop()).catch(() => undefined);
    };
  }, [subscribe]);
}

// Answers of the program that the Connect screen's browser tests share, and their wait.

import { expect } from 'vitest';

/** Polls until the check passes, within the suite's limit for every wait. */
export function eventually<T>(read: () => Promise<T> | T) {
  return expect.poll(read);
}

/** A tool as detect_tools reports it: installed and not set up unless told otherwise. */
export function toolStatus(id: string, over: Record<string, unknown> = {}) {
  return {
    id,
    cli: `/usr/bin/${id}`,
    desktop_app: null,
    config_path: `/home/u/.${id}/config`,
    config_exists: true,
    connection: 'none',
    key_prefix: null,
    other_host: null,
    models: [],
    has_backup: false,
    ...over,
  };
}

// Answers of the program that the Connect screen's browser tests share.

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

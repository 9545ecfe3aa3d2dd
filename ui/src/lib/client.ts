// The page's two channels to the program: commands (invoke) and events (listen/unlisten).
// Both go through the bridge that the desktop shell injects as window.__TVA_BRIDGE__
// (ui/bridge/tva-bridge.js).

export interface ApiError {
  kind: string;
  status: number | null;
  code: string | null;
  message: string;
}

/** An event as the bridge delivers it to a handler. */
export interface BackendEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export interface TvaBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  transformCallback(fn: (message: unknown) => void, once?: boolean): number;
  unregisterCallback(id: number): void;
  dispatch(id: number, message: unknown): void;
}

declare global {
  interface Window {
    __TVA_BRIDGE__?: TvaBridge;
  }
}

function bridge(): TvaBridge {
  const found = (globalThis as { __TVA_BRIDGE__?: TvaBridge }).__TVA_BRIDGE__;
  if (!found) {
    throw 'the program bridge is not available';
  }
  return found;
}

/** Calls a command of the program; rejects with the error value unchanged. */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  let b: TvaBridge;
  try {
    b = bridge();
  } catch (e) {
    return Promise.reject(e);
  }
  return b.invoke(cmd, args) as Promise<T>;
}

export function isApiError(value: unknown): value is ApiError {
  return typeof value === 'object' && value !== null && 'kind' in value && 'message' in value;
}

/** The text to show for any error value. */
export function errorText(value: unknown): string {
  if (isApiError(value) || value instanceof Error) {
    return String(value.message);
  }
  return String(value);
}

export type Unlisten = () => Promise<void>;

// The local listener table: "event\u0000eventId" -> bridge callback id.
const localListeners = new Map<string, number>();

function listenerKey(event: string, eventId: number): string {
  return `${event}\u0000${eventId}`;
}

/**
 * Registers handler for every later event of that name. Resolves with the routine that
 * removes it again once the program has confirmed the listener.
 */
export async function listen<T = unknown>(
  event: string,
  handler: (event: BackendEvent<T>) => void,
): Promise<Unlisten> {
  const b = bridge();
  const callbackId = b.transformCallback(handler as (message: unknown) => void, false);
  let eventId: number;
  try {
    eventId = await invoke<number>('plugin:event|listen', {
      event,
      target: { kind: 'Any' },
      handler: callbackId,
    });
  } catch (e) {
    b.unregisterCallback(callbackId);
    throw e;
  }
  localListeners.set(listenerKey(event, eventId), callbackId);
  return () => unlisten(event, eventId);
}

/** Drops the local handler first, then tells the program. */
export function unlisten(event: string, eventId: number): Promise<void> {
  const key = listenerKey(event, eventId);
  const callbackId = localListeners.get(key);
  if (callbackId !== undefined) {
    localListeners.delete(key);
    try {
      bridge().unregisterCallback(callbackId);
    } catch {
      // no bridge: nothing to remove locally
    }
  }
  return invoke<unknown>('plugin:event|unlisten', { event, eventId }).then(() => undefined);
}

// ---------------------------------------------------------------------------------------
// CommandClient: one method per command of the program.

type ArgNames = readonly string[];

/** Command name -> its argument keys in the order the method takes them. */
export const COMMANDS = {
  agent_sign_in_answer: ['approve'],
  agent_sign_in_browser: [],
  agent_sign_in_dismiss: [],
  agent_sign_in_inspect: [],
  agent_sign_in_pending: [],
  agent_threads: [],
  antigravity_disable: [],
  antigravity_enable: [],
  antigravity_open_log: [],
  antigravity_pause: ['paused'],
  antigravity_restart: [],
  antigravity_save: ['keyId', 'keyName', 'models', 'listTolvara', 'listed', 'quotaFallback'],
  antigravity_status: [],
  app_info: ['lang'],
  auth_cancel: [],
  auth_reopen: [],
  auth_sign_out: [],
  auth_start: ['locale'],
  auth_submit_code: ['code'],
  catalog: [],
  close_window: [],
  codex_catalog_refresh: ['keyId'],
  desktop_prefs: [],
  detect_tools: [],
  device_keys: [],
  devices_list: [],
  diagnostics: [],
  diagnostics_send: ['note'],
  focus_window: [],
  go_qr_invite_answer: ['invite', 'allow'],
  go_qr_invite_create: [],
  go_qr_invite_status: ['invite'],
  install_info: ['toolId'],
  install_tool: ['toolId', 'lang'],
  key_create: ['name', 'tool'],
  key_models: ['keyId'],
  key_secret: ['keyId'],
  keys_limits: [],
  keys_list: [],
  keys_revoke: ['ids'],
  mcp_set: ['target', 'keyId'],
  mcp_status: [],
  notification_read: ['id'],
  notifications_list: [],
  notifications_read_all: [],
  notifications_unread: [],
  notify_show: ['tag', 'title', 'body', 'quietSecs'],
  open_doc: ['url'],
  open_logs: [],
  open_web: ['path'],
  pick_folder: ['start', 'title'],
  profile_delete: ['id'],
  profile_mark: ['tool', 'id'],
  profile_save: ['profile'],
  profiles_list: [],
  quit_app: [],
  request_detail: ['id'],
  requests_list: ['query'],
  sell_check: ['localUrl', 'localKey'],
  sell_detect: [],
  sell_pause: ['paused'],
  sell_save: ['input', 'localKey', 'proxy'],
  sell_start: ['sourceId', 'sourceName'],
  sell_status: [],
  sell_stop: [],
  set_autostart: ['enabled'],
  set_background: ['background'],
  set_language: ['lang'],
  set_theme: ['theme'],
  setup_cancel: [],
  setup_run: ['request'],
  suite_apps: [],
  suite_install: ['id', 'lang'],
  suite_install_info: ['id'],
  suite_open_ide: [],
  summary: [],
  supplier_earnings: ['days'],
  supplier_join: ['contactEmail'],
  supplier_local_models: ['kind', 'models'],
  supplier_models: [],
  supplier_program: [],
  supplier_source: ['id'],
  supplier_source_action: ['id', 'action'],
  supplier_source_create: ['body'],
  supplier_source_update: ['id', 'body'],
  supplier_sources: [],
  take_pending_action: [],
  test_request: ['keyId', 'payload'],
  tool_health: ['toolId', 'quick'],
  tray_status: ['lines'],
  updates_check: [],
  updates_install: [],
  updates_status: [],
  usage_breakdown: ['query'],
  web_handoff: ['next'],
} as const satisfies Record<string, ArgNames>;

export type CommandName = keyof typeof COMMANDS;

/**
 * The commands the program answers at once on its main thread (window, opener, preferences
 * and other small local work); every other command runs there as a task of its own. The page
 * calls both alike; the split is kept here so that this table says all the program's does.
 */
export const AT_ONCE_COMMANDS: ReadonlySet<CommandName> = new Set<CommandName>([
  'agent_sign_in_browser',
  'agent_sign_in_dismiss',
  'agent_sign_in_pending',
  'antigravity_open_log',
  'auth_cancel',
  'auth_reopen',
  'auth_start',
  'close_window',
  'desktop_prefs',
  'device_keys',
  'focus_window',
  'install_info',
  'open_doc',
  'open_logs',
  'open_web',
  'profile_delete',
  'profile_mark',
  'profile_save',
  'profiles_list',
  'quit_app',
  'set_background',
  'set_language',
  'set_theme',
  'suite_open_ide',
  'take_pending_action',
  'tray_status',
  'updates_install',
  'updates_status',
]);

/** Arguments that are sent as a value when the caller leaves them out. */
const ABSENT_DEFAULTS: Partial<Record<CommandName, Record<string, unknown>>> = {
  key_create: { tool: null },
  notify_show: { quietSecs: null },
  sell_check: { localKey: null },
  sell_save: { localKey: null, proxy: null },
  tool_health: { quick: false },
};

type CamelCase<S extends string> = S extends `${infer Head}_${infer Tail}`
  ? `${Head}${Capitalize<CamelCase<Tail>>}`
  : S;

type MethodName<C extends CommandName> = C extends 'notify_show' ? 'notify' : CamelCase<C>;

type Positional<Names extends readonly string[]> = { -readonly [I in keyof Names]?: unknown };

export type CommandClient = {
  [C in CommandName as MethodName<C>]: (...args: Positional<(typeof COMMANDS)[C]>) => Promise<unknown>;
};

export function methodName(command: string): string {
  if (command === 'notify_show') {
    return 'notify';
  }
  return command.replace(/_([a-z0-9])/g, (_, c: string) => c.toUpperCase());
}

/** The argument object that a method call sends. */
export function commandArgs(command: CommandName, values: readonly unknown[]): Record<string, unknown> {
  const names: readonly string[] = COMMANDS[command];
  const defaults = ABSENT_DEFAULTS[command] ?? {};
  const args: Record<string, unknown> = {};
  names.forEach((name, i) => {
    let value = values[i];
    if (value === undefined && Object.prototype.hasOwnProperty.call(defaults, name)) {
      value = defaults[name];
    }
    if (command === 'profile_save' && name === 'profile') {
      value = withCreatedAt(value);
    }
    args[name] = value;
  });
  return args;
}

function withCreatedAt(profile: unknown): unknown {
  if (typeof profile !== 'object' || profile === null || Array.isArray(profile)) {
    return profile;
  }
  const record = profile as Record<string, unknown>;
  return typeof record.created_at === 'number' ? record : { ...record, created_at: 0 };
}

function buildClient(): CommandClient {
  const client: Record<string, (...values: unknown[]) => Promise<unknown>> = {};
  for (const command of Object.keys(COMMANDS) as CommandName[]) {
    client[methodName(command)] = (...values: unknown[]) => invoke(command, commandArgs(command, values));
  }
  return Object.freeze(client) as unknown as CommandClient;
}

export const CommandClient: CommandClient = buildClient();

// ---------------------------------------------------------------------------------------
// BackendEvents: one subscription per event the page follows. Each resolves with the
// routine that ends the subscription; a view calls it (after awaiting) when it goes away.

export const EVENT_NAMES = {
  auth: 'auth://changed',
  setupLine: 'setup://line',
  setupDone: 'setup://done',
  updates: 'updates://status',
  action: 'app://action',
  toolsChanged: 'tools://changed',
  agentSignIn: 'agent-sign-in://request',
  sellStatus: 'sell://status',
  sessionWaiting: 'session://waiting',
} as const;

export type EventSubscription = keyof typeof EVENT_NAMES;

type PayloadHandler = (payload: unknown) => void;

function subscription(name: string, passPayload: boolean) {
  return (handler: PayloadHandler): Promise<Unlisten> =>
    listen(name, (event) => {
      if (passPayload) {
        handler(event && typeof event === 'object' ? event.payload : undefined);
      } else {
        (handler as () => void)();
      }
    });
}

export const BackendEvents: Readonly<Record<EventSubscription, (handler: PayloadHandler) => Promise<Unlisten>>> =
  Object.freeze({
    auth: subscription(EVENT_NAMES.auth, true),
    setupLine: subscription(EVENT_NAMES.setupLine, true),
    setupDone: subscription(EVENT_NAMES.setupDone, true),
    updates: subscription(EVENT_NAMES.updates, true),
    action: subscription(EVENT_NAMES.action, true),
    toolsChanged: subscription(EVENT_NAMES.toolsChanged, true),
    agentSignIn: subscription(EVENT_NAMES.agentSignIn, false),
    sellStatus: subscription(EVENT_NAMES.sellStatus, true),
    sessionWaiting: subscription(EVENT_NAMES.sessionWaiting, true),
  });

/** Whether a "session://waiting" event says that a call waits for another copy of the program. */
export function readSessionWaiting(payload: unknown): boolean {
  return typeof payload === 'object' && payload !== null && (payload as { waiting?: unknown }).waiting === true;
}

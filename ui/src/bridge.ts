// The one module that talks to the core. The shell injects `window.kestrova`
// before any script of the page runs; everything else in the interface goes
// through the typed functions below.

export type PageId = 'chat' | 'work' | 'code';

export interface Settings {
  base_url: string;
  model: string;
  theme: string;
}

export interface Workspaces {
  work: string | null;
  code: string | null;
}

/** The user record exactly as the service returned it. */
export type UserRecord = unknown;

export interface AuthSnapshot {
  user: UserRecord | null;
  guest: boolean;
  signedIn: boolean;
  baseUrl: string;
}

export interface ChatTurn {
  role: string;
  content: string;
}

export interface SendOptions {
  reason?: boolean;
  browse?: boolean;
  code?: boolean;
}

export interface FolderEntry {
  name: string;
  path: string;
  dir: boolean;
}

export interface TextFilePreview {
  content: string;
  binary: boolean;
  truncated: boolean;
}

type NoArguments = Record<string, never>;

/** Every command of the core: its argument object and its result. */
export interface Commands {
  get_settings: { args: NoArguments; result: Settings };
  set_settings: { args: { baseUrl?: string; model?: string; theme?: string }; result: null };
  get_workspaces: { args: NoArguments; result: Workspaces };
  set_workspace: { args: { page: PageId; path?: string | null }; result: Workspaces };
  store_load: { args: NoArguments; result: unknown };
  store_save: { args: { data: unknown }; result: null };
  api_request: { args: { method: string; path: string; body?: unknown }; result: unknown };
  auth_snapshot: { args: NoArguments; result: AuthSnapshot };
  auth_login: { args: { email: string; password: string }; result: UserRecord | null };
  auth_register: {
    args: { name: string; email: string; password: string };
    result: UserRecord | null;
  };
  auth_me: { args: NoArguments; result: UserRecord | null };
  auth_logout: { args: NoArguments; result: null };
  auth_guest: { args: NoArguments; result: null };
  send_message: {
    args: {
      conversationId: string;
      page: PageId;
      messages: ChatTurn[];
      model: string;
      options?: SendOptions | null;
    };
    result: null;
  };
  stop_generation: { args: { conversationId: string }; result: null };
  resolve_permission: { args: { requestId: string; decision: string }; result: null };
  list_permissions: { args: NoArguments; result: string[] };
  reset_permissions: { args: NoArguments; result: null };
  revoke_permission: { args: { grant: string }; result: null };
  undo_tool_calls: { args: { ids: string[] }; result: null };
  list_folder: { args: { path: string }; result: FolderEntry[] };
  read_text_file: { args: { path: string }; result: TextFilePreview };
}

export type CommandName = keyof Commands;

/** Every event of the core: its payload. */
export interface Events {
  'agent:thinking': { conversationId: string; delta: string };
  'agent:content': { conversationId: string; delta: string };
  'agent:activity': {
    conversationId: string;
    id: string;
    tool: string;
    args: unknown;
    status: string;
    result: unknown;
  };
  'agent:tool': {
    conversationId: string;
    id: string;
    tool: string;
    args: unknown;
    status: string;
    description?: string;
    result?: string;
  };
  'agent:permission': {
    conversationId: string;
    requestId: string;
    tool: string;
    args: unknown;
    description: string;
    reason?: string;
    diff?: string;
    previewError?: string;
  };
  'agent:error': { conversationId: string; message: string };
  'agent:done': { conversationId: string };
}

export type EventName = keyof Events;

export const COMMAND_NAMES = [
  'get_settings',
  'set_settings',
  'get_workspaces',
  'set_workspace',
  'store_load',
  'store_save',
  'api_request',
  'auth_snapshot',
  'auth_login',
  'auth_register',
  'auth_me',
  'auth_logout',
  'auth_guest',
  'send_message',
  'stop_generation',
  'resolve_permission',
  'list_permissions',
  'reset_permissions',
  'revoke_permission',
  'undo_tool_calls',
  'list_folder',
  'read_text_file',
] as const satisfies readonly CommandName[];

export const EVENT_NAMES = [
  'agent:thinking',
  'agent:content',
  'agent:activity',
  'agent:tool',
  'agent:permission',
  'agent:error',
  'agent:done',
] as const satisfies readonly EventName[];

/** What the shell puts on `window`: the one way to the core. */
export interface HostBridge {
  invoke(name: string, args: object): Promise<unknown>;
  listen(eventName: string, handler: (payload: unknown) => void): () => void;
  pickFolder(title: string): Promise<string | null>;
  openExternal(url: string): Promise<null>;
}

declare global {
  interface Window {
    kestrova?: HostBridge;
  }
}

/** The text of a rejected call: the shell rejects with the error text. */
export function errorText(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  return String(reason);
}

function host(): HostBridge {
  const bridge = globalThis.window?.kestrova;
  if (!bridge) throw new Error('the Kestrova Work bridge is not available');
  return bridge;
}

export function invoke<K extends CommandName>(
  name: K,
  args: Commands[K]['args'],
): Promise<Commands[K]['result']> {
  return host().invoke(name, args) as Promise<Commands[K]['result']>;
}

export function listen<E extends EventName>(
  eventName: E,
  handler: (payload: Events[E]) => void,
): () => void {
  return host().listen(eventName, handler as (payload: unknown) => void);
}

/** The native folder picker: the chosen path, or null when cancelled. */
export function pickFolder(title: string): Promise<string | null> {
  return host().pickFolder(title);
}

/**
 * The shell's notice that the window is about to close. The window waits
 * (up to two seconds) until every handler's promise has settled, so a pending
 * save can still reach the core.
 */
export const CLOSE_REQUEST_EVENT = 'window:close-requested';

export function listenToCloseRequest(flush: () => Promise<unknown>): () => void {
  return host().listen(CLOSE_REQUEST_EVENT, () => flush());
}

/** Opens a web or mail address with the system's handler. */
export function openExternal(url: string): Promise<null> {
  return host().openExternal(url);
}

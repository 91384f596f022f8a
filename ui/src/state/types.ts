import type { PageId, UserRecord, Workspaces } from '../bridge';
import type { UndoProgress } from './undo';

export type { PageId, UserRecord, Workspaces };

/** One entry of a message's tool activity; every field but `id` may be absent. */
export interface ToolCard {
  id: string | null;
  tool?: string;
  description?: string;
  args?: unknown;
  status?: string;
  result?: string | null;
}

export interface Message {
  id: string;
  role: string;
  content: string;
  ts: number;
  thinking?: string;
  tools?: ToolCard[];
}

export interface Conversation {
  id: string;
  title: string;
  page: PageId;
  messages: Message[];
  createdAt: number;
  updatedAt: number;
}

/** The permission request awaiting the user: the event's payload without its conversation. */
export interface PermissionAsk {
  requestId: string;
  tool: string;
  args: unknown;
  description?: string;
  /** Why a call that is not plainly a change asks (a read of a place where keys are kept). */
  reason?: string;
  /** For a change of a file: the change as a unified diff, worked out without writing. */
  diff?: string;
  /** For a change of a file that would fail: the tool's own error text. */
  previewError?: string;
}

export interface Options {
  browse: boolean;
  reason: boolean;
  code: boolean;
}

export type ThemeId = 'white' | 'midnight' | 'dark';

export interface UiState {
  ready: boolean;
  user: UserRecord | null;
  guest: boolean;
  signInShown: boolean;
  baseUrl: string;
  theme: string;
  sidebarCollapsed: boolean;
  page: PageId;
  conversations: Conversation[];
  active: Record<PageId, string | null>;
  draft: string;
  model: string;
  options: Options;
  busy: boolean;
  /** The conversation whose reply is being written while `busy`. */
  running: string | null;
  permission: PermissionAsk | null;
  workspaces: Workspaces;
  rememberedFolders: Workspaces;
  settingsOpen: boolean;
  uploadCounter: number;
  openFile: string | null;
  filePreview: { content: string; binary: boolean } | null;
  /** Requests to take changes back, by undoKey. */
  undo: Record<string, UndoProgress>;
}

export const PAGES: readonly PageId[] = ['chat', 'work', 'code'];
export const DEFAULT_MODEL = 'kavri-5';
export const DEFAULT_THEME = 'white';
export const DEFAULT_BASE_URL = 'https://kestrova.com';

export function initialState(): UiState {
  return {
    ready: false,
    user: null,
    guest: false,
    signInShown: false,
    baseUrl: DEFAULT_BASE_URL,
    theme: DEFAULT_THEME,
    sidebarCollapsed: false,
    page: 'chat',
    conversations: [],
    active: { chat: null, work: null, code: null },
    draft: '',
    model: DEFAULT_MODEL,
    options: { browse: false, reason: false, code: false },
    busy: false,
    running: null,
    permission: null,
    workspaces: { work: null, code: null },
    rememberedFolders: { work: null, code: null },
    settingsOpen: false,
    uploadCounter: 0,
    openFile: null,
    filePreview: null,
    undo: {},
  };
}

/** The id of the conversation the current page shows, if any. */
export function activeId(state: UiState): string | null {
  return state.active[state.page];
}

/** The messages the current page shows: empty without an active conversation in the list. */
export function shownConversation(state: UiState): Conversation | null {
  const id = activeId(state);
  if (id === null) return null;
  return state.conversations.find((conversation) => conversation.id === id) ?? null;
}

// The operations of the interface: start-up, pages and conversations, the
// account, one turn of a conversation and the agent's events. Each reads the
// latest state from the store at the moment it acts.

import {
  errorText,
  type AuthSnapshot,
  type CommandName,
  type Commands,
  type Events,
  type Settings,
  type Workspaces,
} from '../bridge';
import { activityResultText } from './cards';
import {
  contentWithError,
  failureText,
  loadedList,
  mergeCard,
  turnList,
  updateLastAssistant,
} from './conversations';
import { newConversationId, newMessageId, titleFromText } from './ids';
import { FolderControls, type PickFolder } from './folders';
import { createSaver, realTimers, type Saver, type Timers } from './saver';
import { createStore, type Schedule, type Store } from './store';
import { changesFiles, UndoControls } from './undo';
import { deleteRemote, importHistory, mergeImported, uploadConversations } from './sync';
import {
  activeId,
  DEFAULT_MODEL,
  DEFAULT_THEME,
  initialState,
  type Conversation,
  type Message,
  type Options,
  type PageId,
  type PermissionAsk,
  type ToolCard,
  type UiState,
  type UserRecord,
} from './types';

export type Invoke = <K extends CommandName>(
  name: K,
  args: Commands[K]['args'],
) => Promise<Commands[K]['result']>;

export interface Environment {
  invoke: Invoke;
  now?: () => number;
  timers?: Timers;
  schedule?: Schedule;
  /** Applies the theme to the document; absent outside a page. */
  applyTheme?: (theme: string) => void;
  /** The shell's folder picker; without one nothing is ever picked. */
  pickFolder?: PickFolder;
}

export type Decision = 'allow' | 'always' | 'deny';

export class Controller {
  readonly store: Store<UiState>;
  readonly saver: Saver;
  readonly folders: FolderControls;
  readonly changes: UndoControls;
  readonly #invoke: Invoke;
  readonly #now: () => number;
  readonly #applyTheme: (theme: string) => void;
  #started = false;
  // Raised whenever the user record or readiness changes; an import that
  // started under an older value is dropped.
  #syncEpoch = 0;

  constructor(environment: Environment) {
    this.#invoke = environment.invoke;
    this.#now = environment.now ?? Date.now;
    this.#applyTheme = environment.applyTheme ?? (() => {});
    this.store = createStore(initialState(), environment.schedule);
    this.folders = new FolderControls(this.store, this.#invoke, environment.pickFolder ?? (async () => null));
    // The viewer shows what the file holds now, not what it held when opened.
    this.changes = new UndoControls(this.store, this.#invoke, this.#now, () => this.folders.refreshOpenFile());
    this.saver = createSaver(
      () => this.store.get().conversations,
      (data) => this.#invoke('store_save', { data }),
      environment.timers ?? realTimers,
    );
    this.store.watch((previous, next) => {
      if (!next.ready) return;
      if (!previous.ready || previous.conversations !== next.conversations) this.saver.schedule();
      const signInClosed = !next.signInShown && (!previous.ready || previous.signInShown);
      if (signInClosed) void this.refreshUser();
    });
    this.store.watch((previous, next) => this.#sync(previous, next));
  }

  // ---- sync with the service ----------------------------------------------

  #sync(previous: UiState, next: UiState): void {
    if (previous.user !== next.user || previous.ready !== next.ready) {
      this.#syncEpoch++;
      if (next.ready && next.user !== null) void this.#importHistory(this.#syncEpoch);
    }
    if (previous.uploadCounter !== next.uploadCounter && next.uploadCounter !== 0 && next.user !== null) {
      const id = activeId(next);
      const conversation = next.conversations.find((entry) => entry.id === id);
      if (conversation) uploadConversations(this.#invoke, [conversation]).catch(() => {});
    }
  }

  async #importHistory(epoch: number): Promise<void> {
    let imported: Conversation[];
    try {
      imported = await importHistory(this.#invoke, this.#now());
    } catch {
      return;
    }
    if (epoch !== this.#syncEpoch || imported.length === 0) return;
    this.#updateList((list) => mergeImported(list, imported));
  }

  get state(): UiState {
    return this.store.get();
  }

  #update(change: (state: UiState) => UiState): void {
    this.store.update(change);
  }

  #updateList(change: (list: Conversation[]) => Conversation[]): void {
    this.#update((state) => {
      const conversations = change(state.conversations);
      return conversations === state.conversations ? state : { ...state, conversations };
    });
  }

  // ---- start-up and the account -------------------------------------------

  async start(): Promise<void> {
    if (this.#started) return;
    this.#started = true;
    let results: [AuthSnapshot, unknown, Settings, Workspaces];
    try {
      results = await Promise.all([
        this.#invoke('auth_snapshot', {}),
        this.#invoke('store_load', {}),
        this.#invoke('get_settings', {}),
        this.#invoke('get_workspaces', {}),
      ]);
    } catch {
      // The stored list was never read: saving stays held back until it is.
      this.#update((state) => ({ ...state, signInShown: true, ready: true }));
      return;
    }
    const [snapshot, stored, settings, workspaces] = results;
    const theme = settings.theme || DEFAULT_THEME;
    this.#applyTheme(theme);
    this.saver.release();
    this.#update((state) => ({
      ...state,
      user: snapshot.user ?? null,
      guest: snapshot.guest === true,
      baseUrl: settings.base_url,
      model: settings.model || DEFAULT_MODEL,
      theme,
      workspaces,
      rememberedFolders: { work: workspaces.work, code: workspaces.code },
      conversations: loadedList(stored),
      signInShown: !snapshot.signedIn && !snapshot.guest,
      ready: true,
    }));
  }

  /** Replaces the user record with the core's, when it has one. */
  async refreshUser(): Promise<void> {
    try {
      const user = await this.#invoke('auth_me', {});
      if (user !== null && user !== undefined) this.#update((state) => ({ ...state, user }));
    } catch {
      // The record on hand stays.
    }
  }

  /** The sign-in screen finished: its user record (or none), the guest flag and any new server. */
  async finishSignIn(user: UserRecord | null, guest: boolean, baseUrl?: string): Promise<void> {
    if (!this.saver.released) await this.#retryLoad();
    this.#update((state) => ({
      ...state,
      user,
      guest,
      baseUrl: baseUrl ?? state.baseUrl,
      signInShown: false,
    }));
  }

  // After a failed start-up the stored list is read again before anything
  // may be saved over it.
  async #retryLoad(): Promise<void> {
    try {
      const stored = loadedList(await this.#invoke('store_load', {}));
      this.saver.release();
      this.#updateList((list) => {
        const known = new Set(list.map((conversation) => conversation.id));
        return [...list, ...stored.filter((conversation) => !known.has(conversation.id))];
      });
    } catch {
      // Still held back.
    }
  }

  showSignIn(): void {
    this.#update((state) => ({ ...state, signInShown: true, settingsOpen: false }));
  }

  async signOut(): Promise<void> {
    try {
      await this.#invoke('auth_logout', {});
    } catch {
      // Signed out locally all the same.
    }
    this.#update((state) => ({ ...state, user: null, guest: false, signInShown: true }));
  }

  /** The session ended without a sign-out request (the account was deleted). */
  signedOut(): void {
    this.#update((state) => ({ ...state, user: null, guest: false, signInShown: true, settingsOpen: false }));
  }

  // ---- pages, conversations and screens ----------------------------------

  switchPage(page: PageId): void {
    this.#update((state) => ({
      ...state,
      page,
      permission: null,
      openFile: null,
      filePreview: null,
      settingsOpen: false,
    }));
  }

  newConversation(): void {
    this.#update((state) => ({
      ...state,
      active: { ...state.active, [state.page]: null },
      draft: '',
      permission: null,
      settingsOpen: false,
    }));
  }

  selectConversation(id: string): void {
    this.#update((state) => {
      const conversation = state.conversations.find((entry) => entry.id === id);
      if (!conversation) return state;
      return {
        ...state,
        settingsOpen: false,
        page: conversation.page,
        active: { ...state.active, [conversation.page]: id },
        permission: null,
      };
    });
  }

  deleteConversation(id: string): void {
    this.#update((state) => {
      const active = { ...state.active };
      for (const page of Object.keys(active) as PageId[]) if (active[page] === id) active[page] = null;
      return {
        ...state,
        active,
        conversations: state.conversations.filter((conversation) => conversation.id !== id),
      };
    });
    // The service forgets it too; nobody needs to hear when that fails.
    deleteRemote(this.#invoke, id).catch(() => {});
  }

  openSettings(): void {
    this.#update((state) => ({ ...state, settingsOpen: true }));
  }

  closeSettings(): void {
    this.#update((state) => ({ ...state, settingsOpen: false }));
  }

  toggleSidebar(): void {
    this.#update((state) => ({ ...state, sidebarCollapsed: !state.sidebarCollapsed }));
  }

  setTheme(theme: string): void {
    const applied = theme || DEFAULT_THEME;
    this.#applyTheme(applied);
    this.#update((state) => ({ ...state, theme: applied }));
  }

  setBaseUrl(baseUrl: string): void {
    this.#update((state) => ({ ...state, baseUrl }));
  }

  // ---- the composer -------------------------------------------------------

  setDraft(draft: string): void {
    this.#update((state) => (state.draft === draft ? state : { ...state, draft }));
  }

  toggleOption(option: keyof Options): void {
    this.#update((state) => ({
      ...state,
      options: { ...state.options, [option]: !state.options[option] },
    }));
  }

  chooseModel(model: string): void {
    this.#update((state) => ({ ...state, model }));
    this.#invoke('set_settings', { model }).catch(() => {});
  }

  /** Sends the draft as the next message of the current page's conversation. */
  async send(): Promise<void> {
    const state = this.state;
    const text = state.draft.trim();
    if (text === '' || state.busy) return;
    const now = this.#now();
    const user: Message = { id: newMessageId(now), role: 'user', content: text, ts: now };
    const assistant: Message = { id: newMessageId(now), role: 'assistant', content: '', ts: now + 1 };
    const page = state.page;
    const current = activeId(state);
    const existing = state.conversations.find((conversation) => conversation.id === current);
    let conversationId: string;
    let turns;
    if (existing) {
      conversationId = existing.id;
      turns = turnList([...existing.messages, user]);
      this.#update((latest) => ({
        ...latest,
        conversations: latest.conversations.map((conversation) =>
          conversation.id === conversationId
            ? { ...conversation, messages: [...conversation.messages, user, assistant], updatedAt: now }
            : conversation,
        ),
        draft: '',
        busy: true,
        running: conversationId,
      }));
    } else {
      conversationId = newConversationId();
      turns = turnList([user]);
      const conversation: Conversation = {
        id: conversationId,
        title: titleFromText(text),
        page,
        messages: [user, assistant],
        createdAt: now,
        updatedAt: now,
      };
      this.#update((latest) => ({
        ...latest,
        conversations: [conversation, ...latest.conversations],
        active: { ...latest.active, [page]: conversationId },
        draft: '',
        busy: true,
        running: conversationId,
      }));
    }
    const options = this.state.options;
    try {
      await this.#invoke('send_message', {
        conversationId,
        page,
        messages: turns,
        model: this.state.model,
        options: { reason: options.reason, browse: options.browse, code: options.code || page === 'code' },
      });
    } catch (reason) {
      const error = errorText(reason);
      this.#updateList((list) =>
        updateLastAssistant(list, conversationId, this.#now(), (message) =>
          message.content === '' ? { ...message, content: failureText(error) } : message,
        ),
      );
    }
    this.#update((latest) => ({ ...latest, busy: false, running: null, uploadCounter: latest.uploadCounter + 1 }));
  }

  /** Stops the current page's conversation without waiting for the core. */
  stop(): void {
    const id = activeId(this.state);
    if (id !== null) this.#invoke('stop_generation', { conversationId: id }).catch(() => {});
    this.#update((state) => ({ ...state, busy: false, running: null, permission: null }));
  }

  decide(decision: Decision): void {
    const ask = this.state.permission;
    if (!ask) return;
    this.#invoke('resolve_permission', { requestId: ask.requestId, decision }).catch(() => {});
    this.#update((state) => ({ ...state, permission: null }));
  }

  // ---- events of the agent ------------------------------------------------

  #fold(conversationId: string, change: (message: Message) => Message): void {
    this.#updateList((list) => updateLastAssistant(list, conversationId, this.#now(), change));
  }

  onThinking({ conversationId, delta }: Events['agent:thinking']): void {
    this.#fold(conversationId, (message) => ({ ...message, thinking: (message.thinking ?? '') + delta }));
  }

  onContent({ conversationId, delta }: Events['agent:content']): void {
    this.#fold(conversationId, (message) => ({ ...message, content: message.content + delta }));
  }

  onTool(payload: Events['agent:tool']): void {
    const { conversationId, ...update } = payload;
    this.#foldCard(conversationId, update as ToolCard);
    if (update.status === 'done' && changesFiles(update.tool)) this.folders.refreshOpenFile();
  }

  onActivity(payload: Events['agent:activity']): void {
    const { conversationId, result, ...rest } = payload;
    // Activity always carries its result: none removes the stored one.
    const update: ToolCard = { ...(rest as ToolCard), result: activityResultText(result) };
    this.#foldCard(conversationId, update);
  }

  #foldCard(conversationId: string, update: ToolCard): void {
    this.#fold(conversationId, (message) => ({ ...message, tools: mergeCard(message.tools, update) }));
  }

  onPermission(payload: Events['agent:permission']): void {
    const { conversationId: _, ...ask } = payload;
    this.#update((state) => ({ ...state, permission: ask as PermissionAsk }));
  }

  onError({ conversationId, message: text }: Events['agent:error']): void {
    this.#fold(conversationId, (message) => ({ ...message, content: contentWithError(message.content, text) }));
  }

  onDone(): void {
    this.#update((state) => ({ ...state, busy: false, running: null, permission: null }));
  }
}

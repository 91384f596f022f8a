// What the settings screen does, kept apart from its drawing: its fields, the
// one running action, the toast and its timer, the standing grants and the
// memories. A model lives while the screen is open; closing it disposes the
// model, which drops its toast and anything still arriving.

import { errorText, type UserRecord } from '../bridge';
import type { Invoke } from './controller';
import { realTimers, type Timers } from './saver';
import { createStore, type Schedule, type Store } from './store';
import { DEFAULT_THEME, type ThemeId } from './types';

export const TOAST_MS = 3200;

export type ActionKey = 'name' | 'email' | 'password' | 'delete' | 'server' | 'grants';

export interface Toast {
  text: string;
  error: boolean;
}

export interface Memory {
  id: string;
  content: string;
}

export interface SettingsFields {
  name: string;
  newEmail: string;
  emailPassword: string;
  currentPassword: string;
  newPassword: string;
  confirmPassword: string;
  deletePassword: string;
  server: string;
}

export interface SettingsState {
  toast: Toast | null;
  busy: ActionKey | null;
  fields: SettingsFields;
  deleteConfirming: boolean;
  grants: string[];
  /** null until the memories have arrived. */
  memories: Memory[] | null;
}

export interface ThemeChoice {
  id: ThemeId;
  label: string;
  description: string;
  background: string;
  foreground: string;
  accent: string;
}

export const THEMES: readonly ThemeChoice[] = [
  { id: 'white', label: 'White', description: 'Pure white. Default.', background: '#ffffff', foreground: '#0a0a0a', accent: '#a1a1aa' },
  { id: 'midnight', label: 'Midnight', description: 'Pure black, pure white.', background: '#000000', foreground: '#ffffff', accent: '#ffffff' },
  { id: 'dark', label: 'Dark', description: 'Classic dark mode.', background: '#0a0a0a', foreground: '#f5f5f5', accent: '#8350e8' },
];

/** What the screen needs from the rest of the interface. */
export interface SettingsHost {
  invoke: Invoke;
  user: () => UserRecord | null;
  baseUrl: () => string;
  setTheme: (theme: string) => void;
  setBaseUrl: (baseUrl: string) => void;
  refreshUser: () => Promise<void>;
  /** The account is gone: back to the sign-in screen with nobody signed in. */
  signedOut: () => void;
  timers?: Timers;
  schedule?: Schedule;
}

/** A user record's text member, or empty. */
export function userText(user: UserRecord | null, key: 'name' | 'email'): string {
  if (typeof user !== 'object' || user === null) return '';
  const value = (user as Record<string, unknown>)[key];
  return typeof value === 'string' ? value : '';
}

/** A failure as the toast shows it: a leading "Error:" and the blanks after it go. */
export function failureToastText(reason: unknown): string {
  return errorText(reason).replace(/^Error:\s*/, '');
}

/** The server field as stored: trimmed, with every trailing slash removed. */
export function serverValue(field: string): string {
  return field.trim().replace(/\/+$/, '');
}

/** The memory list of a reply; anything that is not a list counts as none. */
export function memoryList(reply: unknown): Memory[] {
  const list = (reply as { memories?: unknown } | null)?.memories;
  if (!Array.isArray(list)) return [];
  return list
    .filter((entry): entry is Record<string, unknown> => typeof entry === 'object' && entry !== null)
    .map((entry) => ({ id: String(entry.id ?? ''), content: typeof entry.content === 'string' ? entry.content : '' }));
}

export function initialSettingsState(user: UserRecord | null, baseUrl: string): SettingsState {
  return {
    toast: null,
    busy: null,
    fields: {
      name: userText(user, 'name'),
      newEmail: '',
      emailPassword: '',
      currentPassword: '',
      newPassword: '',
      confirmPassword: '',
      deletePassword: '',
      server: baseUrl,
    },
    deleteConfirming: false,
    grants: [],
    memories: null,
  };
}

/** Whether an action's button is disabled for a reason other than running. */
export function actionBlocked(key: ActionKey, state: SettingsState, user: UserRecord | null, baseUrl: string): boolean {
  const f = state.fields;
  switch (key) {
    case 'server':
      return f.server.trim() === baseUrl;
    case 'name':
      return f.name === userText(user, 'name');
    case 'email':
      return f.newEmail === '' || f.emailPassword === '';
    case 'password':
      return f.currentPassword === '' || f.newPassword === '';
    case 'delete':
    case 'grants':
      return false;
  }
}

const SUCCESS: Record<ActionKey, string | null> = {
  grants: 'Standing permissions revoked',
  server: 'Server updated',
  name: 'Display name updated',
  email: 'Email updated',
  password: 'Password changed',
  delete: null,
};

export class SettingsModel {
  readonly store: Store<SettingsState>;
  readonly #host: SettingsHost;
  readonly #timers: Timers;
  #toastTimer: unknown = null;
  #memoryLoad = 0;
  #disposed = false;

  constructor(host: SettingsHost) {
    this.#host = host;
    this.#timers = host.timers ?? realTimers;
    this.store = createStore(initialSettingsState(host.user(), host.baseUrl()), host.schedule);
  }

  get state(): SettingsState {
    return this.store.get();
  }

  #update(change: (state: SettingsState) => SettingsState): void {
    if (!this.#disposed) this.store.update(change);
  }

  /** The screen opened: the grants, and the memories when someone is signed in. */
  open(): void {
    void this.#loadGrants();
    void this.loadMemories();
  }

  dispose(): void {
    this.#disposed = true;
    if (this.#toastTimer !== null) this.#timers.clear(this.#toastTimer);
    this.#toastTimer = null;
  }

  async #loadGrants(): Promise<void> {
    let grants: string[];
    try {
      const reply = await this.#host.invoke('list_permissions', {});
      grants = Array.isArray(reply) ? reply.filter((grant): grant is string => typeof grant === 'string') : [];
    } catch {
      grants = [];
    }
    this.#update((state) => ({ ...state, grants }));
  }

  /** Loads the memories of the current user; a later load wins over an earlier one. */
  async loadMemories(): Promise<void> {
    if (this.#host.user() === null) return;
    const load = ++this.#memoryLoad;
    let memories: Memory[];
    try {
      memories = memoryList(await this.#host.invoke('api_request', { method: 'GET', path: '/api/memory?limit=50', body: null }));
    } catch {
      memories = [];
    }
    if (load === this.#memoryLoad) this.#update((state) => ({ ...state, memories }));
  }

  setField(key: keyof SettingsFields, value: string): void {
    this.#update((state) => (state.fields[key] === value ? state : { ...state, fields: { ...state.fields, [key]: value } }));
  }

  setDeleteConfirming(deleteConfirming: boolean): void {
    this.#update((state) => ({ ...state, deleteConfirming }));
  }

  /** Whether the action's button is disabled now. */
  disabled(key: ActionKey): boolean {
    const state = this.state;
    return state.busy === key || actionBlocked(key, state, this.#host.user(), this.#host.baseUrl());
  }

  chooseTheme(theme: string): void {
    const chosen = theme || DEFAULT_THEME;
    this.#host.setTheme(chosen);
    this.#host.invoke('set_settings', { theme: chosen }).catch(() => {});
  }

  showToast(toast: Toast): void {
    if (this.#disposed) return;
    if (this.#toastTimer !== null) this.#timers.clear(this.#toastTimer);
    this.#toastTimer = this.#timers.set(() => {
      this.#toastTimer = null;
      this.#update((state) => ({ ...state, toast: null }));
    }, TOAST_MS);
    this.#update((state) => ({ ...state, toast }));
  }

  /** Runs one action: it holds the busy slot until it ends, then reports by toast. */
  async run(key: ActionKey): Promise<void> {
    this.#update((state) => ({ ...state, busy: key }));
    let toast: Toast | null;
    try {
      await this.#steps(key);
      const text = SUCCESS[key];
      toast = text === null ? null : { text, error: false };
    } catch (reason) {
      toast = { text: failureToastText(reason), error: true };
    }
    this.#update((state) => ({ ...state, busy: null }));
    if (toast) this.showToast(toast);
  }

  /** Drops one standing grant; its failure is reported like any other action's. */
  async revokeGrant(grant: string): Promise<void> {
    try {
      await this.#host.invoke('revoke_permission', { grant });
      this.#update((state) => ({ ...state, grants: state.grants.filter((entry) => entry !== grant) }));
      this.showToast({ text: 'Standing permission revoked', error: false });
    } catch (reason) {
      this.showToast({ text: failureToastText(reason), error: true });
    }
  }

  async #steps(key: ActionKey): Promise<void> {
    const host = this.#host;
    const fields = this.state.fields;
    switch (key) {
      case 'grants':
        await host.invoke('reset_permissions', {});
        this.#update((state) => ({ ...state, grants: [] }));
        return;
      case 'server': {
        const value = serverValue(fields.server);
        if (value === '') throw 'Enter a server URL';
        await host.invoke('set_settings', { baseUrl: value });
        host.setBaseUrl(value);
        return;
      }
      case 'name':
        await host.invoke('api_request', { method: 'PATCH', path: '/api/user/profile', body: { name: fields.name } });
        await host.refreshUser();
        return;
      case 'email':
        await host.invoke('api_request', {
          method: 'POST',
          path: '/api/user/email',
          body: { email: fields.newEmail, password: fields.emailPassword },
        });
        this.#update((state) => ({ ...state, fields: { ...state.fields, newEmail: '', emailPassword: '' } }));
        await host.refreshUser();
        return;
      case 'password':
        if (fields.newPassword !== fields.confirmPassword) throw "New passwords don't match";
        await host.invoke('api_request', {
          method: 'POST',
          path: '/api/user/password',
          body: { currentPassword: fields.currentPassword, newPassword: fields.newPassword },
        });
        this.#update((state) => ({
          ...state,
          fields: { ...state.fields, currentPassword: '', newPassword: '', confirmPassword: '' },
        }));
        return;
      case 'delete':
        await host.invoke('api_request', { method: 'DELETE', path: '/api/user/account', body: { password: fields.deletePassword } });
        try {
          await host.invoke('auth_logout', {});
        } catch {
          // The account is gone either way; the local session ends with it.
        }
        host.signedOut();
        return;
    }
  }
}

/** This computer in the platform's own words, as the agent's prompt names it. */
export function thisComputer(userAgent: string): string {
  return /Macintosh|Mac OS X/.test(userAgent) ? 'this Mac' : 'this Linux computer';
}

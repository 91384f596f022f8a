// The working folders of the Work and Code pages as the composer's folder pill
// and the Code page's file pane use them: choosing a folder through the
// native picker, turning it off and on again, and opening a file to read.

import { errorText, type FolderEntry } from '../bridge';
import type { Invoke } from './controller';
import type { Store } from './store';
import type { PageId, UiState, Workspaces } from './types';

export const PICKER_TITLE = 'Choose a working folder';
export const NO_FOLDER_NAME = 'Folder';

export type PickFolder = (title: string) => Promise<string | null>;
export type FolderPage = keyof Workspaces;

/** The last non-empty part of a path split at "/", or "Folder" when it has none. */
export function folderName(path: string | null): string {
  if (path === null) return NO_FOLDER_NAME;
  const parts = path.split('/').filter((part) => part !== '');
  return parts.length === 0 ? NO_FOLDER_NAME : parts[parts.length - 1];
}

/** A file's path as the viewer heads it: the folder taken out where it first occurs, then one leading "/". */
export function relativePath(folder: string, file: string): string {
  const at = file.indexOf(folder);
  const rest = at < 0 || folder === '' ? file : file.slice(0, at) + file.slice(at + folder.length);
  return rest.startsWith('/') ? rest.slice(1) : rest;
}

/** The folder page a page works on: the Code page its own, every other page the Work page's. */
export function folderPage(page: PageId): FolderPage {
  return page === 'code' ? 'code' : 'work';
}

export function pageFolder(state: UiState): string | null {
  return state.workspaces[folderPage(state.page)];
}

export function rememberedFolder(state: UiState): string | null {
  return state.rememberedFolders[folderPage(state.page)];
}

/** The pill's tooltip for the page's folder state. */
export function pillTooltip(folder: string | null, remembered: string | null): string {
  if (folder !== null) return `${folder} — click to turn off`;
  if (remembered !== null) return `Turn on ${remembered}`;
  return PICKER_TITLE;
}

export class FolderControls {
  readonly #store: Store<UiState>;
  readonly #invoke: Invoke;
  readonly #pick: PickFolder;

  constructor(store: Store<UiState>, invoke: Invoke, pick: PickFolder) {
    this.#store = store;
    this.#invoke = invoke;
    this.#pick = pick;
  }

  /** Lets the user pick a folder for the current page and turns it on. */
  async choose(): Promise<void> {
    const page = folderPage(this.#store.get().page);
    let chosen: string | null;
    try {
      chosen = await this.#pick(PICKER_TITLE);
    } catch {
      return;
    }
    if (chosen === null || chosen === undefined || chosen === '') return;
    const workspaces = await this.#set(page, chosen);
    if (workspaces === null) return;
    this.#store.update((state) => ({
      ...state,
      workspaces,
      rememberedFolders: { ...state.rememberedFolders, [page]: chosen },
    }));
  }

  /** The pill: turns the page's folder off, or the remembered one back on, or asks for one. */
  async toggle(): Promise<void> {
    const state = this.#store.get();
    const page = folderPage(state.page);
    const current = state.workspaces[page];
    if (current !== null) {
      const workspaces = await this.#set(page, null);
      if (workspaces === null) return;
      this.#store.update((latest) => ({
        ...latest,
        workspaces,
        rememberedFolders: { ...latest.rememberedFolders, [page]: current },
        openFile: null,
        filePreview: null,
      }));
      return;
    }
    const remembered = state.rememberedFolders[page];
    if (remembered !== null) {
      const workspaces = await this.#set(page, remembered);
      if (workspaces !== null) {
        this.#store.update((latest) => ({ ...latest, workspaces }));
        return;
      }
      // The folder is gone (or no longer a folder): forget it and ask anew.
      this.#store.update((latest) => ({
        ...latest,
        rememberedFolders: { ...latest.rememberedFolders, [page]: null },
      }));
    }
    await this.choose();
  }

  // The record the core returns, or null when it refused.
  async #set(page: FolderPage, path: string | null): Promise<Workspaces | null> {
    try {
      return await this.#invoke('set_workspace', { page, path });
    } catch {
      return null;
    }
  }

  /** Shows a file in the viewer; until it is read the previous preview stays. */
  async openFile(path: string): Promise<void> {
    this.#store.update((state) => ({ ...state, openFile: path }));
    let preview: UiState['filePreview'];
    try {
      const result = await this.#invoke('read_text_file', { path });
      preview = { content: result.content, binary: result.binary === true };
    } catch (reason) {
      preview = { content: errorText(reason), binary: false };
    }
    // A file opened since, or the viewer closed, makes this answer stale.
    this.#store.update((state) => (state.openFile === path ? { ...state, filePreview: preview } : state));
  }

  /** Reads the open file again, after something may have changed it. */
  refreshOpenFile(): void {
    const open = this.#store.get().openFile;
    if (open !== null) void this.openFile(open);
  }

  /** One folder's entries, for the file tree. */
  listFolder(path: string): Promise<FolderEntry[]> {
    return this.#invoke('list_folder', { path });
  }

  closeFile(): void {
    this.#store.update((state) => ({ ...state, openFile: null, filePreview: null }));
  }
}

// The file pane's tree of one working folder. The top level follows the
// folder's path (an answer for an earlier path is dropped); every folder row
// keeps whether it is open and its children, listed the first time it opens
// and never again while the tree lives.

import { errorText, type FolderEntry } from '../bridge';

export type ListFolder = (path: string) => Promise<FolderEntry[]>;

export interface FolderRowState {
  open: boolean;
  /** null until the first listing for this folder has answered. */
  children: FolderEntry[] | null;
}

export interface TreeRow {
  entry: FolderEntry;
  depth: number;
  open: boolean;
}

export class FolderTree {
  readonly #list: ListFolder;
  readonly #changed: () => void;
  #root: string | null = null;
  #entries: FolderEntry[] = [];
  #error: string | null = null;
  #rows = new Map<string, FolderRowState>();
  // Listings asked for and not yet answered or abandoned, by folder path.
  #listing = new Set<string>();

  constructor(list: ListFolder, changed: () => void) {
    this.#list = list;
    this.#changed = changed;
  }

  get root(): string | null {
    return this.#root;
  }

  get entries(): readonly FolderEntry[] {
    return this.#entries;
  }

  /** The top-level listing's failure text, shown instead of the tree. */
  get error(): string | null {
    return this.#error;
  }

  row(path: string): FolderRowState | undefined {
    return this.#rows.get(path);
  }

  /** Lists a new top-level folder; the entries on show stay until its answer. */
  async setRoot(path: string): Promise<void> {
    if (path === this.#root) return;
    this.#root = path;
    this.#error = null;
    this.#rows = new Map();
    this.#listing = new Set();
    this.#changed();
    let entries: FolderEntry[];
    try {
      entries = await this.#list(path);
    } catch (reason) {
      if (this.#root !== path) return;
      this.#error = errorText(reason);
      this.#changed();
      return;
    }
    if (this.#root !== path) return;
    this.#entries = entries;
    this.#changed();
  }

  /** Opens or closes a folder row; the first opening lists its children. */
  async toggle(path: string): Promise<void> {
    const rows = this.#rows;
    const row = rows.get(path) ?? { open: false, children: null };
    const opening = !row.open;
    rows.set(path, { ...row, open: opening });
    this.#changed();
    if (!opening || row.children !== null || this.#listing.has(path)) return;
    this.#listing.add(path);
    let children: FolderEntry[];
    try {
      children = await this.#list(path);
    } catch {
      children = [];
    }
    // A new top level since then leaves this answer with nowhere to go.
    if (this.#rows !== rows) return;
    this.#listing.delete(path);
    rows.set(path, { open: rows.get(path)?.open ?? opening, children });
    this.#changed();
  }

  /** The rows on show, top to bottom: open folders' children one level deeper. */
  visibleRows(): TreeRow[] {
    const rows: TreeRow[] = [];
    const walk = (entries: readonly FolderEntry[], depth: number) => {
      for (const entry of entries) {
        const state = entry.dir ? this.#rows.get(entry.path) : undefined;
        const open = state?.open === true;
        rows.push({ entry, depth, open });
        if (open && state?.children) walk(state.children, depth + 1);
      }
    };
    walk(this.#entries, 0);
    return rows;
  }
}

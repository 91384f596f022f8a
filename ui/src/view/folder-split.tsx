import { useEffect, useMemo, useReducer, useRef, useState } from 'preact/hooks';
import { Icon } from '../icons';
import { FolderTree, type TreeRow } from '../state/folder-tree';
import { folderName, relativePath } from '../state/folders';
import { useController, useUiState } from './context';
import { ConversationView } from './conversation-view';

/** The Code page with a working folder: the file pane, and beside it the open file or the conversation. */
export function FolderSplit({ folder }: { folder: string }) {
  const state = useUiState();
  return (
    <div class="content folder-split">
      <FilePane folder={folder} openFile={state.openFile} />
      {state.openFile !== null ? (
        <Viewer folder={folder} file={state.openFile} preview={state.filePreview} />
      ) : (
        <div class="split-conversation">
          <ConversationView />
        </div>
      )}
    </div>
  );
}

// The tree lives as long as the pane: every time the split view appears it
// starts again with every folder closed.
function useFolderTree(folder: string): FolderTree {
  const controller = useController();
  const [, rerender] = useReducer((count: number) => count + 1, 0);
  const alive = useRef(true);
  const tree = useMemo(
    () => new FolderTree((path) => controller.folders.listFolder(path), () => alive.current && rerender(undefined)),
    [controller],
  );
  useEffect(() => {
    alive.current = true;
    return () => void (alive.current = false);
  }, []);
  useEffect(() => void tree.setRoot(folder), [tree, folder]);
  return tree;
}

function FilePane({ folder, openFile }: { folder: string; openFile: string | null }) {
  const controller = useController();
  const tree = useFolderTree(folder);
  return (
    <aside class="filepane">
      <div class="filepane-head" data-drag-region>
        <span class="filepane-name" title={folder}>
          {folderName(folder)}
        </span>
        <button
          type="button"
          class="icon-button filepane-change"
          title="Change folder"
          aria-label="Change folder"
          onClick={() => void controller.folders.choose()}
        >
          <Icon name="folder" size={14} />
        </button>
      </div>
      <div class="tree">
        {tree.error !== null ? (
          <p class="tree-note tree-error">{tree.error}</p>
        ) : tree.entries.length === 0 ? (
          <p class="tree-note">Empty folder</p>
        ) : (
          <TreeRows tree={tree} openFile={openFile} />
        )}
      </div>
    </aside>
  );
}

function TreeRows({ tree, openFile }: { tree: FolderTree; openFile: string | null }) {
  const controller = useController();
  const rows = tree.visibleRows();
  // One row at a time takes part in the Tab order; arrows move between rows.
  const [focused, setFocused] = useState<string | null>(null);
  const list = useRef<HTMLDivElement>(null);
  const current = rows.some((row) => row.entry.path === focused) ? focused : rows[0]?.entry.path;

  const press = (row: TreeRow) => {
    if (row.entry.dir) void tree.toggle(row.entry.path);
    else void controller.folders.openFile(row.entry.path);
  };
  const focusRow = (index: number) => {
    const target = rows[Math.max(0, Math.min(rows.length - 1, index))];
    if (!target) return;
    setFocused(target.entry.path);
    (list.current?.children[rows.indexOf(target)] as HTMLElement | undefined)?.focus();
  };
  const onKeyDown = (event: KeyboardEvent, row: TreeRow, index: number) => {
    switch (event.key) {
      case 'Enter':
      case ' ':
        press(row);
        break;
      case 'ArrowDown':
        focusRow(index + 1);
        break;
      case 'ArrowUp':
        focusRow(index - 1);
        break;
      case 'Home':
        focusRow(0);
        break;
      case 'End':
        focusRow(rows.length - 1);
        break;
      case 'ArrowRight':
        if (row.entry.dir && !row.open) void tree.toggle(row.entry.path);
        else if (row.open) focusRow(index + 1);
        break;
      case 'ArrowLeft':
        if (row.open) void tree.toggle(row.entry.path);
        else {
          // To the folder this row sits in.
          for (let above = index - 1; above >= 0; above--)
            if (rows[above].depth < row.depth) {
              focusRow(above);
              break;
            }
        }
        break;
      default:
        return;
    }
    event.preventDefault();
  };

  return (
    <div class="tree-rows" role="tree" aria-label="Files" ref={list}>
      {rows.map((row, index) => {
        const { entry } = row;
        const selected = entry.path === openFile;
        return (
          <div
            key={entry.path}
            role="treeitem"
            class={`tree-row${selected ? ' selected' : ''}${row.open ? ' open' : ''}`}
            style={{ paddingLeft: `${7 + 12 * row.depth}px` }}
            title={entry.name}
            tabIndex={entry.path === current ? 0 : -1}
            aria-level={row.depth + 1}
            aria-expanded={entry.dir ? row.open : undefined}
            aria-selected={selected}
            onClick={() => {
              setFocused(entry.path);
              press(row);
            }}
            onFocus={() => setFocused(entry.path)}
            onKeyDown={(event) => onKeyDown(event, row, index)}
          >
            <span class="tree-chevron">{entry.dir && <Icon name="caretRight" size={12} />}</span>
            <Icon name={entry.dir ? 'folder' : 'page'} size={14} class="tree-icon" />
            <span class="tree-name">{entry.name}</span>
          </div>
        );
      })}
    </div>
  );
}

function Viewer({ folder, file, preview }: { folder: string; file: string; preview: { content: string; binary: boolean } | null }) {
  const controller = useController();
  const body = preview === null ? 'Loading…' : preview.binary ? 'Binary file — not shown.' : preview.content;
  return (
    <section class="viewer">
      <div class="viewer-head" data-drag-region>
        <span class="viewer-path" title={file}>
          {relativePath(folder, file)}
        </span>
        <button
          type="button"
          class="icon-button viewer-close"
          title="Back to chat"
          aria-label="Back to chat"
          onClick={() => controller.folders.closeFile()}
        >
          <Icon name="cross" size={14} />
        </button>
      </div>
      <pre class="viewer-body" tabIndex={0} aria-label={relativePath(folder, file)}>
        {body}
      </pre>
    </section>
  );
}

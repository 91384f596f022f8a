import type { RefObject } from 'preact';
import { useEffect, useLayoutEffect, useMemo, useReducer, useRef, useState } from 'preact/hooks';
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
  const scroller = useRef<HTMLDivElement>(null);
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
      <div class="tree" ref={scroller}>
        {tree.error !== null ? (
          <p class="tree-note tree-error">{tree.error}</p>
        ) : tree.entries.length === 0 ? (
          <p class="tree-note">Empty folder</p>
        ) : (
          <TreeRows tree={tree} openFile={openFile} scroller={scroller} />
        )}
      </div>
    </aside>
  );
}

// Rows have one fixed height, so only those in view (and a few around them)
// are drawn: a folder of 500 entries costs what a screenful costs.
const ROW_PX = 26;
const TREE_TOP_PX = 4;
const OVERSCAN_ROWS = 8;

function useScrollWindow(scroller: RefObject<HTMLDivElement>): { top: number; height: number } {
  const [view, setView] = useState({ top: 0, height: 800 });
  useLayoutEffect(() => {
    const element = scroller.current;
    if (!element) return;
    let frame = 0;
    const read = () => {
      frame = 0;
      setView((previous) =>
        previous.top === element.scrollTop && previous.height === element.clientHeight
          ? previous
          : { top: element.scrollTop, height: element.clientHeight },
      );
    };
    const schedule = () => {
      if (frame === 0) frame = requestAnimationFrame(read);
    };
    read();
    element.addEventListener('scroll', schedule, { passive: true });
    const resize = typeof ResizeObserver === 'function' ? new ResizeObserver(schedule) : null;
    resize?.observe(element);
    return () => {
      element.removeEventListener('scroll', schedule);
      resize?.disconnect();
      if (frame !== 0) cancelAnimationFrame(frame);
    };
  }, [scroller]);
  return view;
}

function TreeRows({ tree, openFile, scroller }: { tree: FolderTree; openFile: string | null; scroller: RefObject<HTMLDivElement> }) {
  const controller = useController();
  const rows = tree.visibleRows();
  const view = useScrollWindow(scroller);
  // One row at a time takes part in the Tab order; arrows move between rows.
  const [focused, setFocused] = useState<string | null>(null);
  const focusAfterRender = useRef<string | null>(null);
  const list = useRef<HTMLDivElement>(null);
  const current = rows.some((row) => row.entry.path === focused) ? focused : rows[0]?.entry.path;

  const first = Math.max(0, Math.floor((view.top - TREE_TOP_PX) / ROW_PX) - OVERSCAN_ROWS);
  const last = Math.min(rows.length, Math.ceil((view.top + view.height) / ROW_PX) + OVERSCAN_ROWS);

  useLayoutEffect(() => {
    const path = focusAfterRender.current;
    if (path === null) return;
    const element = [...(list.current?.querySelectorAll<HTMLElement>('.tree-row') ?? [])].find(
      (row) => row.dataset.path === path,
    );
    if (element) {
      focusAfterRender.current = null;
      element.focus({ preventScroll: true });
    }
  });

  const press = (row: TreeRow) => {
    if (row.entry.dir) void tree.toggle(row.entry.path);
    else void controller.folders.openFile(row.entry.path);
  };
  const focusRow = (index: number) => {
    const target = rows[Math.max(0, Math.min(rows.length - 1, index))];
    if (!target) return;
    const at = rows.indexOf(target);
    // Brought into view first, so that it is drawn, then focused.
    const element = scroller.current;
    if (element) {
      const top = TREE_TOP_PX + at * ROW_PX;
      if (top < element.scrollTop) element.scrollTop = top;
      else if (top + ROW_PX > element.scrollTop + element.clientHeight) element.scrollTop = top + ROW_PX - element.clientHeight;
    }
    focusAfterRender.current = target.entry.path;
    setFocused(target.entry.path);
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

  // The rows in view, and the one that holds the Tab stop wherever it is, so
  // that Tab always reaches the tree even when that row is scrolled away.
  const drawn: number[] = [];
  for (let index = first; index < last; index++) drawn.push(index);
  const currentIndex = rows.findIndex((row) => row.entry.path === current);
  if (currentIndex >= 0 && (currentIndex < first || currentIndex >= last)) drawn.push(currentIndex);

  // One handler each for the whole list; the row is found from the element.
  const rowOf = (event: Event): number => {
    const element = (event.target as HTMLElement | null)?.closest<HTMLElement>('.tree-row');
    return element ? Number(element.dataset.index) : -1;
  };

  return (
    <div
      class="tree-rows"
      role="tree"
      aria-label="Files"
      ref={list}
      style={{ height: `${rows.length * ROW_PX}px` }}
      onClick={(event) => {
        const index = rowOf(event);
        if (!rows[index]) return;
        setFocused(rows[index].entry.path);
        press(rows[index]);
      }}
      onFocusIn={(event) => {
        const index = rowOf(event);
        if (rows[index]) setFocused(rows[index].entry.path);
      }}
      onKeyDown={(event) => {
        const index = rowOf(event);
        if (rows[index]) onKeyDown(event, rows[index], index);
      }}
    >
      {drawn.map((index) => {
        const row = rows[index];
        const { entry } = row;
        const selected = entry.path === openFile;
        return (
          <div
            key={entry.path}
            role="treeitem"
            data-path={entry.path}
            data-index={index}
            class={`tree-row${selected ? ' selected' : ''}${row.open ? ' open' : ''}`}
            style={{ top: `${index * ROW_PX}px`, paddingLeft: `${7 + 12 * row.depth}px` }}
            title={entry.name}
            tabIndex={entry.path === current ? 0 : -1}
            aria-level={row.depth + 1}
            aria-setsize={rows.length}
            aria-posinset={index + 1}
            aria-expanded={entry.dir ? row.open : undefined}
            aria-selected={selected}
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
      <ViewerBody text={body} label={relativePath(folder, file)} />
    </section>
  );
}

// A long file is drawn in blocks of lines that the browser lays out only
// when they come near the view; the text stays one selectable <pre>.
const LINES_PER_BLOCK = 200;
const LINE_PX = 12.6 * 1.6;

function ViewerBody({ text, label }: { text: string; label: string }) {
  const blocks = useMemo(() => {
    const lines = text.split('\n');
    if (lines.length <= LINES_PER_BLOCK) return [text];
    const result: string[] = [];
    for (let start = 0; start < lines.length; start += LINES_PER_BLOCK)
      result.push(lines.slice(start, start + LINES_PER_BLOCK).join('\n'));
    return result;
  }, [text]);
  return (
    <pre class="viewer-body" tabIndex={0} aria-label={label}>
      {blocks.length === 1
        ? text
        : blocks.map((block, index) => (
            <div
              key={index}
              class="viewer-block"
              style={{ containIntrinsicBlockSize: `auto ${Math.round(LINES_PER_BLOCK * LINE_PX)}px` }}
            >
              {block}
            </div>
          ))}
    </pre>
  );
}

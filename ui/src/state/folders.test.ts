import { describe, expect, it } from 'vitest';
import type { CommandName, Workspaces } from '../bridge';
import type { Invoke } from './controller';
import { FolderControls, folderName, pillTooltip, relativePath } from './folders';
import { createStore } from './store';
import { initialState, type PageId, type UiState } from './types';

describe('folder name', () => {
  it.each([
    ['/home/ada/project', 'project'],
    ['/home/ada/project/', 'project'],
    ['/home/ada//deep//', 'deep'],
    ['/', 'Folder'],
    ['', 'Folder'],
    ['///', 'Folder'],
    ['relative', 'relative'],
    [null, 'Folder'],
  ])('%j → %s', (path, name) => expect(folderName(path)).toBe(name));
});

describe('relative path', () => {
  it.each([
    ['/home/ada/p', '/home/ada/p/src/main.ts', 'src/main.ts'],
    ['/home/ada/p/', '/home/ada/p/README.md', 'README.md'],
    ['/', '/etc/hosts', 'etc/hosts'],
    // Only the first occurrence goes, and only one leading slash.
    ['/p', '/p/x/p/y', 'x/p/y'],
    ['/p', '/p//twice', '/twice'],
    // A path outside the folder keeps all but its first slash.
    ['/home/ada/p', '/tmp/other.txt', 'tmp/other.txt'],
  ])('%s + %s → %s', (folder, file, shown) => expect(relativePath(folder, file)).toBe(shown));
});

describe('pill tooltip', () => {
  it.each([
    ['/a/b', '/a/b', '/a/b — click to turn off'],
    [null, '/a/b', 'Turn on /a/b'],
    [null, null, 'Choose a working folder'],
  ])('%s, remembered %s → %s', (folder, remembered, text) => expect(pillTooltip(folder, remembered)).toBe(text));
});

// A core that keeps the working folders the way the real one does: only
// existing folders are accepted.
function setup(page: PageId, start: Partial<UiState> = {}, options: { folders?: string[]; picks?: (string | null)[] } = {}) {
  const existing = new Set(options.folders ?? ['/w', '/c', '/picked']);
  const picks = [...(options.picks ?? [])];
  const calls: [string, any][] = [];
  let record: Workspaces = { work: null, code: null, ...start.workspaces };
  const files: Record<string, () => Promise<unknown>> = {};
  const invoke = (async (name: CommandName, args: any) => {
    calls.push([name, args]);
    if (name === 'set_workspace') {
      if (args.path !== null && !existing.has(args.path)) throw `Not a folder: ${args.path}`;
      record = { ...record, [args.page]: args.path };
      return record;
    }
    if (name === 'read_text_file') return files[args.path]();
    return null;
  }) as Invoke;
  const pickerTitles: string[] = [];
  const store = createStore<UiState>({ ...initialState(), ready: true, page, ...start }, (run) => run());
  const folders = new FolderControls(store, invoke, async (title) => {
    pickerTitles.push(title);
    return picks.shift() ?? null;
  });
  return { store, folders, calls, pickerTitles, files, existing };
}

describe('choosing and turning folders on and off', () => {
  it('chooses a folder for the page it is on and remembers it', async () => {
    const { store, folders, calls, pickerTitles } = setup('code', {}, { picks: ['/picked'] });
    await folders.choose();
    expect(pickerTitles).toEqual(['Choose a working folder']);
    expect(calls).toEqual([['set_workspace', { page: 'code', path: '/picked' }]]);
    expect(store.get().workspaces).toEqual({ work: null, code: '/picked' });
    expect(store.get().rememberedFolders).toEqual({ work: null, code: '/picked' });
  });

  it('changes nothing when the picker is cancelled or the core refuses the folder', async () => {
    const start = { workspaces: { work: '/w', code: null }, rememberedFolders: { work: '/w', code: null } };
    const { store, folders, calls } = setup('work', start, { picks: [null, '/not-a-folder'] });
    const before = store.get();
    await folders.choose();
    await folders.choose();
    expect(calls).toEqual([['set_workspace', { page: 'work', path: '/not-a-folder' }]]);
    expect(store.get()).toBe(before);
  });

  it('turns the folder off and back on without the picker, closing the open file', async () => {
    const start = {
      workspaces: { work: null, code: '/c' },
      rememberedFolders: { work: null, code: '/c' },
      openFile: '/c/a.txt',
      filePreview: { content: 'a', binary: false },
    };
    const { store, folders, pickerTitles } = setup('code', start);
    await folders.toggle();
    expect(store.get()).toMatchObject({
      workspaces: { work: null, code: null },
      rememberedFolders: { code: '/c' },
      openFile: null,
      filePreview: null,
    });
    await folders.toggle();
    expect(store.get().workspaces.code).toBe('/c');
    expect(pickerTitles).toEqual([]);
  });

  it('forgets a remembered folder that is gone and asks for another', async () => {
    const start = { rememberedFolders: { work: '/removed', code: null } };
    const { store, folders, calls, pickerTitles } = setup('chat', start, { picks: [null] });
    await folders.toggle();
    // The chat page uses the Work page's folder.
    expect(calls).toEqual([['set_workspace', { page: 'work', path: '/removed' }]]);
    expect(pickerTitles).toEqual(['Choose a working folder']);
    expect(store.get().rememberedFolders).toEqual({ work: null, code: null });
    expect(store.get().workspaces).toEqual({ work: null, code: null });
  });

  it('asks for a folder when none is on or remembered', async () => {
    const { store, folders } = setup('work', {}, { picks: ['/w'] });
    await folders.toggle();
    expect(store.get().workspaces.work).toBe('/w');
  });

  it('keeps the folder on when turning it off fails', async () => {
    const start = { workspaces: { work: '/w', code: null }, rememberedFolders: { work: '/old', code: null } };
    const { store } = setup('work', start);
    const before = store.get();
    const refusing = (async () => {
      throw 'Cannot write workspaces.json';
    }) as unknown as Invoke;
    await new FolderControls(store, refusing, async () => null).toggle();
    expect(store.get()).toBe(before);
  });
});

describe('opening a file', () => {
  const deferred = () => {
    let resolve!: (value: unknown) => void;
    let reject!: (reason: unknown) => void;
    const promise = new Promise((yes, no) => ((resolve = yes), (reject = no)));
    return { promise, resolve, reject };
  };

  it('keeps the previous preview until the answer, and drops an answer for a file no longer open', async () => {
    const { store, folders, files } = setup('code', { workspaces: { work: null, code: '/c' } });
    const slow = deferred();
    const fast = deferred();
    files['/c/slow.txt'] = () => slow.promise;
    files['/c/fast.bin'] = () => fast.promise;
    const first = folders.openFile('/c/slow.txt');
    expect(store.get()).toMatchObject({ openFile: '/c/slow.txt', filePreview: null });
    const second = folders.openFile('/c/fast.bin');
    fast.resolve({ content: '', binary: true, truncated: false });
    await second;
    expect(store.get().filePreview).toEqual({ content: '', binary: true });
    slow.resolve({ content: 'late', binary: false, truncated: false });
    await first;
    expect(store.get()).toMatchObject({ openFile: '/c/fast.bin', filePreview: { content: '', binary: true } });
  });

  it('shows a failure as the text of the preview, and closing clears both', async () => {
    const { store, folders, files } = setup('code', { workspaces: { work: null, code: '/c' } });
    files['/c/locked'] = () => Promise.reject('Cannot read /c/locked: Permission denied (os error 13)');
    await folders.openFile('/c/locked');
    expect(store.get().filePreview).toEqual({ content: 'Cannot read /c/locked: Permission denied (os error 13)', binary: false });
    folders.closeFile();
    expect(store.get()).toMatchObject({ openFile: null, filePreview: null });
  });
});

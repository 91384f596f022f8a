import { describe, expect, it } from 'vitest';
import type { FolderEntry } from '../bridge';
import { FolderTree } from './folder-tree';

const dir = (path: string): FolderEntry => ({ name: path.split('/').pop()!, path, dir: true });
const file = (path: string): FolderEntry => ({ name: path.split('/').pop()!, path, dir: false });

// Listings answered by hand, so a test decides the order answers arrive in.
function harness() {
  const asked: string[] = [];
  const pending = new Map<string, { resolve: (entries: FolderEntry[]) => void; reject: (text: string) => void }[]>();
  let changes = 0;
  const tree = new FolderTree(
    (path) =>
      new Promise((resolve, reject) => {
        asked.push(path);
        pending.set(path, [...(pending.get(path) ?? []), { resolve, reject }]);
      }),
    () => changes++,
  );
  const take = (path: string) => {
    const waiting = pending.get(path)!;
    const next = waiting.shift()!;
    return next;
  };
  const answer = async (path: string, entries: FolderEntry[]) => {
    take(path).resolve(entries);
    await Promise.resolve();
    await Promise.resolve();
  };
  const fail = async (path: string, text: string) => {
    take(path).reject(text);
    await Promise.resolve();
    await Promise.resolve();
  };
  const shown = () => tree.visibleRows().map((row) => `${'  '.repeat(row.depth)}${row.entry.name}${row.open ? '/' : ''}`);
  return { tree, asked, answer, fail, shown, changes: () => changes };
}

describe('the file tree', () => {
  it('lists each folder once however often it is opened, nesting children one level deeper', async () => {
    const { tree, asked, answer, shown } = harness();
    void tree.setRoot('/p');
    await answer('/p', [dir('/p/src'), file('/p/README.md')]);
    // Pressed twice before the listing answers, then closed and opened again.
    void tree.toggle('/p/src');
    void tree.toggle('/p/src');
    void tree.toggle('/p/src');
    expect(asked).toEqual(['/p', '/p/src']);
    await answer('/p/src', [dir('/p/src/lib'), file('/p/src/main.ts')]);
    expect(shown()).toEqual(['src/', '  lib', '  main.ts', 'README.md']);
    void tree.toggle('/p/src/lib');
    await answer('/p/src/lib', [file('/p/src/lib/a.ts')]);
    expect(shown()).toEqual(['src/', '  lib/', '    a.ts', '  main.ts', 'README.md']);
    void tree.toggle('/p/src');
    expect(shown()).toEqual(['src', 'README.md']);
    void tree.toggle('/p/src');
    expect(shown()).toEqual(['src/', '  lib/', '    a.ts', '  main.ts', 'README.md']);
    expect(asked).toEqual(['/p', '/p/src', '/p/src/lib']);
  });

  it('opens a sub-folder empty when its listing fails', async () => {
    const { tree, answer, fail, shown } = harness();
    void tree.setRoot('/p');
    await answer('/p', [dir('/p/locked'), file('/p/b')]);
    void tree.toggle('/p/locked');
    await fail('/p/locked', 'Cannot open /p/locked: Permission denied (os error 13)');
    expect(tree.error).toBeNull();
    expect(tree.row('/p/locked')).toEqual({ open: true, children: [] });
    expect(shown()).toEqual(['locked/', 'b']);
  });

  it('drops the answer for an earlier top level and keeps the old entries until the new one arrives', async () => {
    const { tree, answer, shown } = harness();
    void tree.setRoot('/a');
    await answer('/a', [file('/a/one')]);
    void tree.setRoot('/b');
    void tree.setRoot('/c');
    expect(shown()).toEqual(['one']);
    await answer('/c', [file('/c/three')]);
    await answer('/b', [file('/b/two')]);
    expect(shown()).toEqual(['three']);
    expect(tree.root).toBe('/c');
  });

  it('shows a failed top level as its text, cleared when another path loads', async () => {
    const { tree, answer, fail } = harness();
    void tree.setRoot('/a');
    await answer('/a', [file('/a/one')]);
    void tree.setRoot('/gone');
    await fail('/gone', 'Cannot open /gone: No such file or directory (os error 2)');
    expect(tree.error).toBe('Cannot open /gone: No such file or directory (os error 2)');
    void tree.setRoot('/b');
    expect(tree.error).toBeNull();
    // A late failure for a path left behind does not come back.
    void tree.setRoot('/c');
    await fail('/b', 'Cannot open /b: gone');
    expect(tree.error).toBeNull();
  });

  it('ignores a sub-folder answer that arrives after the top level changed', async () => {
    const { tree, asked, answer, shown } = harness();
    void tree.setRoot('/a');
    await answer('/a', [dir('/a/x')]);
    void tree.toggle('/a/x');
    void tree.setRoot('/b');
    await answer('/b', [dir('/a/x')]);
    await answer('/a/x', [file('/a/x/stale')]);
    // The same path under the new top level starts closed and lists afresh.
    expect(shown()).toEqual(['x']);
    void tree.toggle('/a/x');
    expect(asked).toEqual(['/a', '/a/x', '/b', '/a/x']);
  });
});

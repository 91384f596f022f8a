import { describe, expect, it } from 'vitest';
import { type DiffView, diffRows } from './diff-rows';

// Each row as one readable line: old and new numbers (blank when absent),
// a sign for its kind, then the text.
function lines(view: DiffView): string[] {
  const sign = { hunk: '@', context: ' ', added: '+', removed: '-', note: '!' } as const;
  return view.rows.map((row) => `${row.oldLine ?? '.'} ${row.newLine ?? '.'} ${sign[row.kind]}${row.text}`);
}

const patch = (...body: string[]) => ['--- a/src/math.ts', '+++ b/src/math.ts', ...body, ''].join('\n');

describe('rows of a proposed change', () => {
  it.each<[string, string, string[], Partial<DiffView>]>([
    [
      'two hunks, numbered on each side',
      patch(
        '@@ -1,4 +1,4 @@',
        ' // helpers',
        '-export const a = 1;',
        '+export const a = 2;',
        ' ',
        ' export const b = 3;',
        '@@ -40,3 +40,4 @@',
        ' x',
        '+y',
        ' z',
        ' w',
      ),
      [
        '. . @@@ -1,4 +1,4 @@',
        '1 1  // helpers',
        '2 . -export const a = 1;',
        '. 2 +export const a = 2;',
        '3 3  ',
        '4 4  export const b = 3;',
        '. . @@@ -40,3 +40,4 @@',
        '40 40  x',
        '. 41 +y',
        '41 42  z',
        '42 43  w',
      ],
      { path: 'src/math.ts', added: 2, removed: 1, newFile: false, hidden: 0 },
    ],
    [
      'a new file is all added lines',
      ['--- a/notes.md', '+++ b/notes.md', '@@ -0,0 +1,2 @@', '+# Notes', '+first', ''].join('\n'),
      ['. . @@@ -0,0 +1,2 @@', '. 1 +# Notes', '. 2 +first'],
      { path: 'notes.md', added: 2, removed: 0, newFile: true },
    ],
    [
      'a missing newline at the end marks the line before it',
      patch('@@ -1 +1 @@', '-old', '\\ No newline at end of file', '+new'),
      ['. . @@@ -1,1 +1,1 @@', '1 . -old', '. . !No newline at end of file', '. 1 +new'],
      { added: 1, removed: 1, newFile: false },
    ],
    [
      'a binary file is a note without a hunk',
      ['--- a/logo.png', '+++ b/logo.png', 'Binary file: no preview.', ''].join('\n'),
      ['. . !Binary file: no preview.'],
      { path: 'logo.png', added: 0, removed: 0, newFile: false },
    ],
    [
      'a note alone, without headers',
      'File too large: no preview.',
      ['. . !File too large: no preview.'],
      { path: null, added: 0, removed: 0 },
    ],
    [
      'a note after the last hunk is kept',
      patch('@@ -1,1 +1,1 @@', '-a', '+b', '… 812 more changed lines not shown.'),
      ['. . @@@ -1,1 +1,1 @@', '1 . -a', '. 1 +b', '. . !… 812 more changed lines not shown.'],
      { added: 1, removed: 1 },
    ],
    [
      'lines that begin like headers inside a hunk are changes',
      patch('@@ -1,2 +1,2 @@', '--- a rule', '+++ a plus', ' @@ not a hunk'),
      ['. . @@@ -1,2 +1,2 @@', '1 . --- a rule', '. 1 +++ a plus', '2 2  @@ not a hunk'],
      { added: 1, removed: 1 },
    ],
    [
      'a new file cut inside its hunk keeps the lines that came, numbered, and the note',
      ['--- a/big.txt', '+++ b/big.txt', '@@ -0,0 +1,600 @@', '+a', '+b', '… (diff cut here: 598 more lines not shown)', ''].join('\n'),
      ['. . @@@ -0,0 +1,2 @@', '. 1 +a', '. 2 +b', '. . !… (diff cut here: 598 more lines not shown)'],
      { path: 'big.txt', added: 2, removed: 0, newFile: true },
    ],
    [
      'an edit cut inside its second hunk',
      patch('@@ -1,2 +1,2 @@', '-a', '+b', ' c', '@@ -30,9 +30,11 @@', ' x', '-y', '+z', '+w', '… (diff cut here: 9 more lines not shown)'),
      [
        '. . @@@ -1,2 +1,2 @@',
        '1 . -a',
        '. 1 +b',
        '2 2  c',
        '. . @@@ -30,2 +30,3 @@',
        '30 30  x',
        '31 . -y',
        '. 31 +z',
        '. 32 +w',
        '. . !… (diff cut here: 9 more lines not shown)',
      ],
      { added: 3, removed: 2, newFile: false },
    ],
    [
      'a diff the library cannot read is shown as it came',
      patch('@@ -1,2 +1,2 @@', ' a', '?b', ' c'),
      ['. . !--- a/src/math.ts', '. . !+++ b/src/math.ts', '. . !@@ -1,2 +1,2 @@', '. . ! a', '. . !?b', '. . ! c'],
      { path: null, added: 0, removed: 0 },
    ],
  ])('%s', (_, text, expected, fields) => {
    const view = diffRows(text);
    expect(lines(view)).toEqual(expected);
    expect(view).toMatchObject(fields);
  });

  it('keeps carriage returns and tabs of the lines as they are', () => {
    const view = diffRows(patch('@@ -1 +1 @@', '-a\r', '+\tb\r'));
    expect(view.rows.map((row) => row.text)).toEqual(['@@ -1,1 +1,1 @@', 'a\r', '\tb\r']);
  });

  it('cuts a long diff at the cap and counts what it left out', () => {
    const body = Array.from({ length: 600 }, (_, n) => `+line ${n + 1}`);
    const view = diffRows(['--- a/big.txt', '+++ b/big.txt', '@@ -0,0 +1,600 @@', ...body, ''].join('\n'), 400);
    expect(view.rows).toHaveLength(400);
    expect(view.hidden).toBe(201);
    expect(view.rows.at(-1)).toEqual({ kind: 'added', oldLine: null, newLine: 399, text: 'line 399' });
    // The counts are the whole change's, not the shown part's.
    expect(view.added).toBe(600);
  });
});

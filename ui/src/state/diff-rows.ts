// A proposed change to one file, as rows the permission card can draw: the
// core sends a unified diff, the `diff` package reads its hunks, and this
// module numbers the lines and keeps what lies outside the hunks (a binary
// file's note, a long diff's last line) as notes.

import { parsePatch, type StructuredPatch } from 'diff';

export type DiffRowKind = 'hunk' | 'context' | 'added' | 'removed' | 'note';

export interface DiffRow {
  kind: DiffRowKind;
  /** The line's number in the file as it is, for context and removed lines. */
  oldLine: number | null;
  /** The line's number in the file as it would be, for context and added lines. */
  newLine: number | null;
  text: string;
}

export interface DiffView {
  /** The file's path from the diff's headers, or null when it has none. */
  path: string | null;
  rows: DiffRow[];
  added: number;
  removed: number;
  /** Every line is added: the file does not exist yet. */
  newFile: boolean;
  /** Rows left out beyond the cap. */
  hidden: number;
}

/** A long diff is cut here, so a whole rewritten file cannot stall the card. */
export const DIFF_ROW_CAP = 400;

export const NO_NEWLINE_NOTE = 'No newline at end of file';

export function diffRows(text: string, cap = DIFF_ROW_CAP): DiffView {
  let patch: StructuredPatch | undefined;
  try {
    patch = parsePatch(closeCutHunk(text))[0];
  } catch {
    // A diff the library cannot read is still shown, line by line, unnumbered.
    return capped({ path: null, rows: plainNotes(text), added: 0, removed: 0, newFile: false }, cap);
  }
  const rows: DiffRow[] = [];
  let added = 0;
  let removed = 0;
  let oldOnly = false;
  for (const hunk of patch?.hunks ?? []) {
    rows.push({ kind: 'hunk', oldLine: null, newLine: null, text: hunkHeader(hunk) });
    let oldLine = hunk.oldStart;
    let newLine = hunk.newStart;
    for (const line of hunk.lines) {
      const body = line.slice(1);
      switch (line[0]) {
        case '+':
          rows.push({ kind: 'added', oldLine: null, newLine: newLine++, text: body });
          added++;
          break;
        case '-':
          rows.push({ kind: 'removed', oldLine: oldLine++, newLine: null, text: body });
          removed++;
          oldOnly = true;
          break;
        case '\\':
          rows.push({ kind: 'note', oldLine: null, newLine: null, text: NO_NEWLINE_NOTE });
          break;
        default:
          rows.push({ kind: 'context', oldLine: oldLine++, newLine: newLine++, text: body });
          oldOnly = true;
      }
    }
  }
  rows.push(...outsideLines(text, patch));
  return capped({ path: pathOf(patch), rows, added, removed, newFile: added > 0 && !oldOnly }, cap);
}

/**
 * A long diff is cut after a number of lines, possibly inside a hunk, and a
 * last line says so. The cut hunk's header still counts every line it would
 * have had, which the library rightly refuses; here it counts the lines it
 * has, so what arrived is shown with its numbers.
 */
function closeCutHunk(text: string): string {
  const lines = text.split('\n');
  // The hunk body ends where the trailing notes (and the final blank) begin.
  let end = lines.length;
  while (end > 0 && !/^[ +\-\\@]/.test(lines[end - 1]!)) end--;
  let header = end - 1;
  while (header >= 0 && !lines[header]!.startsWith('@@ ')) header--;
  const match = header < 0 ? null : /^@@ -(\d+)(?:,\d+)? \+(\d+)(?:,\d+)? @@(.*)$/.exec(lines[header]!);
  if (!match) return text;
  let before = 0;
  let after = 0;
  for (const line of lines.slice(header + 1, end)) {
    if (line[0] !== '+') before += line[0] === '\\' ? 0 : 1;
    if (line[0] !== '-') after += line[0] === '\\' ? 0 : 1;
  }
  lines[header] = `@@ -${match[1]},${before} +${match[2]},${after} @@${match[3]}`;
  return lines.join('\n');
}

function hunkHeader(hunk: StructuredPatch['hunks'][number]): string {
  // The library moves an empty side's start one line on; the header shows it as written.
  const oldStart = hunk.oldLines === 0 ? hunk.oldStart - 1 : hunk.oldStart;
  const newStart = hunk.newLines === 0 ? hunk.newStart - 1 : hunk.newStart;
  return `@@ -${oldStart},${hunk.oldLines} +${newStart},${hunk.newLines} @@`;
}

function pathOf(patch: StructuredPatch | undefined): string | null {
  const name = patch?.newFileName ?? patch?.oldFileName;
  if (name === undefined || name === '' || name === '/dev/null') return null;
  return name.replace(/^[ab]\//, '');
}

// The lines the library passes over: neither a file header nor part of a
// hunk. The library skips them silently; here they are what the core has to
// say about a change it does not show line by line.
function outsideLines(text: string, patch: StructuredPatch | undefined): DiffRow[] {
  const lines = text.split('\n');
  const hunks = patch?.hunks ?? [];
  const notes: DiffRow[] = [];
  let hunk = 0;
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i]!;
    if (line.startsWith('@@ ') && hunk < hunks.length) {
      i += hunks[hunk++]!.lines.length;
      continue;
    }
    if (hunk === 0 && /^(---|\+\+\+)\s/.test(line)) continue;
    if (line.trim() !== '') notes.push(note(line));
  }
  return notes;
}

function plainNotes(text: string): DiffRow[] {
  return text
    .split('\n')
    .filter((line) => line.trim() !== '')
    .map(note);
}

function note(text: string): DiffRow {
  return { kind: 'note', oldLine: null, newLine: null, text };
}

function capped(view: Omit<DiffView, 'hidden'>, cap: number): DiffView {
  if (view.rows.length <= cap) return { ...view, hidden: 0 };
  return { ...view, rows: view.rows.slice(0, cap), hidden: view.rows.length - cap };
}

import { useMemo } from 'preact/hooks';
import { type DiffRow, diffRows } from '../state/diff-rows';
import { Visible } from './visible';

const SIGNS: Record<DiffRow['kind'], string> = { hunk: '', context: ' ', added: '+', removed: '−', note: '' };

/** A proposed change to one file, line by line, in a box that scrolls. */
export function DiffBlock({ diff, fallbackPath }: { diff: string; fallbackPath: string | null }) {
  const view = useMemo(() => diffRows(diff), [diff]);
  const path = view.path ?? fallbackPath ?? '';
  return (
    <div class="diff">
      <div class="diff-head">
        <span class="diff-path" title={path}>
          <Visible text={path} />
        </span>
        {view.newFile && <span class="diff-badge">New file</span>}
        {(view.added > 0 || view.removed > 0) && (
          <span class="diff-counts" aria-label={`${view.added} added, ${view.removed} removed`}>
            <span class="diff-count-added">+{view.added}</span>
            <span class="diff-count-removed">−{view.removed}</span>
          </span>
        )}
      </div>
      {/* The box scrolls, so it takes focus: the keyboard can scroll it too. */}
      <div class="diff-scroll" tabIndex={0} role="region" aria-label={`Changes to ${path}`}>
        <table class="diff-table">
          <tbody>
            {view.rows.map((row, index) => (
              <DiffRowView key={index} row={row} />
            ))}
          </tbody>
        </table>
        {view.hidden > 0 && (
          <p class="diff-more">
            {view.hidden} more {view.hidden === 1 ? 'line' : 'lines'} not shown.
          </p>
        )}
      </div>
    </div>
  );
}

function DiffRowView({ row }: { row: DiffRow }) {
  if (row.kind === 'hunk' || row.kind === 'note') {
    return (
      <tr class={`diff-row ${row.kind}`}>
        <td class="diff-text" colSpan={4}>
          <Visible text={row.text} />
        </td>
      </tr>
    );
  }
  // A line ending of a carriage return is how the file is kept, not something
  // the change hides; spelling it out on every line would bury what matters.
  const text = row.text.endsWith('\r') ? row.text.slice(0, -1) : row.text;
  return (
    <tr class={`diff-row ${row.kind}`}>
      <td class="diff-number" aria-hidden="true">
        {row.oldLine ?? ''}
      </td>
      <td class="diff-number" aria-hidden="true">
        {row.newLine ?? ''}
      </td>
      <td class="diff-sign" aria-label={row.kind === 'context' ? undefined : row.kind}>
        {SIGNS[row.kind]}
      </td>
      <td class="diff-text">
        <Visible text={text} />
      </td>
    </tr>
  );
}

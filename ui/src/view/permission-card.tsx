import { useEffect, useMemo, useRef } from 'preact/hooks';
import { Icon } from '../icons';
import { permissionCode, permissionSentence } from '../state/cards';
import { type CommandRow, type Mark, splitCommandLine } from '../state/command-line';
import type { PermissionAsk } from '../state/types';
import { useController } from './context';
import { DiffBlock } from './diff-block';
import { Visible } from './visible';

export function PermissionCard({ ask }: { ask: PermissionAsk }) {
  const controller = useController();
  const card = useRef<HTMLDivElement>(null);
  // The question is what the user must attend to now.
  useEffect(() => card.current?.focus({ preventScroll: true }), []);
  const code = permissionCode(ask);
  return (
    <div class="perm" ref={card} tabIndex={-1} role="group" aria-labelledby="perm-title" aria-describedby="perm-sentence">
      <div class="perm-title" id="perm-title">
        <Icon name="shield" size={16} />
        Kestrova wants permission
      </div>
      <p class="perm-sentence" id="perm-sentence">
        {permissionSentence(ask.tool, ask.reason)}
      </p>
      {typeof ask.diff === 'string' && typeof ask.previewError !== 'string' ? (
        <DiffBlock diff={ask.diff} fallbackPath={code} />
      ) : (
        code !== null &&
        (ask.tool === 'run_command' ? (
          <CommandLine line={code} />
        ) : (
          <pre class="perm-code">
            <Visible text={code} />
          </pre>
        ))
      )}
      {typeof ask.previewError === 'string' && (
        <p class="perm-failure" role="note">
          This change would fail: <Visible text={ask.previewError} />
        </p>
      )}
      <div class="perm-buttons">
        <button type="button" class="perm-button primary" onClick={() => controller.decide('allow')}>
          Allow once
        </button>
        <button type="button" class="perm-button plain" onClick={() => controller.decide('always')}>
          Always allow
        </button>
        <button type="button" class="perm-button ghost" onClick={() => controller.decide('deny')}>
          <Icon name="cross" size={13} />
          Decline
        </button>
      </div>
    </div>
  );
}

// A command line as its separate commands, one to a row. A line of one
// command with nothing to point out looks like any other code box.
function CommandLine({ line }: { line: string }) {
  const split = useMemo(() => splitCommandLine(line), [line]);
  const only = split.rows[0]!;
  if (split.rows.length === 1 && only.marks.length === 0 && !split.unparsed) {
    return (
      <pre class="perm-code">
        <Visible text={line} />
      </pre>
    );
  }
  return (
    <>
      <ol class="perm-code perm-commands" aria-label="Commands in this line">
        {split.rows.map((row, index) => (
          <CommandRowView key={index} row={row} />
        ))}
      </ol>
      {split.unparsed && <p class="perm-note">This line could not be taken apart into separate commands, so it is shown as written.</p>}
    </>
  );
}

const JOINERS: Record<string, string> = { ';': ';', '&&': '&&', '||': '||', '|': '|', '&': '&', newline: '' };

function CommandRowView({ row }: { row: CommandRow }) {
  return (
    <li class="perm-command" data-depth={Math.min(row.depth, 4)}>
      <span class="perm-joiner" aria-hidden={row.joiner === null || row.joiner === 'newline'}>
        {row.joiner === null ? '' : JOINERS[row.joiner]}
      </span>
      <span class="perm-command-text">
        <Visible text={row.text} />
        {row.marks.map((mark, index) => (
          <MarkBadge key={index} mark={mark} />
        ))}
      </span>
    </li>
  );
}

function markLabel(mark: Mark): string {
  switch (mark.kind) {
    case 'interpreter':
      return `piped into ${mark.program}`;
    case 'redirect':
      return `writes ${mark.target}`;
    case 'sudo':
      return mark.user === null ? 'sudo' : `sudo as ${mark.user}`;
    case 'substitution':
      return 'command substitution';
  }
}

// Running piped text as a program, and running with another user's rights,
// are the marks to weigh most; the others say where else the line reaches.
function MarkBadge({ mark }: { mark: Mark }) {
  const strong = mark.kind === 'interpreter' || mark.kind === 'sudo';
  const label = markLabel(mark);
  return (
    <span class={strong ? 'perm-mark strong' : 'perm-mark'} title={label}>
      <Visible text={label} />
    </span>
  );
}

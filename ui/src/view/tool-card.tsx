import { useState } from 'preact/hooks';
import { Icon } from '../icons';
import { detailText, toolIcon, toolLabel } from '../state/cards';
import type { ToolCard } from '../state/types';
import { isUndoable, UNDONE_STATUS } from '../state/undo';
import { UndoButton, UndoError } from './undo-button';

function StatusMark({ status }: { status: string | undefined }) {
  switch (status) {
    case 'running':
      return <span class="spinner" role="status" aria-label="Running" />;
    case 'done':
      return (
        <span class="status-done" role="img" aria-label="Done">
          <Icon name="check" size={14} />
        </span>
      );
    case 'error':
      return <span class="status-failed">failed</span>;
    case 'denied':
      return <span class="status-declined">declined</span>;
    case UNDONE_STATUS:
      return <span class="status-undone">undone</span>;
    default:
      return null;
  }
}

/** A card of message `messageId`; a change it made can be taken back from it. */
export function ToolCardView({ card, conversationId, messageId }: { card: ToolCard; conversationId: string; messageId: string }) {
  const [open, setOpen] = useState(false);
  const result = typeof card.result === 'string' ? card.result : '';
  const openable = result !== '';
  const label = toolLabel(card.tool);
  const detail = detailText(card);
  const head = (
    <>
      <Icon name={toolIcon(card.tool)} size={15} class="tool-icon" />
      <span class="tool-label">{label}</span>
      <span class="tool-detail" title={detail || undefined}>
        {detail}
      </span>
      <span class="tool-status">
        <StatusMark status={card.status} />
      </span>
      {openable && <Icon name="caretDown" size={13} class="tool-caret" />}
    </>
  );
  const owner = card.id === null ? null : { conversationId, messageId, toolId: card.id };
  return (
    <div class="tool-card" data-status={card.status} data-open={open && openable ? 'true' : undefined}>
      <div class="tool-line">
        {openable ? (
          <button type="button" class="tool-head" aria-expanded={open} onClick={() => setOpen(!open)}>
            {head}
          </button>
        ) : (
          <div class="tool-head">{head}</div>
        )}
        {owner && isUndoable(card) && <UndoButton {...owner} />}
      </div>
      {owner && <UndoError {...owner} />}
      {open && openable && <div class="tool-body">{result}</div>}
    </div>
  );
}

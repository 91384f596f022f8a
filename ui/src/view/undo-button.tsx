import { Icon } from '../icons';
import type { Message } from '../state/types';
import { type UndoBlock, undoableIds, undoBlock, undoKey, type UndoProgress } from '../state/undo';
import { useController, useUiState } from './context';

const BLOCK_TITLES: Record<Exclude<UndoBlock, null>, string> = {
  turn: 'Wait until the reply is finished',
  busy: 'Another change is being undone',
};

// One request's button; `toolId` null asks for every change of the message.
function UndoAction({
  conversationId,
  messageId,
  toolId,
  label,
}: {
  conversationId: string;
  messageId: string;
  toolId: string | null;
  label: string;
}) {
  const controller = useController();
  const state = useUiState();
  const progress: UndoProgress | undefined = state.undo[undoKey(conversationId, messageId, toolId)];
  const busy = progress?.state === 'busy';
  const block = undoBlock(state, conversationId);
  return (
    <button
      type="button"
      class="undo-button"
      disabled={block !== null}
      aria-busy={busy}
      title={busy || block === null ? undefined : BLOCK_TITLES[block]}
      onClick={() => void controller.changes.undo(conversationId, messageId, toolId)}
    >
      {busy ? <span class="spinner" aria-hidden="true" /> : <Icon name="undo" size={13} />}
      {busy ? 'Undoing…' : label}
    </button>
  );
}

/** The text of a refused request, under the card or message that asked. */
export function UndoError({ conversationId, messageId, toolId }: { conversationId: string; messageId: string; toolId: string | null }) {
  const progress = useUiState().undo[undoKey(conversationId, messageId, toolId)];
  if (progress?.state !== 'error') return null;
  return (
    <p class="undo-error" role="alert">
      Could not undo: {progress.error}
    </p>
  );
}

export function UndoButton({ conversationId, messageId, toolId }: { conversationId: string; messageId: string; toolId: string }) {
  return <UndoAction conversationId={conversationId} messageId={messageId} toolId={toolId} label="Undo" />;
}

/** "Undo all" under a reply that changed at least one file that can still be taken back. */
export function UndoAll({ conversationId, message }: { conversationId: string; message: Message }) {
  if (undoableIds(message).length === 0) return null;
  return (
    <div class="undo-all">
      <UndoAction conversationId={conversationId} messageId={message.id} toolId={null} label="Undo all" />
      <UndoError conversationId={conversationId} messageId={message.id} toolId={null} />
    </div>
  );
}

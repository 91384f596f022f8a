// Taking back the files the agent wrote: one change from its tool card, or
// every change of a reply at once. The core restores the files; this module
// decides what may be asked, keeps the progress of each request, and marks the
// cards once the core has done it, so the record says so after a restart.

import { errorText } from '../bridge';
import type { Invoke } from './controller';
import type { Store } from './store';
import type { Conversation, Message, ToolCard, UiState } from './types';

/** A card's status once its change has been taken back. */
export const UNDONE_STATUS = 'undone';

const CHANGING_TOOLS = new Set(['write_file', 'edit_file']);

/** Whether a tool of this name changes a file when it succeeds. */
export function changesFiles(tool: string | undefined): boolean {
  return tool !== undefined && CHANGING_TOOLS.has(tool);
}

/** A request under way, or the reason the last one was refused. Nothing stands for idle. */
export type UndoProgress = { conversationId: string; state: 'busy' } | { conversationId: string; state: 'error'; error: string };

/** Where a request's progress is kept: one card of a message, or the message as a whole (`toolId` null). */
export function undoKey(conversationId: string, messageId: string, toolId: string | null): string {
  return JSON.stringify([conversationId, messageId, toolId]);
}

/** A finished, successful change of a file that has not been taken back. */
export function isUndoable(card: ToolCard): boolean {
  return card.id !== null && card.status === 'done' && changesFiles(card.tool);
}

/** The ids of a message's undoable changes, newest first, as the core takes them back. */
export function undoableIds(message: Message): string[] {
  return (message.tools ?? [])
    .filter(isUndoable)
    .map((card) => card.id!)
    .reverse();
}

export type UndoBlock = 'turn' | 'busy' | null;

/**
 * Why nothing in a conversation may be taken back just now: a reply is still
 * being written there (it may be about to change the same files), or another
 * request of the conversation is under way (it may hold the same changes).
 */
export function undoBlock(state: UiState, conversationId: string): UndoBlock {
  if (state.busy && state.running === conversationId) return 'turn';
  const busy = Object.values(state.undo).some((entry) => entry.conversationId === conversationId && entry.state === 'busy');
  return busy ? 'busy' : null;
}

/**
 * The cards `ids` of message `messageId` marked as taken back, and the
 * conversation's `updatedAt` renewed. A conversation or message that is gone
 * leaves the list as it is.
 */
export function markUndone(list: Conversation[], conversationId: string, messageId: string, ids: readonly string[], now: number): Conversation[] {
  const index = list.findIndex((conversation) => conversation.id === conversationId);
  if (index < 0) return list;
  const conversation = list[index]!;
  const at = conversation.messages.findIndex((message) => message.id === messageId);
  if (at < 0) return list;
  const taken = new Set(ids);
  const message = conversation.messages[at]!;
  const tools = (message.tools ?? []).map((card) => (card.id !== null && taken.has(card.id) ? { ...card, status: UNDONE_STATUS } : card));
  const messages = conversation.messages.slice();
  messages[at] = { ...message, tools };
  const next = list.slice();
  next[index] = { ...conversation, messages, updatedAt: now };
  return next;
}

export class UndoControls {
  readonly #store: Store<UiState>;
  readonly #invoke: Invoke;
  readonly #now: () => number;
  readonly #filesRestored: () => void;

  constructor(store: Store<UiState>, invoke: Invoke, now: () => number, filesRestored: () => void = () => {}) {
    this.#store = store;
    this.#invoke = invoke;
    this.#now = now;
    this.#filesRestored = filesRestored;
  }

  /**
   * Takes back one change (`toolId`) or, with `toolId` null, every undoable
   * change of the message, in one request. Does nothing when there is nothing
   * to take back or the conversation is blocked (undoBlock).
   */
  async undo(conversationId: string, messageId: string, toolId: string | null): Promise<void> {
    const state = this.#store.get();
    const message = state.conversations.find((entry) => entry.id === conversationId)?.messages.find((entry) => entry.id === messageId);
    if (!message || undoBlock(state, conversationId) !== null) return;
    const undoable = undoableIds(message);
    const ids = toolId === null ? undoable : undoable.filter((id) => id === toolId);
    if (ids.length === 0) return;
    const key = undoKey(conversationId, messageId, toolId);
    this.#setProgress(key, { conversationId, state: 'busy' });
    try {
      await this.#invoke('undo_tool_calls', { ids });
    } catch (reason) {
      this.#setProgress(key, { conversationId, state: 'error', error: errorText(reason) });
      return;
    }
    const now = this.#now();
    const stale = new Set([undoKey(conversationId, messageId, null), ...ids.map((id) => undoKey(conversationId, messageId, id))]);
    this.#store.update((latest) => ({
      ...latest,
      undo: Object.fromEntries(Object.entries(latest.undo).filter(([entry]) => !stale.has(entry))),
      conversations: markUndone(latest.conversations, conversationId, messageId, ids, now),
    }));
    this.#filesRestored();
  }

  #setProgress(key: string, progress: UndoProgress): void {
    this.#store.update((state) => ({ ...state, undo: { ...state.undo, [key]: progress } }));
  }
}

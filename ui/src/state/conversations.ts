// Changes of the conversation list. Each takes the latest list and returns a
// new one; none keeps a copy between calls, so streamed fragments, tool
// updates and the user's own actions never overwrite one another.

import type { ChatTurn } from '../bridge';
import type { Conversation, Message, ToolCard } from './types';

/**
 * Replaces the last assistant message of conversation `id` by `change(message)`
 * and renews its `updatedAt`, also when it has no assistant message. An
 * unknown id leaves the list as it is.
 */
export function updateLastAssistant(
  list: Conversation[],
  id: string,
  now: number,
  change: (message: Message) => Message,
): Conversation[] {
  const index = list.findIndex((conversation) => conversation.id === id);
  if (index < 0) return list;
  const conversation = list[index]!;
  let messages = conversation.messages;
  for (let i = messages.length - 1; i >= 0; i--) {
    if (messages[i]!.role === 'assistant') {
      messages = messages.slice();
      messages[i] = change(messages[i]!);
      break;
    }
  }
  const next = list.slice();
  next[index] = { ...conversation, messages, updatedAt: now };
  return next;
}

/**
 * Writes a card update into a message's tool list: fields present in the
 * update replace the card's (a field set to `undefined` removes it); a new id
 * appends a card. Cards keep the order in which their ids first arrived.
 */
export function mergeCard(tools: ToolCard[] | undefined, update: ToolCard): ToolCard[] {
  const list = tools ? tools.slice() : [];
  const id = update.id ?? null;
  const index = list.findIndex((card) => (card.id ?? null) === id);
  if (index < 0) {
    list.push(withoutUndefined({ ...update, id }));
    return list;
  }
  list[index] = withoutUndefined({ ...list[index]!, ...update, id });
  return list;
}

function withoutUndefined(card: ToolCard): ToolCard {
  const clean: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(card)) if (value !== undefined) clean[key] = value;
  return clean as unknown as ToolCard;
}

/** The turn list sent to the core: roles and contents of every message that has content. */
export function turnList(messages: Message[]): ChatTurn[] {
  return messages
    .filter((message) => message.content.trim() !== '')
    .map((message) => ({ role: message.role, content: message.content }));
}

/** Conversations with at least one message, newest `updatedAt` first. */
export function historyEntries(list: Conversation[]): Conversation[] {
  return list
    .filter((conversation) => conversation.messages.length > 0)
    .sort((a, b) => b.updatedAt - a.updatedAt);
}

/** The text the failure of a turn leaves in an assistant message that got nothing. */
export function failureText(error: string): string {
  return `Something went wrong — ${error}`;
}

/** An `agent:error` folded into the content that had arrived so far. */
export function contentWithError(content: string, message: string): string {
  return content === '' ? failureText(message) : `${content}\n\n_${message}_`;
}

/** The stored list as loaded: anything but an array counts as none. */
export function loadedList(value: unknown): Conversation[] {
  return Array.isArray(value) ? (value as Conversation[]) : [];
}

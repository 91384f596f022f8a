// Keeping a signed-in user's conversations on the service as well: the
// service's history is read and merged into the local list, a conversation is
// sent whole after each finished turn in it, and a deleted one is deleted
// there too. The local list stays the primary copy: nothing here removes a
// local conversation, and every failure is left to the caller to ignore.

import type { Invoke } from './controller';
import type { Conversation, Message } from './types';

export const UPLOAD_BATCH = 10;
export const UPLOAD_MESSAGES = 400;
export const TITLE_UNITS = 200;
export const CONTENT_UNITS = 200_000;
export const UNTITLED = 'New Chat';

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

export interface UploadMessage {
  id: string;
  role: string;
  content: string;
  timestamp: number;
}

export interface UploadRecord {
  id: string;
  title: string;
  createdAt: number;
  messages: UploadMessage[];
}

type Fields = Record<string, unknown>;

const record = (value: unknown): Fields | null =>
  typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Fields) : null;

/** A service time (milliseconds or an ISO 8601 text) as milliseconds, or null when it is neither. */
export function timeValue(value: unknown): number | null {
  if (typeof value === 'number') return Number.isFinite(value) ? value : null;
  if (typeof value === 'string' && value.trim() !== '') {
    const parsed = Date.parse(value);
    return Number.isNaN(parsed) ? null : parsed;
  }
  return null;
}

/**
 * The first `units` UTF-16 code units of `text`; a cut that would split a
 * surrogate pair falls before the pair, so no half of a character is sent.
 */
export function cutUnits(text: string, units: number): string {
  if (text.length <= units) return text;
  let end = units;
  const last = text.charCodeAt(end - 1);
  if (last >= 0xd800 && last <= 0xdbff) end -= 1;
  return text.slice(0, end);
}

/** The service's history reply as local conversations, all on the chat page. */
export function importedConversations(reply: unknown, now: number): Conversation[] {
  const list = record(reply)?.conversations;
  if (!Array.isArray(list)) return [];
  const conversations: Conversation[] = [];
  for (const entry of list) {
    const fields = record(entry);
    // Without an id there is nothing to merge it with or to show it by.
    if (!fields || typeof fields.id !== 'string' || fields.id === '') continue;
    const id = fields.id;
    const updatedAt = timeValue(fields.updatedAt);
    const messages: Message[] = [];
    for (const item of Array.isArray(fields.messages) ? fields.messages : []) {
      const message = record(item);
      if (!message || typeof message.content !== 'string') continue;
      const given = typeof message.id === 'string' ? message.id : typeof message.id === 'number' ? String(message.id) : '';
      messages.push({
        id: given !== '' ? given : `${id}:${messages.length}`,
        role: typeof message.role === 'string' ? message.role : 'user',
        content: message.content,
        ts: timeValue(message.timestamp) ?? updatedAt ?? now,
      });
    }
    conversations.push({
      id,
      title: typeof fields.title === 'string' && fields.title !== '' ? fields.title : UNTITLED,
      page: 'chat',
      messages,
      createdAt: timeValue(fields.createdAt) ?? now,
      updatedAt: updatedAt ?? now,
    });
  }
  return conversations;
}

/**
 * The local list with the imported conversations merged in: new ones are
 * added, older local copies are replaced (keeping their page), and the result
 * is ordered newest first, equal times keeping local ones before new ones.
 */
export function mergeImported(local: Conversation[], imported: Conversation[]): Conversation[] {
  if (imported.length === 0) return local;
  const merged = local.slice();
  const index = new Map(merged.map((conversation, position) => [conversation.id, position]));
  for (const conversation of imported) {
    const position = index.get(conversation.id);
    if (position === undefined) {
      index.set(conversation.id, merged.length);
      merged.push(conversation);
    } else if (merged[position]!.updatedAt < conversation.updatedAt) {
      merged[position] = { ...conversation, page: merged[position]!.page };
    }
  }
  // Array sorting is stable, so equal times keep the order built above.
  return merged.sort((a, b) => b.updatedAt - a.updatedAt);
}

/** What the service receives for each conversation; ones it must not or need not get are left out. */
export function uploadRecords(conversations: Conversation[]): UploadRecord[] {
  const records: UploadRecord[] = [];
  for (const conversation of conversations) {
    if (!UUID.test(conversation.id)) continue;
    const messages = conversation.messages
      .filter((message) => message.content.trim() !== '')
      .slice(-UPLOAD_MESSAGES)
      .map((message) => ({
        id: message.id,
        role: message.role,
        content: cutUnits(message.content, CONTENT_UNITS),
        timestamp: message.ts,
      }));
    if (messages.length === 0) continue;
    records.push({
      id: conversation.id,
      title: cutUnits(conversation.title === '' ? UNTITLED : conversation.title, TITLE_UNITS),
      createdAt: conversation.createdAt,
      messages,
    });
  }
  return records;
}

/** Reads the service's history. */
export async function importHistory(invoke: Invoke, now: number): Promise<Conversation[]> {
  return importedConversations(await invoke('api_request', { method: 'GET', path: '/api/chat/history', body: null }), now);
}

/** Sends the conversations in batches, one after another; a failed batch stops the rest. */
export async function uploadConversations(invoke: Invoke, conversations: Conversation[]): Promise<void> {
  const records = uploadRecords(conversations);
  for (let start = 0; start < records.length; start += UPLOAD_BATCH) {
    const batch = records.slice(start, start + UPLOAD_BATCH);
    await invoke('api_request', { method: 'POST', path: '/api/chat/sync', body: { conversations: batch } });
  }
}

/** Asks the service to forget a conversation. */
export async function deleteRemote(invoke: Invoke, id: string): Promise<void> {
  await invoke('api_request', { method: 'DELETE', path: '/api/chat/sync', body: { id } });
}

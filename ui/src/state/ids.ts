// Identifiers and titles of the records the interface creates.

/** A version-4 UUID in canonical lower-case form. */
export function newConversationId(): string {
  return crypto.randomUUID().toLowerCase();
}

/**
 * A local message id: the time in base 36, a dash, and up to seven base-36
 * digits of a random fraction.
 */
export function newMessageId(now: number, random: number = Math.random()): string {
  const fraction = random.toString(36);
  const point = fraction.indexOf('.');
  const digits = point < 0 ? '' : fraction.slice(point + 1, point + 8);
  return `${now.toString(36)}-${digits}`;
}

const TITLE_LENGTH = 46;

/** The title of a new conversation, from the text of its first message. */
export function titleFromText(text: string): string {
  const flat = text.trim().replace(/\s+/g, ' ');
  if (flat === '') return 'New chat';
  // Counted in characters, not UTF-16 units, so a title never ends in half a pair.
  const characters = Array.from(flat);
  if (characters.length > TITLE_LENGTH) return characters.slice(0, TITLE_LENGTH).join('') + '…';
  return flat;
}

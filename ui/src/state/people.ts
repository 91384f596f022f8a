// How the signed-in person is named in the interface.

import type { UserRecord } from './types';

function text(record: UserRecord | null, key: string): string {
  if (record === null || typeof record !== 'object') return '';
  const value = (record as Record<string, unknown>)[key];
  return typeof value === 'string' ? value : '';
}

export function userEmail(user: UserRecord | null): string {
  return text(user, 'email');
}

export function displayName(user: UserRecord | null): string {
  const name = text(user, 'name').trim();
  if (name !== '') return name;
  const email = text(user, 'email');
  const local = email.split('@')[0] ?? '';
  return local !== '' ? local : 'Guest';
}

export function initials(name: string): string {
  const words = name.split(/\s+/).filter((word) => word !== '');
  const letters =
    words.length >= 2
      ? Array.from(words[0]!)[0]! + Array.from(words[1]!)[0]!
      : Array.from(name).slice(0, 2).join('');
  return letters.toUpperCase();
}

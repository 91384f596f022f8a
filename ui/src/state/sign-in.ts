// What the sign-in screen sends, kept apart from its drawing.

import { errorText, type UserRecord } from '../bridge';
import type { Invoke } from './controller';

export type SignInMode = 'login' | 'register';

export interface SignInFields {
  name: string;
  email: string;
  password: string;
  server: string;
}

export type SignInOutcome =
  | { ok: true; user: UserRecord | null; guest: boolean; baseUrl?: string }
  | { ok: false; error: string };

/** The server address to store first, or undefined when there is nothing to change. */
export function serverToStore(server: string, baseUrl: string): string | undefined {
  const trimmed = server.trim();
  return trimmed !== '' && trimmed !== baseUrl ? trimmed : undefined;
}

/**
 * Signs in, registers or continues as guest: stores a changed server first
 * (its failure stops the attempt), then calls the account command.
 */
export async function submitSignIn(
  invoke: Invoke,
  action: SignInMode | 'guest',
  fields: SignInFields,
  baseUrl: string,
): Promise<SignInOutcome> {
  try {
    const server = serverToStore(fields.server, baseUrl);
    if (server !== undefined) await invoke('set_settings', { baseUrl: server });
    let user: UserRecord | null = null;
    if (action === 'login') {
      user = await invoke('auth_login', { email: fields.email.trim(), password: fields.password });
    } else if (action === 'register') {
      user = await invoke('auth_register', {
        name: fields.name.trim(),
        email: fields.email.trim(),
        password: fields.password,
      });
    } else {
      await invoke('auth_guest', {});
    }
    return { ok: true, user: user ?? null, guest: action === 'guest', baseUrl: server };
  } catch (reason) {
    return { ok: false, error: errorText(reason) };
  }
}

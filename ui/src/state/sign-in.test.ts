import { describe, expect, it } from 'vitest';
import type { Invoke } from './controller';
import { serverToStore, submitSignIn, type SignInFields } from './sign-in';

function core(failures: Record<string, string> = {}) {
  const calls: [string, unknown][] = [];
  const invoke = (async (name: string, args: unknown) => {
    calls.push([name, args]);
    if (failures[name]) throw failures[name];
    if (name === 'auth_login' || name === 'auth_register') return { name: 'Ada', email: 'ada@example.com' };
    return null;
  }) as Invoke;
  return { invoke, calls };
}

const fields = (changes: Partial<SignInFields> = {}): SignInFields => ({
  name: '  Ada  ',
  email: ' ada@example.com ',
  password: ' secret words ',
  server: 'https://kestrova.com',
  ...changes,
});

describe('the server field', () => {
  it.each([
    ['https://kestrova.com', undefined],
    ['  https://kestrova.com  ', undefined],
    ['   ', undefined],
    [' http://127.0.0.1:8787 ', 'http://127.0.0.1:8787'],
  ])('%j stores %j', (server, stored) => {
    expect(serverToStore(server, 'https://kestrova.com')).toBe(stored);
  });
});

describe('submitting', () => {
  it('signs in with the e-mail trimmed and the password as typed', async () => {
    const { invoke, calls } = core();
    const outcome = await submitSignIn(invoke, 'login', fields(), 'https://kestrova.com');
    expect(calls).toEqual([['auth_login', { email: 'ada@example.com', password: ' secret words ' }]]);
    expect(outcome).toEqual({ ok: true, user: { name: 'Ada', email: 'ada@example.com' }, guest: false, baseUrl: undefined });
  });

  it('stores a changed server first, then registers', async () => {
    const { invoke, calls } = core();
    const outcome = await submitSignIn(invoke, 'register', fields({ server: 'http://127.0.0.1:8787 ' }), 'https://kestrova.com');
    expect(calls).toEqual([
      ['set_settings', { baseUrl: 'http://127.0.0.1:8787' }],
      ['auth_register', { name: 'Ada', email: 'ada@example.com', password: ' secret words ' }],
    ]);
    expect(outcome).toMatchObject({ ok: true, baseUrl: 'http://127.0.0.1:8787' });
  });

  it('continues as guest without filled fields', async () => {
    const { invoke, calls } = core();
    const outcome = await submitSignIn(invoke, 'guest', fields({ email: '', password: '' }), 'https://kestrova.com');
    expect(calls).toEqual([['auth_guest', {}]]);
    expect(outcome).toEqual({ ok: true, user: null, guest: true, baseUrl: undefined });
  });

  it('stops at a failed server change and reports the core words exactly', async () => {
    const { invoke, calls } = core({ set_settings: 'Could not save settings: Permission denied (os error 13)' });
    const outcome = await submitSignIn(invoke, 'login', fields({ server: 'http://other' }), 'https://kestrova.com');
    expect(calls.map(([name]) => name)).toEqual(['set_settings']);
    expect(outcome).toEqual({ ok: false, error: 'Could not save settings: Permission denied (os error 13)' });
    const login = core({ auth_login: 'Invalid email or password.' });
    expect(await submitSignIn(login.invoke, 'login', fields(), 'https://kestrova.com')).toEqual({
      ok: false,
      error: 'Invalid email or password.',
    });
  });

  it('closes with no user record when the core could not fetch it', async () => {
    const invoke = (async () => null) as unknown as Invoke;
    expect(await submitSignIn(invoke, 'login', fields(), 'https://kestrova.com')).toMatchObject({ ok: true, user: null, guest: false });
  });
});

import { describe, expect, it } from 'vitest';
import type { CommandName } from '../bridge';
import type { Invoke } from './controller';
import type { Timers } from './saver';
import {
  failureToastText,
  memoryList,
  serverValue,
  SettingsModel,
  thisComputer,
  TOAST_MS,
  type ActionKey,
  type SettingsFields,
} from './settings';

type Handler = (args: any) => unknown;

// A clock the test moves by hand.
function manualTimers() {
  let now = 0;
  let next = 1;
  const pending = new Map<number, { at: number; run: () => void }>();
  const timers: Timers = {
    set: (run, ms) => {
      const handle = next++;
      pending.set(handle, { at: now + ms, run });
      return handle;
    },
    clear: (handle) => void pending.delete(handle as number),
  };
  const advance = (ms: number) => {
    now += ms;
    for (const [handle, entry] of [...pending]) {
      if (entry.at <= now) {
        pending.delete(handle);
        entry.run();
      }
    }
  };
  return { timers, advance };
}

// A screen over a core that answers from a table; a handler may return a
// promise the test settles later.
function screen(answers: Partial<Record<CommandName, Handler>> = {}, user: unknown = { name: 'Ada', email: 'ada@example.com' }) {
  const calls: [string, any][] = [];
  const host = {
    user,
    baseUrl: 'https://kestrova.example',
    theme: 'white',
    refreshed: 0,
    signedOut: 0,
  };
  const invoke = (async (name: CommandName, args: object) => {
    calls.push([name, args]);
    const handler = answers[name];
    return handler ? handler(args) : null;
  }) as Invoke;
  const clock = manualTimers();
  const model = new SettingsModel({
    invoke,
    user: () => host.user,
    baseUrl: () => host.baseUrl,
    setTheme: (theme) => void (host.theme = theme),
    setBaseUrl: (baseUrl) => void (host.baseUrl = baseUrl),
    refreshUser: async () => void host.refreshed++,
    signedOut: () => void host.signedOut++,
    timers: clock.timers,
    schedule: (run) => run(),
  });
  const named = (name: string) => calls.filter(([called]) => called === name).map(([, args]) => args);
  const fill = (fields: Partial<SettingsFields>) => {
    for (const [key, value] of Object.entries(fields)) model.setField(key as keyof SettingsFields, value);
  };
  return { model, host, calls, named, fill, advance: clock.advance };
}

function deferred<T = unknown>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}

const settle = () => new Promise((done) => setTimeout(done, 0));

describe('settings texts', () => {
  it.each([
    ['https://kestrova.example///', 'https://kestrova.example'],
    ['  http://127.0.0.1:8787/ ', 'http://127.0.0.1:8787'],
    ['https://x/api/', 'https://x/api'],
    ['///', ''],
    ['  //  ', ''],
  ])('stores the server %j as %j', (field, stored) => {
    expect(serverValue(field)).toBe(stored);
  });

  it.each([
    ['Error:   wrong password', 'wrong password'],
    ['Error:Nope', 'Nope'],
    [new Error('Error: from a thrown error'), 'from a thrown error'],
    ['Request failed. Error: stays', 'Request failed. Error: stays'],
    ['error: lower case stays', 'error: lower case stays'],
  ])('shows the failure %j as %j', (reason, shown) => {
    expect(failureToastText(reason)).toBe(shown);
  });

  it.each([
    [{ memories: [{ id: 'm1', content: 'Prefers tabs' }, { id: 2, content: 'Lives in Oslo' }] }, ['Prefers tabs', 'Lives in Oslo']],
    [{}, []],
    [null, []],
    [{ memories: 'none' }, []],
  ])('reads memories from %j', (reply, contents) => {
    expect(memoryList(reply).map((memory) => memory.content)).toEqual(contents);
  });

  it('names this computer in the platform words', () => {
    expect(thisComputer('Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15')).toBe('this Linux computer');
    expect(thisComputer('Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15')).toBe('this Mac');
  });
});

describe('settings actions', () => {
  it('starts from the user and the base URL, and loads grants and memories on opening', async () => {
    const { model, named } = screen({
      list_permissions: () => ['run_command', 'write_file'],
      api_request: () => ({ memories: [{ id: 'm1', content: 'Prefers tabs' }] }),
    });
    expect(model.state.fields.name).toBe('Ada');
    expect(model.state.fields.server).toBe('https://kestrova.example');
    expect(model.state.memories).toBeNull();
    model.open();
    await settle();
    expect(model.state.grants).toEqual(['run_command', 'write_file']);
    expect(model.state.memories).toEqual([{ id: 'm1', content: 'Prefers tabs' }]);
    expect(named('api_request')).toEqual([{ method: 'GET', path: '/api/memory?limit=50', body: null }]);
  });

  it('shows failed loads as empty lists, and loads no memories for a guest', async () => {
    const failing = screen({ list_permissions: () => Promise.reject('no broker'), api_request: () => Promise.reject('offline') });
    failing.model.open();
    await settle();
    expect(failing.model.state.grants).toEqual([]);
    expect(failing.model.state.memories).toEqual([]);

    const guest = screen({}, null);
    guest.model.open();
    await settle();
    expect(guest.named('api_request')).toEqual([]);
  });

  it('keeps the memories of the latest load when an earlier one answers last', async () => {
    const answers = [deferred(), deferred()];
    let call = 0;
    const { model } = screen({ api_request: () => answers[call++]!.promise });
    const first = model.loadMemories();
    const second = model.loadMemories();
    answers[1]!.resolve({ memories: [{ id: 'new', content: 'new' }] });
    await second;
    answers[0]!.resolve({ memories: [{ id: 'old', content: 'old' }] });
    await first;
    expect(model.state.memories?.map((memory) => memory.id)).toEqual(['new']);
  });

  // Each row: the fields typed, the action, the requests it makes, the toast,
  // and the fields left afterwards.
  const cases: {
    title: string;
    fields: Partial<SettingsFields>;
    key: ActionKey;
    fail?: string;
    requests: unknown[];
    toast: { text: string; error: boolean };
    after: Partial<SettingsFields>;
  }[] = [
    {
      title: 'server with trailing slashes',
      fields: { server: ' https://other.example/// ' },
      key: 'server',
      requests: [['set_settings', { baseUrl: 'https://other.example' }]],
      toast: { text: 'Server updated', error: false },
      after: { server: ' https://other.example/// ' },
    },
    {
      title: 'server of only slashes',
      fields: { server: ' /// ' },
      key: 'server',
      requests: [],
      toast: { text: 'Enter a server URL', error: true },
      after: { server: ' /// ' },
    },
    {
      title: 'server the core refuses',
      fields: { server: 'ftp://x' },
      key: 'server',
      fail: 'Error: unsupported scheme',
      requests: [['set_settings', { baseUrl: 'ftp://x' }]],
      toast: { text: 'unsupported scheme', error: true },
      after: { server: 'ftp://x' },
    },
    {
      title: 'display name as typed',
      fields: { name: ' Ada L. ' },
      key: 'name',
      requests: [['api_request', { method: 'PATCH', path: '/api/user/profile', body: { name: ' Ada L. ' } }]],
      toast: { text: 'Display name updated', error: false },
      after: { name: ' Ada L. ' },
    },
    {
      title: 'e-mail change',
      fields: { newEmail: 'ada@new.example', emailPassword: 'pw' },
      key: 'email',
      requests: [['api_request', { method: 'POST', path: '/api/user/email', body: { email: 'ada@new.example', password: 'pw' } }]],
      toast: { text: 'Email updated', error: false },
      after: { newEmail: '', emailPassword: '' },
    },
    {
      title: 'e-mail change refused',
      fields: { newEmail: 'ada@new.example', emailPassword: 'wrong' },
      key: 'email',
      fail: 'Error: Incorrect password',
      requests: [['api_request', { method: 'POST', path: '/api/user/email', body: { email: 'ada@new.example', password: 'wrong' } }]],
      toast: { text: 'Incorrect password', error: true },
      after: { newEmail: 'ada@new.example', emailPassword: 'wrong' },
    },
    {
      title: 'password change',
      fields: { currentPassword: 'old', newPassword: 'new words', confirmPassword: 'new words' },
      key: 'password',
      requests: [
        ['api_request', { method: 'POST', path: '/api/user/password', body: { currentPassword: 'old', newPassword: 'new words' } }],
      ],
      toast: { text: 'Password changed', error: false },
      after: { currentPassword: '', newPassword: '', confirmPassword: '' },
    },
    {
      title: 'passwords that differ',
      fields: { currentPassword: 'old', newPassword: 'new words', confirmPassword: 'new wordz' },
      key: 'password',
      requests: [],
      toast: { text: "New passwords don't match", error: true },
      after: { currentPassword: 'old', newPassword: 'new words', confirmPassword: 'new wordz' },
    },
  ];

  it.each(cases)('$title', async ({ fields, key, fail, requests, toast, after }) => {
    const rejecting = () => Promise.reject(fail);
    const { model, calls, fill } = screen(fail ? { set_settings: rejecting, api_request: rejecting } : {});
    fill(fields);
    await model.run(key);
    expect(calls).toEqual(requests);
    expect(model.state.toast).toEqual(toast);
    expect(model.state.busy).toBeNull();
    expect(model.state.fields).toMatchObject(after);
  });

  it('applies a saved server and refreshes the user after account changes', async () => {
    const { model, host, fill } = screen();
    fill({ server: 'https://other.example/' });
    await model.run('server');
    expect(host.baseUrl).toBe('https://other.example');
    fill({ name: 'Ada L.' });
    await model.run('name');
    fill({ newEmail: 'a@b.example', emailPassword: 'pw' });
    await model.run('email');
    expect(host.refreshed).toBe(2);
  });

  it('disables each button while its fields cannot be sent', () => {
    const { model, fill, host } = screen();
    expect(['server', 'name', 'email', 'password'].map((key) => model.disabled(key as ActionKey))).toEqual([true, true, true, true]);
    // Only trailing slashes apart from the address: saving stores it again.
    fill({ server: 'https://kestrova.example/', name: 'Ada L.', newEmail: 'x@y.example', emailPassword: 'pw', currentPassword: 'a', newPassword: 'b' });
    expect(['server', 'name', 'email', 'password'].map((key) => model.disabled(key as ActionKey))).toEqual([false, false, false, false]);
    fill({ server: '  https://kestrova.example  ' });
    expect(model.disabled('server')).toBe(true);
    host.user = null;
    fill({ name: '' });
    expect(model.disabled('name')).toBe(true);
  });

  it('revokes all grants and empties the list', async () => {
    const { model, named } = screen({ list_permissions: () => ['run_command'] });
    model.open();
    await settle();
    await model.run('grants');
    expect(named('reset_permissions')).toHaveLength(1);
    expect(model.state.grants).toEqual([]);
    expect(model.state.toast).toEqual({ text: 'Standing permissions revoked', error: false });
  });

  it('deletes the account, ends the session even when sign-out fails, and shows no toast', async () => {
    const { model, host, calls, fill } = screen({ auth_logout: () => Promise.reject('offline') });
    fill({ deletePassword: 'pw' });
    await model.run('delete');
    expect(calls).toEqual([
      ['api_request', { method: 'DELETE', path: '/api/user/account', body: { password: 'pw' } }],
      ['auth_logout', {}],
    ]);
    expect(host.signedOut).toBe(1);
    expect(model.state.toast).toBeNull();
  });

  it('keeps the session when the server refuses the deletion', async () => {
    const { model, host, named, fill } = screen({ api_request: () => Promise.reject('Incorrect password') });
    fill({ deletePassword: 'wrong' });
    await model.run('delete');
    expect(named('auth_logout')).toEqual([]);
    expect(host.signedOut).toBe(0);
    expect(model.state.toast).toEqual({ text: 'Incorrect password', error: true });
  });

  it('holds one busy slot: a second action takes it, the first to end clears it, the last result shows', async () => {
    const server = deferred();
    const name = deferred();
    const { model, fill, advance } = screen({ set_settings: () => server.promise, api_request: () => name.promise });
    fill({ server: 'https://other.example', name: 'Ada L.' });
    const first = model.run('server');
    expect(model.state.busy).toBe('server');
    expect(model.disabled('server')).toBe(true);
    const second = model.run('name');
    expect(model.state.busy).toBe('name');
    expect([model.disabled('server'), model.disabled('name')]).toEqual([false, true]);

    server.resolve(null);
    await first;
    expect(model.state.busy).toBeNull();
    expect(model.state.toast?.text).toBe('Server updated');

    advance(3000);
    name.reject('Error: Name too long');
    await second;
    expect(model.state.toast).toEqual({ text: 'Name too long', error: true });
    // The second toast restarted the count.
    advance(3000);
    expect(model.state.toast).not.toBeNull();
    advance(TOAST_MS - 3000);
    expect(model.state.toast).toBeNull();
  });

  it('stores a theme, changes it even when storing fails, and shows no toast', async () => {
    const { model, host, named } = screen({ set_settings: () => Promise.reject('disk full') });
    model.chooseTheme('dark');
    await settle();
    expect(host.theme).toBe('dark');
    expect(named('set_settings')).toEqual([{ theme: 'dark' }]);
    expect(model.state.toast).toBeNull();
  });

  it('drops the toast and late results once closed', async () => {
    const reset = deferred();
    const { model, advance } = screen({ reset_permissions: () => reset.promise });
    model.showToast({ text: 'Server updated', error: false });
    const running = model.run('grants');
    model.dispose();
    reset.resolve(null);
    await running;
    advance(TOAST_MS);
    expect(model.state.toast).toEqual({ text: 'Server updated', error: false });
    expect(model.state.busy).toBe('grants');
  });

  it('revokes one grant and keeps the others', async () => {
    const { model, named } = screen({ list_permissions: () => ['run_command', 'write_file'] });
    model.open();
    await settle();
    await model.revokeGrant('run_command');
    expect(named('revoke_permission')).toEqual([{ grant: 'run_command' }]);
    expect(model.state.grants).toEqual(['write_file']);
    expect(model.state.toast).toEqual({ text: 'Standing permission revoked', error: false });
  });
});

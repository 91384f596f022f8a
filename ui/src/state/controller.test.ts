import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { CommandName } from '../bridge';
import { Controller, type Invoke } from './controller';
import { createStore } from './store';
import type { Conversation } from './types';

type Handler = (args: any) => unknown;

// A core that answers from a table and records every call in order.
function fakeCore(answers: Partial<Record<CommandName, Handler>> = {}) {
  const calls: [string, any][] = [];
  const table: Partial<Record<CommandName, Handler>> = {
    auth_snapshot: () => ({ user: { name: 'Ada Lovelace', email: 'ada@example.com' }, guest: false, signedIn: true, baseUrl: 'https://x' }),
    store_load: () => [],
    get_settings: () => ({ base_url: 'https://kestrova.example', model: '', theme: '' }),
    get_workspaces: () => ({ work: '/home/ada/w', code: null }),
    auth_me: () => null,
    store_save: () => null,
    send_message: () => null,
    ...answers,
  };
  const invoke = (async (name: CommandName, args: object) => {
    calls.push([name, args]);
    const handler = table[name];
    if (!handler) return null;
    return handler(args);
  }) as Invoke;
  const named = (name: string) => calls.filter(([called]) => called === name).map(([, args]) => args);
  return { invoke, calls, named };
}

function makeController(core = fakeCore(), now = () => 1000) {
  const themes: string[] = [];
  const controller = new Controller({ invoke: core.invoke, now, schedule: (run) => run(), applyTheme: (t) => themes.push(t) });
  return { controller, core, themes };
}

const flush = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => {
  vi.useFakeTimers();
  vi.stubGlobal('crypto', { randomUUID: () => '0F8FAD5B-D9CB-469F-A165-70867728950E' });
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const stored: Conversation[] = [
  {
    id: 'c1',
    title: 'Old work',
    page: 'work',
    messages: [{ id: 'm1', role: 'user', content: 'hello', ts: 1 }],
    createdAt: 1,
    updatedAt: 2,
  },
];

describe('start-up', () => {
  it('applies the four answers, with defaults for an empty model and theme', async () => {
    const { controller, core, themes } = makeController(fakeCore({ store_load: () => stored }));
    await controller.start();
    const state = controller.state;
    expect(core.calls.slice(0, 4).map(([name]) => name).sort()).toEqual(['auth_snapshot', 'get_settings', 'get_workspaces', 'store_load']);
    expect(state).toMatchObject({
      ready: true,
      signInShown: false,
      model: 'kavri-5',
      theme: 'white',
      baseUrl: 'https://kestrova.example',
      workspaces: { work: '/home/ada/w', code: null },
      rememberedFolders: { work: '/home/ada/w', code: null },
      conversations: stored,
    });
    expect(themes).toEqual(['white']);
  });

  it.each([
    [{ signedIn: false, guest: false }, true],
    [{ signedIn: true, guest: false }, false],
    [{ signedIn: false, guest: true }, false],
  ])('snapshot %j shows the sign-in screen: %s', async (snapshot, shown) => {
    const { controller } = makeController(fakeCore({ auth_snapshot: () => ({ user: null, baseUrl: '', ...snapshot }) }));
    await controller.start();
    expect(controller.state.signInShown).toBe(shown);
  });

  it('takes a stored value that is not an array as an empty list and saves it 400 ms later', async () => {
    const { controller, core } = makeController(fakeCore({ store_load: () => ({}) }));
    await controller.start();
    expect(controller.state.conversations).toEqual([]);
    await vi.advanceTimersByTimeAsync(399);
    expect(core.named('store_save')).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(core.named('store_save')).toEqual([{ data: [] }]);
  });

  it('refreshes the user once the main layout shows, keeping the record when none comes back', async () => {
    const me = vi.fn<Handler>(() => ({ name: 'Ada L.', email: 'ada@example.com' }));
    const { controller } = makeController(fakeCore({ auth_me: me }));
    await controller.start();
    await flush();
    expect(me).toHaveBeenCalledTimes(1);
    expect(controller.state.user).toEqual({ name: 'Ada L.', email: 'ada@example.com' });
    me.mockImplementation(() => null);
    await controller.refreshUser();
    expect(controller.state.user).toEqual({ name: 'Ada L.', email: 'ada@example.com' });
  });
});

describe('the sign-in screen closing', () => {
  it('takes the record, the guest flag and a new server, then refreshes the user', async () => {
    const me = vi.fn<Handler>(() => null);
    const { controller } = makeController(
      fakeCore({ auth_snapshot: () => ({ user: null, guest: false, signedIn: false, baseUrl: '' }), auth_me: me }),
    );
    await controller.start();
    await flush();
    expect(controller.state.signInShown).toBe(true);
    expect(me).not.toHaveBeenCalled();
    await controller.finishSignIn(null, false, 'http://127.0.0.1:8787');
    await flush();
    expect(controller.state).toMatchObject({ signInShown: false, user: null, guest: false, baseUrl: 'http://127.0.0.1:8787' });
    expect(me).toHaveBeenCalledTimes(1);
    controller.showSignIn();
    await controller.finishSignIn(null, true);
    expect(controller.state).toMatchObject({ guest: true, baseUrl: 'http://127.0.0.1:8787' });
    expect(me).toHaveBeenCalledTimes(2);
  });
});

describe('saving after a failed start-up', () => {
  it('holds saves back until the stored list has been read, then keeps both', async () => {
    let failLoad = true;
    const core = fakeCore({
      get_settings: () => {
        throw 'cannot read settings';
      },
      store_load: () => {
        if (failLoad) throw 'no';
        return stored;
      },
    });
    const { controller } = makeController(core);
    await controller.start();
    expect(controller.state).toMatchObject({ ready: true, signInShown: true, conversations: [] });
    await vi.advanceTimersByTimeAsync(1000);
    expect(core.named('store_save')).toEqual([]);

    failLoad = false;
    await controller.finishSignIn(null, true);
    expect(controller.state.conversations).toEqual(stored);
    await vi.advanceTimersByTimeAsync(400);
    expect(core.named('store_save')).toEqual([{ data: stored }]);
  });

  it('stays held back while the stored list still cannot be read', async () => {
    const core = fakeCore({
      auth_snapshot: () => {
        throw 'down';
      },
      store_load: () => {
        throw 'still down';
      },
    });
    const { controller } = makeController(core);
    await controller.start();
    await controller.finishSignIn(null, true);
    controller.setDraft('hello');
    await controller.send();
    await vi.advanceTimersByTimeAsync(2000);
    await controller.saver.flush();
    expect(core.named('store_save')).toEqual([]);
  });
});

describe('the save debounce', () => {
  it('writes once, 400 ms after the last change, and a flush writes a pending save at once', async () => {
    const { controller, core } = makeController();
    await controller.start();
    await vi.advanceTimersByTimeAsync(400);
    expect(core.named('store_save')).toHaveLength(1);

    controller.setDraft('one');
    await controller.send();
    const id = controller.state.active.chat!;
    for (let i = 0; i < 5; i++) {
      controller.onContent({ conversationId: id, delta: `${i}` });
      await vi.advanceTimersByTimeAsync(300);
    }
    expect(core.named('store_save')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(100);
    expect(core.named('store_save')).toHaveLength(2);
    expect(core.named('store_save')[1].data[0].messages[1].content).toBe('01234');

    controller.onContent({ conversationId: id, delta: '5' });
    await controller.saver.flush();
    expect(core.named('store_save')).toHaveLength(3);
    expect(core.named('store_save')[2].data[0].messages[1].content).toBe('012345');
    await vi.advanceTimersByTimeAsync(1000);
    expect(core.named('store_save')).toHaveLength(3);
    await controller.saver.flush();
    expect(core.named('store_save')).toHaveLength(3);
  });

  it('ignores a failed save', async () => {
    const { controller, core } = makeController(
      fakeCore({
        store_save: () => {
          throw 'disk full';
        },
      }),
    );
    await controller.start();
    await vi.advanceTimersByTimeAsync(400);
    expect(core.named('store_save')).toHaveLength(1);
  });
});

describe('sending and streaming', () => {
  async function started(answers = {}) {
    let clock = 1000;
    const made = makeController(fakeCore(answers), () => clock);
    await made.controller.start();
    return { ...made, tick: (ms: number) => (clock += ms) };
  }

  it('makes a conversation from the greeting, titles it and sends the user message alone', async () => {
    const { controller, core } = await started();
    controller.setDraft('  Plan the   release \n');
    const sent = controller.send();
    const state = controller.state;
    const conversation = state.conversations[0]!;
    expect(state.busy).toBe(true);
    expect(state.draft).toBe('');
    expect(state.active.chat).toBe('0f8fad5b-d9cb-469f-a165-70867728950e');
    expect(conversation).toMatchObject({ title: 'Plan the release', page: 'chat', createdAt: 1000, updatedAt: 1000 });
    expect(conversation.messages.map(({ role, content, ts }) => ({ role, content, ts }))).toEqual([
      { role: 'user', content: 'Plan the   release', ts: 1000 },
      { role: 'assistant', content: '', ts: 1001 },
    ]);
    expect(conversation.messages[0]!.id).not.toBe(conversation.messages[1]!.id);
    await sent;
    expect(core.named('send_message')).toEqual([
      {
        conversationId: conversation.id,
        page: 'chat',
        messages: [{ role: 'user', content: 'Plan the   release' }],
        model: 'kavri-5',
        options: { reason: false, browse: false, code: false },
      },
    ]);
    expect(controller.state).toMatchObject({ busy: false, uploadCounter: 1 });
  });

  it('sends the earlier turns with content on a follow-up, and code on the code page', async () => {
    const { controller, core } = await started();
    controller.switchPage('code');
    controller.toggleOption('reason');
    controller.setDraft('first');
    await controller.send();
    const id = controller.state.active.code!;
    controller.setDraft('second');
    await controller.send();
    const second = core.named('send_message')[1];
    expect(second.messages).toEqual([
      { role: 'user', content: 'first' },
      { role: 'user', content: 'second' },
    ]);
    expect(second).toMatchObject({ conversationId: id, page: 'code', options: { reason: true, browse: false, code: true } });
    expect(controller.state.conversations).toHaveLength(1);
    expect(controller.state.conversations[0]!.messages).toHaveLength(4);
  });

  it('does nothing for a blank draft or while busy', async () => {
    const { controller, core } = await started({ send_message: () => new Promise(() => {}) });
    controller.setDraft(' \n\t');
    await controller.send();
    controller.setDraft('go');
    void controller.send();
    controller.setDraft('again');
    await controller.send();
    expect(core.named('send_message')).toHaveLength(1);
    expect(controller.state.draft).toBe('again');
  });

  it('folds thinking, content, tools, activity and errors into the last assistant message', async () => {
    const { controller, tick } = await started({ send_message: () => new Promise(() => {}) });
    controller.setDraft('go');
    void controller.send();
    const conversationId = controller.state.active.chat!;
    tick(5);
    controller.onThinking({ conversationId, delta: 'Let me ' });
    controller.onThinking({ conversationId, delta: 'see.' });
    controller.onContent({ conversationId, delta: 'Done' });
    controller.onTool({ conversationId, id: 't1', tool: 'write_file', args: { path: 'a.txt' }, status: 'running', description: 'Write to a.txt' });
    controller.onTool({ conversationId, id: 't1', tool: 'write_file', args: { path: 'a.txt' }, status: 'done', result: 'Wrote 3 bytes' });
    controller.onActivity({ conversationId, id: null as unknown as string, tool: 'web_search', args: {}, status: 'done', result: { n: 1 } });
    controller.onError({ conversationId, message: 'rate limited' });
    controller.onContent({ conversationId: 'unknown', delta: 'lost' });
    const conversation = controller.state.conversations[0]!;
    expect(conversation.updatedAt).toBe(1005);
    expect(conversation.messages[1]).toMatchObject({
      thinking: 'Let me see.',
      content: 'Done\n\n_rate limited_',
      tools: [
        { id: 't1', tool: 'write_file', status: 'done', description: 'Write to a.txt', result: 'Wrote 3 bytes' },
        { id: null, tool: 'web_search', status: 'done', result: '{\n  "n": 1\n}' },
      ],
    });
  });

  it('words a failed send into an empty reply only', async () => {
    let fail = true;
    const { controller } = await started({
      send_message: ({ conversationId }: { conversationId: string }) => {
        if (!fail) return null;
        controller.onContent({ conversationId, delta: '' });
        throw 'Could not reach the server.';
      },
    });
    controller.setDraft('hi');
    await controller.send();
    expect(controller.state.conversations[0]!.messages[1]!.content).toBe('Something went wrong — Could not reach the server.');
    expect(controller.state.busy).toBe(false);
    const id = controller.state.active.chat!;
    controller.setDraft('again');
    const send = controller.send();
    controller.onError({ conversationId: id, message: 'HTTP 500' });
    await send;
    expect(controller.state.conversations[0]!.messages[3]!.content).toBe('Something went wrong — HTTP 500');
    fail = false;
  });

  it('stops at once, clearing busy and the permission, and later completions raise the upload counter', async () => {
    let finish!: () => void;
    const { controller, core } = await started({ send_message: () => new Promise<void>((done) => (finish = done)) });
    controller.setDraft('long');
    const sent = controller.send();
    const conversationId = controller.state.active.chat!;
    controller.onPermission({ conversationId, requestId: 'r1', tool: 'run_command', args: { command: 'ls' }, description: 'Run `ls`' });
    expect(controller.state.permission).toEqual({ requestId: 'r1', tool: 'run_command', args: { command: 'ls' }, description: 'Run `ls`' });
    controller.stop();
    expect(controller.state).toMatchObject({ busy: false, permission: null });
    expect(core.named('stop_generation')).toEqual([{ conversationId }]);
    expect(core.named('resolve_permission')).toEqual([]);
    finish();
    await sent;
    expect(controller.state.uploadCounter).toBe(1);
  });
});

describe('the pending permission', () => {
  async function asked() {
    const made = makeController();
    await made.controller.start();
    made.controller.onPermission({ conversationId: 'x', requestId: 'r9', tool: 'write_file', args: {}, description: '' });
    return made;
  }

  it('answers with the decision and clears it', async () => {
    const { controller, core } = await asked();
    controller.decide('always');
    expect(core.named('resolve_permission')).toEqual([{ requestId: 'r9', decision: 'always' }]);
    expect(controller.state.permission).toBeNull();
    controller.decide('allow');
    expect(core.named('resolve_permission')).toHaveLength(1);
  });

  it.each([
    ['done of any conversation', (c: Controller) => c.onDone()],
    ['switching page', (c: Controller) => c.switchPage('work')],
    ['a new chat', (c: Controller) => c.newConversation()],
  ])('is cleared without an answer by %s', async (_, clear) => {
    const { controller, core } = await asked();
    clear(controller);
    expect(controller.state.permission).toBeNull();
    expect(core.named('resolve_permission')).toEqual([]);
  });

  it('stays while settings hide it', async () => {
    const { controller } = await asked();
    controller.openSettings();
    controller.closeSettings();
    expect(controller.state.permission?.requestId).toBe('r9');
  });
});

describe('pages and conversations', () => {
  const three: Conversation[] = [
    { id: 'w', title: 'W', page: 'work', messages: [{ id: '1', role: 'user', content: 'a', ts: 1 }], createdAt: 1, updatedAt: 3 },
    { id: 'c', title: 'C', page: 'chat', messages: [{ id: '2', role: 'user', content: 'b', ts: 1 }], createdAt: 1, updatedAt: 2 },
  ];

  async function loaded() {
    const made = makeController(fakeCore({ store_load: () => three }));
    await made.controller.start();
    return made;
  }

  it('selecting a conversation of another page switches to that page and keeps each page its own', async () => {
    const { controller } = await loaded();
    controller.selectConversation('c');
    controller.selectConversation('w');
    expect(controller.state.page).toBe('work');
    expect(controller.state.active).toEqual({ chat: 'c', work: 'w', code: null });
    controller.switchPage('chat');
    expect(controller.state.active.chat).toBe('c');
    controller.selectConversation('missing');
    expect(controller.state.page).toBe('chat');
  });

  it('deleting clears every page that showed it and asks the service to forget it', async () => {
    const { controller, core } = await loaded();
    controller.selectConversation('w');
    controller.switchPage('chat');
    controller.deleteConversation('w');
    expect(controller.state.active.work).toBeNull();
    expect(controller.state.conversations.map((c) => c.id)).toEqual(['c']);
    const deletes = core.named('api_request').filter((args) => args.method === 'DELETE');
    expect(deletes).toEqual([{ method: 'DELETE', path: '/api/chat/sync', body: { id: 'w' } }]);
  });

  it('new chat empties the draft and the page, and signing out keeps the list', async () => {
    const { controller, core } = await loaded();
    controller.selectConversation('c');
    controller.setDraft('half');
    controller.newConversation();
    expect(controller.state).toMatchObject({ draft: '', active: { chat: null } });
    await controller.signOut();
    expect(core.named('auth_logout')).toHaveLength(1);
    expect(controller.state).toMatchObject({ user: null, guest: false, signInShown: true });
    expect(controller.state.conversations).toEqual(three);
  });

  it('a chosen model is stored alone', async () => {
    const { controller, core } = await loaded();
    controller.chooseModel('quissa-3');
    expect(controller.state.model).toBe('quissa-3');
    expect(core.named('set_settings')).toEqual([{ model: 'quissa-3' }]);
  });
});

describe('the store', () => {
  it('applies every change to the latest state and tells the view once per frame', () => {
    const frames: (() => void)[] = [];
    const store = createStore({ n: 0 }, (run) => frames.push(run));
    let renders = 0;
    store.subscribe(() => renders++);
    for (let i = 0; i < 100; i++) store.update((state) => ({ n: state.n + 1 }));
    expect(store.get().n).toBe(100);
    expect(frames).toHaveLength(1);
    frames.shift()!();
    expect(renders).toBe(1);
    store.update((state) => ({ n: state.n + 1 }));
    expect(frames).toHaveLength(1);
  });
});

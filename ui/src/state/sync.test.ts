import { describe, expect, it } from 'vitest';
import type { CommandName } from '../bridge';
import { Controller, type Invoke } from './controller';
import { cutUnits, importedConversations, mergeImported, uploadConversations, uploadRecords } from './sync';
import type { Conversation, Message } from './types';

const NOW = 1_700_000_000_000;
const UUID_A = '3f2b8c1e-9d4a-4e6b-8f1c-2a7d5e9b0c11';
const UUID_B = 'A1B2C3D4-E5F6-4A7B-8C9D-0E1F2A3B4C5D';

const message = (id: string, content: string, ts = 1, role = 'user'): Message => ({ id, role, content, ts });

function conversation(id: string, updatedAt: number, extra: Partial<Conversation> = {}): Conversation {
  return { id, title: id, page: 'chat', messages: [message(`${id}-m`, 'hello')], createdAt: 1, updatedAt, ...extra };
}

describe('importing the service history', () => {
  it('turns each server conversation into a local one', () => {
    const reply = {
      conversations: [
        {
          id: 'srv-1',
          title: 'Trip plans',
          createdAt: '2026-03-01T10:00:00Z',
          updatedAt: 1_772_400_000_000,
          messages: [
            { id: 'm1', role: 'user', content: 'Where to?', timestamp: '2026-03-01T10:00:05.250Z' },
            { id: '', role: 'assistant', content: { parts: ['not text'] }, timestamp: 5 },
            { role: 'assistant', content: 'Oslo.', timestamp: 1_772_400_000_000 },
            { id: '', role: 'user', content: '', timestamp: null },
          ],
        },
      ],
    };
    expect(importedConversations(reply, NOW)).toEqual([
      {
        id: 'srv-1',
        title: 'Trip plans',
        page: 'chat',
        createdAt: Date.UTC(2026, 2, 1, 10, 0, 0),
        updatedAt: 1_772_400_000_000,
        messages: [
          { id: 'm1', role: 'user', content: 'Where to?', ts: Date.UTC(2026, 2, 1, 10, 0, 5, 250) },
          // The dropped message does not count in the generated positions.
          { id: 'srv-1:1', role: 'assistant', content: 'Oslo.', ts: 1_772_400_000_000 },
          { id: 'srv-1:2', role: 'user', content: '', ts: 1_772_400_000_000 },
        ],
      },
    ]);
  });

  it.each([
    ['no title or times', { id: 'a', messages: [{ content: 'hi' }] }, { title: 'New Chat', createdAt: NOW, updatedAt: NOW, ts: NOW }],
    ['an empty title', { id: 'a', title: '', updatedAt: 42, messages: [{ content: 'hi' }] }, { title: 'New Chat', createdAt: NOW, updatedAt: 42, ts: 42 }],
    ['unreadable times', { id: 'a', title: 't', createdAt: 'soon', updatedAt: 'later', messages: [{ content: 'hi', timestamp: 'never' }] }, { title: 't', createdAt: NOW, updatedAt: NOW, ts: NOW }],
  ])('fills in %s', (_, server, expected) => {
    const [imported] = importedConversations({ conversations: [server] }, NOW);
    expect(imported).toMatchObject({ title: expected.title, page: 'chat', createdAt: expected.createdAt, updatedAt: expected.updatedAt });
    expect(imported!.messages[0]).toEqual({ id: 'a:0', role: 'user', content: 'hi', ts: expected.ts });
  });

  it.each([
    [null],
    [{}],
    [{ conversations: 'none' }],
    [{ conversations: [null, 7, { title: 'no id' }, { id: '' }] }],
  ])('reads nothing usable from %j', (reply) => {
    expect(importedConversations(reply, NOW)).toEqual([]);
  });
});

describe('merging an import', () => {
  it('adds new ones, replaces older local copies on their page, keeps newer and equal ones, newest first', () => {
    const local = [
      conversation('kept-newer', 500, { title: 'local newer' }),
      conversation('replaced', 100, { page: 'code', title: 'local old' }),
      conversation('kept-equal', 300, { title: 'local equal' }),
      conversation('only-local', 200),
    ];
    const imported = [
      conversation('kept-newer', 400, { title: 'server older' }),
      conversation('replaced', 450, { title: 'server newer', messages: [message('s1', 'from the server')] }),
      conversation('kept-equal', 300, { title: 'server equal' }),
      conversation('new-equal', 300),
      conversation('new-late', 900),
    ];
    const merged = mergeImported(local, imported);
    expect(merged.map((entry) => [entry.id, entry.title, entry.page])).toEqual([
      ['new-late', 'new-late', 'chat'],
      ['kept-newer', 'local newer', 'chat'],
      ['replaced', 'server newer', 'code'],
      // Equal times: local first, then new ones in import order.
      ['kept-equal', 'local equal', 'chat'],
      ['new-equal', 'new-equal', 'chat'],
      ['only-local', 'only-local', 'chat'],
    ]);
    expect(merged[2]!.messages).toEqual([message('s1', 'from the server')]);
  });

  it('changes nothing for an empty import', () => {
    const local = [conversation('a', 1), conversation('b', 2)];
    expect(mergeImported(local, [])).toBe(local);
  });
});

describe('upload records', () => {
  it('sends only UUID conversations with content, their last 400 non-empty messages', () => {
    const many: Message[] = [];
    for (let i = 0; i < 450; i++) many.push(message(`m${i}`, `message ${i}`, i));
    many.splice(10, 0, message('blank', '   \n'));
    const records = uploadRecords([
      conversation(UUID_A, 9, { messages: many, title: '' }),
      conversation('srv-1', 9),
      conversation(`${UUID_A}x`, 9),
      conversation(UUID_B, 9, { messages: [message('e', ''), message('f', '  ')] }),
      conversation(UUID_B.toLowerCase(), 9, { createdAt: 77, title: 'Plans' }),
    ]);
    expect(records.map((entry) => [entry.id, entry.title, entry.messages.length])).toEqual([
      [UUID_A, 'New Chat', 400],
      [UUID_B.toLowerCase(), 'Plans', 1],
    ]);
    expect(records[0]!.messages[0]).toEqual({ id: 'm50', role: 'user', content: 'message 50', timestamp: 50 });
    expect(records[0]!.messages.at(-1)!.id).toBe('m449');
    expect(records[1]).toEqual({
      id: UUID_B.toLowerCase(),
      title: 'Plans',
      createdAt: 77,
      messages: [{ id: `${UUID_B.toLowerCase()}-m`, role: 'user', content: 'hello', timestamp: 1 }],
    });
  });

  it('accepts upper-case UUIDs', () => {
    expect(uploadRecords([conversation(UUID_B, 1)]).map((entry) => entry.id)).toEqual([UUID_B]);
  });

  const pair = '\u{1F600}'; // two code units
  it.each([
    ['short text', 'abc', 5, 'abc'],
    ['exact length', 'abcde', 5, 'abcde'],
    ['plain cut', 'abcdef', 5, 'abcde'],
    ['pair before the cut', `abc${pair}x`, 5, `abc${pair}`],
    ['pair across the cut', `abcd${pair}`, 5, 'abcd'],
    ['pair right after the cut', `abcde${pair}`, 5, 'abcde'],
  ])('cuts %s', (_, text, units, expected) => {
    const cut = cutUnits(text, units);
    expect(cut).toBe(expected);
    expect(cut).not.toMatch(/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/);
  });

  it('cuts titles at 200 and contents at 200000 code units without splitting a pair', () => {
    const title = `${'t'.repeat(199)}\u{1F600}tail`;
    const content = `${'c'.repeat(199_999)}\u{1F600}`;
    const [record] = uploadRecords([conversation(UUID_A, 1, { title, messages: [message('m', content)] })]);
    expect(record!.title).toBe('t'.repeat(199));
    expect(record!.messages[0]!.content).toBe('c'.repeat(199_999));
    const [whole] = uploadRecords([conversation(UUID_A, 1, { title: 'x'.repeat(250), messages: [message('m', 'y'.repeat(200_001))] })]);
    expect([whole!.title.length, whole!.messages[0]!.content.length]).toEqual([200, 200_000]);
  });
});

describe('uploading', () => {
  const ids = (count: number) =>
    Array.from({ length: count }, (_, i) => conversation(`00000000-0000-4000-8000-${String(i).padStart(12, '0')}`, i));

  function service(failAt?: number) {
    const bodies: any[] = [];
    let open = 0;
    let overlapped = false;
    const invoke = (async (name: CommandName, args: any) => {
      expect(name).toBe('api_request');
      expect([args.method, args.path]).toEqual(['POST', '/api/chat/sync']);
      overlapped ||= open > 0;
      open++;
      bodies.push(args.body);
      await new Promise((done) => setTimeout(done, 1));
      open--;
      if (bodies.length === failAt) throw 'Error: 500';
      return null;
    }) as Invoke;
    return { invoke, bodies, overlapped: () => overlapped };
  }

  it('sends batches of ten, one at a time, in order', async () => {
    const fake = service();
    await uploadConversations(fake.invoke, ids(23));
    expect(fake.bodies.map((body) => body.conversations.length)).toEqual([10, 10, 3]);
    expect(fake.bodies[2].conversations[2].id).toBe('00000000-0000-4000-8000-000000000022');
    expect(fake.overlapped()).toBe(false);
  });

  it('stops after a failed batch and reports the failure', async () => {
    const fake = service(2);
    await expect(uploadConversations(fake.invoke, ids(35))).rejects.toBe('Error: 500');
    expect(fake.bodies).toHaveLength(2);
  });

  it('sends nothing when nothing qualifies', async () => {
    const fake = service();
    await uploadConversations(fake.invoke, [conversation('srv-1', 1)]);
    expect(fake.bodies).toEqual([]);
  });
});

describe('when sync runs', () => {
  const ADA = { name: 'Ada', email: 'ada@example.com' };
  const serverCopy = { id: 'srv-1', title: 'From the website', updatedAt: 5000, messages: [{ id: 'm', role: 'user', content: 'hi', timestamp: 5000 }] };

  // A core whose history reads can be held and answered by the test.
  function app({ user = ADA as unknown, guest = false } = {}) {
    const requests: any[] = [];
    const histories: ((reply: unknown) => void)[] = [];
    const invoke = (async (name: CommandName, args: any) => {
      switch (name) {
        // Every answer is a fresh record, as it is from the bridge.
        case 'auth_snapshot':
          return { user: user && { ...user }, guest, signedIn: user !== null, baseUrl: 'https://x' };
        case 'get_settings':
          return { base_url: 'https://x', model: '', theme: '' };
        case 'get_workspaces':
          return { work: null, code: null };
        case 'store_load':
          return [];
        case 'auth_me':
          return user && { ...user };
        case 'api_request':
          requests.push(args);
          if (args.path === '/api/chat/history') return new Promise((answer) => histories.push(answer));
          return null;
        default:
          return null;
      }
    }) as Invoke;
    const controller = new Controller({ invoke, now: () => 1000, schedule: (run) => run() });
    const settle = () => new Promise((done) => setTimeout(done, 0));
    const paths = () => requests.map((args) => `${args.method} ${args.path}`);
    return { controller, requests, histories, settle, paths };
  }

  it('imports for a signed-in user and drops an import that a newer user record overtook', async () => {
    const { controller, histories, settle } = await (async () => {
      const made = app();
      await made.controller.start();
      await made.settle();
      return made;
    })();
    // Start-up and the refresh that follows it each started an import.
    expect(histories).toHaveLength(2);
    histories[0]!({ conversations: [{ ...serverCopy, id: 'stale' }] });
    await settle();
    expect(controller.state.conversations).toEqual([]);
    histories[1]!({ conversations: [serverCopy] });
    await settle();
    expect(controller.state.conversations.map((entry) => [entry.id, entry.page])).toEqual([['srv-1', 'chat']]);

    // Signing out while an import runs drops it too.
    await controller.finishSignIn({ ...ADA }, false);
    await settle();
    const pending = histories.at(-1)!;
    controller.signedOut();
    pending({ conversations: [{ ...serverCopy, id: 'after-sign-out' }] });
    await settle();
    expect(controller.state.conversations.map((entry) => entry.id)).toEqual(['srv-1']);
  });

  it('never imports or uploads for a guest, but still deletes on the service', async () => {
    const { controller, settle, paths } = app({ user: null, guest: true });
    await controller.start();
    controller.setDraft('hello');
    await controller.send();
    await settle();
    controller.deleteConversation(controller.state.conversations[0]!.id);
    await settle();
    expect(paths()).toEqual(['DELETE /api/chat/sync']);
  });

  it('uploads the active conversation after each finished send', async () => {
    const { controller, requests, histories, settle } = app();
    await controller.start();
    await settle();
    for (const answer of histories) answer({});
    controller.setDraft('first question');
    await controller.send();
    await settle();
    const uploads = requests.filter((args) => args.method === 'POST');
    expect(uploads).toHaveLength(1);
    const [record] = uploads[0].body.conversations;
    expect(record.id).toBe(controller.state.active.chat);
    // The empty reply is left out: only the question goes.
    expect(record.messages.map((entry: any) => entry.content)).toEqual(['first question']);
  });
});

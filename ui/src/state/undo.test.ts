import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { CommandName } from '../bridge';
import { Controller, type Invoke } from './controller';
import type { Conversation, Message, ToolCard } from './types';
import { isUndoable, undoableIds, undoBlock, undoKey } from './undo';

const card = (id: string, tool: string, status: string): ToolCard => ({ id, tool, args: { path: `${id}.txt` }, status, result: 'ok' });

// A reply that wrote two files, edited one, read one and had one write declined.
const reply: Message = {
  id: 'a1',
  role: 'assistant',
  content: 'Done.',
  ts: 2,
  tools: [
    card('w1', 'write_file', 'done'),
    card('r1', 'read_file', 'done'),
    card('e1', 'edit_file', 'done'),
    card('w2', 'write_file', 'denied'),
    card('w3', 'write_file', 'done'),
  ],
};
const conversation: Conversation = {
  id: 'c1',
  title: 'Notes',
  page: 'work',
  messages: [{ id: 'u1', role: 'user', content: 'Write the notes.', ts: 1 }, reply],
  createdAt: 1,
  updatedAt: 5,
};

type Pending = { ids: string[]; resolve: (value: null) => void; reject: (reason: unknown) => void };

// A core whose undo requests wait until the test settles them.
function setUp() {
  const calls: [string, any][] = [];
  const pending: Pending[] = [];
  const sends: (() => void)[] = [];
  const invoke = (async (name: CommandName, args: any) => {
    calls.push([name, args]);
    if (name === 'store_load') return [conversation];
    if (name === 'get_settings') return { base_url: '', model: '', theme: '' };
    if (name === 'get_workspaces') return { work: null, code: null };
    if (name === 'auth_snapshot') return { user: null, guest: true, signedIn: false, baseUrl: '' };
    if (name === 'undo_tool_calls') return new Promise((resolve, reject) => pending.push({ ids: args.ids, resolve, reject }));
    if (name === 'read_text_file') return { content: `${args.path} read ${calls.filter(([called]) => called === 'read_text_file').length}`, binary: false };
    if (name === 'send_message') return new Promise<null>((resolve) => sends.push(() => resolve(null)));
    return null;
  }) as Invoke;
  let clock = 100;
  const controller = new Controller({ invoke, now: () => clock++, schedule: (run) => run() });
  const undoCalls = () => calls.filter(([name]) => name === 'undo_tool_calls').map(([, args]) => args.ids);
  const cards = () => controller.state.conversations[0]!.messages[1]!.tools!.map((entry) => `${entry.id}:${entry.status}`);
  const progress = (toolId: string | null) => controller.state.undo[undoKey('c1', 'a1', toolId)];
  const saved = () => calls.filter(([name]) => name === 'store_save').at(-1)?.[1].data as Conversation[] | undefined;
  return { controller, pending, sends, undoCalls, cards, progress, saved };
}


beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('what can be taken back', () => {
  it.each<[string, ToolCard, boolean]>([
    ['a finished write', card('x', 'write_file', 'done'), true],
    ['a finished edit', card('x', 'edit_file', 'done'), true],
    ['a write still running', card('x', 'write_file', 'running'), false],
    ['a failed edit', card('x', 'edit_file', 'error'), false],
    ['a declined write', card('x', 'write_file', 'denied'), false],
    ['a write already taken back', card('x', 'write_file', 'undone'), false],
    ['a command', card('x', 'run_command', 'done'), false],
    ['server activity without an id', { ...card('x', 'write_file', 'done'), id: null }, false],
  ])('%s: %s', (_, entry, expected) => {
    expect(isUndoable(entry)).toBe(expected);
  });

  it('lists a reply’s changes newest first', () => {
    expect(undoableIds(reply)).toEqual(['w3', 'e1', 'w1']);
  });
});

describe('taking changes back', () => {
  it('reads the file in the viewer again once a change to files has finished or been taken back', async () => {
    const { controller, pending } = setUp();
    await controller.start();
    await controller.folders.openFile('/p/notes.txt');
    expect(controller.state.filePreview?.content).toBe('/p/notes.txt read 1');
    const settle = () => vi.runAllTimersAsync();
    const tool = (tool: string, status: string) => controller.onTool({ conversationId: 'c1', id: `t-${tool}-${status}`, tool, args: {}, status });
    // Reading or a change still waiting changes nothing on disk.
    tool('read_file', 'done');
    tool('write_file', 'running');
    await settle();
    expect(controller.state.filePreview?.content).toBe('/p/notes.txt read 1');
    tool('edit_file', 'done');
    await settle();
    expect(controller.state.filePreview?.content).toBe('/p/notes.txt read 2');
    const undone = controller.changes.undo('c1', 'a1', 'w1');
    pending[0]!.resolve(null);
    await undone;
    await settle();
    expect(controller.state.filePreview?.content).toBe('/p/notes.txt read 3');
  });

  it('takes one change back: busy, then the card is undone and the record renewed', async () => {
    const { controller, pending, undoCalls, cards, progress, saved } = setUp();
    await controller.start();
    const done = controller.changes.undo('c1', 'a1', 'e1');
    expect(progress('e1')).toEqual({ conversationId: 'c1', state: 'busy' });
    expect(undoBlock(controller.state, 'c1')).toBe('busy');
    expect(undoCalls()).toEqual([['e1']]);
    pending[0]!.resolve(null);
    await done;
    expect(cards()).toEqual(['w1:done', 'r1:done', 'e1:undone', 'w2:denied', 'w3:done']);
    expect(progress('e1')).toBeUndefined();
    expect(undoBlock(controller.state, 'c1')).toBeNull();
    const updatedAt = controller.state.conversations[0]!.updatedAt;
    expect(updatedAt).toBeGreaterThan(conversation.updatedAt);
    // The mark is in the record that is saved, so it outlives a restart.
    await vi.runAllTimersAsync();
    const { controller: restarted } = setUpWith(saved()!);
    await restarted.start();
    expect(restarted.state.conversations[0]!.messages[1]!.tools![2]!.status).toBe('undone');
  });

  it('takes every change of the reply back in one request, newest first', async () => {
    const { controller, pending, undoCalls, cards, progress } = setUp();
    await controller.start();
    const done = controller.changes.undo('c1', 'a1', null);
    expect(progress(null)?.state).toBe('busy');
    pending[0]!.resolve(null);
    await done;
    expect(undoCalls()).toEqual([['w3', 'e1', 'w1']]);
    expect(cards()).toEqual(['w1:undone', 'r1:done', 'e1:undone', 'w2:denied', 'w3:undone']);
    // Nothing is left to take back.
    await controller.changes.undo('c1', 'a1', null);
    expect(undoCalls()).toHaveLength(1);
  });

  it('keeps the cards as they were and shows the refusal, then tries again', async () => {
    const { controller, pending, undoCalls, cards, progress } = setUp();
    await controller.start();
    const refused = controller.changes.undo('c1', 'a1', null);
    pending[0]!.reject('notes.txt was changed after the agent wrote it.');
    await refused;
    expect(progress(null)).toEqual({
      conversationId: 'c1',
      state: 'error',
      error: 'notes.txt was changed after the agent wrote it.',
    });
    expect(cards()).toEqual(['w1:done', 'r1:done', 'e1:done', 'w2:denied', 'w3:done']);
    expect(controller.state.conversations[0]!.updatedAt).toBe(conversation.updatedAt);
    expect(undoBlock(controller.state, 'c1')).toBeNull();
    // A refusal does not hold the conversation: a single change can still go.
    const single = controller.changes.undo('c1', 'a1', 'w3');
    pending[1]!.resolve(null);
    await single;
    expect(undoCalls()).toEqual([['w3', 'e1', 'w1'], ['w3']]);
    expect(cards()).toEqual(['w1:done', 'r1:done', 'e1:done', 'w2:denied', 'w3:undone']);
    // The reply changed since the refusal, so its old text is gone.
    expect(progress(null)).toBeUndefined();
  });

  it('ignores clicks while a request of the same conversation is under way', async () => {
    const { controller, pending, undoCalls, cards } = setUp();
    await controller.start();
    const first = controller.changes.undo('c1', 'a1', 'w1');
    await controller.changes.undo('c1', 'a1', 'w1');
    await controller.changes.undo('c1', 'a1', null);
    await controller.changes.undo('c1', 'a1', 'w3');
    expect(undoCalls()).toEqual([['w1']]);
    pending[0]!.resolve(null);
    await first;
    expect(cards()).toEqual(['w1:undone', 'r1:done', 'e1:done', 'w2:denied', 'w3:done']);
  });

  it('takes nothing back while a reply is written in that conversation, and again once it ends', async () => {
    const { controller, pending, sends, undoCalls } = setUp();
    await controller.start();
    controller.selectConversation('c1');
    controller.setDraft('One more file, please.');
    const turn = controller.send();
    expect(undoBlock(controller.state, 'c1')).toBe('turn');
    await controller.changes.undo('c1', 'a1', 'w1');
    expect(undoCalls()).toEqual([]);
    sends[0]!();
    await turn;
    expect(undoBlock(controller.state, 'c1')).toBeNull();
    const done = controller.changes.undo('c1', 'a1', 'w1');
    pending[0]!.resolve(null);
    await done;
    expect(undoCalls()).toEqual([['w1']]);
  });

  it('asks nothing for an unknown card, message or conversation', async () => {
    const { controller, undoCalls } = setUp();
    await controller.start();
    await controller.changes.undo('c1', 'a1', 'r1');
    await controller.changes.undo('c1', 'a1', 'w2');
    await controller.changes.undo('c1', 'nope', null);
    await controller.changes.undo('c9', 'a1', null);
    expect(undoCalls()).toEqual([]);
  });

  it('leaves the list alone when the conversation was deleted meanwhile', async () => {
    const { controller, pending } = setUp();
    await controller.start();
    const done = controller.changes.undo('c1', 'a1', 'w1');
    controller.deleteConversation('c1');
    pending[0]!.resolve(null);
    await done;
    expect(controller.state.conversations).toEqual([]);
    expect(controller.state.undo).toEqual({});
  });
});

// A controller whose store holds `list`, as after a restart.
function setUpWith(list: Conversation[]) {
  const invoke = (async (name: CommandName) => {
    if (name === 'store_load') return JSON.parse(JSON.stringify(list));
    if (name === 'get_settings') return { base_url: '', model: '', theme: '' };
    if (name === 'get_workspaces') return { work: null, code: null };
    if (name === 'auth_snapshot') return { user: null, guest: true, signedIn: false, baseUrl: '' };
    return null;
  }) as Invoke;
  return { controller: new Controller({ invoke, schedule: (run) => run() }) };
}

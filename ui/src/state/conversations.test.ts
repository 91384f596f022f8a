import { describe, expect, it } from 'vitest';
import { activityResultText, detailText, permissionCode, permissionSentence, toolIcon, toolLabel } from './cards';
import { showInvisible } from './visible-text';
import { contentWithError, historyEntries, loadedList, mergeCard, turnList, updateLastAssistant } from './conversations';
import type { Conversation, Message, ToolCard } from './types';

const message = (id: string, role: string, content: string, extra: Partial<Message> = {}): Message => ({
  id,
  role,
  content,
  ts: 1,
  ...extra,
});

const conversation = (id: string, messages: Message[], updatedAt = 10): Conversation => ({
  id,
  title: id,
  page: 'chat',
  messages,
  createdAt: 1,
  updatedAt,
});

describe('update of the last assistant message', () => {
  const list = [
    conversation('a', [message('1', 'user', 'hi'), message('2', 'assistant', 'old'), message('3', 'user', 'more')]),
    conversation('b', [message('4', 'assistant', 'other')]),
  ];

  it('changes the last assistant message of that conversation alone and renews updatedAt', () => {
    const next = updateLastAssistant(list, 'a', 99, (m) => ({ ...m, content: m.content + '!' }));
    expect(next[0]!.messages.map((m) => m.content)).toEqual(['hi', 'old!', 'more']);
    expect(next[0]!.updatedAt).toBe(99);
    expect(next[1]).toBe(list[1]);
    expect(list[0]!.messages[1]!.content).toBe('old');
  });

  it('renews updatedAt without an assistant message, and ignores an unknown id', () => {
    const users = [conversation('c', [message('1', 'user', 'x')])];
    const next = updateLastAssistant(users, 'c', 50, () => {
      throw new Error('no assistant message to change');
    });
    expect(next[0]!.updatedAt).toBe(50);
    expect(next[0]!.messages).toBe(users[0]!.messages);
    expect(updateLastAssistant(list, 'zzz', 5, (m) => m)).toBe(list);
  });
});

describe('merging card updates', () => {
  it('replaces fields by id, keeps the rest, appends new ids in arrival order', () => {
    let tools: ToolCard[] | undefined;
    tools = mergeCard(tools, { id: 'a', tool: 'run_command', status: 'running', description: 'Run `ls`', args: { command: 'ls' } });
    tools = mergeCard(tools, { id: 'b', tool: 'read_file', status: 'running' });
    tools = mergeCard(tools, { id: 'a', status: 'done', result: 'file.txt' });
    expect(tools).toEqual([
      { id: 'a', tool: 'run_command', status: 'done', description: 'Run `ls`', args: { command: 'ls' }, result: 'file.txt' },
      { id: 'b', tool: 'read_file', status: 'running' },
    ]);
  });

  it('lets activity without an id update one card, and removes a result that became none', () => {
    let tools = mergeCard(undefined, { id: null, tool: 'web_search', status: 'running', result: 'partial' });
    tools = mergeCard(tools, { id: null, status: 'done', result: undefined });
    expect(tools).toEqual([{ id: null, tool: 'web_search', status: 'done' }]);
    expect(JSON.stringify(tools)).toBe('[{"id":null,"tool":"web_search","status":"done"}]');
  });

  it('does not change the list it was given', () => {
    const tools: ToolCard[] = [{ id: 'a', status: 'running' }];
    mergeCard(tools, { id: 'a', status: 'done' });
    expect(tools).toEqual([{ id: 'a', status: 'running' }]);
  });
});

describe('turn lists and history', () => {
  it('keeps role and content of every message with content, error texts included', () => {
    const messages = [
      message('1', 'user', 'first', { thinking: 'hm' }),
      message('2', 'assistant', 'Something went wrong — offline', { tools: [{ id: 'x' }] }),
      message('3', 'user', 'again'),
      message('4', 'assistant', '  \n'),
      message('5', 'user', 'third'),
    ];
    expect(turnList(messages)).toEqual([
      { role: 'user', content: 'first' },
      { role: 'assistant', content: 'Something went wrong — offline' },
      { role: 'user', content: 'again' },
      { role: 'user', content: 'third' },
    ]);
  });

  it('lists conversations with messages, newest updatedAt first, from every page', () => {
    const list = [
      conversation('old', [message('1', 'user', 'x')], 5),
      conversation('empty', [], 100),
      { ...conversation('work', [message('2', 'user', 'y')], 50), page: 'work' as const },
      conversation('mid', [message('3', 'user', 'z')], 20),
    ];
    expect(historyEntries(list).map((c) => c.id)).toEqual(['work', 'mid', 'old']);
    expect(list.map((c) => c.id)).toEqual(['old', 'empty', 'work', 'mid']);
  });

  it('folds an error into the content, and reads only arrays as the stored list', () => {
    expect(contentWithError('', 'offline')).toBe('Something went wrong — offline');
    expect(contentWithError('Half an answer', 'offline')).toBe('Half an answer\n\n_offline_');
    expect(loadedList({})).toEqual([]);
    expect(loadedList(null)).toEqual([]);
    expect(loadedList([conversation('a', [])])).toHaveLength(1);
  });
});

describe('what cards show', () => {
  it.each([
    [{ description: 'Write to notes.md' }, 'notes.md'],
    [{ description: 'Search for TODO in src' }, 'TODO in src'],
    [{ description: 'Run `npm test`' }, '`npm test`'],
    [{ description: 'Read a.txt' }, 'a.txt'],
    [{ description: 'Edit b.txt' }, 'b.txt'],
    [{ description: 'List src' }, 'src'],
    [{ description: 'Runner up' }, 'Runner up'],
    [{ description: 'Delete x' }, 'Delete x'],
    [{ description: 'run ls' }, 'run ls'],
    [{ description: 'Write to' }, 'Write to'],
    [{ description: '' }, ''],
    [{ args: { path: 'a.txt', command: 'ls' } }, 'a.txt'],
    [{ args: { command: 'ls -la', query: 'q' } }, 'ls -la'],
    [{ args: { query: 'weather' } }, 'weather'],
    [{ args: { query: 42 } }, '42'],
    [{ args: ['path'] }, ''],
    [{}, ''],
  ] as [Partial<ToolCard>, string][])('%j → %j', (card, detail) => {
    expect(detailText({ id: 'x', ...card })).toBe(detail);
  });

  it('labels known tools, names unknown ones by themselves, and picks icons', () => {
    expect(toolLabel('run_command')).toBe('Terminal');
    expect(toolLabel('mermaid_diagram')).toBe('Diagram');
    expect(toolLabel('make_coffee')).toBe('make_coffee');
    expect(toolLabel('constructor')).toBe('constructor');
    expect([toolIcon('run_command'), toolIcon('list_dir'), toolIcon('make_coffee')]).toEqual(['terminal', 'folder', 'page']);
  });

  it('words the permission ask and picks what its code box shows', () => {
    expect(permissionSentence('run_command')).toBe('Run this command on your computer:');
    expect(permissionSentence('write_file')).toBe('Write this file:');
    expect(permissionSentence('edit_file')).toBe('Edit this file:');
    expect(permissionSentence('read_file', '~/.ssh is where keys, passwords or tokens are kept, so reading it needs your approval.')).toBe(
      '~/.ssh is where keys, passwords or tokens are kept, so reading it needs your approval. Read this file:',
    );
    expect(permissionSentence('search_files')).toBe('Search this folder:');
    const ask = (args: unknown) => ({ requestId: 'r', tool: 'edit_file', args });
    expect(permissionCode(ask({ command: 'rm -rf build', path: 'x' }))).toBe('rm -rf build');
    expect(permissionCode(ask({ command: '', path: 'notes.md' }))).toBe('notes.md');
    expect(permissionCode(ask({ path: '' }))).toBeNull();
    expect(permissionCode(ask(null))).toBeNull();
  });

  it('shows in the code box what would pass for a space or print as nothing', () => {
    const ask = (args: unknown) => ({ requestId: 'r', tool: 'run_command', args });
    const cases: [string, string][] = [
      ['ls -la\n\tmake', 'ls -la\n\tmake'],
      ['ls\u00a0/x.sh', 'ls\\u{00A0}/x.sh'],
      ['ls\u2003-la\u3000x', 'ls\\u{2003}-la\\u{3000}x'],
      ['echo \u001b[2Khi\r\u0007', 'echo \\u{001B}[2Khi\\u{000D}\\u{0007}'],
      ['a\u202etxt.exe\u200b\ufeff', 'a\\u{202E}txt.exe\\u{200B}\\u{FEFF}'],
      ['x\u2800\u3164\u{E0041}', 'x\\u{2800}\\u{3164}\\u{E0041}'],
      ['café 日記.md', 'café 日記.md'],
    ];
    for (const [command, shown] of cases) {
      expect(showInvisible(permissionCode(ask({ command }))!)).toBe(shown);
      expect(showInvisible(permissionCode(ask({ path: command }))!)).toBe(shown);
    }
  });

  it('turns an activity result into card text', () => {
    expect(activityResultText('plain')).toBe('plain');
    expect(activityResultText(null)).toBeUndefined();
    expect(activityResultText(undefined)).toBeUndefined();
    expect(activityResultText({ hits: [1, 2] })).toBe('{\n  "hits": [\n    1,\n    2\n  ]\n}');
    expect(activityResultText(false)).toBe('false');
    expect(activityResultText(3)).toBe('3');
  });
});

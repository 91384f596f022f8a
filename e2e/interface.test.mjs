// A person's first session in the real window against the scripted service:
// register, chat, answer a permission, stop a turn, and find it all again
// after a restart.

import assert from 'node:assert/strict';
import { existsSync, readFileSync, rmSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, it } from 'node:test';
import { App, SERVICE, startService, control as controlService, toolBlock } from './harness.mjs';

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const ENTER = '\uE007';
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

let service;
let serviceUrl;
let app;
let home;

const control = (method, path, body) => controlService(serviceUrl, method, path, body);

const content = (delta, delay_ms = 0) => ({ data: { type: 'content', delta }, delay_ms });

/** The text of the last assistant message shown. */
const lastReply = () =>
  app.execute(`const all = document.querySelectorAll('.assistant-message'); return all.length ? all[all.length - 1].textContent : null;`);

/** "New chat", then waits for the greeting, whose composer replaces the thread's. */
async function newChat() {
  await app.click('.new-chat');
  await app.waitFor(() => app.execute(`return !!document.querySelector('.greeting')`), 'the greeting');
}

async function send(text) {
  await app.type('.composer-field', text + ENTER);
}

const idle = () => app.waitFor(() => app.execute(`return !!document.querySelector('.send-button[title="Send"]')`), 'the turn to end', 15000);

before(async () => {
  assert.ok(existsSync(SERVICE), `the scripted service is not built: ${SERVICE}`);
  ({ child: service, url: serviceUrl } = await startService());
  app = await App.launch();
  home = app.home;
});

after(async () => {
  await app?.quit();
  service?.stdin.end();
  service?.kill('SIGTERM');
  if (home) rmSync(home, { recursive: true, force: true });
});

describe('a first session', () => {
  it('registers through the sign-in screen on the chosen server', async () => {
    await app.waitFor(() => app.text('.auth-title'), 'the sign-in screen');
    await app.click('.auth-switch .link-button');
    assert.equal(await app.text('.auth-title'), 'Create your account.');
    await app.type('input[name="name"]', 'Ada Lindqvist');
    await app.type('input[name="email"]', '  ada@example.com ');
    await app.type('input[name="password"]', 'correct horse battery');
    await app.click('.auth-server-link');
    await app.execute(`document.querySelector('input[name="server"]').select()`);
    await app.type('input[name="server"]', serviceUrl);
    await app.click('.auth-submit');
    const name = await app.waitFor(() => app.text('.account-name'), 'the main layout', 30000);
    assert.equal(name, 'Ada Lindqvist');
    assert.equal(await app.text('.account-email'), 'ada@example.com');
    assert.equal(await app.text('.avatar'), 'AL');
    const { accounts } = await control('GET', 'state');
    assert.deepEqual(accounts.map((account) => account.email), ['ada@example.com']);
    const settings = JSON.parse(readFileSync(join(home, 'data', 'com.kestrova.work', 'settings.json'), 'utf8'));
    assert.equal(settings.base_url, serviceUrl);
  });

  it('sends with Enter and shows the reply as it streams in', async () => {
    await control('POST', 'script', {
      path: '/api/vireon',
      stream: [
        { data: { type: 'thinking', delta: 'A friendly greeting.' } },
        // The core holds the last 16 bytes back while it looks for tool
        // blocks, so each piece is longer than that to show on its own.
        content('Hello, Ada. It is good to see you here. ', 300),
        content('What would you like to work on first? ', 1200),
        content('I can read and write files for you.', 1200),
        { data: '[DONE]' },
      ],
    });
    await send('Hello there');
    assert.equal(await app.waitFor(() => app.text('.user-message'), 'the user message'), 'Hello there');
    const seen = new Set();
    await app.waitFor(async () => {
      const reply = await app.text('.assistant-text');
      if (reply) seen.add(reply);
      return reply === 'Hello, Ada. It is good to see you here. What would you like to work on first? I can read and write files for you.';
    }, 'the whole reply', 15000);
    assert.ok(seen.size >= 2, `saw the reply grow: ${[...seen].join(' | ')}`);
    assert.equal(await app.text('.thinking-body'), 'A friendly greeting.');
    await idle();
    assert.equal(await app.text('.history-open'), 'Hello there');
  });

  it('asks before writing a file, writes it on "Allow once" and marks the card done', async () => {
    const target = join(home, 'notes.txt');
    await control('POST', 'script', [
      { path: '/api/vireon', stream: [content('Writing it now.\n' + toolBlock('write_file', { path: target, content: 'milk\neggs\n' })), { data: '[DONE]' }] },
      { path: '/api/vireon', stream: [content('Saved your list.'), { data: '[DONE]' }] },
    ]);
    await newChat();
    await send('Save my shopping list');
    await app.waitFor(() => app.execute(`return document.activeElement?.classList.contains('perm')`), 'the focused permission card', 15000);
    assert.equal(await app.text('.perm-sentence'), 'Write this file:');
    // The path heads the proposed change, or fills the code box when none is shown.
    assert.equal(await app.text('.perm .diff-path, .perm .perm-code'), target);
    assert.equal(existsSync(target), false);
    await app.click('.perm-button.primary');
    await app.waitFor(() => app.execute(`return !!document.querySelector('.tool-card[data-status="done"] .status-done')`), 'the check mark', 15000);
    await app.waitFor(async () => (await lastReply())?.includes('Saved your list.'), 'the final answer', 15000);
    assert.equal(readFileSync(target, 'utf8'), 'milk\neggs\n');
    assert.equal(await app.text('.tool-label'), 'Write');
    await idle();
  });

  it('stops a reply mid-stream and keeps what had arrived', async () => {
    await control('POST', 'script', {
      path: '/api/vireon',
      stream: [content('Counting slowly now: one, and then after a pause '), content('two, three', 2500)],
      end: 'hang',
    });
    await newChat();
    await send('Count slowly');
    await app.waitFor(async () => (await app.text('.assistant-text'))?.startsWith('Counting slowly'), 'the first words', 15000);
    await app.click('.send-button.stop');
    await idle();
    await sleep(3000);
    const kept = await app.text('.assistant-text');
    assert.match(kept, /^Counting slowly now: one/);
    assert.doesNotMatch(kept, /two/);
  });
});

describe('after a restart', () => {
  it('keeps the session and finds the conversations in the history', async () => {
    const rows = await app.execute(`return [...document.querySelectorAll('.history-open')].map((row) => row.textContent)`);
    assert.deepEqual(rows, ['Count slowly', 'Save my shopping list', 'Hello there']);
    // Deleting changes the list, whose save waits 400 ms; closing the window
    // at once must still store the change before the program ends.
    await app.execute(`document.querySelector('.history-delete').click(); setTimeout(() => window.close(), 0);`);
    const store = join(home, 'data', 'com.kestrova.work', 'conversations.json');
    await app.waitFor(() => !readFileSync(store, 'utf8').includes('Count slowly'), 'the deletion to be stored', 5000);
    // The window really went (so the save above did not simply come from the
    // timer of a window that stayed open).
    await app.waitFor(() => app.execute('return 1').then(() => false, () => true), 'the window to close', 5000);
    await app.quit({ keepHome: true });

    app = await App.launch({ home });
    await app.waitFor(() => app.text('.account-name'), 'the main layout again', 15000);
    const again = await app.execute(`return [...document.querySelectorAll('.history-open')].map((row) => row.textContent)`);
    assert.deepEqual(again, ['Save my shopping list', 'Hello there']);
    await app.execute(`[...document.querySelectorAll('.history-open')].find((row) => row.textContent === 'Hello there').click()`);
    await app.waitFor(async () => (await app.text('.assistant-text')) === 'Hello, Ada. It is good to see you here. What would you like to work on first? I can read and write files for you.', 'the stored reply');
    assert.equal(await app.text('.user-message'), 'Hello there');
  });
});

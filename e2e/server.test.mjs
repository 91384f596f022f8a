// The real window against kestrova-server: a new account is registered
// through the sign-in screen, and one turn runs through the server to a model
// server (the scripted service in its OpenAI-compatible role) that first asks
// for a write_file tool call and then answers in prose.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { App, BINARY, control as controlService, toolBlock } from './harness.mjs';

const BUILD = dirname(dirname(BINARY));
const SERVICE = process.env.KESTROVA_TEST_SERVICE ?? join(BUILD, 'tests', 'service', 'kestrova-test-service');
const SERVER = process.env.KESTROVA_SERVER ?? join(BUILD, 'server', 'kestrova-server');
const COMPLETIONS = '/v1/chat/completions';
const UPSTREAM_MODEL = 'e2e-model';
const ENTER = '\uE007';
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

let upstream; // { child, url }
let server; // { child, url }
let serverData;
let serverLog = '';
let app;
let home;

/** Starts `binary` and resolves with the base URL it prints as its first line. */
function startPrintingUrl(binary, args, onError) {
  return new Promise((resolveStarted, reject) => {
    const child = spawn(binary, args, { stdio: ['pipe', 'pipe', 'pipe'] });
    let text = '';
    let started = false;
    child.stdout.on('data', (chunk) => {
      text += chunk;
      if (!started && text.includes('\n')) {
        started = true;
        resolveStarted({ child, url: text.split('\n')[0].trim() });
      }
    });
    child.stderr.on('data', onError);
    child.on('error', reject);
    child.on('exit', (code, signal) => {
      if (!started) reject(new Error(`${binary} ended before listening (${code ?? signal})`));
    });
  });
}

/** Ends one child by its PID and waits for it to go. */
async function stop(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const gone = new Promise((done) => child.once('exit', done));
  child.stdin?.end();
  child.kill('SIGTERM');
  await Promise.race([gone, sleep(5000)]);
  if (child.exitCode === null && child.signalCode === null) {
    child.kill('SIGKILL');
    await gone;
  }
}

const control = (method, path, body) => controlService(upstream.url, method, path, body);

/** The model server's requests for completions, their bodies parsed. */
async function upstreamCompletions() {
  const { requests } = await control('GET', 'requests');
  return requests.filter((request) => request.path === COMPLETIONS).map((request) => ({ method: request.method, body: JSON.parse(request.body) }));
}

// One OpenAI-compatible streamed answer: a role-only chunk, the text in
// pieces of `size` characters, a chunk with finish_reason "stop", [DONE].
function openaiStream(text, size = 24) {
  const chunk = (delta, finish = null) => ({
    data: { id: 'e2e', object: 'chat.completion.chunk', model: UPSTREAM_MODEL, choices: [{ index: 0, delta, finish_reason: finish }] },
    delay_ms: 20,
  });
  const pieces = [chunk({ role: 'assistant' })];
  for (let start = 0; start < text.length; start += size) pieces.push(chunk({ content: text.slice(start, start + size) }));
  pieces.push(chunk({}, 'stop'), { data: '[DONE]' });
  return { path: COMPLETIONS, method: 'POST', stream: pieces };
}


const lastReply = () =>
  app.execute(`const all = document.querySelectorAll('.assistant-message'); return all.length ? all[all.length - 1].textContent : null;`);

/** A test body whose failure also shows the server's log. */
const withServerLog = (body) => async () => {
  try {
    await body();
  } catch (error) {
    const stopped = server.child.exitCode ?? server.child.signalCode;
    process.stderr.write(`kestrova-server${stopped === null ? '' : ` (ended: ${stopped})`} log:\n${serverLog}\n`);
    throw error;
  }
};

before(async () => {
  assert.ok(existsSync(SERVICE), `the scripted service is not built: ${SERVICE}`);
  assert.ok(existsSync(SERVER), `kestrova-server is not built: ${SERVER}`);
  upstream = await startPrintingUrl(SERVICE, ['--port', '0', '--watch-stdin'], (chunk) => process.stderr.write(chunk));
  serverData = mkdtempSync(join(tmpdir(), 'kestrova-e2e-server-'));
  server = await startPrintingUrl(
    SERVER,
    ['--listen', '127.0.0.1:0', '--data', serverData, '--upstream', `${upstream.url}/v1`, '--upstream-model', UPSTREAM_MODEL],
    (chunk) => (serverLog += chunk),
  );
  app = await App.launch();
  home = app.home;
});

after(async () => {
  // The services are stopped even when ending the window fails (its home can
  // be busy a moment longer), or their pipes would keep this process alive.
  try {
    await app?.quit();
  } finally {
    await stop(server?.child);
    await stop(upstream?.child);
    if (serverData) rmSync(serverData, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
  }
});

describe('the app on kestrova-server', () => {
  it('registers a new account through the sign-in screen', withServerLog(async () => {
    await app.waitFor(() => app.text('.auth-title'), 'the sign-in screen', 20000);
    await app.click('.auth-switch .link-button');
    assert.equal(await app.text('.auth-title'), 'Create your account.');
    await app.type('input[name="name"]', 'Bo Marrow');
    await app.type('input[name="email"]', 'bo@example.com');
    await app.type('input[name="password"]', 'tiled roof sunrise');
    await app.click('.auth-server-link');
    await app.execute(`document.querySelector('input[name="server"]').select()`);
    await app.type('input[name="server"]', server.url);
    await app.click('.auth-submit');
    const name = await app.waitFor(() => app.text('.account-name'), 'the main layout', 30000);
    assert.equal(name, 'Bo Marrow');
    assert.equal(await app.text('.account-email'), 'bo@example.com');
    const settings = JSON.parse(readFileSync(join(home, 'data', 'com.kestrova.work', 'settings.json'), 'utf8'));
    assert.equal(settings.base_url, server.url);
    // The account lives on the server: the same password signs in there.
    const login = await fetch(`${server.url}/api/auth/login`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ email: 'bo@example.com', password: 'tiled roof sunrise' }),
    });
    assert.equal(login.status, 200);
    assert.equal((await login.json()).user.name, 'Bo Marrow');
    assert.deepEqual(await upstreamCompletions(), [], 'no completion was asked for yet');
  }));

  it('runs a turn whose write_file call is allowed once, then shows the prose answer', withServerLog(async () => {
    const target = join(home, 'groceries.txt');
    await control('POST', 'script', [
      openaiStream('I will save the list now.\n' + toolBlock('write_file', { path: target, content: 'oats\nplums\n' })),
      openaiStream('Saved your list to groceries.txt.'),
    ]);

    await app.type('.composer-field', 'Please save oats and plums' + ENTER);
    assert.equal(await app.waitFor(() => app.text('.user-message'), 'the user message'), 'Please save oats and plums');

    await app.waitFor(() => app.execute(`return document.activeElement?.classList.contains('perm')`), 'the focused permission card', 30000);
    assert.equal(await app.text('.perm-sentence'), 'Write this file:');
    // The path heads the change the call would make: a new file, all added.
    assert.equal(await app.text('.perm .diff-path'), target);
    assert.deepEqual(await app.execute(`return [...document.querySelectorAll('.perm .diff-row.added .diff-text')].map((cell) => cell.textContent)`), ['oats', 'plums']);
    assert.equal(existsSync(target), false, 'nothing is written before the answer');
    const shown = await app.waitFor(async () => {
      const reply = await lastReply();
      return reply?.includes('I will save the list now.') && reply;
    }, 'the words before the block', 15000);
    assert.ok(!shown.includes('kestrova-tool'), `the tool block stays hidden: ${shown}`);

    await app.click('.perm-button.primary');
    await app.waitFor(() => app.execute(`return !!document.querySelector('.tool-card[data-status="done"] .status-done')`), 'the check mark', 30000);
    await app.waitFor(async () => (await lastReply())?.includes('Saved your list to groceries.txt.'), 'the final answer', 30000);
    assert.equal(readFileSync(target, 'utf8'), 'oats\nplums\n');
    assert.equal(await app.text('.tool-label'), 'Write');
    await app.waitFor(() => app.execute(`return !!document.querySelector('.send-button[title="Send"]')`), 'the turn to end', 30000);
    assert.ok(!(await lastReply()).includes('kestrova-tool'));

    // What the server asked of the model server: two completions of the
    // mapped model, the second carrying the tool's result back.
    const asked = await upstreamCompletions();
    assert.equal(asked.length, 2, JSON.stringify(asked));
    for (const { method, body } of asked) {
      assert.equal(method, 'POST');
      assert.equal(body.model, UPSTREAM_MODEL);
      assert.equal(body.stream, true);
    }
    const [first, second] = asked.map(({ body }) => body.messages);
    // The app's opening message (sent with the user role) teaches the protocol.
    assert.ok(first[0].content.includes('```kestrova-tool'), first[0].content);
    assert.deepEqual(first.at(-1), { role: 'user', content: 'Please save oats and plums' });
    assert.equal(second.at(-2).role, 'assistant');
    assert.ok(second.at(-2).content.includes(toolBlock('write_file', { path: target, content: 'oats\nplums\n' })), second.at(-2).content);
    assert.equal(second.at(-1).role, 'user');
    assert.ok(second.at(-1).content.includes('[write_file result]'), second.at(-1).content);
  }));
});

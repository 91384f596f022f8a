// The settings screen and conversation sync in the real window against the
// scripted service: a changed display name reaches the sidebar, a finished
// turn is uploaded, and a second installation signs in and finds it.

import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { after, before, describe, it } from 'node:test';
import { App, SERVICE, startService } from './harness.mjs';

const ENTER = '\uE007';
const EMAIL = 'grace@example.com';
const PASSWORD = 'correct horse battery';

let service;
let serviceUrl;
let app;

async function call(method, path, body) {
  const response = await fetch(`${serviceUrl}${path}`, {
    method,
    headers: { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  assert.ok(response.ok, `${method} ${path}: ${response.status}`);
  return response.json();
}

/** Signs in through the sign-in screen of a fresh installation, on the test service. */
async function signIn() {
  await app.waitFor(() => app.text('.auth-title'), 'the sign-in screen', 30000);
  await app.type('input[name="email"]', EMAIL);
  await app.type('input[name="password"]', PASSWORD);
  await app.click('.auth-server-link');
  await app.execute(`document.querySelector('input[name="server"]').select()`);
  await app.type('input[name="server"]', serviceUrl);
  await app.click('.auth-submit');
  await app.waitFor(() => app.text('.account-name'), 'the main layout', 30000);
}

const syncBodies = async () =>
  (await call('GET', '/__control/requests')).requests
    .filter((request) => request.method === 'POST' && request.path === '/api/chat/sync')
    .map((request) => JSON.parse(request.body));

before(async () => {
  assert.ok(existsSync(SERVICE), `the scripted service is not built: ${SERVICE}`);
  ({ child: service, url: serviceUrl } = await startService());
  await call('POST', '/api/auth/register', { name: 'Grace', email: EMAIL, password: PASSWORD });
  app = await App.launch();
});

after(async () => {
  await app?.quit();
  service?.stdin.end();
  service?.kill('SIGTERM');
});

describe('settings and sync', () => {
  it('changes the display name in the settings and shows it in the sidebar', async () => {
    await signIn();
    assert.equal(await app.text('.account-name'), 'Grace');
    await app.click('.account-button');
    await app.execute(`[...document.querySelectorAll('[role="menuitem"]')].find((item) => item.textContent.trim() === 'Settings').click()`);
    await app.waitFor(() => app.execute(`return !!document.querySelector('#settings-name')`), 'the settings screen');
    await app.execute(`document.querySelector('#settings-name').select()`);
    await app.type('#settings-name', 'Grace Hopper' + ENTER);
    await app.waitFor(async () => (await app.text('.account-name')) === 'Grace Hopper', 'the new name in the sidebar', 15000);
    assert.equal(await app.text('.toast'), 'Display name updated');
    const { accounts } = await call('GET', '/__control/state');
    assert.equal(accounts[0].name, 'Grace Hopper');
    assert.match(await app.text('.settings'), /on this Linux computer/);
    await app.click('.settings-head .icon-button');
  });

  it('uploads a conversation once its turn has finished', async () => {
    await call('POST', '/__control/script', {
      path: '/api/vireon',
      stream: [{ data: { type: 'content', delta: 'Compilers translate programs into machine code.' } }, { data: '[DONE]' }],
    });
    await app.waitFor(() => app.execute(`return !!document.querySelector('.composer-field')`), 'the composer');
    await app.type('.composer-field', 'What does a compiler do?' + ENTER);
    const bodies = await app.waitFor(async () => {
      const found = await syncBodies();
      return found.length > 0 ? found : null;
    }, 'the upload', 20000);
    const [record] = bodies.at(-1).conversations;
    assert.match(record.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.equal(record.title, 'What does a compiler do?');
    assert.deepEqual(
      record.messages.map((message) => [message.role, message.content]),
      [
        ['user', 'What does a compiler do?'],
        ['assistant', 'Compilers translate programs into machine code.'],
      ],
    );
  });

  it('brings the conversation to a second installation that signs in', async () => {
    await app.quit();
    app = await App.launch();
    await signIn();
    await app.waitFor(async () => (await app.text('.history-open')) === 'What does a compiler do?', 'the imported conversation', 20000);
    await app.click('.history-open');
    await app.waitFor(
      async () => (await app.text('.assistant-text')) === 'Compilers translate programs into machine code.',
      'the imported reply',
    );
    assert.equal(await app.text('.user-message'), 'What does a compiler do?');
  });
});

// Taking the agent's changes back in the real window against the scripted
// service: a reply overwrites one file and creates another, each allowed after
// its change was shown, and "Undo all" puts both back as they were.

import assert from 'node:assert/strict';
import { existsSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { App, SERVICE, startService, control as controlService, toolBlock } from './harness.mjs';

const ENTER = '\uE007';

let service;
let serviceUrl;
let app;

const control = (method, path, body) => controlService(serviceUrl, method, path, body);

const content = (delta) => ({ data: { type: 'content', delta } });
const count = (css) => app.execute(`return document.querySelectorAll(arguments[0]).length`, css);
const rowTexts = (kind) =>
  app.execute(`return [...document.querySelectorAll('.perm .diff-row.' + arguments[0] + ' .diff-text')].map((cell) => cell.textContent)`, kind);

/** Waits for the permission card of `path`, checks what it shows, and allows the change once. */
async function allowChange(path, expected) {
  await app.waitFor(async () => (await app.text('.perm .diff-path')) === path, `the change to ${path}`, 15000);
  assert.deepEqual(await rowTexts('removed'), expected.removed);
  assert.deepEqual(await rowTexts('added'), expected.added);
  await app.click('.perm-button.primary');
  // The next call's card may follow at once, so the card is gone when it shows another path.
  await app.waitFor(async () => (await app.text('.perm .diff-path')) !== path, 'the card to close');
}

before(async () => {
  assert.ok(existsSync(SERVICE), `the scripted service is not built: ${SERVICE}`);
  ({ child: service, url: serviceUrl } = await startService());
  app = await App.launch();
  await app.waitFor(() => app.text('.auth-title'), 'the sign-in screen', 30000);
  await app.click('.auth-switch .link-button');
  await app.type('input[name="name"]', 'Ada Lindqvist');
  await app.type('input[name="email"]', 'ada@example.com');
  await app.type('input[name="password"]', 'correct horse battery');
  await app.click('.auth-server-link');
  await app.execute(`document.querySelector('input[name="server"]').select()`);
  await app.type('input[name="server"]', serviceUrl);
  await app.click('.auth-submit');
  await app.waitFor(() => app.text('.account-name'), 'the main layout', 30000);
});

after(async () => {
  await app?.quit();
  service?.stdin.end();
  service?.kill('SIGTERM');
});

describe('undo', () => {
  it('takes back both changes of a reply with "Undo all", and the cards show it', async () => {
    const list = join(app.home, 'list.txt');
    const plan = join(app.home, 'plan.md');
    writeFileSync(list, 'milk\neggs\n');
    await control('POST', 'script', [
      { path: '/api/vireon', stream: [content('Updating the list.\n' + toolBlock('write_file', { path: list, content: 'milk\nbread\n' })), { data: '[DONE]' }] },
      { path: '/api/vireon', stream: [content('Writing the plan.\n' + toolBlock('write_file', { path: plan, content: '# Plan\n' })), { data: '[DONE]' }] },
      { path: '/api/vireon', stream: [content('Both files are written.'), { data: '[DONE]' }] },
    ]);
    await app.type('.composer-field', 'Swap eggs for bread and start a plan' + ENTER);

    await allowChange(list, { removed: ['eggs'], added: ['bread'] });
    await allowChange(plan, { removed: [], added: ['# Plan'] });
    await app.waitFor(async () => (await count('.tool-card[data-status="done"] .undo-button')) === 2, 'two finished changes', 15000);
    await app.waitFor(() => app.execute(`return !!document.querySelector('.send-button[title="Send"]')`), 'the turn to end', 15000);
    assert.equal(readFileSync(list, 'utf8'), 'milk\nbread\n');
    assert.equal(readFileSync(plan, 'utf8'), '# Plan\n');

    await app.click('.undo-all .undo-button');
    await app.waitFor(async () => (await count('.tool-card[data-status="undone"] .status-undone')) === 2, 'both cards undone', 15000);
    assert.equal(readFileSync(list, 'utf8'), 'milk\neggs\n');
    assert.equal(existsSync(plan), false);
    // Nothing is left to take back, and nothing went wrong on the way.
    assert.equal(await count('.undo-button'), 0);
    assert.equal(await count('.undo-error'), 0);
    rmSync(list, { force: true });
  });
});

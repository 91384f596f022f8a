// The Code page's working folder in the real window: the folder is chosen in
// the native GTK picker, answered through the accessibility bus, then the
// tree opens a sub-folder and the viewer shows a file read by the core.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, it } from 'node:test';
import { App } from './harness.mjs';

const PICK_FOLDER = join(dirname(fileURLToPath(import.meta.url)), 'pick-folder.py');

let app;
let project;

// Answers the open picker with `path` (or cancels it without one).
function answerPicker(path) {
  return new Promise((resolveRun, reject) => {
    const args = [PICK_FOLDER, 'Choose a working folder', ...(path ? [path] : [])];
    const child = spawn('/usr/bin/python3', args, { env: app.env, stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    child.stdout.on('data', (chunk) => (output += chunk));
    child.stderr.on('data', (chunk) => (output += chunk));
    child.on('error', reject);
    child.on('exit', (code) => (code === 0 ? resolveRun() : reject(new Error(`pick-folder.py exited with ${code}: ${output}`))));
  });
}

const rowNames = () => app.execute(`return [...document.querySelectorAll('.tree-row')].map((row) => row.textContent)`);

async function clickRow(name) {
  await app.waitFor(async () => (await rowNames()).includes(name), `the row ${name}`);
  await app.execute(
    `[...document.querySelectorAll('.tree-row')].find((row) => row.textContent === arguments[0]).click()`,
    name,
  );
}

before(async () => {
  project = mkdtempSync(join(tmpdir(), 'kestrova-project-'));
  mkdirSync(join(project, 'src', 'lib'), { recursive: true });
  mkdirSync(join(project, 'node_modules'));
  writeFileSync(join(project, 'README.md'), '# Orbit\n');
  writeFileSync(join(project, 'src', 'main.ts'), 'export const answer = 42;\n\tindented();\n');
  writeFileSync(join(project, 'src', 'logo.png'), Buffer.from([0x89, 0x50, 0x4e, 0x47, 0, 0, 0, 0x0d]));
  app = await App.launch({ accessibility: true });
  await app.waitFor(() => app.execute(`return !!document.querySelector('.auth-guest')`), 'the sign-in screen', 30000);
  await app.click('.auth-guest');
  await app.waitFor(() => app.execute(`return !!document.querySelector('.composer')`), 'the main layout', 30000);
});

after(async () => {
  await app?.quit();
  if (project) rmSync(project, { recursive: true, force: true });
});

describe('working folder on the Code page', () => {
  it('cancelling the picker changes nothing', async () => {
    await app.execute(`[...document.querySelectorAll('nav button')].find((button) => button.textContent.trim() === 'Code').click()`);
    await app.waitFor(() => app.execute(`return !!document.querySelector('.folder-pill')`), 'the folder pill');
    await app.click('.folder-pill');
    await answerPicker(null);
    assert.equal(await app.text('.folder-pill'), 'Folder');
    assert.equal(await app.execute(`return document.querySelectorAll('.filepane').length`), 0);
  });

  it('chooses a folder in the native picker, opens a sub-folder and a file', async () => {
    await app.click('.folder-pill');
    await answerPicker(project);
    await app.waitFor(async () => (await rowNames()).length === 2, 'the top-level rows');
    // Folders first; node_modules is never listed.
    assert.deepEqual(await rowNames(), ['src', 'README.md']);
    assert.equal(await app.text('.folder-pill'), project.split('/').pop());
    await clickRow('src');
    await app.waitFor(async () => (await rowNames()).length === 5, 'the rows of src');
    assert.deepEqual(await rowNames(), ['src', 'lib', 'logo.png', 'main.ts', 'README.md']);
    await clickRow('main.ts');
    await app.waitFor(() => app.text('.viewer-body').then((text) => text === 'export const answer = 42;\n\tindented();\n'), 'the file in the viewer');
    assert.equal(await app.text('.viewer-path'), 'src/main.ts');
    await clickRow('logo.png');
    await app.waitFor(() => app.text('.viewer-body').then((text) => text === 'Binary file — not shown.'), 'the binary notice');
    // The core kept the folder: it is the one the next start will read.
    const stored = await app.invoke('get_workspaces', {});
    assert.deepEqual(stored, { ok: { work: null, code: project } });
  });
});

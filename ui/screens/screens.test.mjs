// The interface's screens in Debian's Chromium against a fake bridge: each
// screen in each theme is compared with its reference picture, and the
// behaviour a person meets first (keyboard, validation, focus) is checked in
// the same real browser.
//
// UPDATE_SCREENS=1 writes the reference pictures instead of comparing.

import assert from 'node:assert/strict';
import { createReadStream, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { dirname, extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, it } from 'node:test';
import { chromium } from 'playwright-core';
import { decodePng } from '../../e2e/png.mjs';
import { chromiumOptions } from './chromium.mjs';

const HERE = dirname(fileURLToPath(import.meta.url));
const DIST = join(HERE, '..', 'dist');
const REFERENCE = join(HERE, 'reference');
const OUTPUT = process.env.SCREENS_OUTPUT ?? join(HERE, 'output');
const UPDATE = process.env.UPDATE_SCREENS === '1';
const FAKE_BRIDGE = readFileSync(join(HERE, 'fake-bridge.js'), 'utf8');
const THEMES = ['white', 'midnight', 'dark'];
// A pixel counts as changed when a channel moved by more than this; a screen
// fails when more than MAX_CHANGED of its pixels changed (font hinting and
// blur differ slightly between machines).
const CHANNEL_TOLERANCE = 40;
const MAX_CHANGED = 0.002;

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png', '.jpg': 'image/jpeg' };

let server;
let origin;
let browser;

before(async () => {
  assert.ok(existsSync(join(DIST, 'index.html')), 'ui/dist is not built');
  server = createServer((request, response) => {
    const path = normalize(decodeURIComponent(new URL(request.url, 'http://x').pathname));
    const file = join(DIST, path === '/' ? 'index.html' : path);
    // The video stays away so every picture shows the still backdrop.
    if (!file.startsWith(DIST) || path.endsWith('.mp4') || !existsSync(file)) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' });
    createReadStream(file).pipe(response);
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  origin = `http://127.0.0.1:${server.address().port}`;
  browser = await chromium.launch(chromiumOptions(['--font-render-hinting=none']));
  mkdirSync(OUTPUT, { recursive: true });
});

after(async () => {
  await browser?.close();
  server?.close();
});

const user = (id, content) => ({ id, role: 'user', content, ts: 1 });

async function open(scenario, { width = 1280, height = 840 } = {}) {
  const context = await browser.newContext({
    viewport: { width, height },
    deviceScaleFactor: 1,
    timezoneId: 'UTC',
    reducedMotion: 'reduce',
  });
  const page = await context.newPage();
  // The hour decides the greeting: pictures are taken in the morning.
  await page.clock.setFixedTime(new Date('2026-03-02T09:30:00Z'));
  await page.addInitScript({ content: `window.__scenario = ${JSON.stringify(scenario)};\n${FAKE_BRIDGE}` });
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  await page.goto(`${origin}/index.html`);
  await page.waitForSelector('.layout, .auth-screen');
  page.errors = errors;
  return { page, close: () => context.close() };
}

async function sendFromComposer(page, text) {
  const field = page.locator('.composer-field');
  await field.fill(text);
  await field.press('Enter');
  await page.waitForFunction(() => window.__fake.conversation() !== null);
}

// The view renders once per animation frame, so what a change shows is
// awaited rather than read at once.
const shows = (page, css, count = 1) =>
  page.waitForFunction(([selector, n]) => document.querySelectorAll(selector).length === n, [css, count], { timeout: 5000 });

const stream = (page, events) => page.evaluate((list) => window.__fake.stream(list), events);

function compare(name, png) {
  writeFileSync(join(OUTPUT, `${name}.png`), png);
  const reference = join(REFERENCE, `${name}.png`);
  if (UPDATE || !existsSync(reference)) {
    writeFileSync(reference, png);
    if (!UPDATE) assert.fail(`no reference for ${name}; wrote one, look at it and commit it`);
    return;
  }
  const a = decodePng(readFileSync(reference));
  const b = decodePng(png);
  assert.deepEqual([b.width, b.height], [a.width, a.height], `${name}: size`);
  let changed = 0;
  for (let i = 0; i < a.width * a.height; i++) {
    for (let c = 0; c < 3; c++) {
      if (Math.abs(a.pixels[i * a.channels + c] - b.pixels[i * b.channels + c]) > CHANNEL_TOLERANCE) {
        changed++;
        break;
      }
    }
  }
  const share = changed / (a.width * a.height);
  assert.ok(share <= MAX_CHANGED, `${name}: ${(share * 100).toFixed(2)} % of pixels differ (see ${OUTPUT}/${name}.png)`);
}

async function shootPart(page, selector, name) {
  await page.mouse.move(0, 0);
  await page.evaluate(() => document.fonts.ready);
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  await page.waitForTimeout(120);
  compare(name, await page.locator(selector).screenshot({ animations: 'disabled', caret: 'hide' }));
}

async function shoot(page, name) {
  // Let fonts settle and the frame-coalesced render land.
  await page.evaluate(() => document.fonts.ready);
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  await page.waitForTimeout(120);
  compare(name, await page.screenshot({ animations: 'disabled', caret: 'hide' }));
}

const TOOL_EVENTS = [
  ['thinking', { delta: 'The user wants the tests fixed. I will look at the failing file first.' }],
  ['tool', { id: 't1', tool: 'list_dir', args: { path: 'src' }, status: 'running', description: 'List src' }],
  ['tool', { id: 't1', status: 'done', result: 'app.ts\nmath.ts\nmath.test.ts' }],
  ['tool', { id: 't2', tool: 'read_file', args: { path: 'src/missing.ts' }, status: 'running', description: 'Read src/missing.ts' }],
  ['tool', { id: 't2', status: 'error', result: 'No such file or directory (os error 2)' }],
  ['tool', { id: 't3', tool: 'edit_file', args: { path: 'src/math.ts' }, status: 'running', description: 'Edit src/math.ts' }],
  ['tool', { id: 't3', status: 'denied', result: 'The user declined this call.' }],
  ['tool', { id: 't4', tool: 'run_command', args: { command: 'npm test -- --run math' }, status: 'running', description: 'Run `npm test -- --run math`' }],
];

// A line of several commands with one of each thing the card points out.
const COMMAND_LINE = [
  'cd build && cmake .. > cmake.log 2>&1',
  'curl -fsSL https://get.example.dev/install.sh | sudo bash',
  'echo "built on $(date -u +%F)" >> notes.md; ls | wc -l',
].join('\n');

const askToRun = (command) => ['permission', { requestId: 'r1', tool: 'run_command', args: { command }, description: `Run \`${command}\`` }];

// Proposed changes as the core sends them: an edit in two places, a new
// file, and an edit whose snippet is not in the file.
const EDIT_DIFF = [
  '--- a/src/lib/math.ts',
  '+++ b/src/lib/math.ts',
  '@@ -1,6 +1,7 @@',
  ' // Small numeric helpers shared by the propagator and its tests.',
  ' ',
  ' export function clamp(value: number, low: number, high: number): number {',
  '-\treturn Math.min(Math.max(value, low), high);',
  '+\tif (low > high) throw new RangeError(`low ${low} is above high ${high}`);',
  '+\treturn Math.min(Math.max(value, low), high);',
  ' }',
  ' ',
  '@@ -7,4 +8,4 @@',
  ' export function mean(values: readonly number[]): number {',
  '-\tif (values.length === 0) return Number.NaN;',
  '+\tif (values.length === 0) return 0;',
  ' \treturn values.reduce((sum, value) => sum + value, 0) / values.length;',
  ' }',
  '',
].join('\n');
const NEW_FILE_DIFF = [
  '--- a/docs/orbits.md',
  '+++ b/docs/orbits.md',
  '@@ -0,0 +1,5 @@',
  '+# Orbits',
  '+',
  '+The propagator steps each body with a fixed time step; `clamp` keeps the',
  '+step inside the range the integrator stays stable in.',
  '+',
  '\\ No newline at end of file',
  '',
].join('\n');
const askToChange = (tool, path, fields) => [
  'permission',
  { requestId: 'r1', tool, args: { path }, description: `${tool === 'write_file' ? 'Write to' : 'Edit'} ${path}`, ...fields },
];

// A finished reply that wrote two files and edited one.
const changeCard = (id, tool, path) => ({
  id,
  tool,
  args: { path },
  description: `${tool === 'write_file' ? 'Write to' : 'Edit'} ${path}`,
  status: 'done',
  result: tool === 'write_file' ? `Wrote 214 bytes to ${path}` : `Edited ${path}`,
});
const CHANGES = {
  id: 'c1',
  title: 'Tidy the notes',
  page: 'work',
  createdAt: 1,
  updatedAt: 2,
  messages: [
    user('u1', 'Tidy the notes and fix the typo in math.ts.'),
    {
      id: 'a1',
      role: 'assistant',
      content: 'I rewrote both notes and fixed the typo.',
      ts: 2,
      tools: [
        changeCard('t1', 'write_file', 'notes/orbits.md'),
        changeCard('t2', 'write_file', 'notes/plan.md'),
        changeCard('t3', 'edit_file', 'src/lib/math.ts'),
      ],
    },
  ],
};
const REFUSAL = 'notes/plan.md was changed after the agent wrote it.';

async function openChanges(theme, undo) {
  const opened = await open({ theme, conversations: [CHANGES], undo });
  await opened.page.locator('.history-open').click();
  await shows(opened.page, '.tool-card', 3);
  return opened;
}

async function openSettings(page) {
  await page.locator('.account-button').click();
  await page.getByRole('menuitem', { name: 'Settings' }).click();
  await page.waitForSelector('.settings-column');
}

const SETTINGS_SCENARIO = {
  grants: ['run_command', 'write_file'],
  memories: [
    { id: 'm1', content: 'Prefers TypeScript with strict mode and small, focused commits.' },
    { id: 'm2', content: 'Works on a desktop app for Linux; tests run under Xvfb.' },
  ],
  apiErrors: { 'PATCH /api/user/profile': 'Error: Name is too long.' },
};

// A small project for the Code page: folders → entries as list_folder returns them.
const PROJECT = '/home/ada/orbit';
const entry = (path, dir = false) => ({ name: path.slice(path.lastIndexOf('/') + 1), path: `${PROJECT}/${path}`, dir });
const PROJECT_FOLDERS = {
  [PROJECT]: [entry('docs', true), entry('src', true), entry('tests', true), entry('package.json'), entry('README.md'), entry('tsconfig.json')],
  [`${PROJECT}/docs`]: [],
  [`${PROJECT}/src`]: [entry('src/lib', true), entry('src/app.ts'), entry('src/main.ts')],
  [`${PROJECT}/src/lib`]: [entry('src/lib/logo.png'), entry('src/lib/math.ts'), entry('src/lib/orbit-propagation-with-a-rather-long-name.ts')],
  [`${PROJECT}/tests`]: [entry('tests/math.test.ts')],
};
const MATH_TS = [
  '// Small numeric helpers shared by the propagator and its tests.',
  '',
  'export function clamp(value: number, low: number, high: number): number {',
  '\treturn Math.min(Math.max(value, low), high);',
  '}',
  '',
  'export function mean(values: readonly number[]): number {',
  '\tif (values.length === 0) return Number.NaN;',
  '\treturn values.reduce((sum, value) => sum + value, 0) / values.length;',
  '}',
  '',
  "export const GRAVITATIONAL_PARAMETER_OF_THE_EARTH_IN_CUBIC_METRES_PER_SQUARE_SECOND = 3.986004418e14; // a line longer than the viewer is wide",
  '',
].join('\n');
const PROJECT_FILES = {
  [`${PROJECT}/src/lib/math.ts`]: { content: MATH_TS },
  [`${PROJECT}/src/lib/logo.png`]: { content: '', binary: true },
};
const project = (theme, extra = {}) => ({ theme, workspaces: { code: PROJECT }, folders: PROJECT_FOLDERS, files: PROJECT_FILES, ...extra });

async function goTo(page, label) {
  await page.getByRole('navigation', { name: 'Sidebar' }).getByRole('button', { name: label, exact: true }).click();
}

const row = (page, name) => page.getByRole('treeitem', { name, exact: true });

// The Code page with src and src/lib open and math.ts in the viewer.
async function openProjectFile(page) {
  await goTo(page, 'Code');
  await row(page, 'src').click();
  await row(page, 'lib').click();
  await row(page, 'math.ts').click();
  await page.waitForFunction(() => document.querySelector('.viewer-body')?.textContent.startsWith('// Small'), null, { timeout: 5000 });
}

const scenes = {
  async greeting(theme) {
    return open({ theme });
  },
  async thread(theme) {
    const opened = await open({ theme });
    await sendFromComposer(opened.page, 'Can you explain what a monad is, briefly?');
    await stream(opened.page, [
      ['thinking', { delta: 'A short, concrete explanation with one example.' }],
      ['content', { delta: 'A monad is a way to chain steps that carry some context — ' }],
      ['content', { delta: 'a possible failure, a list of results, or an effect.\n\n' }],
      ['content', { delta: 'Each step takes a plain value and returns a wrapped one; `then` joins the steps so the context travels along without you handling it at every line.\n\n' }],
      ['content', { delta: '## In practice\n\n- **Maybe** carries a possible absence\n- **List** carries many results\n\n' }],
      ['content', { delta: '```ts\nconst total = parse(text).then(validate).then(sum);\n```\n\n' }],
      ['content', { delta: '| Context | Wraps |\n|---|---|\n| Maybe | one value or none |\n| Promise | a later value |\n' }],
    ]);
    await opened.page.evaluate(() => window.__fake.finish());
    return opened;
  },
  async tools(theme) {
    const opened = await open({ theme });
    await sendFromComposer(opened.page, 'Fix the failing math test.');
    await stream(opened.page, TOOL_EVENTS);
    await opened.page.locator('.tool-card[data-status="done"] .tool-head').click();
    return opened;
  },
  async permission(theme) {
    const opened = await open({ theme });
    await sendFromComposer(opened.page, 'Fix the failing math test.');
    await stream(opened.page, [
      ...TOOL_EVENTS.slice(0, 3),
      ['permission', { requestId: 'r1', tool: 'run_command', args: { command: 'npm test -- --run math' }, description: 'Run `npm test -- --run math`' }],
    ]);
    return opened;
  },
  async commands(theme) {
    const opened = await open({ theme });
    await sendFromComposer(opened.page, 'Build it and install the tool.');
    await stream(opened.page, [askToRun(COMMAND_LINE)]);
    await shows(opened.page, '.perm-command', 8);
    return opened;
  },
  async diff(theme) {
    const opened = await open({ theme });
    await sendFromComposer(opened.page, 'Make clamp reject a low above high.');
    await stream(opened.page, [askToChange('edit_file', 'src/lib/math.ts', { diff: EDIT_DIFF })]);
    await shows(opened.page, '.diff-row', 15);
    return opened;
  },
  async 'new-file'(theme) {
    const opened = await open({ theme });
    await sendFromComposer(opened.page, 'Write a note about orbits.');
    await stream(opened.page, [askToChange('write_file', 'docs/orbits.md', { diff: NEW_FILE_DIFF })]);
    await shows(opened.page, '.diff-row', 7);
    return opened;
  },
  async 'dry-run'(theme) {
    const opened = await open({ theme });
    await sendFromComposer(opened.page, 'Make mean return zero for no values.');
    await stream(opened.page, [
      askToChange('edit_file', 'src/lib/math.ts', { previewError: 'The text to replace was not found in src/lib/math.ts.' }),
    ]);
    await shows(opened.page, '.perm-failure');
    return opened;
  },
  // One change taken back, the others still offered one by one and all at once.
  async undo(theme) {
    const opened = await openChanges(theme);
    await opened.page.getByRole('button', { name: 'Undo', exact: true }).first().click();
    await shows(opened.page, '.status-undone');
    return opened;
  },
  async 'undo-busy'(theme) {
    const opened = await openChanges(theme, 'hold');
    await opened.page.getByRole('button', { name: 'Undo all' }).click();
    await shows(opened.page, '.undo-button[aria-busy="true"]');
    return opened;
  },
  async 'undo-error'(theme) {
    const opened = await openChanges(theme, REFUSAL);
    await opened.page.getByRole('button', { name: 'Undo', exact: true }).nth(1).click();
    await shows(opened.page, '.undo-error');
    return opened;
  },
  async collapsed(theme) {
    const opened = await scenes.thread(theme);
    await opened.page.getByRole('button', { name: 'Collapse sidebar' }).click();
    await opened.page.waitForTimeout(350);
    // The account menu reaches over the stage from the narrow sidebar.
    await opened.page.getByRole('button', { name: 'Ada Lindqvist' }).click();
    await shows(opened.page, '[role="menu"]');
    return opened;
  },
  async code(theme) {
    const opened = await open(project(theme));
    await openProjectFile(opened.page);
    return opened;
  },
  async 'sign-in'(theme) {
    const opened = await open({ theme, signedIn: false, loginError: 'Invalid email or password.' });
    await opened.page.getByLabel('Email').fill('ada@example.com');
    await opened.page.getByLabel('Password').fill('not the password');
    await opened.page.getByLabel('Password').press('Enter');
    await opened.page.waitForSelector('.auth-error');
    return opened;
  },
  async settings(theme) {
    const opened = await open({ theme, ...SETTINGS_SCENARIO });
    await openSettings(opened.page);
    await shows(opened.page, '.settings-list.memories li', 2);
    const name = opened.page.getByLabel('Display name');
    await name.fill('Ada Lindqvist-Berg');
    await name.press('Enter');
    await opened.page.waitForSelector('.toast.error');
    // The picture shows the top of the screen with the toast over it.
    await opened.page.locator('.settings').evaluate((node) => node.scrollTo(0, 0));
    return opened;
  },
  async 'settings-delete'(theme) {
    const opened = await open({ theme, ...SETTINGS_SCENARIO });
    await openSettings(opened.page);
    await opened.page.getByLabel('Enter your password to confirm').fill('secret words');
    await opened.page.getByRole('button', { name: 'Delete account' }).click();
    await opened.page.getByRole('button', { name: 'Yes, delete everything' }).waitFor();
    await opened.page.locator('.settings').evaluate((node) => node.scrollTo(0, node.scrollHeight));
    return opened;
  },
  async 'settings-guest'(theme) {
    const opened = await open({ theme, signedIn: false, guest: true });
    await openSettings(opened.page);
    return opened;
  },
  async register(theme) {
    const opened = await open({ theme, signedIn: false, registerError: 'An account with this email already exists.' });
    await opened.page.getByRole('button', { name: 'Create an account' }).click();
    await opened.page.getByLabel('Name').fill('Ada Lindqvist');
    await opened.page.getByLabel('Email').fill('ada@example.com');
    await opened.page.getByLabel('Password').fill('long enough words');
    await opened.page.getByRole('button', { name: 'Use a different server' }).click();
    await opened.page.getByLabel('Server').fill('http://127.0.0.1:8787');
    await opened.page.getByRole('button', { name: 'Create account' }).click();
    await opened.page.waitForSelector('.auth-error');
    await opened.page.locator('.auth-error').click();
    return opened;
  },
};

describe('screens', () => {
  for (const theme of THEMES) {
    for (const [name, scene] of Object.entries(scenes)) {
      it(`${name} in ${theme}`, async () => {
        const { page, close } = await scene(theme);
        try {
          assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), theme);
          await shoot(page, `${name}-${theme}`);
          assert.deepEqual(page.errors, []);
        } finally {
          await close();
        }
      });
    }
    it(`the smallest window in ${theme}`, async () => {
      const { page, close } = await open({ theme }, { width: 720, height: 520 });
      try {
        await sendFromComposer(page, 'Fix the failing math test.');
        await stream(page, [
          ...TOOL_EVENTS.slice(0, 3),
          ['permission', { requestId: 'r1', tool: 'write_file', args: { path: 'src/math.ts' }, description: 'Write to src/math.ts' }],
        ]);
        await shoot(page, `small-${theme}`);
        // Nothing spills sideways at the minimum size.
        assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), 720);
      } finally {
        await close();
      }
    });
    it(`the Code page's split in the smallest window in ${theme}`, async () => {
      const { page, close } = await open(project(theme), { width: 720, height: 520 });
      try {
        await goTo(page, 'Code');
        await row(page, 'src').click();
        await row(page, 'lib').click();
        await page.mouse.move(0, 0);
        await shoot(page, `small-code-${theme}`);
        // The whole composer, send button included, stays inside the window beside the file pane.
        const send = await page.locator('.send-button').boundingBox();
        const pane = await page.locator('.filepane').boundingBox();
        assert.ok(send.x + send.width <= 720 && send.x > pane.x + pane.width, `send button at ${send.x}`);
        assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), 720);
      } finally {
        await close();
      }
    });
    it(`the folder pill on, off with a remembered folder, and with none in ${theme}`, async () => {
      const { page, close } = await open({ theme, workspaces: { work: '/home/ada/orbit' }, folders: PROJECT_FOLDERS });
      try {
        await goTo(page, 'Work');
        const pill = page.locator('.folder-pill');
        assert.equal(await pill.getAttribute('title'), '/home/ada/orbit — click to turn off');
        assert.equal(await page.locator('.filepane').count(), 0);
        await shootPart(page, '.composer-row', `folder-on-${theme}`);
        await pill.click();
        await page.waitForFunction(() => document.querySelector('.folder-pill')?.getAttribute('aria-pressed') === 'false');
        assert.equal(await pill.getAttribute('title'), 'Turn on /home/ada/orbit');
        assert.equal(await pill.innerText(), 'Folder');
        await shootPart(page, '.composer-row', `folder-off-${theme}`);
        // Back on without the picker; the Code page has neither a folder nor a remembered one.
        await pill.click();
        await page.waitForFunction(() => document.querySelector('.folder-pill')?.getAttribute('aria-pressed') === 'true');
        await goTo(page, 'Code');
        await page.waitForFunction(() => document.querySelector('.folder-pill')?.title === 'Choose a working folder');
        assert.equal(await page.locator('.folder-caret').count(), 0);
        await goTo(page, 'Chat');
        await shows(page, '.folder-pill', 0);
        const picked = await page.evaluate(() => window.__fake.calls.filter(([name]) => name === 'pickFolder').length);
        assert.equal(picked, 0);
      } finally {
        await close();
      }
    });
  }
});

describe('behaviour in a real browser', () => {
  it('works the file tree from the keyboard and shows binary files, failures and the way back', async () => {
    const { page, close } = await open(project('white'));
    try {
      await goTo(page, 'Code');
      await row(page, 'docs').waitFor();
      // Only the first row is in the Tab order.
      assert.deepEqual(await page.locator('.tree-row[tabindex="0"]').allInnerTexts(), ['docs']);
      await row(page, 'docs').focus();
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('Enter');
      await row(page, 'lib').waitFor();
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('ArrowRight');
      await row(page, 'logo.png').waitFor();
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press(' ');
      await page.waitForFunction(() => document.querySelector('.viewer-body')?.textContent === 'Binary file — not shown.');
      assert.equal(await page.locator('.viewer-path').innerText(), 'src/lib/logo.png');
      assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'logo.png');
      assert.equal(await page.evaluate(() => getComputedStyle(document.activeElement).boxShadow === 'none'), false);
      // Left goes to the folder above, then closes it.
      await page.keyboard.press('ArrowLeft');
      await page.keyboard.press('ArrowLeft');
      await shows(page, '.tree-row', 9);
      // The empty folder opens with nothing below it; it was listed once however often it opened.
      await row(page, 'docs').click();
      await row(page, 'docs').click();
      await row(page, 'docs').click();
      const docsListings = await page.evaluate(() => window.__fake.calls.filter(([name, args]) => name === 'list_folder' && args.path.endsWith('/docs')).length);
      assert.equal(docsListings, 1);
      await row(page, 'README.md').click();
      await page.waitForFunction(() => document.querySelector('.viewer-body')?.textContent.startsWith('Cannot read /home/ada/orbit/README.md'));
      await page.getByRole('button', { name: 'Back to chat' }).click();
      await shows(page, '.viewer', 0);
      await shows(page, '.composer', 1);
      assert.deepEqual(page.errors, []);
    } finally {
      await close();
    }
  });

  it('keeps the focused tree row in the Tab order while it is scrolled out of view', async () => {
    const many = Array.from({ length: 400 }, (_, index) => entry(`file-${String(index).padStart(3, '0')}.txt`));
    const { page, close } = await open({ workspaces: { code: PROJECT }, folders: { [PROJECT]: many }, files: {} });
    try {
      await goTo(page, 'Code');
      await row(page, 'file-000.txt').focus();
      await page.keyboard.press('ArrowDown');
      // Far rows are not drawn, but the one holding the Tab stop is.
      await page.locator('.tree').evaluate((tree) => (tree.scrollTop = tree.scrollHeight));
      await row(page, 'file-399.txt').waitFor();
      assert.deepEqual(await page.locator('.tree-row[tabindex="0"]').allInnerTexts(), ['file-001.txt']);
      assert.ok((await page.locator('.tree-row').count()) < 60);
      await page.locator('.filepane-change').focus();
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'file-001.txt');
      await page.keyboard.press('End');
      assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'file-399.txt');
      assert.deepEqual(page.errors, []);
    } finally {
      await close();
    }
  });

  it('chooses a folder on the Code page through the picker and lists it', async () => {
    const { page, close } = await open({ folders: PROJECT_FOLDERS, picks: [PROJECT] });
    try {
      await goTo(page, 'Code');
      assert.equal(await page.locator('.folder-pill').innerText(), 'Folder');
      await page.locator('.folder-pill').click();
      await row(page, 'src').waitFor();
      assert.equal(await page.locator('.filepane-name').innerText(), 'ORBIT');
      assert.equal(await page.locator('.folder-pill').innerText(), 'orbit');
      const calls = await page.evaluate(() => window.__fake.calls.filter(([name]) => name === 'pickFolder' || name === 'set_workspace'));
      assert.deepEqual(calls, [['pickFolder', 'Choose a working folder'], ['set_workspace', { page: 'code', path: PROJECT }]]);
    } finally {
      await close();
    }
  });

  it('sends with Enter, breaks lines with Shift+Enter, and ignores a blank draft', async () => {
    const { page, close } = await open({});
    try {
      const field = page.locator('.composer-field');
      await field.focus();
      await page.keyboard.type('   ');
      await page.keyboard.press('Enter');
      assert.equal(await field.inputValue(), '   ');
      await field.fill('');
      await page.keyboard.type('line one');
      await page.keyboard.press('Shift+Enter');
      await page.keyboard.type('line two');
      // The field grows with its second line (once the next frame is drawn).
      await page.waitForFunction(() => document.querySelector('.composer-field').offsetHeight > 22, null, { timeout: 5000 });
      await page.keyboard.press('Enter');
      const sent = await page.evaluate(() => window.__fake.calls.filter(([name]) => name === 'send_message').map(([, args]) => args.messages));
      assert.deepEqual(sent, [[{ role: 'user', content: 'line one\nline two' }]]);
      assert.equal(await page.locator('.user-message').innerText(), 'line one\nline two');
      await shows(page, '.waiting-dots');
      assert.equal(await page.locator('.history-open').innerText(), 'line one line two');
      await page.getByRole('button', { name: 'Stop' }).click();
      const stops = await page.evaluate(() => window.__fake.calls.filter(([name]) => name === 'stop_generation').length);
      assert.equal(stops, 1);
      await shows(page, '.send-button[title="Send"]');

      // Typing and Enter within one frame: the send must use the latest draft,
      // not the one the last render saw.
      await page.evaluate(() => {
        const field = document.querySelector('.composer-field');
        field.value = 'typed fast';
        field.dispatchEvent(new InputEvent('input', { bubbles: true }));
        field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
      });
      const last = await page.evaluate(() => window.__fake.calls.filter(([name]) => name === 'send_message').map(([, args]) => args.messages.at(-1).content));
      assert.deepEqual(last, ['line one\nline two', 'typed fast']);
    } finally {
      await close();
    }
  });

  it('draws streamed fragments at most once per frame', async () => {
    const { page, close } = await open({});
    try {
      await sendFromComposer(page, 'Stream fast.');
      await stream(page, [['content', { delta: 'Start. ' }]]);
      await page.waitForSelector('.assistant-text');
      const { renders, frames } = await page.evaluate(async () => {
        const target = document.querySelector('.assistant-message');
        let renders = 0;
        let frames = 0;
        let counting = true;
        const observer = new MutationObserver(() => renders++);
        observer.observe(target, { subtree: true, childList: true, characterData: true });
        const tick = () => {
          frames++;
          if (counting) requestAnimationFrame(tick);
        };
        requestAnimationFrame(tick);
        // Each fragment in a task of its own, as the bridge delivers them.
        const channel = new MessageChannel();
        await new Promise((done) => {
          let sent = 0;
          channel.port1.onmessage = () => {
            window.__fake.stream([['content', { delta: `w${sent} ` }]]);
            if (++sent < 300) channel.port2.postMessage(null);
            else done();
          };
          channel.port2.postMessage(null);
        });
        await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
        counting = false;
        observer.disconnect();
        return { renders, frames };
      });
      assert.ok(renders <= frames + 1, `${renders} renders in ${frames} frames`);
      assert.match(await page.locator('.assistant-text').innerText(), /^Start\. w0 w1 .* w299\s*$/);
    } finally {
      await close();
    }
  });

  it('names a guest, offers sign-in from the account menu, and signs a user out', async () => {
    const { page, close } = await open({ signedIn: false, guest: true });
    try {
      assert.equal(await page.locator('.account-name').innerText(), 'Guest');
      assert.equal(await page.locator('.account-email').innerText(), 'Guest session');
      assert.equal(await page.locator('.avatar').innerText(), 'GU');
      await page.locator('.account-button').click();
      await page.getByRole('menuitem', { name: 'Sign in' }).click();
      await page.waitForSelector('.auth-screen');
      await page.getByLabel('Email').fill('ada@example.com');
      await page.getByLabel('Password').fill('secret words');
      await page.getByLabel('Password').press('Enter');
      await page.waitForFunction(() => document.querySelector('.account-name')?.textContent === 'Ada Lindqvist', null, { timeout: 5000 });
      await page.locator('.account-button').click();
      await page.getByRole('menuitem', { name: 'Log out' }).click();
      await page.waitForSelector('.auth-screen');
      const calls = await page.evaluate(() => window.__fake.calls.map(([name]) => name).filter((name) => name.startsWith('auth_l')));
      assert.deepEqual(calls, ['auth_login', 'auth_logout']);
    } finally {
      await close();
    }
  });

  it('clears the error note when the mode changes', async () => {
    const { page, close } = await open({ signedIn: false, loginError: 'Invalid email or password.' });
    try {
      await page.getByLabel('Email').fill('ada@example.com');
      await page.getByLabel('Password').fill('wrong');
      await page.getByRole('button', { name: 'Sign in', exact: true }).click();
      assert.equal(await page.locator('.auth-error').innerText(), 'Invalid email or password.');
      await page.getByRole('button', { name: 'Create an account' }).click();
      await shows(page, '.auth-error', 0);
      assert.equal(await page.getByLabel('Email').inputValue(), 'ada@example.com');
    } finally {
      await close();
    }
  });

  it('lets the browser refuse a malformed e-mail before anything is sent', async () => {
    const { page, close } = await open({ signedIn: false });
    try {
      await page.getByLabel('Email').fill('not-an-address');
      await page.getByLabel('Password').fill('secret');
      await page.getByRole('button', { name: 'Sign in', exact: true }).click();
      const valid = await page.getByLabel('Email').evaluate((input) => input.validity.valid);
      assert.equal(valid, false);
      const sent = await page.evaluate(() => window.__fake.calls.filter(([name]) => name === 'auth_login').length);
      assert.equal(sent, 0);
    } finally {
      await close();
    }
  });

  it('focuses the permission card, answers from the keyboard, and shows the result', async () => {
    const { page, close } = await open({});
    try {
      await sendFromComposer(page, 'Write the notes.');
      await stream(page, [
        ['tool', { id: 't1', tool: 'write_file', args: { path: 'notes.md' }, status: 'running', description: 'Write to notes.md' }],
        ['permission', { requestId: 'r7', tool: 'write_file', args: { path: 'notes.md' }, description: 'Write to notes.md' }],
      ]);
      await page.waitForFunction(() => document.activeElement?.classList.contains('perm'), null, { timeout: 5000 });
      assert.equal(await page.locator('.perm-code').innerText(), 'notes.md');
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Allow once');
      await page.keyboard.press('Enter');
      const decisions = await page.evaluate(() => window.__fake.calls.filter(([name]) => name === 'resolve_permission').map(([, args]) => args));
      assert.deepEqual(decisions, [{ requestId: 'r7', decision: 'allow' }]);
      await shows(page, '.perm', 0);
      await stream(page, [['tool', { id: 't1', status: 'done', result: 'Wrote 12 bytes to notes.md' }]]);
      await page.locator('.tool-head').click();
      assert.equal(await page.locator('.tool-body').innerText(), 'Wrote 12 bytes to notes.md');
      await shows(page, '.status-done');
    } finally {
      await close();
    }
  });

  it('lists a long command line in a box that scrolls, at the smallest window, and answers from the keyboard', async () => {
    const { page, close } = await open({}, { width: 720, height: 520 });
    try {
      await sendFromComposer(page, 'Clean up.');
      const line = Array.from({ length: 14 }, (_, n) => `rm -rf "cache ${n}; old" > /tmp/log${n}`).join(' && ');
      await stream(page, [askToRun(line)]);
      await shows(page, '.perm-command', 14);
      await shoot(page, 'commands-small-white');
      const box = await page.locator('.perm-commands').evaluate((list) => ({ client: list.clientHeight, scroll: list.scrollHeight }));
      assert.ok(box.scroll > box.client && box.client <= 240, `list ${box.client} px tall of ${box.scroll}`);
      assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), 720);
      const second = page.locator('.perm-command').nth(1);
      assert.equal(await second.locator('.perm-joiner').innerText(), '&&');
      assert.equal(await second.locator('.perm-mark').innerText(), 'writes /tmp/log1');
      assert.match(await second.locator('.perm-command-text').innerText(), /^rm -rf "cache 1; old" > \/tmp\/log1\s*writes/);
      await page.waitForFunction(() => document.activeElement?.classList.contains('perm'), null, { timeout: 5000 });
      // The list that scrolls takes focus, so the keyboard can scroll it, and
      // the buttons follow in their order.
      const stops = [];
      for (let n = 0; n < 3; n++) {
        await page.keyboard.press('Tab');
        stops.push(await page.evaluate(() => document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.textContent));
      }
      assert.deepEqual(stops, ['Commands in this line', 'Allow once', 'Always allow']);
      await page.keyboard.press('Enter');
      const decisions = await page.evaluate(() => window.__fake.calls.filter(([name]) => name === 'resolve_permission').map(([, args]) => args));
      assert.deepEqual(decisions, [{ requestId: 'r1', decision: 'always' }]);
      await shows(page, '.perm', 0);
    } finally {
      await close();
    }
  });

  it('shows a long change in a box that scrolls, at the smallest window, reachable from the keyboard', async () => {
    const { page, close } = await open({}, { width: 720, height: 520 });
    try {
      await sendFromComposer(page, 'Rewrite the constants.');
      const body = Array.from({ length: 60 }, (_, n) => `+export const STEP_${n + 1} = ${(n + 1) * 0.125}; // a comment long enough to wrap in a narrow window`);
      const diff = ['--- a/src/lib/steps.ts', '+++ b/src/lib/steps.ts', '@@ -0,0 +1,60 @@', ...body, ''].join('\n');
      await stream(page, [askToChange('write_file', 'src/lib/steps.ts', { diff })]);
      await shows(page, '.diff-row', 61);
      await shoot(page, 'diff-small-white');
      const box = await page.locator('.diff-scroll').evaluate((node) => ({ client: node.clientHeight, scroll: node.scrollHeight }));
      assert.ok(box.scroll > box.client && box.client <= 260, `box ${box.client} px tall of ${box.scroll}`);
      assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), 720);
      // The buttons stay in the window below the box.
      const allow = await page.getByRole('button', { name: 'Allow once' }).boundingBox();
      assert.ok(allow.y + allow.height <= 520, `Allow once at ${allow.y}`);
      await page.waitForFunction(() => document.activeElement?.classList.contains('perm'), null, { timeout: 5000 });
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Changes to src/lib/steps.ts');
      await page.keyboard.press('PageDown');
      await page.waitForFunction(() => document.querySelector('.diff-scroll').scrollTop > 0, null, { timeout: 5000 });
      await page.keyboard.press('Tab');
      await page.keyboard.press('Enter');
      const decisions = await page.evaluate(() => window.__fake.calls.filter(([name]) => name === 'resolve_permission').map(([, args]) => args));
      assert.deepEqual(decisions, [{ requestId: 'r1', decision: 'allow' }]);
    } finally {
      await close();
    }
  });

  it('shows a line it cannot take apart whole, with a note, and spells out invisible characters', async () => {
    const { page, close } = await open({});
    try {
      await sendFromComposer(page, 'Say hello.');
      await stream(page, [askToRun("echo 'hello; rm -rf ~ && ls\u202e")]);
      await shows(page, '.perm-note');
      assert.equal(await page.locator('.perm-command').count(), 1);
      assert.equal(await page.locator('.perm-hidden').innerText(), '\\u{202E}');
      assert.equal(await page.locator('.perm-command-text').innerText(), "echo 'hello; rm -rf ~ && ls\\u{202E}");
    } finally {
      await close();
    }
  });

  it('opens menus from the keyboard and closes them with Escape or a press elsewhere', async () => {
    const { page, close } = await open({});
    try {
      // Focusing and pressing in one step: the composer takes focus when it
      // first appears, which can land between a separate focus and press.
      const account = page.locator('.account-button');
      await account.press('Enter');
      await shows(page, '[role="menuitem"].danger');
      await page.keyboard.press('Escape');
      await shows(page, '[role="menu"]', 0);
      await page.waitForFunction(() => document.activeElement?.classList.contains('account-button'), null, { timeout: 5000 });
      await page.locator('.model-button').click();
      await page.getByRole('menuitemradio', { name: /Quissa 4/ }).click();
      await page.waitForFunction(() => document.querySelector('.model-button')?.textContent === 'Quissa 4', null, { timeout: 5000 });
      await page.locator('.model-button').click();
      await page.locator('.hero-subtitle').click();
      await shows(page, '[role="menu"]', 0);
      const stored = await page.evaluate(() => window.__fake.calls.filter(([name]) => name === 'set_settings').map(([, args]) => args));
      assert.deepEqual(stored, [{ model: 'quissa-3' }]);
    } finally {
      await close();
    }
  });

  it('runs the settings from the keyboard: theme, server, two-step deletion', async () => {
    const { page, close } = await open({ grants: ['run_command'] });
    try {
      await openSettings(page);
      // The theme cards come first after the close button.
      await page.getByRole('button', { name: 'Close settings' }).focus();
      await page.keyboard.press('Tab');
      await page.keyboard.press('Tab');
      await page.keyboard.press('Tab');
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark', null, { timeout: 5000 });
      await page.waitForSelector('.theme-card[aria-pressed="true"]:has-text("Dark")', { timeout: 5000 });
      const focusRing = await page.evaluate(() => getComputedStyle(document.activeElement).boxShadow);
      assert.notEqual(focusRing, 'none');
      assert.match(await page.locator('.settings').innerText(), /run locally on this Linux computer, whatever/);

      const server = page.getByLabel('Kestrova server');
      await server.fill('  ///  ');
      await server.press('Enter');
      assert.equal(await page.locator('.toast.error').innerText(), 'Enter a server URL');
      await server.fill('http://127.0.0.1:8787///');
      await server.press('Enter');
      await page.waitForFunction(() => document.querySelector('.toast')?.textContent === 'Server updated', null, { timeout: 5000 });

      const password = page.getByLabel('Enter your password to confirm');
      assert.equal(await page.getByRole('button', { name: 'Delete account' }).isDisabled(), true);
      await password.fill('secret words');
      await page.getByRole('button', { name: 'Delete account' }).click();
      await page.getByRole('button', { name: 'Cancel' }).click();
      await page.getByRole('button', { name: 'Delete account' }).click();
      // The second step takes the focus, so Enter confirms it.
      await page.waitForFunction(() => document.activeElement?.textContent === 'Yes, delete everything', null, { timeout: 5000 });
      await page.keyboard.press('Enter');
      await page.waitForSelector('.auth-screen');
      const calls = await page.evaluate(() =>
        window.__fake.calls.filter(([name]) => ['set_settings', 'api_request', 'auth_logout'].includes(name)),
      );
      assert.deepEqual(
        calls.filter(([name, args]) => name !== 'api_request' || args.method !== 'GET'),
        [
          ['set_settings', { theme: 'dark' }],
          ['set_settings', { baseUrl: 'http://127.0.0.1:8787' }],
          ['api_request', { method: 'DELETE', path: '/api/user/account', body: { password: 'secret words' } }],
          ['auth_logout', {}],
        ],
      );
    } finally {
      await close();
    }
  });

  it('fits the settings in the smallest window', async () => {
    const { page, close } = await open(SETTINGS_SCENARIO, { width: 720, height: 520 });
    try {
      await openSettings(page);
      assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), 720);
      const overflow = await page.evaluate(() => {
        const column = document.querySelector('.settings-column');
        return [...column.querySelectorAll('*')].filter((node) => node.getBoundingClientRect().right > column.getBoundingClientRect().right + 0.5).length;
      });
      assert.equal(overflow, 0);
      await shoot(page, 'settings-small');
    } finally {
      await close();
    }
  });

  it('shows no markup from a reply or a message as markup', async () => {
    const { page, close } = await open({
      conversations: [
        {
          id: 'c1',
          title: 'Markup',
          page: 'chat',
          createdAt: 1,
          updatedAt: 2,
          messages: [user('u1', '<img src=x onerror="window.ranA=1">'), { id: 'a1', role: 'assistant', content: '<script>window.ranB=1</script><b>bold</b>', ts: 2 }],
        },
      ],
    });
    try {
      await page.locator('.history-open').click();
      await page.waitForSelector('.assistant-message');
      assert.equal(await page.locator('.assistant-message img, .assistant-message b, .user-message img').count(), 0);
      assert.match(await page.locator('.assistant-text').innerText(), /<b>bold<\/b>/);
      assert.deepEqual(await page.evaluate(() => [window.ranA, window.ranB]), [undefined, undefined]);
    } finally {
      await close();
    }
  });
});

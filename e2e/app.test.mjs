// The real application under Xvfb, driven through WebKitWebDriver.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createServer } from 'node:http';
import { after, before, describe, it } from 'node:test';
import { App, BINARY } from './harness.mjs';
import { countColours, decodePng } from './png.mjs';

// A web server on this machine: the page must never reach it.
const foreignRequests = [];
const foreign = createServer((request, response) => {
  foreignRequests.push(request.url);
  response.writeHead(200, { 'content-type': 'text/html' });
  response.end('<title>elsewhere</title><script>window.foreignRan = true</script>');
});
let foreignOrigin;

let app;
before(async () => {
  await new Promise((done) => foreign.listen(0, '127.0.0.1', done));
  foreignOrigin = `http://127.0.0.1:${foreign.address().port}`;
  app = await App.launch();
  await app.waitFor(() => app.execute('return document.readyState === "complete"'), 'the page');
});
after(async () => {
  await app?.quit();
  foreign.close();
});

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

function openedLinks() {
  return existsSync(app.openedLinksFile)
    ? readFileSync(app.openedLinksFile, 'utf8').split('\n').filter(Boolean)
    : [];
}

// Puts a link at the top left of the page, above everything, for a real click.
async function addLink(id, href, target) {
  await app.execute(
    `const [id, href, target] = arguments;
     const link = document.createElement('a');
     link.id = id; link.href = href; link.textContent = id;
     if (target) link.target = target;
     link.style.cssText = 'position:fixed;left:40px;top:60px;z-index:99;padding:10px;background:#fff';
     document.getElementById(id)?.remove();
     document.body.append(link);`,
    id,
    href,
    target ?? '',
  );
  const element = await app.command('POST', '/element', { using: 'css selector', value: `#${id}` });
  return Object.values(element)[0];
}

describe('the window', () => {
  it('shows the embedded page from the app origin', async () => {
    assert.match(await app.url(), /^app:\/\/localhost\//);
    assert.equal(await app.command('GET', '/title'), 'Kestrova Work');
    // A first start has no session: the page reached the core and chose the sign-in screen.
    const title = await app.waitFor(() => app.text('.auth-title'), 'the sign-in screen');
    assert.equal(title, 'Welcome back.');
  });

  it('does not shrink below 720 × 520', async () => {
    await app.command('POST', '/window/rect', { width: 500, height: 400 });
    await sleep(300);
    const inner = await app.execute('return [window.innerWidth, window.innerHeight]');
    assert.ok(inner[0] >= 720 && inner[1] >= 520, `inner size ${inner}`);
    await app.command('POST', '/window/rect', { width: 1280, height: 840 });
  });

  it('plays the backdrop video from a blob of the embedded file', async () => {
    const state = await app.waitFor(
      () =>
        app.execute(`const video = document.querySelector('video.backdrop-video');
          return video && video.readyState >= 2 && !video.paused
            ? { src: video.src, width: video.videoWidth } : null;`),
      'the video to play',
      15000,
    );
    assert.match(state.src, /^blob:app:\/\/localhost\//);
    assert.ok(state.width > 0);
  });

  it('takes a screenshot that is not blank', async () => {
    // Under load the first capture can come before WebKit has painted, so
    // wait for a frame with something in it; the checks below stay as strict.
    let png;
    await app
      .waitFor(async () => {
        png = Buffer.from(await app.command('GET', '/screenshot'), 'base64');
        return countColours(decodePng(png)) > 50;
      }, 'a painted frame')
      .catch(() => {});
    const file = join(tmpdir(), 'kestrova-e2e-window.png');
    writeFileSync(file, png);
    const image = decodePng(png);
    assert.ok(image.width >= 720 && image.height >= 520, `${image.width}×${image.height}`);
    assert.ok(countColours(image) > 50, `only ${countColours(image)} colours in ${file}`);
  });
});

describe('the bridge', () => {
  it('answers get_settings with the defaults', async () => {
    assert.deepEqual(await app.invoke('get_settings', {}), {
      ok: { base_url: 'https://kestrova.com', model: 'kavri-5', theme: 'white' },
    });
  });

  it('answers the account and permission commands too', async () => {
    assert.deepEqual(await app.invoke('auth_snapshot', {}), {
      ok: { baseUrl: 'https://kestrova.com', guest: false, signedIn: false, user: null },
    });
    assert.deepEqual(await app.invoke('list_permissions', {}), { ok: [] });
  });

  it('keeps the state in XDG_DATA_HOME', async () => {
    assert.deepEqual(await app.invoke('set_settings', { theme: 'midnight' }), { ok: null });
    const file = join(app.home, 'data', 'com.kestrova.work', 'settings.json');
    assert.equal(JSON.parse(readFileSync(file, 'utf8')).theme, 'midnight');
    assert.deepEqual(await app.invoke('set_settings', { theme: 'white' }), { ok: null });
  });

  it('rejects a mistyped argument with a text naming the command and the key', async () => {
    const { error } = await app.invoke('set_workspace', { page: 5 });
    assert.equal(typeof error, 'string');
    assert.match(error, /set_workspace/);
    assert.match(error, /page/);
  });

  it('rejects a missing argument and an unknown command', async () => {
    const missing = await app.invoke('list_folder', {});
    assert.match(missing.error, /list_folder.*path|path.*list_folder/);
    const unknown = await app.invoke('no_such_command', {});
    assert.equal(typeof unknown.error, 'string');
    assert.match(unknown.error, /no_such_command/);
  });

  it('answers many overlapping calls each with its own reply', async () => {
    const results = await app.execute(`
      const calls = [];
      for (let i = 0; i < 40; i++) {
        calls.push(i % 2
          ? window.kestrova.invoke('get_workspaces', {})
          : window.kestrova.invoke('list_folder', { path: '/nonexistent-' + i }).catch((e) => 'error:' + e));
      }
      return Promise.all(calls);`);
    results.forEach((result, i) => {
      if (i % 2) assert.deepEqual(result, { code: null, work: null });
      else assert.match(result, new RegExp(`^error:.*nonexistent-${i}\\b`));
    });
  });

  it('gives each listener a function that removes it', async () => {
    const kinds = await app.execute(`
      const stop = window.kestrova.listen('agent:done', () => {});
      return [typeof stop, stop() === undefined];`);
    assert.deepEqual(kinds, ['function', true]);
  });

  it('shows the page nothing of the bridge but window.kestrova', async () => {
    const seen = await app.execute(`return {
      webkit: typeof window.webkit,
      relay: typeof window.kestrovaRelay,
      keys: Object.keys(window.kestrova).sort(),
    }`);
    assert.deepEqual(seen, {
      webkit: 'undefined',
      relay: 'undefined',
      keys: ['invoke', 'listen', 'openExternal', 'pickFolder'],
    });
  });
});

describe('frames', () => {
  async function inFrame(setup, check) {
    await app.execute(setup);
    const frame = await app.waitFor(
      () => app.command('POST', '/element', { using: 'css selector', value: 'iframe#probe' }).catch(() => null),
      'the frame',
    );
    await sleep(500);
    await app.command('POST', '/frame', { id: frame });
    try {
      return await app.execute(check);
    } finally {
      await app.command('POST', '/frame/parent', {});
      await app.execute(`document.getElementById('probe')?.remove()`);
    }
  }

  // An inline document would share the app's origin and reach the bridge of
  // the page around it: it never loads, and the frame keeps the empty
  // document that only the page's own scripts could write into.
  it('never loads an inline frame document', async () => {
    const seen = await inFrame(
      `const frame = document.createElement('iframe');
       frame.id = 'probe';
       frame.srcdoc = '<p id="inside">inside</p>';
       document.body.append(frame);`,
      `return { address: location.href, inside: document.getElementById('inside') !== null };`,
    );
    assert.deepEqual(seen, { address: 'about:blank', inside: false });
  });

  it('gives a cross-origin frame no way to the bridge', async () => {
    const seen = await inFrame(
      `const frame = document.createElement('iframe');
       frame.id = 'probe';
       frame.setAttribute('sandbox', 'allow-scripts');
       frame.srcdoc = '<p>foreign</p>';
       document.body.append(frame);`,
      `let parentDocument = 'reachable';
       try { parent.document.title; } catch { parentDocument = 'blocked'; }
       return {
         origin: window.origin,
         kestrova: typeof window.kestrova,
         webkit: typeof window.webkit,
         parentDocument,
       };`,
    );
    assert.deepEqual(seen, { origin: 'null', kestrova: 'undefined', webkit: 'undefined', parentDocument: 'blocked' });
  });

  it('injects the bridge into the top frame only', async () => {
    const seen = await inFrame(
      `const frame = document.createElement('iframe');
       frame.id = 'probe';
       frame.src = '/logo.png';
       document.body.append(frame);`,
      `return { origin: window.origin, kestrova: typeof window.kestrova, webkit: typeof window.webkit };`,
    );
    assert.deepEqual(seen, { origin: 'app://localhost', kestrova: 'undefined', webkit: 'undefined' });
  });
});

describe('the page origin', () => {
  it('serves files with their type and the content security policy, and 404 for others', async () => {
    const seen = await app.execute(`
      const page = await fetch('/index.html');
      const missing = await fetch('/no-such-file.js');
      return {
        status: page.status,
        type: page.headers.get('content-type'),
        policy: page.headers.get('content-security-policy'),
        missing: missing.status,
      };`);
    assert.equal(seen.status, 200);
    assert.equal(seen.type, 'text/html; charset=utf-8');
    assert.match(seen.policy, /script-src 'self'/);
    assert.match(seen.policy, /media-src 'self' blob:/);
    assert.equal(seen.missing, 404);
  });

  it('does not run inline or foreign scripts', async () => {
    const ran = await app.execute(`
      const inline = document.createElement('script');
      inline.textContent = 'window.inlineRan = true';
      document.head.append(inline);
      const foreign = document.createElement('script');
      foreign.src = arguments[0] + '/evil.js';
      document.head.append(foreign);
      await new Promise((done) => setTimeout(done, 300));
      return window.inlineRan === true;`, foreignOrigin);
    assert.equal(ran, false);
    assert.deepEqual(foreignRequests, []);
  });

  it('refuses to navigate away from the app', async () => {
    await app.execute(`location.href = arguments[0] + '/elsewhere'`, foreignOrigin);
    await sleep(800);
    assert.match(await app.url(), /^app:\/\/localhost\//);
    assert.deepEqual(foreignRequests, []);
    assert.deepEqual((await app.invoke('get_settings', {})).ok?.model, 'kavri-5');
  });

  it('ignores window.open without a click, and openExternal without one', async () => {
    const opened = await app.execute(`return window.open('https://example.com/popup') === null`);
    const external = await app.execute(
      `return window.kestrova.openExternal('https://example.com/script').then(() => 'opened', (e) => e)`,
    );
    await sleep(800);
    assert.equal(opened, true);
    assert.match(external, /click/);
    assert.deepEqual(openedLinks(), []);
  });
});

describe('links', () => {
  it('opens a clicked web link with target _blank in the system handler', async () => {
    const link = await addLink('blank-link', 'https://example.com/docs', '_blank');
    await app.command('POST', `/element/${link}/click`, {});
    await app.waitFor(() => openedLinks().includes('https://example.com/docs'), 'the link to open');
    assert.match(await app.url(), /^app:\/\/localhost\//);
  });

  it('opens a plainly clicked web link outside too, since the window never leaves the app', async () => {
    const link = await addLink('plain-link', 'mailto:someone@example.com');
    await app.command('POST', `/element/${link}/click`, {});
    await app.waitFor(() => openedLinks().includes('mailto:someone@example.com'), 'the mail link');
    assert.match(await app.url(), /^app:\/\/localhost\//);
  });

  it('does not open file links outside', async () => {
    const link = await addLink('file-link', 'file:///etc/hostname', '_blank');
    const before = openedLinks().length;
    await app.command('POST', `/element/${link}/click`, {});
    await sleep(800);
    assert.equal(openedLinks().length, before);
    assert.match(await app.url(), /^app:\/\/localhost\//);
  });
});

describe('drag regions', () => {
  async function press(id) {
    const element = await app.command('POST', '/element', { using: 'css selector', value: `#${id}` });
    await app.command('POST', '/actions', {
      actions: [
        {
          type: 'pointer',
          id: 'mouse',
          parameters: { pointerType: 'mouse' },
          actions: [
            { type: 'pointerMove', origin: element, x: 0, y: 0 },
            { type: 'pointerDown', button: 0 },
            { type: 'pointerUp', button: 0 },
          ],
        },
      ],
    });
    await app.command('DELETE', '/actions');
  }

  it('starts a window move from a region but leaves its controls clickable', async () => {
    await app.execute(`
      const region = document.createElement('div');
      region.id = 'region';
      region.setAttribute('data-drag-region', '');
      region.style.cssText = 'position:fixed;left:0;top:120px;width:400px;height:60px;z-index:99;background:#ddd';
      region.innerHTML = '<span id="label">Title</span> <button id="inside">Go</button>';
      document.body.append(region);
      window.pressed = [];
      window.addEventListener('mousedown', (event) => window.pressed.push([event.target.id, event.defaultPrevented]));
      document.getElementById('inside').addEventListener('click', () => window.pressed.push(['clicked']));`);
    await press('label');
    await press('inside');
    const pressed = await app.execute('return window.pressed');
    assert.deepEqual(pressed, [['label', true], ['inside', false], ['clicked']]);
    await app.execute(`document.getElementById('region').remove()`);
  });
});

describe('start-up', () => {
  it('stops with the start-up failure text when there is no display', () => {
    const env = { ...process.env };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    const run = spawnSync(BINARY, [], { env, encoding: 'utf8', timeout: 20000 });
    assert.equal(run.status, 1);
    assert.match(run.stderr, /^error while running Kestrova Work/m);
  });
});

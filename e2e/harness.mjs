// Starts the real application under Xvfb through WebKitWebDriver and talks to
// it with the W3C WebDriver protocol (plain HTTP, no client library).

import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, mkdirSync, writeFileSync, chmodSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '..');
export const BINARY = process.env.KESTROVA_BINARY ?? join(ROOT, 'build', 'src', 'kestrova-work');

/** The scripted service that stands in for the remote one in these tests. */
export const SERVICE =
  process.env.KESTROVA_TEST_SERVICE ?? join(dirname(dirname(BINARY)), 'tests', 'service', 'kestrova-test-service');

/**
 * Starts the scripted service on a free port; it ends when its standard input
 * closes, so a test that dies takes it along.
 */
export function startService() {
  return new Promise((resolveUrl, reject) => {
    const child = spawn(SERVICE, ['--port', '0', '--watch-stdin'], { stdio: ['pipe', 'pipe', 'inherit'] });
    let text = '';
    child.stdout.on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolveUrl({ child, url: text.split('\n')[0].trim() });
    });
    child.on('error', reject);
  });
}

/**
 * Calls the scripted service's control API at `path` (script, requests, …);
 * fails the test on a refusal.
 */
export async function control(serviceUrl, method, path, body) {
  const response = await fetch(`${serviceUrl}/__control/${path}`, {
    method,
    headers: { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  if (!response.ok) throw new Error(`${method} ${path}: ${response.status}`);
  return response.json();
}

/** A tool call as the model writes it into its reply. */
export const toolBlock = (tool, args) => '```kestrova-tool\n' + JSON.stringify({ tool, args }) + '\n```';

function freePort() {
  return new Promise((resolvePort, reject) => {
    const server = createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolvePort(port));
    });
  });
}

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

// Xvfb picks a free display number itself and writes it to the given pipe.
function startXvfb() {
  return new Promise((resolveDisplay, reject) => {
    const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1400x900x24', '-nolisten', 'tcp'], {
      stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
    });
    let text = '';
    xvfb.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolveDisplay({ process: xvfb, display: `:${text.trim()}` });
    });
    xvfb.on('error', reject);
    xvfb.on('exit', (code) => reject(new Error(`Xvfb exited with ${code}`)));
  });
}

// A stand-in for the desktop's web browser and mail program: the system's
// handler for http, https, mailto and tel is this script, which records each
// address it is asked to open. GIO finds it through XDG_DATA_HOME and
// XDG_CONFIG_HOME.
function installLinkRecorder(home) {
  const applications = join(home, 'data', 'applications');
  const config = join(home, 'config');
  mkdirSync(applications, { recursive: true });
  mkdirSync(config, { recursive: true });
  const opened = join(home, 'opened-links.txt');
  const recorder = join(home, 'record-link');
  writeFileSync(recorder, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
  chmodSync(recorder, 0o755);
  const types = ['x-scheme-handler/http', 'x-scheme-handler/https', 'x-scheme-handler/mailto', 'x-scheme-handler/tel'];
  writeFileSync(
    join(applications, 'link-recorder.desktop'),
    `[Desktop Entry]\nType=Application\nName=Link recorder\nExec=${recorder} %u\nMimeType=${types.join(';')};\nNoDisplay=true\n`,
  );
  writeFileSync(
    join(config, 'mimeapps.list'),
    `[Default Applications]\n${types.map((type) => `${type}=link-recorder.desktop`).join('\n')}\n`,
  );
  return opened;
}

// A session bus of its own, so the accessibility bus (started through it on
// demand) lets a test reach native dialogs the way an assistive tool would.
function startSessionBus() {
  return new Promise((resolveBus, reject) => {
    const bus = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=3'], {
      stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
    });
    let text = '';
    bus.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolveBus({ process: bus, address: text.trim() });
    });
    bus.on('error', reject);
    bus.on('exit', (code) => reject(new Error(`dbus-daemon exited with ${code}`)));
  });
}

export class App {
  /**
   * Starts the application; with `home`, in that home folder again (a restart);
   * with `accessibility`, on a session bus that `env` then names for AT-SPI clients.
   */
  static async launch({ home, accessibility = false } = {}) {
    const app = new App();
    await app.#start(home, accessibility);
    return app;
  }

  #home;
  #xvfb;
  #driver;
  #base;
  #session;
  #bus;
  /** The environment the application runs in (display, home, bus). */
  env;
  openedLinksFile;
  driverLog = '';

  get home() {
    return this.#home;
  }

  async #start(home, accessibility) {
    this.#home = home ?? mkdtempSync(join(tmpdir(), 'kestrova-e2e-'));
    this.openedLinksFile = installLinkRecorder(this.#home);
    this.#xvfb = await startXvfb();
    const port = await freePort();
    const env = {
      ...process.env,
      DISPLAY: this.#xvfb.display,
      HOME: this.#home,
      XDG_DATA_HOME: join(this.#home, 'data'),
      XDG_CONFIG_HOME: join(this.#home, 'config'),
      XDG_CACHE_HOME: join(this.#home, 'cache'),
      GTK_USE_PORTAL: '0',
    };
    delete env.WAYLAND_DISPLAY;
    delete env.DBUS_SESSION_BUS_ADDRESS;
    delete env.AT_SPI_BUS_ADDRESS;
    if (accessibility) {
      this.#bus = await startSessionBus();
      env.DBUS_SESSION_BUS_ADDRESS = this.#bus.address;
    }
    this.env = env;
    this.#driver = spawn('WebKitWebDriver', [`--port=${port}`], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    this.#driver.stdout.on('data', (chunk) => (this.driverLog += chunk));
    this.#driver.stderr.on('data', (chunk) => (this.driverLog += chunk));
    this.#base = `http://127.0.0.1:${port}`;
    for (let attempt = 0; ; attempt++) {
      try {
        await fetch(`${this.#base}/status`);
        break;
      } catch (error) {
        if (attempt > 100) throw new Error(`WebKitWebDriver did not start: ${error}`);
        await sleep(100);
      }
    }
    const created = await this.#request('POST', '/session', {
      capabilities: {
        alwaysMatch: { 'webkitgtk:browserOptions': { binary: BINARY, args: [] } },
      },
    });
    this.#session = created.sessionId;
  }

  async #request(method, path, body) {
    const response = await fetch(`${this.#base}${path}`, {
      method,
      headers: { 'content-type': 'application/json; charset=utf-8' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const reply = await response.json();
    if (!response.ok) {
      const { error, message } = reply.value ?? {};
      throw new Error(`WebDriver ${method} ${path}: ${error}: ${message}`);
    }
    return reply.value;
  }

  command(method, path, body) {
    return this.#request(method, `/session/${this.#session}${path}`, body);
  }

  /** Runs `script` in the page's main world; a returned promise is awaited. */
  execute(script, ...args) {
    return this.command('POST', '/execute/sync', { script, args });
  }

  /**
   * Calls a command through the page's bridge and tells how it settled:
   * { ok: value } or { error: reason }.
   */
  invoke(name, args) {
    return this.execute(
      `return window.kestrova.invoke(arguments[0], arguments[1]).then(
         (ok) => ({ ok }), (error) => ({ error }));`,
      name,
      args,
    );
  }

  url() {
    return this.command('GET', '/url');
  }

  async waitFor(condition, what, timeoutMs = 10000) {
    const start = Date.now();
    for (;;) {
      const value = await condition();
      if (value) return value;
      if (Date.now() - start > timeoutMs) throw new Error(`timed out waiting for ${what}`);
      await sleep(100);
    }
  }

  /** The first element matching `css`, as a WebDriver element reference. */
  async find(css) {
    const element = await this.command('POST', '/element', { using: 'css selector', value: css });
    return Object.values(element)[0];
  }

  async click(css) {
    await this.command('POST', `/element/${await this.find(css)}/click`, {});
  }

  /** Types `text` into the element; "\uE007" is the Enter key. */
  async type(css, text) {
    await this.command('POST', `/element/${await this.find(css)}/value`, { text });
  }

  /** The text of the first element matching `css`, or null when there is none. */
  text(css) {
    return this.execute(`return document.querySelector(arguments[0])?.textContent ?? null`, css);
  }

  /** Ends the application; `keepHome` leaves its data for a restart. */
  async quit({ keepHome = false } = {}) {
    try {
      if (this.#session) await this.command('DELETE', '');
    } catch {
      // The application may already be gone; the processes are ended below.
    }
    this.#driver?.kill('SIGTERM');
    this.#xvfb?.process.kill('SIGTERM');
    this.#bus?.process.kill('SIGTERM');
    await sleep(200);
    if (!keepHome) rmSync(this.#home, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
  }
}

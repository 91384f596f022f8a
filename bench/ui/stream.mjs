// How much the interface costs per streamed fragment, in Debian's Chromium
// with the built page and the fake bridge: the time to absorb and draw a long
// reply delivered one fragment per task, against the same fragments appended
// to a bare text node in the same page (the least any display can do).

import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { createRequire } from 'node:module';
import { serveBuiltPage, UI } from './dist-server.mjs';
import { chromiumOptions } from '../../ui/screens/chromium.mjs';

const { chromium } = createRequire(join(UI, 'package.json'))('playwright-core');
const FRAGMENTS = Number(process.env.FRAGMENTS ?? 20000);
const CONVERSATIONS = Number(process.env.CONVERSATIONS ?? 200);

const server = await serveBuiltPage();

// A stored history of earlier conversations, so each fragment is folded into
// a list of realistic length.
const history = Array.from({ length: CONVERSATIONS }, (_, i) => ({
  id: `c${i}`,
  title: `Conversation ${i}`,
  page: 'chat',
  createdAt: i,
  updatedAt: i,
  messages: Array.from({ length: 10 }, (_, j) => ({ id: `m${i}-${j}`, role: j % 2 ? 'assistant' : 'user', content: 'x'.repeat(400), ts: j })),
}));

const browser = await chromium.launch(chromiumOptions());
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 840 } });
  await page.addInitScript({ content: `window.__scenario = ${JSON.stringify({ conversations: history })};\n${readFileSync(join(UI, 'screens', 'fake-bridge.js'), 'utf8')}` });
  await page.goto(`http://127.0.0.1:${server.address().port}/index.html`);
  await page.waitForSelector('.composer-field');
  await page.fill('.composer-field', 'Write a long story.');
  await page.press('.composer-field', 'Enter');
  await page.waitForFunction(() => window.__fake.conversation() !== null);

  const run = (mode, count) =>
    page.evaluate(
      async ([mode, count]) => {
        const sink = document.createElement('div');
        document.body.append(sink);
        const text = sink.appendChild(document.createTextNode(''));
        const deliver =
          mode === 'app'
            ? (i) => window.__fake.stream([['content', { delta: `word${i % 97} ` }]])
            : (i) => text.appendData(`word${i % 97} `);
        const start = performance.now();
        const channel = new MessageChannel();
        await new Promise((done) => {
          let sent = 0;
          channel.port1.onmessage = () => {
            deliver(sent);
            if (++sent < count) channel.port2.postMessage(null);
            else done();
          };
          channel.port2.postMessage(null);
        });
        await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
        const elapsed = performance.now() - start;
        sink.remove();
        return elapsed;
      },
      [mode, count],
    );

  await run('bare', 500);
  const baseline = await run('bare', FRAGMENTS);
  const app = await run('app', FRAGMENTS);
  const shown = await page.evaluate(() => [...document.querySelectorAll('.assistant-text')].pop()?.textContent.length ?? 0);
  console.log(`stream: ${FRAGMENTS} fragments into a list of ${CONVERSATIONS} conversations (${shown} characters shown)`);
  console.log(`  bare text node: ${baseline.toFixed(0)} ms  (${((baseline * 1000) / FRAGMENTS).toFixed(1)} µs per fragment)`);
  console.log(`  interface:      ${app.toFixed(0)} ms  (${((app * 1000) / FRAGMENTS).toFixed(1)} µs per fragment)`);
  console.log(`  ratio interface / bare text node: ${(app / baseline).toFixed(2)}`);
} finally {
  await browser.close();
  server.close();
}

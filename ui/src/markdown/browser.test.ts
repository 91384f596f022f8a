// Rendered replies in Debian's Chromium: what a hostile reply can make the
// page do, where link clicks go, and how the styles lay it out.
import { createServer, type RequestListener, type Server } from 'node:http';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { extname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { type Browser, chromium, type Page } from 'playwright-core';
import { build } from 'vite';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

const TYPES: Record<string, string> = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };

let outDir: string;
let server: Server;
let tracker: Server;
let trackerHits: string[] = [];
let browser: Browser;
let page: Page;
let origin: string;
let trackerOrigin: string;

function listen(handler: RequestListener): Promise<[Server, string]> {
  const listening = createServer(handler);
  return new Promise((resolve) =>
    listening.listen(0, '127.0.0.1', () => {
      const address = listening.address() as { port: number };
      resolve([listening, `http://127.0.0.1:${address.port}`]);
    }),
  );
}

beforeAll(async () => {
  outDir = await mkdtemp(join(tmpdir(), 'kw-markdown-page-'));
  await build({
    configFile: false,
    root: fileURLToPath(new URL('./fixtures/page/', import.meta.url)),
    base: './',
    logLevel: 'silent',
    oxc: { jsx: { runtime: 'automatic', importSource: 'preact' } },
    build: { outDir, emptyOutDir: true, reportCompressedSize: false },
  });
  [server, origin] = await listen(async (request, response) => {
    const path = request.url === '/' ? '/index.html' : new URL(request.url!, 'http://x').pathname;
    try {
      const body = await readFile(join(outDir, path));
      response.writeHead(200, { 'content-type': TYPES[extname(path)] ?? 'application/octet-stream' });
      response.end(body);
    } catch {
      response.writeHead(404).end();
    }
  });
  // Stands in for a remote host that a reply might try to reach.
  [tracker, trackerOrigin] = await listen((request, response) => {
    trackerHits.push(request.url ?? '');
    response.writeHead(204).end();
  });
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
  });
  page = await browser.newPage();
  await page.goto(`${origin}/`);
  await page.waitForFunction(() => 'show' in window);
}, 120_000);

afterAll(async () => {
  await browser?.close();
  server?.close();
  tracker?.close();
  if (outDir) await rm(outDir, { recursive: true, force: true });
});

async function show(text: string) {
  trackerHits = [];
  await page.evaluate(() => ((window as unknown as { opened: string[] }).opened.length = 0));
  await page.evaluate((markdown) => (window as unknown as { show: (t: string) => void }).show(markdown), text);
}

const opened = () => page.evaluate(() => (window as unknown as { opened: string[] }).opened.slice());

describe('a reply in the browser', () => {
  it('fetches nothing, runs nothing and opens no frame, whatever the text holds', async () => {
    const requests: string[] = [];
    const onRequest = (request: { url(): string }) => requests.push(request.url());
    page.on('request', onRequest);
    await show(
      [
        `![chart](${trackerOrigin}/image.png)`,
        `<img src="${trackerOrigin}/raw.png" onerror="window.ran = 1">`,
        `<script>window.ran = 1</script>`,
        `<iframe src="${trackerOrigin}/frame"></iframe>`,
        `<link rel="stylesheet" href="${trackerOrigin}/style.css">`,
        `[x](javascript:window.ran=1) <a href="${trackerOrigin}/a" onclick="window.ran=1">raw</a>`,
      ].join('\n\n'),
    );
    await page.waitForTimeout(300);
    page.off('request', onRequest);
    expect(trackerHits).toEqual([]);
    expect(requests).toEqual([]);
    expect(await page.evaluate(() => 'ran' in window)).toBe(false);
    expect(await page.locator('#root iframe, #root script, #root img').count()).toBe(0);
    expect(await page.locator('#root').textContent()).toContain('<iframe src=');
  });

  it.each([
    ['a web link opens outside', '[docs](https://example.com/docs)', 'a', ['https://example.com/docs']],
    ['a remote image opens outside', '![chart](https://example.com/c.png)', 'a.image-link', ['https://example.com/c.png']],
    ['a forbidden address goes nowhere', '[x](javascript:window.ran=1)', 'a', []],
    ['a relative address goes nowhere', '[x](other.html)', 'a', []],
  ])('%s and the page stays', async (_name, markdown, selector, expected) => {
    const before = page.url();
    await show(markdown);
    await page.click(`#root ${selector}`);
    await page.waitForTimeout(100);
    expect(await opened()).toEqual(expected);
    expect(page.url()).toBe(before);
    expect(await page.evaluate(() => 'ran' in window)).toBe(false);
  });

  it('lays the reply out with the theme and the fixed code colours', async () => {
    const wide = `| ${Array.from({ length: 30 }, (_, i) => `column${i}`).join(' | ')} |\n|${' --- |'.repeat(30)}`;
    await show(`# Title\n\nText with \`code\`.\n\n\`\`\`\nblock\n\`\`\`\n\n${wide}\n\nLast paragraph.`);
    const layout = await page.evaluate(() => {
      const box = document.querySelector('.markdown')!;
      const style = (selector: string) => getComputedStyle(box.querySelector(selector)!);
      const wrap = box.querySelector('.table-wrap')!;
      return {
        firstTop: getComputedStyle(box.firstElementChild!).marginTop,
        lastBottom: getComputedStyle(box.lastElementChild!).marginBottom,
        pre: [style('pre').backgroundColor, style('pre').color, style('pre').overflowX],
        inline: style('p code').backgroundColor,
        th: [style('th').backgroundColor, style('th').textAlign],
        tableScrolls: wrap.scrollWidth > wrap.clientWidth && getComputedStyle(wrap).overflowX === 'auto',
        pageScrolls: document.documentElement.scrollWidth > document.documentElement.clientWidth,
      };
    });
    expect(layout).toEqual({
      firstTop: '0px',
      lastBottom: '0px',
      pre: ['rgb(15, 20, 32)', 'rgb(232, 236, 245)', 'auto'],
      inline: 'rgb(248, 244, 239)',
      th: ['rgb(248, 244, 239)', 'left'],
      tableScrolls: true,
      pageScrolls: false,
    });
  });
});

// The Code page on big inputs, in Debian's Chromium with the built page and
// the fake bridge: a folder of 500 entries (the most a listing returns) at
// the top level and as a sub-folder, and a file of 400,000 bytes (the most a
// preview holds) in the viewer. For each step it prints the longest main-thread
// task the browser reported ('longtask' entries start at 50 ms, so none means
// every task stayed under that) and the time from the press to the next frame,
// against the same content put into bare elements in the same page.
//
// With TRACE=1 each step also runs under a browser trace, which gives every
// main-thread task's CPU time: on a loaded machine a task's wall time holds
// whatever else ran meanwhile, its CPU time only the page's own work.

import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { createRequire } from 'node:module';
import { serveBuiltPage, UI } from './dist-server.mjs';
import { chromiumOptions } from '../../ui/screens/chromium.mjs';

const { chromium } = createRequire(join(UI, 'package.json'))('playwright-core');
const RUNS = Number(process.env.RUNS ?? 5);
const LONG_TASK_MS = 50;

const server = await serveBuiltPage();

const FOLDER = '/bench/project';
const entries = (path, count) =>
  Array.from({ length: count }, (_, i) => {
    const dir = i % 10 === 0;
    const name = dir ? `folder-${String(i).padStart(3, '0')}` : `file-${String(i).padStart(3, '0')}-with-a-longer-name.ts`;
    return { name, path: `${path}/${name}`, dir };
  });
// Code-like lines, tabs included, up to exactly 400,000 bytes.
function bigFile() {
  const lines = [];
  let size = 0;
  for (let i = 0; size < 400_000; i++) {
    const line = i % 7 === 0 ? `\tconst value${i} = compute(${i}, "some text", [1, 2, 3]); // note ${i}` : `export function step${i}(input: number): number { return input * ${i}; }`;
    lines.push(line);
    size += line.length + 1;
  }
  return lines.join('\n').slice(0, 400_000);
}
const content = bigFile();
const scenario = {
  workspaces: { code: FOLDER },
  folders: { [FOLDER]: entries(FOLDER, 500), [`${FOLDER}/folder-000`]: entries(`${FOLDER}/folder-000`, 500) },
  files: { [`${FOLDER}/file-001-with-a-longer-name.ts`]: { content } },
};

const browser = await chromium.launch(chromiumOptions());

// Runs `act` in the page and waits for `done` to hold and a frame to be drawn;
// returns the elapsed time and the long tasks seen meanwhile.
const measure = (page, step) =>
  page.evaluate(async (step) => {
    const tasks = [];
    const observer = new PerformanceObserver((list) => tasks.push(...list.getEntries().map((entry) => entry.duration)));
    observer.observe({ type: 'longtask' });
    const until = (test) =>
      new Promise((done) => {
        const check = () => (test() ? done() : requestAnimationFrame(check));
        check();
      });
    const byText = (text) => [...document.querySelectorAll('.tree-row')].find((row) => row.textContent === text);
    const frame = () => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
    if (step === 'file') {
      // The sub-folder closes first (not measured) so the file's row is drawn.
      byText('folder-000').click();
      await until(() => document.querySelector('.tree-row')?.getAttribute('aria-setsize') === '500');
      await frame();
      await new Promise((done) => setTimeout(done, 100));
      tasks.length = 0;
    }
    const start = performance.now();
    switch (step) {
      case 'page':
        [...document.querySelectorAll('nav button')].find((button) => button.textContent.trim() === 'Code').click();
        await until(() => document.querySelector('.tree-row')?.getAttribute('aria-setsize') === '500');
        break;
      case 'sub-folder':
        byText('folder-000').click();
        await until(() => document.querySelector('.tree-row')?.getAttribute('aria-setsize') === '1000');
        break;
      case 'file':
        byText('file-001-with-a-longer-name.ts').click();
        await until(() => (document.querySelector('.viewer-body')?.textContent.length ?? 0) > 1000);
        break;
      case 'bare-rows': {
        const box = document.body.appendChild(document.createElement('div'));
        for (let i = 0; i < 1000; i++) box.appendChild(document.createElement('div')).textContent = `file-${i}-with-a-longer-name.ts`;
        break;
      }
      case 'bare-text': {
        const pre = document.body.appendChild(document.createElement('pre'));
        pre.textContent = window.__fake.file;
        break;
      }
    }
    await frame();
    const elapsed = performance.now() - start;
    await new Promise((done) => setTimeout(done, 50));
    tasks.push(...observer.takeRecords().map((entry) => entry.duration));
    observer.disconnect();
    return { elapsed, longest: Math.max(0, ...tasks), count: tasks.length };
  }, step);

// The longest task on the page's main thread in a trace, as wall and CPU time.
function longestTracedTask(trace) {
  const events = JSON.parse(trace.toString('utf8')).traceEvents;
  const main = events.find((event) => event.name === 'thread_name' && event.args?.name === 'CrRendererMain');
  let wall = 0;
  let cpu = 0;
  for (const event of events) {
    if (event.name !== 'RunTask' || event.ph !== 'X' || !main || event.pid !== main.pid || event.tid !== main.tid) continue;
    wall = Math.max(wall, (event.dur ?? 0) / 1000);
    cpu = Math.max(cpu, (event.tdur ?? 0) / 1000);
  }
  return { wall, cpu };
}

const TRACE = Boolean(process.env.TRACE);
const results = {};
try {
  for (let run = 0; run < RUNS; run++) {
    const page = await browser.newPage({ viewport: { width: 1280, height: 840 } });
    await page.addInitScript({
      content: `window.__scenario = ${JSON.stringify(scenario)};\n${readFileSync(join(UI, 'screens', 'fake-bridge.js'), 'utf8')}\nwindow.__fake.file = window.__scenario.files['${FOLDER}/file-001-with-a-longer-name.ts'].content;`,
    });
    await page.goto(`http://127.0.0.1:${server.address().port}/index.html`);
    await page.waitForSelector('.composer-field');
    for (const step of (process.env.STEPS ?? 'page,sub-folder,file,bare-rows,bare-text').split(',')) {
      if (TRACE) await browser.startTracing(page, { categories: ['toplevel', 'disabled-by-default-devtools.timeline'] });
      const result = await measure(page, step);
      if (TRACE) result.traced = longestTracedTask(await browser.stopTracing());
      if (process.env.VERBOSE) console.log(run, step, JSON.stringify(result));
      // The first run warms the browser up and is not counted.
      if (run > 0) (results[step] ??= []).push(result);
    }
    await page.close();
  }
} finally {
  await browser.close();
  server.close();
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const summary = (step) => ({
  elapsed: median(results[step].map((result) => result.elapsed)),
  longest: Math.max(...results[step].map((result) => result.longest)),
  count: results[step].reduce((sum, result) => sum + result.count, 0),
  tracedCpu: TRACE ? Math.max(...results[step].map((result) => result.traced.cpu)) : null,
  tracedWall: TRACE ? Math.max(...results[step].map((result) => result.traced.wall)) : null,
});
const traced = (figure) =>
  figure.tracedCpu === null ? '' : `; traced: longest task ${figure.tracedCpu.toFixed(1)} ms CPU (${(figure.tracedCpu / LONG_TASK_MS).toFixed(2)}× the limit), ${figure.tracedWall.toFixed(1)} ms wall`;
console.log(`Code page on big inputs: ${RUNS - 1} runs after a warm-up, medians; long tasks are those over ${LONG_TASK_MS} ms`);
const rows = summary('bare-rows');
const text = summary('bare-text');
for (const [step, label, baseline, baseLabel] of [
  ['page', 'open the Code page, 500 top-level rows', rows, '1,000 bare rows'],
  ['sub-folder', 'open a sub-folder of 500 rows', rows, '1,000 bare rows'],
  ['file', 'open a 400,000-byte file', text, 'a bare <pre> of the same text'],
]) {
  const figure = summary(step);
  const longest = figure.count === 0 ? `none over ${LONG_TASK_MS} ms` : `longest ${figure.longest.toFixed(0)} ms (${(figure.longest / LONG_TASK_MS).toFixed(2)}× the ${LONG_TASK_MS} ms limit), ${figure.count} in all runs`;
  console.log(`  ${label}: ${figure.elapsed.toFixed(1)} ms to the next frame, ${longest}${traced(figure)}`);
  console.log(`    against ${baseLabel}: ${baseline.elapsed.toFixed(1)} ms; ratio ${(figure.elapsed / baseline.elapsed).toFixed(2)}`);
}
for (const [label, figure] of [['1,000 bare rows', rows], ['bare <pre>', text]])
  console.log(`  baseline ${label}: ${figure.count === 0 ? 'no long task' : `longest task ${figure.longest.toFixed(0)} ms`}${traced(figure)}`);

// Drives the benchmark page in Debian's Chromium and prints each figure as a
// ratio against its baseline, measured in the same browser run.
//
//   node bench.mjs <built page folder> [stream|thread ...]
//
// Main-thread time is the renderer's own account (the DevTools protocol's
// TaskDuration), so layout, style and paint are counted with the script.

import { createServer } from 'node:http';
import { readFile, readdir } from 'node:fs/promises';
import { createRequire } from 'node:module';
import { extname, join, normalize } from 'node:path';
import { chromiumOptions } from '../../ui/screens/chromium.mjs';

const require = createRequire(new URL('../../ui/package.json', import.meta.url));
const { chromium } = require('playwright-core');

const [pageDir, ...wanted] = process.argv.slice(2);
const scenarios = wanted.length ? wanted : ['stream', 'thread'];
const RUNS = Number(process.env.RUNS ?? 5);

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };
const server = createServer(async (request, response) => {
  const asked = normalize(decodeURIComponent(new URL(request.url, 'http://x').pathname));
  const path = asked === '/' ? '/index.html' : asked;
  try {
    const body = await readFile(join(pageDir, path));
    response.writeHead(200, { 'content-type': TYPES[extname(path)] ?? 'application/octet-stream' });
    response.end(body);
  } catch {
    response.writeHead(404).end();
  }
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));

// Marks this run's browser process so that its renderers can be found.
const TAG = `--kw-bench-run=${process.pid}`;
const browser = await chromium.launch(chromiumOptions([TAG]));
const page = await browser.newPage({ viewport: { width: 1280, height: 840 } });
await page.goto(`http://127.0.0.1:${server.address().port}/`);
await page.waitForFunction(() => 'bench' in window);
const cdp = await page.context().newCDPSession(page);
await cdp.send('Performance.enable');

async function taskSeconds() {
  const { metrics } = await cdp.send('Performance.getMetrics');
  return metrics.find((metric) => metric.name === 'TaskDuration').value;
}

// The machine is shared, so wall time inside tasks also counts time the
// thread waited for a core. The CPU time of the renderers' main threads
// (the thread whose id is the process id) does not.
async function rendererPids() {
  const processes = [];
  for (const name of await readdir('/proc')) {
    if (!/^[0-9]+$/.test(name)) continue;
    try {
      const stat = await readFile(`/proc/${name}/stat`, 'utf8');
      const cmdline = await readFile(`/proc/${name}/cmdline`, 'utf8');
      const ppid = stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1];
      processes.push({ pid: name, ppid, cmdline });
    } catch {
      // gone meanwhile
    }
  }
  const tree = new Set(
    processes.filter((p) => p.cmdline.includes(TAG) && !p.cmdline.includes('--type=')).map((p) => p.pid),
  );
  for (let grew = true; grew; ) {
    grew = false;
    for (const p of processes) {
      if (tree.has(p.ppid) && !tree.has(p.pid)) {
        tree.add(p.pid);
        grew = true;
      }
    }
  }
  return processes.filter((p) => tree.has(p.pid) && p.cmdline.includes('--type=renderer')).map((p) => p.pid);
}

async function mainThreadCpuSeconds() {
  let ticks = 0;
  for (const pid of await rendererPids()) {
    try {
      const stat = await readFile(`/proc/${pid}/task/${pid}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      ticks += Number(fields[11]) + Number(fields[12]);
    } catch {
      // gone meanwhile
    }
  }
  return ticks / 100;
}

/** Main-thread milliseconds and long tasks of one scenario call. */
async function measure(call) {
  await page.evaluate(() => window.bench.takeLongTasks());
  const before = await taskSeconds();
  const cpuBefore = await mainThreadCpuSeconds();
  const result = await page.evaluate(call.fn, call.args);
  const cpuAfter = await mainThreadCpuSeconds();
  const after = await taskSeconds();
  const longTasks = await page.evaluate(() => window.bench.takeLongTasks());
  return {
    ms: (after - before) * 1000,
    cpu: (cpuAfter - cpuBefore) * 1000,
    longest: Math.max(0, ...longTasks),
    result,
  };
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = sorted.length >> 1;
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};
const fixed = (value, digits = 1) => value.toFixed(digits);

/**
 * The longest task of one scenario call on the page's main thread, from a
 * trace: by wall time, and by the thread's own CPU time, which a busy
 * machine does not inflate.
 */
async function longestTask(call) {
  await browser.startTracing(page, { categories: ['toplevel', '__metadata'] });
  await page.evaluate(call.fn, call.args);
  const trace = JSON.parse((await browser.stopTracing()).toString());
  const events = trace.traceEvents ?? trace;
  const main = new Set(
    events
      .filter((event) => event.name === 'thread_name' && event.args?.name === 'CrRendererMain')
      .map((event) => `${event.pid}:${event.tid}`),
  );
  let wall = 0;
  let cpu = 0;
  for (const event of events) {
    if (event.ph !== 'X' || !main.has(`${event.pid}:${event.tid}`)) continue;
    if (!/RunTask/.test(event.name)) continue;
    wall = Math.max(wall, (event.dur ?? 0) / 1000);
    cpu = Math.max(cpu, (event.tdur ?? 0) / 1000);
  }
  return { wall, cpu };
}

async function stream() {
  const bytes = 50_000;
  const count = 2000;
  const rows = { whole: [], frames: [], each: [] };
  const cpu = { whole: [], frames: [], each: [] };
  const longest = { whole: 0, frames: 0, each: 0 };
  let info;
  for (let run = 0; run < RUNS; run += 1) {
    // Alternate so that warm-up and machine noise fall on all three alike.
    const whole = await measure({ fn: (args) => window.bench.whole(args[0]), args: [bytes] });
    const frames = await measure({ fn: (args) => window.bench.streamed(...args), args: [bytes, count, false] });
    const each = await measure({ fn: (args) => window.bench.streamed(...args), args: [bytes, count, true] });
    if (run === 0) continue; // warm-up: compiled code, fonts, caches
    for (const [name, sample] of Object.entries({ whole, frames, each })) {
      rows[name].push(sample.ms);
      cpu[name].push(sample.cpu);
      longest[name] = Math.max(longest[name], sample.longest);
    }
    info = frames.result;
  }
  const whole = median(rows.whole);
  const wholeCpu = median(cpu.whole);
  console.log(`stream: a ${bytes / 1000} KB reply in ${info.fragments} fragments, median of ${RUNS - 1} runs`);
  console.log('  main thread: time in tasks | CPU time | longest task over 50 ms (0: none)');
  const line = (label, name) =>
    console.log(
      `  ${label.padEnd(40)} ${fixed(median(rows[name])).padStart(8)} ms = ${fixed(median(rows[name]) / whole, 2)}x` +
        ` | ${fixed(median(cpu[name])).padStart(7)} ms = ${fixed(median(cpu[name]) / wholeCpu, 2)}x | ${fixed(longest[name])} ms`,
    );
  line('one render of the final text (baseline)', 'whole');
  line('streamed, drawn once per frame', 'frames');
  line('streamed, every fragment drawn', 'each');
  const traced = [
    ['one render of the final text', { fn: (args) => window.bench.whole(args[0]), args: [bytes] }],
    ['streamed, drawn once per frame', { fn: (args) => window.bench.streamed(...args), args: [bytes, count, false] }],
  ];
  console.log('  longest main-thread task in one traced run: wall time | thread CPU time');
  for (const [label, call] of traced) {
    const task = await longestTask(call);
    console.log(`  ${label.padEnd(40)} ${fixed(task.wall).padStart(8)} ms | ${fixed(task.cpu).padStart(7)} ms`);
  }
}

async function thread() {
  const count = 2000;
  const ours = [];
  const base = [];
  let bytes = 0;
  for (let run = 0; run < RUNS; run += 1) {
    const baseline = await page.evaluate((n) => window.bench.threadBaseline(n), count);
    const list = await page.evaluate((n) => window.bench.thread(n), count);
    if (run === 0) continue;
    base.push(baseline.elapsed);
    ours.push(list.elapsed);
    bytes = list.bytes;
  }
  console.log(`thread: ${count} messages, ${fixed(bytes / 1e6, 2)} MB of Markdown, median of ${RUNS - 1} runs`);
  console.log(`  library alone into a detached document (baseline)  ${fixed(median(base))} ms`);
  console.log(
    `  first paint of the thread with the component      ${fixed(median(ours))} ms = ${fixed(median(ours) / median(base), 2)}x baseline`,
  );
}

try {
  for (const scenario of scenarios) {
    if (scenario === 'stream') await stream();
    else if (scenario === 'thread') await thread();
    else throw new Error(`unknown scenario ${scenario}`);
  }
} finally {
  await browser.close();
  server.close();
}

// What a streamed reply costs the whole application in the real window: CPU
// time (user + system, from /proc/<pid>/stat) of the application and every
// process below it (WebKit's web and network processes) while the scripted
// service streams TOKENS content items of about 4 bytes at RATE a second,
// from the moment the message is sent until the reply is complete and the
// turn has ended. The baseline is the same processes over an idle window
// right before, in the same run, in the same conversation after a short first
// exchange. The X server is shown apart, not counted.
//
//   node bench/app/reply_cpu.mjs      (bench/app/run checks the build first)
//
// TOKENS (1000), RATE (100 a second) and REPEATS (3) change the run.

import { execFileSync } from 'node:child_process';
import { readdirSync, readFileSync, readlinkSync, realpathSync } from 'node:fs';
import { App, BINARY, control as controlService, startService } from '../../e2e/harness.mjs';

const TOKENS = Number(process.env.TOKENS ?? 1000);
const RATE = Number(process.env.RATE ?? 100);
const REPEATS = Number(process.env.REPEATS ?? 3);
const TICKS_PER_SECOND = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));
const ENTER = '\uE007';
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
const now = () => performance.now() / 1000;

// ---- CPU time from /proc --------------------------------------------------

/** pid -> { ppid, ticks (user + system) } for every process we can read. */
function processes() {
  const table = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const line = readFileSync(`/proc/${name}/stat`, 'utf8');
      // "pid (comm) state ppid ..."; comm may hold spaces, so start after ')'.
      const fields = line.slice(line.lastIndexOf(')') + 2).split(' ');
      table.set(Number(name), { ppid: Number(fields[1]), ticks: Number(fields[11]) + Number(fields[12]) });
    } catch {
      // The process ended while we looked.
    }
  }
  return table;
}

/** pid -> ticks for `root` and every process below it. */
function treeTicks(root) {
  const table = processes();
  const tree = [root];
  for (let index = 0; index < tree.length; index++) {
    for (const [pid, { ppid }] of table) if (ppid === tree[index]) tree.push(pid);
  }
  return new Map(tree.filter((pid) => table.has(pid)).map((pid) => [pid, table.get(pid).ticks]));
}

/** CPU seconds used between two samples (a process new in `after` counts from zero). */
function cpuSeconds(before, after) {
  let ticks = 0;
  for (const [pid, value] of after) ticks += value - (before.get(pid) ?? 0);
  return ticks / TICKS_PER_SECOND;
}

/** The application's process: our descendant running BINARY (WebKitWebDriver starts it). */
function findApplication() {
  const binary = realpathSync(BINARY);
  const table = processes();
  const ours = (pid) => {
    for (let at = pid; at > 1; at = table.get(at)?.ppid ?? 0) if (at === process.pid) return true;
    return false;
  };
  for (const pid of table.keys()) {
    try {
      if (readlinkSync(`/proc/${pid}/exe`) === binary && ours(pid)) return pid;
    } catch {
      // Not ours to read, or gone.
    }
  }
  throw new Error(`found no process running ${binary}`);
}

/** The Xvfb the harness started (our child), shown apart. */
function findXServer() {
  for (const [pid, { ppid }] of processes()) {
    if (ppid !== process.pid) continue;
    try {
      if (readFileSync(`/proc/${pid}/comm`, 'utf8').trim() === 'Xvfb') return pid;
    } catch {
      // gone
    }
  }
  return null;
}

/** One sample of the application's tree and the X server, with the time. */
const sample = (app, x) => ({ at: now(), app: treeTicks(app), x: x ? treeTicks(x) : new Map() });

// ---- the scripted service ------------------------------------------------

// Tokens of 4 bytes: three letters and a space; the last one marks the end.
const WORDS = ['the', 'cat', 'sat', 'and', 'ran', 'far', 'out', 'big', 'red', 'fox', 'two', 'new'];
const tokens = Array.from({ length: TOKENS }, (_, index) => (index === TOKENS - 1 ? 'end.' : `${WORDS[index % WORDS.length]} `));

// ---- the run ------------------------------------------------------------

const { child: service, url: serviceUrl } = await startService();
const control = (method, path, body) => controlService(serviceUrl, method, path, body);

const app = await App.launch();
const results = [];
try {
  // Register through the sign-in screen, on the scripted service.
  await app.waitFor(() => app.text('.auth-title'), 'the sign-in screen', 30000);
  await app.click('.auth-switch .link-button');
  await app.type('input[name="name"]', 'Bench Mark');
  await app.type('input[name="email"]', 'bench@example.com');
  await app.type('input[name="password"]', 'long enough password');
  await app.click('.auth-server-link');
  await app.execute(`document.querySelector('input[name="server"]').select()`);
  await app.type('input[name="server"]', serviceUrl);
  await app.click('.auth-submit');
  await app.waitFor(() => app.text('.account-name'), 'the main layout', 30000);

  const appPid = findApplication();
  const xPid = findXServer();
  const streamSeconds = TOKENS / RATE;
  const replyDone = () =>
    app.execute(
      `const all = document.querySelectorAll('.assistant-text');
       const last = all[all.length - 1];
       return !!last && last.textContent.trimEnd().endsWith('end.') &&
         !!document.querySelector('.send-button[title="Send"]');`,
    );

  for (let round = 1; round <= REPEATS; round++) {
    if (round > 1) {
      await app.click('.new-chat');
      await app.waitFor(() => app.execute(`return !!document.querySelector('.greeting')`), 'the greeting');
    }
    await control('POST', 'script', [
      { path: '/api/vireon', stream: [{ data: { type: 'content', delta: 'Ready when you are, go ahead.' } }, { data: '[DONE]' }] },
      {
        path: '/api/vireon',
        stream: [
          ...tokens.map((delta) => ({ data: { type: 'content', delta }, delay_ms: 1000 / RATE })),
          { data: '[DONE]' },
        ],
      },
    ]);
    // A short exchange first, so that the window shows the conversation (not
    // the greeting with its backdrop) during the baseline as during the reply.
    await app.type('.composer-field', 'Hello' + ENTER);
    await app.waitFor(
      () => app.execute(`return !!document.querySelector('.assistant-text')?.textContent.includes('go ahead') &&
        !!document.querySelector('.send-button[title="Send"]')`),
      'the short reply',
      30000,
    );
    await app.type('.composer-field', 'Write a long answer, please');
    await sleep(3000); // let the typing settle

    // Baseline: the same processes, untouched, as long as the stream lasts.
    const idleStart = sample(appPid, xPid);
    await sleep(streamSeconds * 1000);
    const idleEnd = sample(appPid, xPid);

    // The reply: from Enter until the last token is shown and the turn ended.
    // Nothing asks the page anything until the stream should be over.
    const start = sample(appPid, xPid);
    await app.type('.composer-field', ENTER);
    await sleep(streamSeconds * 1000 - 500);
    await app.waitFor(replyDone, 'the end of the reply', 120000);
    const end = sample(appPid, xPid);

    const window = end.at - start.at;
    const idleWindow = idleEnd.at - idleStart.at;
    const reply = cpuSeconds(start.app, end.app);
    const idleRate = cpuSeconds(idleStart.app, idleEnd.app) / idleWindow;
    results.push({
      window,
      reply,
      replyShare: reply / window,
      idle: idleRate * window, // the idle rate over a window as long as the reply's
      idleShare: idleRate,
      xShare: cpuSeconds(start.x, end.x) / window,
      xIdleShare: cpuSeconds(idleStart.x, idleEnd.x) / idleWindow,
    });
    process.stderr.write(`round ${round} of ${REPEATS} done\n`);
  }
} finally {
  await app.quit();
  service.stdin.end();
  service.kill('SIGTERM');
}

// ---- the table ----------------------------------------------------------

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};
const per1000 = (seconds) => (seconds * 1000) / TOKENS;
const pct = (share) => `${(share * 100).toFixed(1)} %`.padStart(8);
const sec = (seconds) => seconds.toFixed(3).padStart(8);

console.log(
  `Streamed reply in the real window: ${TOKENS} tokens of ~4 bytes at ${RATE}/s from the scripted service.\n` +
    `CPU (user + system) of the application and its WebKit processes; X server apart, not counted.\n` +
    `Baseline: the same processes idle in the conversation right before the send, scaled to the reply's window.\n`,
);
console.log('              window   CPU s per 1000 tokens     share of one core        X server');
console.log('                   s      reply    baseline      reply    baseline     reply    idle');
const row = (label, r) =>
  console.log(
    `${label.padEnd(12)}${sec(r.window)}   ${sec(per1000(r.reply))}    ${sec(per1000(r.idle))}   ${pct(r.replyShare)}    ${pct(r.idleShare)}  ${pct(r.xShare)}${pct(r.xIdleShare)}`,
  );
results.forEach((result, index) => row(`round ${index + 1}`, result));
const medians = Object.fromEntries(Object.keys(results[0]).map((key) => [key, median(results.map((r) => r[key]))]));
row('median', medians); // the median of each column
console.log(
  `\nReply minus baseline (medians): ${per1000(medians.reply - medians.idle).toFixed(3)} CPU s per 1000 tokens, ` +
    `${((medians.replyShare - medians.idleShare) * 100).toFixed(1)} % of one core; ` +
    `the reply costs ${(medians.reply / medians.idle).toFixed(2)}x the baseline.`,
);

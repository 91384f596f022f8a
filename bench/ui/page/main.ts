// Scenarios the driver (../bench.mjs) calls one at a time; each returns when
// its result has been painted.
import { micromark } from 'micromark';
import { gfm, gfmHtml } from 'micromark-extension-gfm';
import { h, render } from 'preact';
import { useLayoutEffect, useRef } from 'preact/hooks';
import { Markdown } from '../../../ui/src/markdown/markdown';
import { type BenchMessage, conversation, fragments, reply, seeded } from './corpus';

const root = document.getElementById('root')!;

function clear() {
  render(null, root);
  root.replaceChildren();
}

const nextTask = () =>
  new Promise<void>((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => resolve();
    channel.port2.postMessage(0);
  });

// Resolves after the next frame has been produced (rendering steps done).
const painted = () => new Promise<void>((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));

const longTasks: number[] = [];
new PerformanceObserver((list) => {
  for (const entry of list.getEntries()) longTasks.push(entry.duration);
}).observe({ type: 'longtask', buffered: false });

function Thread({ messages }: { messages: BenchMessage[] }) {
  const box = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    box.current!.scrollTop = box.current!.scrollHeight;
  }, []);
  return h(
    'div',
    { class: 'thread', ref: box },
    messages.map((message, index) =>
      message.role === 'user'
        ? h('div', { class: 'message user', key: index }, message.text)
        : h('div', { class: 'message assistant', key: index }, h(Markdown, { text: message.text, lazy: true })),
    ),
  );
}

/** Every reply box within the visible part of the thread shows its content. */
function visibleRendered(): boolean {
  const thread = root.querySelector('.thread')!.getBoundingClientRect();
  for (const box of root.querySelectorAll('.assistant .markdown')) {
    const rect = box.getBoundingClientRect();
    if (rect.bottom < thread.top || rect.top > thread.bottom) continue;
    if (!box.hasChildNodes()) return false;
  }
  return true;
}

const api = {
  takeLongTasks() {
    return longTasks.splice(0);
  },

  replyLength(bytes: number) {
    return reply(seeded(1), bytes).length;
  },

  /** The reply streamed in `count` fragments, one task each. With
   *  `drawEach` every fragment is drawn before the next, instead of once
   *  per frame. */
  async streamed(bytes: number, count: number, drawEach: boolean) {
    clear();
    const text = reply(seeded(1), bytes);
    const pieces = fragments(text, count, 2);
    let shown = '';
    for (const piece of pieces) {
      shown += piece;
      render(h(Markdown, { text: shown, streaming: !drawEach }), root);
      await nextTask();
    }
    render(h(Markdown, { text: shown }), root);
    await painted();
    return { fragments: pieces.length, html: root.innerHTML.length };
  },

  /** One render of the final reply. */
  async whole(bytes: number) {
    clear();
    render(h(Markdown, { text: reply(seeded(1), bytes) }), root);
    await painted();
    return { html: root.innerHTML.length };
  },

  /** Milliseconds until the visible part of a long thread is painted. */
  async thread(count: number) {
    clear();
    const messages = conversation(count, 3);
    await painted();
    const started = performance.now();
    render(h(Thread, { messages }), root);
    for (let frame = 0; frame < 600 && !visibleRendered(); frame += 1) {
      await new Promise((resolve) => requestAnimationFrame(resolve));
    }
    await painted();
    const elapsed = performance.now() - started;
    return { elapsed, bytes: messages.reduce((sum, message) => sum + message.text.length, 0) };
  },

  /** Milliseconds to render the same messages with the library alone into a
   *  detached document. */
  async threadBaseline(count: number) {
    clear();
    const messages = conversation(count, 3);
    await painted();
    const started = performance.now();
    const options = { extensions: [gfm()], htmlExtensions: [gfmHtml()] };
    const html = messages
      .map((message) =>
        message.role === 'user'
          ? `<div>${message.text.replace(/&/g, '&amp;').replace(/</g, '&lt;')}</div>`
          : `<div>${micromark(message.text, options)}</div>`,
      )
      .join('');
    const detached = document.implementation.createHTMLDocument('');
    detached.body.innerHTML = html;
    const elapsed = performance.now() - started;
    return { elapsed, elements: detached.body.getElementsByTagName('*').length };
  },
};

(window as unknown as { bench: typeof api }).bench = api;

import { useEffect, useLayoutEffect, useRef } from 'preact/hooks';
import { openExternal } from '../bridge';
import { BlockRenderer } from './stream';
import './markdown.css';

export interface MarkdownProps {
  /** The Markdown source. */
  text: string;
  /** The text is still growing: settle finished blocks and show at most one
   *  update per frame, however fast fragments arrive. */
  streaming?: boolean;
  /** Render only once the box comes near the visible area (or the page is
   *  idle), for long lists of messages. */
  lazy?: boolean;
}

/**
 * Rendered Markdown. The box's children belong to this component alone: it
 * keeps the HTML of finished blocks across renders and replaces only the
 * unfinished end as the text grows.
 */
export function Markdown({ text, streaming = false, lazy = false }: MarkdownProps) {
  const box = useRef<HTMLDivElement>(null);
  const view = useRef<MarkdownView | null>(null);
  useLayoutEffect(() => {
    view.current ??= new MarkdownView(box.current!);
    view.current.show(text, streaming ? 'frame' : lazy ? 'lazy' : 'now');
  }, [text, streaming, lazy]);
  useEffect(() => () => view.current?.dispose(), []);
  return <div class="markdown" ref={box} onClick={followLink} />;
}

type Timing = 'now' | 'frame' | 'lazy';

/** Keeps a box's children in step with the renderer's steps. */
export class MarkdownView {
  private readonly renderer = new BlockRenderer();
  private tail: ChildNode[] = [];
  private pending: string | null = null;
  private frame = 0;
  private lazyQueued = false;

  constructor(private readonly box: HTMLElement) {}

  show(text: string, timing: Timing) {
    this.pending = text;
    if (timing === 'now') {
      this.flush();
    } else if (timing === 'frame') {
      this.unqueue();
      this.frame ||= requestAnimationFrame(() => {
        this.frame = 0;
        this.flush();
      });
    } else if (!this.lazyQueued) {
      this.lazyQueued = true;
      lazyRenders.add(this.box, () => {
        this.lazyQueued = false;
        this.flush();
      });
    }
  }

  dispose() {
    if (this.frame) cancelAnimationFrame(this.frame);
    this.frame = 0;
    this.unqueue();
  }

  private unqueue() {
    if (!this.lazyQueued) return;
    this.lazyQueued = false;
    lazyRenders.remove(this.box);
  }

  private flush() {
    if (this.frame) cancelAnimationFrame(this.frame);
    this.frame = 0;
    this.unqueue();
    const text = this.pending;
    this.pending = null;
    if (text === null) return;
    const step = this.renderer.update(text);
    if (step.reset) {
      this.box.replaceChildren();
    } else {
      for (const node of this.tail) node.remove();
    }
    if (step.settled) this.box.append(fragmentOf(step.settled));
    const tail = fragmentOf(step.tail);
    this.tail = Array.from(tail.childNodes);
    this.box.append(tail);
  }
}

const template = typeof document === 'undefined' ? null : document.createElement('template');

function fragmentOf(html: string): DocumentFragment {
  // A template's content is inert: nothing in it loads or runs while parsed.
  template!.innerHTML = html;
  return template!.content.cloneNode(true) as DocumentFragment;
}

// Web and mail addresses open in the system's handler; a link never navigates
// the window. Footnote links move within their own reply, since ids repeat
// from reply to reply.
function followLink(event: MouseEvent) {
  const link = (event.target as Element | null)?.closest?.('a');
  if (!link || !(event.currentTarget as Element).contains(link)) return;
  event.preventDefault();
  const address = link.getAttribute('href') ?? '';
  if (address.startsWith('#')) {
    const id = decodeURIComponent(address.slice(1));
    const box = event.currentTarget as Element;
    const target = Array.from(box.querySelectorAll('[id]')).find((node) => node.id === id);
    target?.scrollIntoView({ block: 'nearest' });
    return;
  }
  if (/^[a-z][a-z0-9+.-]*:/i.test(address)) openExternal(address).catch(() => {});
}

/**
 * Boxes waiting for a lazy render: each renders when it comes within a screen
 * of the visible area, and the rest, newest first, in slices while the page
 * is idle, so scrolling back finds them ready.
 */
class LazyRenders {
  private readonly waiting = new Map<Element, () => void>();
  private observer: IntersectionObserver | null = null;
  private idleScheduled = false;

  add(box: Element, render: () => void) {
    this.waiting.set(box, render);
    this.observer ??= new IntersectionObserver((entries) => this.onVisible(entries), {
      rootMargin: '100% 0px',
    });
    this.observer.observe(box);
    this.scheduleIdle();
  }

  remove(box: Element) {
    if (this.waiting.delete(box)) this.observer?.unobserve(box);
  }

  private run(box: Element) {
    const render = this.waiting.get(box);
    this.remove(box);
    render?.();
  }

  private onVisible(entries: IntersectionObserverEntry[]) {
    for (const entry of entries) if (entry.isIntersecting) this.run(entry.target);
  }

  private scheduleIdle() {
    if (this.idleScheduled) return;
    this.idleScheduled = true;
    const next = (deadline?: IdleDeadline) => {
      this.idleScheduled = false;
      const until = performance.now() + Math.min(deadline?.timeRemaining() ?? 8, 8);
      const boxes = Array.from(this.waiting.keys()).reverse();
      for (const box of boxes) {
        if (performance.now() >= until) break;
        this.run(box);
      }
      if (this.waiting.size > 0) this.scheduleIdle();
    };
    if (typeof requestIdleCallback === 'function') requestIdleCallback(next, { timeout: 500 });
    else setTimeout(next, 50);
  }
}

const lazyRenders = new LazyRenders();

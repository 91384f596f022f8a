import { describe, expect, it } from 'vitest';
import { CORPUS } from './fixtures/corpus';
import { renderMarkdown } from './render';
import { BlockRenderer } from './stream';

// A small seeded generator keeps every failure reproducible.
function mulberry32(seed: number): () => number {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function randomCuts(text: string, random: () => number, longest: number): number[] {
  const cuts: number[] = [];
  for (let at = 0; at < text.length; ) {
    at = Math.min(text.length, at + 1 + Math.floor(random() * longest));
    cuts.push(at);
  }
  return cuts;
}

/** What the page would show after each update, as the view applies steps. */
function replay(text: string, cuts: number[], check: (prefix: string, shown: string) => void) {
  const renderer = new BlockRenderer();
  let settled = '';
  let settledSteps = 0;
  for (const cut of cuts) {
    const step = renderer.update(text.slice(0, cut));
    if (step.reset) settled = '';
    if (step.settled) settledSteps += 1;
    settled += step.settled;
    check(text.slice(0, cut), settled + step.tail);
  }
  return settledSteps;
}

describe('streaming render', () => {
  it('shows what one full render shows at every pause, for random splits', () => {
    for (const [index, text] of CORPUS.entries()) {
      for (let seed = 1; seed <= 8; seed += 1) {
        const random = mulberry32(seed * 7919 + index);
        const cuts = randomCuts(text, random, seed % 3 === 0 ? 3 : 40);
        replay(text, cuts, (prefix, shown) => {
          expect(shown, `corpus ${index}, seed ${seed}, at ${prefix.length}`).toBe(
            renderMarkdown(prefix),
          );
        });
      }
    }
  }, 120_000);

  it('splits one character at a time as well', () => {
    for (const text of CORPUS) {
      const cuts = Array.from(text, (_, at) => at + 1);
      replay(text, cuts, (prefix, shown) => expect(shown).toBe(renderMarkdown(prefix)));
    }
  }, 120_000);

  it('keeps finished blocks instead of rendering everything again', () => {
    // Without definitions, most of a long reply settles as it streams.
    const text = CORPUS[0]!.repeat(4);
    const cuts = Array.from({ length: Math.ceil(text.length / 20) }, (_, i) =>
      Math.min(text.length, (i + 1) * 20),
    );
    const renderer = new BlockRenderer();
    let settledLength = 0;
    for (const cut of cuts) settledLength += renderer.update(text.slice(0, cut)).settled.length;
    const last = renderer.update(text);
    expect(settledLength).toBeGreaterThan(renderMarkdown(text).length * 0.8);
    expect(last.tail.length).toBeLessThan(renderMarkdown(text).length * 0.2);
  });

  it('renders a reply holding a definition whole, so earlier references resolve', () => {
    const renderer = new BlockRenderer();
    const before = renderer.update('See [docs].\n\nMore text.\n\nEven more.\n\n');
    expect(before.settled).toContain('[docs]');
    const after = renderer.update('See [docs].\n\nMore text.\n\nEven more.\n\n[docs]: http://x.org\n');
    expect(after.reset).toBe(true);
    expect(after.tail).toContain('<a href="http://x.org">docs</a>');
  });

  it('starts over when the text is not a continuation', () => {
    const renderer = new BlockRenderer();
    renderer.update('# One\n\nfirst reply\n\nmore');
    const step = renderer.update('# Two\n\nsecond');
    expect(step.reset).toBe(true);
    expect(step.settled + step.tail).toBe(renderMarkdown('# Two\n\nsecond'));
  });
});

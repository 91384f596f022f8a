// Replies of the kind a model writes while it works: headings, prose with
// inline code and links, lists, tables and code blocks. Seeded, so every run
// measures the same text.

export function seeded(seed: number): () => number {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const WORDS = (
  'the a test file function returns value when build error change reads writes folder path ' +
  'config parser stream request handler user message reply token list table output input ' +
  'because so then also still only each every first last new old small large quickly safely'
).split(' ');

function pick<T>(random: () => number, items: readonly T[]): T {
  return items[Math.floor(random() * items.length)]!;
}

function sentence(random: () => number): string {
  const length = 6 + Math.floor(random() * 14);
  const words: string[] = [];
  for (let i = 0; i < length; i += 1) {
    const word = pick(random, WORDS);
    const roll = random();
    if (roll < 0.05) words.push(`\`${word}()\``);
    else if (roll < 0.08) words.push(`**${word}**`);
    else if (roll < 0.1) words.push(`*${word}*`);
    else if (roll < 0.11) words.push(`[${word}](https://example.com/${word})`);
    else words.push(word);
  }
  const text = words.join(' ');
  return text.charAt(0).toUpperCase() + text.slice(1) + '.';
}

function paragraph(random: () => number): string {
  const count = 2 + Math.floor(random() * 4);
  return Array.from({ length: count }, () => sentence(random)).join(' ');
}

function list(random: () => number, ordered: boolean): string {
  const count = 3 + Math.floor(random() * 5);
  return Array.from({ length: count }, (_, i) => `${ordered ? `${i + 1}.` : '-'} ${sentence(random)}`).join(
    '\n',
  );
}

function table(random: () => number): string {
  const columns = 3 + Math.floor(random() * 3);
  const rows = 3 + Math.floor(random() * 6);
  const row = () => `| ${Array.from({ length: columns }, () => pick(random, WORDS)).join(' | ')} |`;
  return [row(), `|${' --- |'.repeat(columns)}`, ...Array.from({ length: rows }, row)].join('\n');
}

function code(random: () => number): string {
  const lines = 6 + Math.floor(random() * 20);
  const body = Array.from({ length: lines }, (_, i) => {
    const indent = '  '.repeat(Math.floor(random() * 3));
    return `${indent}const ${pick(random, WORDS)}${i} = ${pick(random, WORDS)}(${pick(random, WORDS)}, ${i});`;
  });
  return ['```ts', ...body, '```'].join('\n');
}

/** One reply of about `bytes` bytes. */
export function reply(random: () => number, bytes: number): string {
  const blocks: string[] = [];
  let size = 0;
  while (size < bytes) {
    const roll = random();
    const block =
      roll < 0.1
        ? `## ${sentence(random).slice(0, 40)}`
        : roll < 0.45
          ? paragraph(random)
          : roll < 0.6
            ? list(random, roll < 0.52)
            : roll < 0.75
              ? table(random)
              : roll < 0.95
                ? code(random)
                : `> ${sentence(random)}`;
    blocks.push(block);
    size += block.length + 2;
  }
  return blocks.join('\n\n') + '\n';
}

export interface BenchMessage {
  role: 'user' | 'assistant';
  text: string;
}

/** A long conversation: short questions and replies of 1 to 5 KB. */
export function conversation(count: number, seed: number): BenchMessage[] {
  const random = seeded(seed);
  return Array.from({ length: count }, (_, i) =>
    i % 2 === 0
      ? { role: 'user', text: sentence(random) + ' ' + sentence(random) }
      : { role: 'assistant', text: reply(random, 1000 + Math.floor(random() * 4000)) },
  );
}

/** Cuts a text into about `count` fragments of random length. */
export function fragments(text: string, count: number, seed: number): string[] {
  const random = seeded(seed);
  const mean = text.length / count;
  const pieces: string[] = [];
  for (let at = 0; at < text.length; ) {
    const length = Math.max(1, Math.round(random() * 2 * mean));
    pieces.push(text.slice(at, at + length));
    at += length;
  }
  return pieces;
}

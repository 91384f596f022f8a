// Renders a growing reply without re-rendering what cannot change any more.
//
// A reply grows by appending. Its text splits into a settled head, whose HTML
// was produced once and is kept, and a tail that is parsed again on every
// update. The head only grows at a point where CommonMark guarantees that no
// later text can change what came before:
//   - a top-level block starts in the first column after a blank line, so
//     nothing before it is still open (an open fence, an HTML block of the
//     kinds that run until an end marker, or a list item's indented content
//     would have swallowed the line, and a blank line ends paragraphs, tables,
//     quotes and lazy continuation);
//   - its first character cannot begin a list item, since a later marker of
//     the same kind would continue the list above and make it loose.
// Link reference and footnote definitions change how earlier text renders
// wherever they appear, so a reply that holds one is rendered whole each time.
// Because every block passes through the tail before it settles, the parser
// itself says whether a definition exists: nothing is guessed from the text.

import type { Event } from 'micromark-util-types';
import { compileEvents, normalizeLineEndings, parseEvents, secureHtml } from './render';

/** What changed since the previous update. */
export interface RenderStep {
  /** Everything shown before must be removed first. */
  reset: boolean;
  /** HTML of blocks that became final, to add after the earlier final ones. */
  settled: string;
  /** HTML of the unfinished end, which replaces the previous tail. */
  tail: string;
}

const DEFINITIONS = new Set(['definition', 'gfmFootnoteDefinition']);
const BETWEEN_BLOCKS = new Set(['lineEnding', 'lineEndingBlank', 'linePrefix']);
// A block starting with one of these might be a list item, or become one.
const LIST_MAY_START = /[\s\-+*0-9]/;

function hasDefinition(events: Event[]): boolean {
  return events.some(([kind, token]) => kind === 'enter' && DEFINITIONS.has(token.type));
}

/** The line number (1-based) of the last block start where the text may be
 *  cut for good, or 0 when there is none. */
function lastSettlingLine(events: Event[], text: string): number {
  let depth = 0;
  let sawBlock = false;
  let blankSince = false;
  let line = 0;
  for (const [kind, token] of events) {
    if (kind === 'exit') {
      depth -= 1;
      continue;
    }
    depth += 1;
    if (depth !== 1) continue;
    if (token.type === 'lineEndingBlank') {
      blankSince = true;
      continue;
    }
    if (BETWEEN_BLOCKS.has(token.type)) continue;
    const first = text.charAt(token.start.offset);
    if (sawBlock && blankSince && token.start.column === 1 && !LIST_MAY_START.test(first)) {
      line = token.start.line;
    }
    sawBlock = true;
    blankSince = false;
  }
  return line;
}

function offsetOfLine(text: string, line: number): number {
  let offset = 0;
  for (let current = 1; current < line; current += 1) offset = text.indexOf('\n', offset) + 1;
  return offset;
}

export class BlockRenderer {
  private settledText = '';
  private wholeOnly = false;

  update(input: string): RenderStep {
    const text = normalizeLineEndings(input);
    let reset = false;
    if (!text.startsWith(this.settledText)) {
      // Not a continuation of what was shown (an edit, another reply).
      this.settledText = '';
      this.wholeOnly = false;
      reset = true;
    }
    if (this.wholeOnly) return { reset, settled: '', tail: render(parseEvents(text)) };

    const tailText = text.slice(this.settledText.length);
    const events = parseEvents(tailText);
    if (hasDefinition(events)) {
      reset ||= this.settledText.length > 0;
      this.settledText = '';
      this.wholeOnly = true;
      return { reset, settled: '', tail: render(parseEvents(text)) };
    }
    const line = lastSettlingLine(events, tailText);
    if (line === 0) return { reset, settled: '', tail: render(events) };

    const cut = offsetOfLine(tailText, line);
    this.settledText = text.slice(0, this.settledText.length + cut);
    return {
      reset,
      settled: render(parseEvents(tailText.slice(0, cut))),
      tail: render(parseEvents(tailText.slice(cut))),
    };
  }
}

function render(events: Event[]): string {
  return secureHtml(compileEvents(events));
}

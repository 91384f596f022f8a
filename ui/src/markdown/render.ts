// Markdown of assistant replies: CommonMark with the GitHub extensions,
// rendered by micromark. Raw HTML stays literal text (micromark's default),
// and every address in the output passes one rule before the page sees it.

import { compile, parse, postprocess, preprocess } from 'micromark';
import type { Event, Options } from 'micromark-util-types';
import { gfm, gfmHtml } from 'micromark-extension-gfm';

// Protocol checks are ours (see `safeAddress`), because images need a rule of
// their own that micromark cannot express; everything else is micromark's.
const OPTIONS: Options = {
  extensions: [gfm()],
  htmlExtensions: [gfmHtml()],
  allowDangerousProtocol: true,
};

const KEPT_SCHEMES = /^(?:https?|ircs?|mailto|xmpp)$/i;

/**
 * An address as the page may use it: kept when it has no scheme (no colon, or
 * a slash, question mark or hash before the first colon) or one of the web,
 * chat and mail schemes in any case; otherwise the empty address.
 */
export function safeAddress(url: string): string {
  const colon = url.indexOf(':');
  if (colon < 0) return url;
  for (const mark of ['/', '?', '#']) {
    const at = url.indexOf(mark);
    if (at >= 0 && at < colon) return url;
  }
  return KEPT_SCHEMES.test(url.slice(0, colon)) ? url : '';
}

// An inline image is the only thing in a reply that would make the page fetch
// on its own, and a reply is text that a prompt injection may control. So an
// image shows only when its bytes are in the address itself.
function isInlineImage(src: string): boolean {
  return /^data:image\//i.test(src);
}

// micromark escapes every "<" that comes from the text, so in its output these
// shapes can only be the tags it generated itself.
const GENERATED_TAG =
  /<a href="([^"]*)"|<\/a>|<img src="([^"]*)" alt="([^"]*)"( title="[^"]*")? \/>|<table>|<\/table>/g;

/** Applies the address rule to links, turns remote images into links and
 *  wraps tables in a box that scrolls sideways when they are too wide. */
export function secureHtml(html: string): string {
  let linkDepth = 0;
  return html.replace(
    GENERATED_TAG,
    (tag, href: string | undefined, src: string | undefined, alt: string, title = '') => {
      if (href !== undefined) {
        linkDepth += 1;
        return `<a href="${safeAddress(href)}"`;
      }
      if (tag === '<table>') return '<div class="table-wrap"><table>';
      if (tag === '</table>') return '</table></div>';
      if (src === undefined) {
        linkDepth = Math.max(0, linkDepth - 1);
        return tag;
      }
      if (isInlineImage(src)) return tag;
      const label = alt || src;
      // An image inside a link shows its text; the surrounding link is the target.
      if (linkDepth > 0) return `<span class="image-link">${label}</span>`;
      return `<a href="${safeAddress(src)}" class="image-link"${title}>${label}</a>`;
    },
  );
}

/** The events of one parse, for the streaming renderer to read block edges from. */
export function parseEvents(text: string): Event[] {
  return postprocess(parse(OPTIONS).document().write(preprocess()(text, undefined, true)));
}

/** HTML of already parsed events, before the address rule. */
export function compileEvents(events: Event[]): string {
  return compile(OPTIONS)(events);
}

// Every kind of line ending becomes "\n": the parser treats them alike, and
// one kind keeps offsets in the text and in the parser's events in step.
export function normalizeLineEndings(text: string): string {
  return text.includes('\r') ? text.replace(/\r\n?/g, '\n') : text;
}

/** The HTML of a reply as the page shows it (without the streaming cache). */
export function renderMarkdown(text: string): string {
  return secureHtml(compileEvents(parseEvents(normalizeLineEndings(text))));
}

// @vitest-environment happy-dom
import commonmark from 'commonmark-spec';
import { micromark } from 'micromark';
import { gfm, gfmHtml } from 'micromark-extension-gfm';
import { describe, expect, it } from 'vitest';
import { GFM_CASES } from './fixtures/gfm-cases';
import { expectHarmless } from './fixtures/harmless';
import { renderMarkdown, secureHtml } from './render';

const PARSER = { extensions: [gfm()], htmlExtensions: [gfmHtml()], allowDangerousProtocol: true };
const passHtml = (text: string) => micromark(text, { ...PARSER, allowDangerousHtml: true });
const escapeHtml = (text: string) => micromark(text, PARSER);

// With the GitHub extensions these CommonMark examples legitimately differ:
// bare addresses become links, and script, style and textarea tags are
// escaped even when raw HTML is allowed. The GitHub table below covers both.
const EXTENSION_DIFFERS = new Set([170, 171, 172, 176, 178, 602, 608, 611, 612]);

const examples = commonmark.tests.map((test) => ({
  ...test,
  markdown: test.markdown.replace(/→/g, '\t'),
  html: test.html.replace(/→/g, '\t'),
}));

describe('CommonMark examples', () => {
  it('are all present', () => {
    expect(examples.length).toBeGreaterThan(600);
  });

  it('render as published, addresses filtered, when they hold no raw HTML', () => {
    let checked = 0;
    for (const example of examples) {
      if (EXTENSION_DIFFERS.has(example.number)) continue;
      if (passHtml(example.markdown) !== escapeHtml(example.markdown)) continue;
      expect(renderMarkdown(example.markdown), `example ${example.number}`).toBe(
        secureHtml(example.html),
      );
      checked += 1;
    }
    expect(checked).toBeGreaterThan(450);
  }, 60_000);

  it('parse raw HTML as published, and show it as literal text', () => {
    let checked = 0;
    for (const example of examples) {
      const passed = passHtml(example.markdown);
      if (passed === escapeHtml(example.markdown)) continue;
      const context = `example ${example.number}`;
      if (!EXTENSION_DIFFERS.has(example.number)) expect(passed, context).toBe(example.html);
      const box = expectHarmless(renderMarkdown(example.markdown), context);
      // Every tag that a browser would have seen as a tag is now visible text.
      const tags = passed.match(/<\/?[a-zA-Z][a-zA-Z0-9-]*(?=[\s/>])/g) ?? [];
      const generated = new Set(escapeHtml(example.markdown).match(/<\/?[a-zA-Z][a-zA-Z0-9-]*/g));
      for (const tag of tags.filter((tag) => !generated.has(tag))) {
        expect(box.textContent, `${context}: ${tag}`).toContain(tag);
      }
      checked += 1;
    }
    expect(checked).toBeGreaterThan(60);
  }, 60_000);

  it('never produce an element or attribute outside the vocabulary', () => {
    for (const example of examples) {
      expectHarmless(renderMarkdown(example.markdown), `example ${example.number}`);
    }
  }, 60_000);
});

describe('GitHub extensions', () => {
  it.each(GFM_CASES)('$name', ({ markdown, html }) => {
    expect(renderMarkdown(markdown)).toBe(html);
  });
});

// @vitest-environment happy-dom
import { h, render } from 'preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Markdown } from './markdown';
import { renderMarkdown } from './render';

const nextFrame = () => new Promise((resolve) => requestAnimationFrame(resolve));

let root: HTMLElement;
const openExternal = vi.fn(async (_url: string) => null);

beforeEach(() => {
  root = document.createElement('div');
  document.body.append(root);
  window.kestrova = {
    invoke: async () => null,
    listen: () => () => {},
    pickFolder: async () => null,
    openExternal,
  };
  openExternal.mockClear();
});

afterEach(() => {
  render(null, root);
  root.remove();
});

const box = () => root.querySelector('.markdown')!;

describe('Markdown component', () => {
  it('shows finished text at once', () => {
    render(h(Markdown, { text: '# Title\n\nSome *text*.' }), root);
    expect(box().innerHTML).toBe(renderMarkdown('# Title\n\nSome *text*.'));
  });

  it('shows a stream once per frame, equal to a full render when it pauses', async () => {
    const text = '# Plan\n\n- read\n- write\n\n```sh\nmake test\n```\n\nDone with **all** of it.\n';
    let shown = '';
    for (let cut = 4; cut < text.length; cut += 9) {
      shown = text.slice(0, cut);
      render(h(Markdown, { text: shown, streaming: true }), root);
    }
    // Fragments that arrive within one frame are drawn together.
    expect(box().innerHTML).toBe('');
    await nextFrame();
    expect(box().innerHTML).toBe(renderMarkdown(shown));
    render(h(Markdown, { text, streaming: false }), root);
    expect(box().innerHTML).toBe(renderMarkdown(text));
  });

  it('keeps the elements of finished blocks while the reply grows', async () => {
    render(h(Markdown, { text: '# Plan\n\nFirst step.\n\nSecond', streaming: true }), root);
    await nextFrame();
    const heading = box().querySelector('h1');
    render(h(Markdown, { text: '# Plan\n\nFirst step.\n\nSecond step, longer.\n\n| a |\n|---|', streaming: true }), root);
    await nextFrame();
    expect(box().querySelector('h1')).toBe(heading);
    expect(box().querySelector('table')).not.toBeNull();
  });

  it('survives re-renders of its parent', () => {
    const page = (label: string) => h('section', { 'data-label': label }, h(Markdown, { text: 'Kept *here*.' }));
    render(page('one'), root);
    render(page('two'), root);
    expect(box().innerHTML).toBe('<p>Kept <em>here</em>.</p>');
  });
});

describe('links in a reply', () => {
  const click = (selector: string) => {
    const event = new MouseEvent('click', { bubbles: true, cancelable: true });
    box().querySelector(selector)!.dispatchEvent(event);
    return event;
  };

  it.each([
    ['a web link opens externally', '[site](https://example.com/a)', 'a', 'https://example.com/a'],
    ['a mail link opens externally', '[mail](mailto:me@example.com)', 'a', 'mailto:me@example.com'],
    ['a remote image opens externally', '![chart](https://example.com/c.png)', 'a', 'https://example.com/c.png'],
    ['a click on text inside a link', '[**bold** site](http://example.com)', 'strong', 'http://example.com'],
    ['a forbidden address does nothing', '[x](javascript:alert(1))', 'a', null],
    ['a relative address does nothing', '[x](notes.md)', 'a', null],
  ])('%s', (_name, markdown, selector, opened) => {
    render(h(Markdown, { text: markdown }), root);
    const event = click(selector);
    expect(event.defaultPrevented).toBe(true);
    if (opened) expect(openExternal).toHaveBeenCalledWith(opened);
    else expect(openExternal).not.toHaveBeenCalled();
  });

  it('moves to a footnote within the same reply without leaving the page', () => {
    const scrolled = vi.fn();
    render(h(Markdown, { text: 'Claim.[^1]\n\n[^1]: Source.' }), root);
    const note = box().querySelector('#user-content-fn-1') as HTMLElement;
    note.scrollIntoView = scrolled;
    const event = click('sup a');
    expect(event.defaultPrevented).toBe(true);
    expect(scrolled).toHaveBeenCalled();
    expect(openExternal).not.toHaveBeenCalled();
  });
});

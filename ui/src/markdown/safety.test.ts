// @vitest-environment happy-dom
import { describe, expect, it } from 'vitest';
import { expectHarmless } from './fixtures/harmless';
import { renderMarkdown } from './render';

// What a reply written by a hostile prompt could try, and what must show.
const CASES: { name: string; markdown: string; html: string }[] = [
  {
    name: 'a script element is text',
    markdown: '<script>alert(1)</script>',
    html: '&lt;script&gt;alert(1)&lt;/script&gt;',
  },
  {
    name: 'inline HTML with an event handler is text',
    markdown: 'look <img src=x onerror=alert(1)> here',
    html: '<p>look &lt;img src=x onerror=alert(1)&gt; here</p>',
  },
  {
    name: 'an iframe block is text',
    markdown: '<iframe src="https://evil.example"></iframe>',
    html: '&lt;iframe src=&quot;https://evil.example&quot;&gt;&lt;/iframe&gt;',
  },
  { name: 'javascript: link', markdown: '[x](javascript:alert(1))', html: '<p><a href="">x</a></p>' },
  { name: 'scheme in mixed case', markdown: '[x](JaVaScRiPt:alert(1))', html: '<p><a href="">x</a></p>' },
  {
    name: 'scheme hidden behind a character reference',
    markdown: '[x](javascript&#58;alert(1))',
    html: '<p><a href="">x</a></p>',
  },
  { name: 'file: link', markdown: '[x](file:///etc/passwd)', html: '<p><a href="">x</a></p>' },
  {
    name: 'data: link',
    markdown: '[x](data:text/html;base64,PHNjcmlwdD4=)',
    html: '<p><a href="">x</a></p>',
  },
  { name: 'vbscript: link', markdown: '[x](vbscript:msgbox)', html: '<p><a href="">x</a></p>' },
  { name: 'tel: is not on the list', markdown: '[x](tel:123)', html: '<p><a href="">x</a></p>' },
  {
    name: 'javascript: in an autolink',
    markdown: '<javascript:alert(1)>',
    html: '<p><a href="">javascript:alert(1)</a></p>',
  },
  {
    name: 'javascript: through a reference definition',
    markdown: '[x][r]\n\n[r]: javascript:alert(1)',
    html: '<p><a href="">x</a></p>\n',
  },
  {
    name: 'allowed schemes in any case',
    markdown: '[a](HTTPS://example.com) [b](mailto:a@b.c) [c](irc://h/c) [d](ircs://h) [e](xmpp:a@b)',
    html:
      '<p><a href="HTTPS://example.com">a</a> <a href="mailto:a@b.c">b</a> <a href="irc://h/c">c</a> ' +
      '<a href="ircs://h">d</a> <a href="xmpp:a@b">e</a></p>',
  },
  {
    name: 'addresses without a scheme are kept',
    markdown: '[a](/docs/x) [b](docs/a:b) [c](?q=a:b) [d](#frag:x) [e](notes.md)',
    html:
      '<p><a href="/docs/x">a</a> <a href="docs/a:b">b</a> <a href="?q=a:b">c</a> ' +
      '<a href="#frag:x">d</a> <a href="notes.md">e</a></p>',
  },
  {
    name: 'a remote image becomes a link with its text',
    markdown: '![the chart](https://evil.example/track.png "Chart")',
    html: '<p><a href="https://evil.example/track.png" class="image-link" title="Chart">the chart</a></p>',
  },
  {
    name: 'a protocol-relative image is remote too',
    markdown: '![x](//evil.example/x.png)',
    html: '<p><a href="//evil.example/x.png" class="image-link">x</a></p>',
  },
  {
    name: 'an image without text shows its address',
    markdown: '![](https://example.org/i.png)',
    html: '<p><a href="https://example.org/i.png" class="image-link">https://example.org/i.png</a></p>',
  },
  {
    name: 'an image with a forbidden scheme is an empty link',
    markdown: '![doc](data:text/html;base64,PHNjcmlwdD4=)',
    html: '<p><a href="" class="image-link">doc</a></p>',
  },
  {
    name: 'an inline image stays an image',
    markdown: '![dot](data:image/png;base64,iVBORw0KGgo=)',
    html: '<p><img src="data:image/png;base64,iVBORw0KGgo=" alt="dot" /></p>',
  },
  {
    name: 'a remote image inside a link shows its text inside that link',
    markdown: '[![logo](https://x.example/y.png)](https://example.com)',
    html: '<p><a href="https://example.com"><span class="image-link">logo</span></a></p>',
  },
  {
    name: 'literal autolinks',
    markdown: 'www.example.com and https://example.org/a?b=1 and me@example.com',
    html:
      '<p><a href="http://www.example.com">www.example.com</a> and ' +
      '<a href="https://example.org/a?b=1">https://example.org/a?b=1</a> and ' +
      '<a href="mailto:me@example.com">me@example.com</a></p>',
  },
];

describe('rendering hostile replies', () => {
  it.each(CASES)('$name', ({ markdown, html }) => {
    const rendered = renderMarkdown(markdown);
    expect(rendered).toBe(html);
    expectHarmless(rendered, markdown);
  });
});

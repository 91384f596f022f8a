// Runs in the bridge's private script world, in the app's top frame only. It
// is the one way to the shell's message handler, which exists in this world
// alone: frames of other origins and the page's own world cannot reach it.
// It also carries out the platform behaviour of the page: web and mail links
// that should open outside, and the window-drag regions.
(() => {
  'use strict';
  const handler = window.webkit.messageHandlers.kestrova;
  const CALL = 'kestrova:call';
  const DELIVER = 'kestrova:deliver';

  // Whether the user has just clicked or typed: the shell opens links only then.
  const userActive = () => Boolean(navigator.userActivation && navigator.userActivation.isActive);
  const post = (text) => handler.postMessage({ text, gesture: userActive() });
  const postShell = (name, args) => post(JSON.stringify({ kind: 'shell', name, args }));

  document.addEventListener(CALL, (event) => {
    if (typeof event.detail === 'string') post(event.detail);
  });

  // The shell calls this with a batch of replies and events as one string.
  window.kestrovaRelay = Object.freeze({
    deliver(text) {
      document.dispatchEvent(new CustomEvent(DELIVER, { detail: text }));
    },
  });

  // Links: a primary click without Meta or Alt, not cancelled by the page,
  // on a link with target "_blank" or held with Ctrl or Shift, to a web,
  // mail or phone address, opens in the system's handler instead.
  const EXTERNAL = new Set(['http:', 'https:', 'mailto:', 'tel:']);
  window.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const anchor = event.composedPath().find((node) => node instanceof HTMLAnchorElement);
    if (!anchor || !anchor.href) return;
    if (anchor.target !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    let protocol;
    try {
      protocol = new URL(anchor.href).protocol;
    } catch {
      return;
    }
    if (!EXTERNAL.has(protocol)) return;
    event.preventDefault();
    postShell('open_external', { url: anchor.href });
  });

  // Drag regions: pressing an element marked `data-drag-region`, or anything
  // inside it that is not a control, moves the window; a double press
  // maximises or restores it.
  const CONTROLS =
    'a[href], button, input, select, textarea, label, summary, video[controls], ' +
    '[contenteditable]:not([contenteditable="false"]), [role="button"], [role="link"], ' +
    '[role="menuitem"], [role="checkbox"], [role="switch"], [role="tab"], [data-no-drag]';
  window.addEventListener('mousedown', (event) => {
    if (event.defaultPrevented || event.button !== 0) return;
    for (const node of event.composedPath()) {
      if (!(node instanceof Element)) return;
      if (node.matches(CONTROLS)) return;
      if (node.hasAttribute('data-drag-region')) {
        event.preventDefault();
        postShell(event.detail === 2 ? 'toggle_maximize' : 'start_drag', {});
        return;
      }
    }
  });

  document.addEventListener('DOMContentLoaded', () => postShell('page_loaded', {}), { once: true });
})();

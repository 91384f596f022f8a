// The page's view of the bridge, injected into the app's top frame before any
// of its own scripts. It defines `window.kestrova` and nothing else; the way
// to the core is the relay in a private script world, reached through DOM
// events on this document, which no other frame can touch.
(() => {
  'use strict';
  if (window.kestrova) return;

  const CALL = 'kestrova:call';
  const DELIVER = 'kestrova:deliver';
  // The shell's notice that the window is closing; it waits for our answer.
  const CLOSE_REQUEST = 'window:close-requested';
  const page =
    typeof crypto.randomUUID === 'function'
      ? crypto.randomUUID()
      : String(Math.random()).slice(2) + String(Date.now());
  let nextId = 1;
  const pending = new Map();
  const listeners = new Map();

  function send(kind, name, args) {
    return new Promise((resolve, reject) => {
      const id = nextId++;
      let text;
      try {
        text = JSON.stringify({ kind, page, id, name, args: args === undefined ? {} : args });
      } catch (error) {
        reject(`cannot send the arguments of \`${name}\`: ${error}`);
        return;
      }
      pending.set(id, { resolve, reject });
      document.dispatchEvent(new CustomEvent(CALL, { detail: text }));
    });
  }

  function report(error) {
    setTimeout(() => {
      throw error;
    });
  }

  document.addEventListener(DELIVER, (event) => {
    if (typeof event.detail !== 'string') return;
    let batch;
    try {
      batch = JSON.parse(event.detail);
    } catch (error) {
      report(error);
      return;
    }
    for (const item of batch) {
      if (typeof item.event === 'string') {
        const results = [];
        for (const handler of [...(listeners.get(item.event) || [])]) {
          try {
            results.push(handler(item.payload));
          } catch (error) {
            report(error);
          }
        }
        // The window closes once every handler's work has settled.
        if (item.event === CLOSE_REQUEST) {
          Promise.allSettled(results).then(() => send('shell', 'close_ready', {}));
        }
        continue;
      }
      if (item.page !== page) continue;
      const call = pending.get(item.id);
      if (!call) continue;
      pending.delete(item.id);
      if ('error' in item) call.reject(item.error);
      else call.resolve(item.ok);
    }
  });

  const bridge = Object.freeze({
    invoke: (name, args) => send('call', String(name), args),
    listen(eventName, handler) {
      if (typeof handler !== 'function') throw new TypeError('handler must be a function');
      const name = String(eventName);
      if (!listeners.has(name)) listeners.set(name, new Set());
      const entry = (payload) => handler(payload);
      listeners.get(name).add(entry);
      return () => {
        listeners.get(name)?.delete(entry);
      };
    },
    pickFolder: (title) => send('shell', 'pick_folder', { title: String(title) }),
    openExternal: (url) => send('shell', 'open_external', { url: String(url) }),
  });
  Object.defineProperty(window, 'kestrova', { value: bridge, enumerable: false });
})();

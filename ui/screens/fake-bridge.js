// A stand-in for the shell's `window.kestrova`, injected before the built page
// loads. It answers commands from the scenario in `window.__scenario` and lets
// the test emit agent events and finish turns through `window.__fake`.
(() => {
  'use strict';
  const scenario = window.__scenario || {};
  const listeners = new Map();
  const calls = [];
  const sends = [];
  const user = scenario.user === undefined ? { name: 'Ada Lindqvist', email: 'ada@example.com' } : scenario.user;
  const signedIn = scenario.signedIn !== false;

  const workspaces = { work: null, code: null, ...scenario.workspaces };
  // Folder path → its entries as list_folder returns them; file path → { content, binary }.
  const folders = scenario.folders || {};
  const files = scenario.files || {};
  const picks = [...(scenario.picks || [])];
  const fail = (text) => {
    throw text;
  };
  const answers = {
    auth_snapshot: () => ({
      user: signedIn ? user : null,
      guest: scenario.guest === true,
      signedIn,
      baseUrl: 'https://kestrova.com',
    }),
    store_load: () => scenario.conversations || [],
    get_settings: () => ({ base_url: 'https://kestrova.com', model: scenario.model || 'kavri-5', theme: scenario.theme || 'white' }),
    get_workspaces: () => ({ ...workspaces }),
    // Only folders the scenario lists exist, as the core accepts existing folders only.
    set_workspace: ({ page, path }) => {
      if (path !== null && path !== undefined && !folders[path]) fail(`Not a folder: ${path}`);
      workspaces[page] = path ?? null;
      return { ...workspaces };
    },
    list_folder: ({ path }) => (folders[path] ? folders[path] : fail(`Cannot open ${path}: No such file or directory (os error 2)`)),
    read_text_file: ({ path }) =>
      path in files ? { truncated: false, binary: false, ...files[path] } : fail(`Cannot read ${path}: No such file or directory (os error 2)`),
    auth_me: () => (signedIn ? user : null),
    auth_login: () => (scenario.loginError ? fail(scenario.loginError) : user),
    auth_register: () => (scenario.registerError ? fail(scenario.registerError) : user),
    auth_guest: () => null,
    auth_logout: () => null,
    set_settings: () => null,
    store_save: () => null,
    stop_generation: () => null,
    resolve_permission: () => null,
    // Service requests by "METHOD path": scenario.apiErrors fails them, the
    // memory and history reads answer from the scenario, the rest succeed.
    api_request: ({ method, path }) => {
      const key = `${method} ${path}`;
      const error = (scenario.apiErrors || {})[key];
      if (error) return fail(error);
      if (key === 'GET /api/memory?limit=50') return { memories: scenario.memories || [] };
      if (key === 'GET /api/chat/history') return { conversations: scenario.history || [] };
      return null;
    },
    list_permissions: () => scenario.grants || [],
    reset_permissions: () => null,
    revoke_permission: () => null,
    // scenario.undo: 'hold' never answers, any other text is the refusal.
    undo_tool_calls: () => (scenario.undo === 'hold' ? new Promise(() => {}) : scenario.undo ? fail(scenario.undo) : null),
    send_message: (args) => new Promise((resolve, reject) => sends.push({ args, resolve, reject })),
  };

  window.kestrova = Object.freeze({
    invoke(name, args) {
      calls.push([name, args]);
      try {
        const answer = answers[name] ? answers[name](args) : null;
        return Promise.resolve(answer);
      } catch (error) {
        return Promise.reject(error);
      }
    },
    listen(name, handler) {
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(handler);
      return () => listeners.get(name).delete(handler);
    },
    pickFolder(title) {
      calls.push(['pickFolder', title]);
      return Promise.resolve(picks.length ? picks.shift() : null);
    },
    openExternal: () => Promise.resolve(null),
  });

  window.__fake = {
    calls,
    /** The conversation of the latest turn. */
    conversation: () => (sends.length ? sends[sends.length - 1].args.conversationId : null),
    emit(name, payload) {
      for (const handler of [...(listeners.get(name) || [])]) handler(payload);
    },
    /** Emits agent events for the latest turn: [[kind, fields], ...]. */
    stream(events) {
      const conversationId = window.__fake.conversation();
      for (const [kind, fields] of events) window.__fake.emit(`agent:${kind}`, { conversationId, ...fields });
    },
    finish() {
      const send = sends[sends.length - 1];
      window.__fake.stream([['done', {}]]);
      send.resolve(null);
    },
  };
})();

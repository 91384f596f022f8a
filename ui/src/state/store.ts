// The one interface state record. Every change is a function of the latest
// state, applied at once; the view hears about changes at most once per
// animation frame, so a fast stream of fragments costs one render a frame.

export type Listener = () => void;
export type Schedule = (run: () => void) => void;

export interface Store<S> {
  get(): S;
  update(change: (state: S) => S): void;
  /** Called after changes, once per scheduled flush. Returns the unsubscribe function. */
  subscribe(listener: Listener): () => void;
  /** Called synchronously with the previous and next state after every change. */
  watch(watcher: (previous: S, next: S) => void): () => void;
}

export function frameSchedule(run: () => void): void {
  if (typeof requestAnimationFrame === 'function') requestAnimationFrame(run);
  else setTimeout(run, 16);
}

export function createStore<S>(initial: S, schedule: Schedule = frameSchedule): Store<S> {
  let state = initial;
  let queued = false;
  const listeners = new Set<Listener>();
  const watchers = new Set<(previous: S, next: S) => void>();

  const notify = () => {
    queued = false;
    for (const listener of [...listeners]) listener();
  };

  return {
    get: () => state,
    update(change) {
      const previous = state;
      const next = change(previous);
      if (next === previous) return;
      state = next;
      for (const watcher of [...watchers]) watcher(previous, next);
      if (!queued) {
        queued = true;
        schedule(notify);
      }
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },
    watch(watcher) {
      watchers.add(watcher);
      return () => void watchers.delete(watcher);
    },
  };
}

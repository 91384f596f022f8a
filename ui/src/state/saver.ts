// Saving the conversation list: one write 400 ms after the last change.
// Saving stays held back until the stored list has been read, because a save
// before that would replace the stored conversations with whatever little is
// in memory. A pending save can be written out at once (when the window closes).

export interface Timers {
  set(run: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

export const realTimers: Timers = {
  set: (run, ms) => setTimeout(run, ms),
  clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export const SAVE_DELAY_MS = 400;

export interface Saver {
  /** The stored list has been read: saves may go ahead from now on. */
  release(): void;
  readonly released: boolean;
  /** The list changed: (re)start the wait. Ignored while held back. */
  schedule(): void;
  /** Writes a pending save now; resolves when it has been answered. */
  flush(): Promise<void>;
}

export function createSaver(
  current: () => unknown,
  save: (data: unknown) => Promise<unknown>,
  timers: Timers = realTimers,
): Saver {
  let released = false;
  let timer: unknown = null;

  const write = async () => {
    timer = null;
    try {
      await save(current());
    } catch {
      // A failed save is not shown; the next change tries again.
    }
  };

  return {
    release() {
      released = true;
    },
    get released() {
      return released;
    },
    schedule() {
      if (!released) return;
      if (timer !== null) timers.clear(timer);
      timer = timers.set(() => void write(), SAVE_DELAY_MS);
    },
    flush() {
      if (timer === null) return Promise.resolve();
      timers.clear(timer);
      return write();
    },
  };
}

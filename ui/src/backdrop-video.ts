// The backdrop video is read once per run, in full, into memory; every
// backdrop shown afterwards plays that one copy. A failed read is not retried:
// the picture alone shows for the rest of the run.

export type FetchBytes = (path: string) => Promise<Blob>;

export interface VideoSource {
  /** The blob address of the video, or null while loading or after a failure. */
  current(): string | null;
  /** Resolves with the blob address, or null when the read failed. */
  load(): Promise<string | null>;
}

export function createVideoSource(
  path: string,
  fetchBytes: FetchBytes,
  toUrl: (blob: Blob) => string,
): VideoSource {
  let url: string | null = null;
  let pending: Promise<string | null> | null = null;
  return {
    current: () => url,
    load() {
      pending ??= fetchBytes(path).then(
        (blob) => (url = toUrl(blob)),
        () => null,
      );
      return pending;
    },
  };
}

async function fetchWhole(path: string): Promise<Blob> {
  const response = await fetch(path);
  if (!response.ok) throw new Error(`${path}: ${response.status}`);
  return response.blob();
}

export const backdropVideo = createVideoSource('/code-bg.mp4', fetchWhole, (blob) =>
  URL.createObjectURL(blob),
);

// The video costs a core or more to decode and composite, so it plays only
// while someone may be looking: the page visible, the window focused, and
// some input within the last minute. Paused, its current frame stays as a
// still picture.

/** How long without input before the video pauses. */
export const IDLE_PAUSE_MS = 60_000;

const INPUT_EVENTS = ['pointermove', 'pointerdown', 'keydown', 'wheel', 'touchstart'] as const;

export interface PlaybackDocument extends EventTarget {
  readonly visibilityState: DocumentVisibilityState;
  hasFocus(): boolean;
}

/**
 * Calls `onChange(true)` when the video should play and `onChange(false)`
 * when it should pause: once at the start, then on every change. Returns a
 * function that stops watching.
 */
export function watchPlayback(
  doc: PlaybackDocument,
  win: EventTarget,
  onChange: (play: boolean) => void,
  idleMs = IDLE_PAUSE_MS,
): () => void {
  let lastInput = Date.now();
  let idle = false;
  let playing: boolean | null = null;
  let timer: ReturnType<typeof setTimeout> | undefined;

  const update = () => {
    const play = doc.visibilityState === 'visible' && doc.hasFocus() && !idle;
    if (play !== playing) {
      playing = play;
      onChange(play);
    }
  };
  // One timer per minute rather than one per input event: when it fires
  // early because input came meanwhile, it waits for the rest.
  const armIdleTimer = () => {
    clearTimeout(timer);
    const left = lastInput + idleMs - Date.now();
    timer = setTimeout(() => {
      if (Date.now() - lastInput >= idleMs) {
        idle = true;
        timer = undefined;
        update();
      } else {
        armIdleTimer();
      }
    }, Math.max(0, left));
  };
  // Input, focus coming back and the page being shown all count as someone
  // looking again.
  const onActivity = () => {
    if (doc.visibilityState !== 'visible') return update();
    lastInput = Date.now();
    if (idle || timer === undefined) {
      idle = false;
      armIdleTimer();
    }
    update();
  };
  const listen = { capture: true, passive: true } as const;
  for (const type of INPUT_EVENTS) win.addEventListener(type, onActivity, listen);
  win.addEventListener('focus', onActivity);
  win.addEventListener('blur', update);
  doc.addEventListener('visibilitychange', onActivity);
  armIdleTimer();
  update();
  return () => {
    clearTimeout(timer);
    for (const type of INPUT_EVENTS) win.removeEventListener(type, onActivity, listen);
    win.removeEventListener('focus', onActivity);
    win.removeEventListener('blur', update);
    doc.removeEventListener('visibilitychange', onActivity);
  };
}

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createVideoSource, IDLE_PAUSE_MS, watchPlayback } from './backdrop-video';

describe('backdrop video source', () => {
  it('reads the file once however many backdrops ask for it', async () => {
    const fetchBytes = vi.fn(async () => new Blob(['video']));
    const source = createVideoSource('/code-bg.mp4', fetchBytes, () => 'blob:app://localhost/1');
    expect(source.current()).toBeNull();
    const [first, second] = await Promise.all([source.load(), source.load()]);
    expect(await source.load()).toBe('blob:app://localhost/1');
    expect(first).toBe('blob:app://localhost/1');
    expect(second).toBe(first);
    expect(source.current()).toBe(first);
    expect(fetchBytes).toHaveBeenCalledTimes(1);
    expect(fetchBytes).toHaveBeenCalledWith('/code-bg.mp4');
  });

  it('leaves only the picture after a failed read and does not try again', async () => {
    const fetchBytes = vi.fn(async () => {
      throw new Error('404');
    });
    const source = createVideoSource('/code-bg.mp4', fetchBytes, () => 'unused');
    expect(await source.load()).toBeNull();
    expect(await source.load()).toBeNull();
    expect(source.current()).toBeNull();
    expect(fetchBytes).toHaveBeenCalledTimes(1);
  });
});

/** A document and window whose visibility, focus and input the test sets. */
function fakeWindow() {
  const doc = Object.assign(new EventTarget(), {
    visibilityState: 'visible' as DocumentVisibilityState,
    focused: true,
    hasFocus() {
      return this.focused;
    },
  });
  const win = new EventTarget();
  return {
    doc,
    win,
    hide() {
      doc.visibilityState = 'hidden';
      doc.dispatchEvent(new Event('visibilitychange'));
    },
    show() {
      doc.visibilityState = 'visible';
      doc.dispatchEvent(new Event('visibilitychange'));
    },
    blur() {
      doc.focused = false;
      win.dispatchEvent(new Event('blur'));
    },
    focus() {
      doc.focused = true;
      win.dispatchEvent(new Event('focus'));
    },
    input(type = 'pointermove') {
      win.dispatchEvent(new Event(type));
    },
  };
}

describe('backdrop playback', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function watch(setup?: (view: ReturnType<typeof fakeWindow>) => void) {
    const view = fakeWindow();
    setup?.(view);
    const calls: boolean[] = [];
    const stop = watchPlayback(view.doc, view.win, (play) => calls.push(play));
    return { view, calls, stop };
  }

  it('plays at once when the window is shown and focused, and says so only on changes', () => {
    const { view, calls } = watch();
    expect(calls).toEqual([true]);
    view.input();
    view.focus();
    expect(calls).toEqual([true]);
  });

  it('starts paused in a window without focus, and plays when it gets focus', () => {
    const { view, calls } = watch((v) => {
      v.doc.focused = false;
    });
    expect(calls).toEqual([false]);
    view.focus();
    expect(calls).toEqual([false, true]);
  });

  it.each([
    ['hidden or minimised', 'hide', 'show'],
    ['unfocused', 'blur', 'focus'],
  ] as const)('pauses while %s and resumes after', (_name, away, back) => {
    const { view, calls } = watch();
    view[away]();
    expect(calls).toEqual([true, false]);
    view.input('keydown');
    expect(calls).toEqual([true, false]);
    view[back]();
    expect(calls).toEqual([true, false, true]);
  });

  it('pauses after a minute without input, whatever input came before', () => {
    const { view, calls } = watch();
    vi.advanceTimersByTime(40_000);
    view.input('wheel');
    vi.advanceTimersByTime(59_000);
    expect(calls).toEqual([true]);
    vi.advanceTimersByTime(1_000);
    expect(calls).toEqual([true, false]);
  });

  it.each(['pointermove', 'pointerdown', 'keydown', 'wheel', 'touchstart'])(
    'resumes on %s after idling, and idles again a minute later',
    (type) => {
      const { view, calls } = watch();
      vi.advanceTimersByTime(IDLE_PAUSE_MS);
      expect(calls).toEqual([true, false]);
      view.input(type);
      expect(calls).toEqual([true, false, true]);
      vi.advanceTimersByTime(IDLE_PAUSE_MS);
      expect(calls).toEqual([true, false, true, false]);
    },
  );

  it('counts focus coming back as someone looking again', () => {
    const { view, calls } = watch();
    view.blur();
    vi.advanceTimersByTime(5 * IDLE_PAUSE_MS);
    view.focus();
    expect(calls).toEqual([true, false, true]);
    vi.advanceTimersByTime(IDLE_PAUSE_MS - 1);
    expect(calls).toEqual([true, false, true]);
  });

  it('input on a hidden page does not play the video', () => {
    const { view, calls } = watch();
    view.hide();
    view.input();
    vi.advanceTimersByTime(IDLE_PAUSE_MS);
    view.input();
    expect(calls).toEqual([true, false]);
  });

  it('stops listening and leaves no timer behind when stopped', () => {
    const { view, calls, stop } = watch();
    stop();
    view.blur();
    view.focus();
    vi.advanceTimersByTime(2 * IDLE_PAUSE_MS);
    expect(calls).toEqual([true]);
    expect(vi.getTimerCount()).toBe(0);
  });
});

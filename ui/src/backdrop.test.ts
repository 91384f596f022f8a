// @vitest-environment happy-dom
import { h, render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Backdrop } from './backdrop';
import { backdropVideo } from './backdrop-video';

let root: HTMLElement;

function prefersReducedMotion(reduce: boolean) {
  vi.stubGlobal('matchMedia', (query: string) => ({
    matches: reduce && query.includes('prefers-reduced-motion: reduce'),
    addEventListener() {},
    removeEventListener() {},
  }));
}

beforeEach(() => {
  root = document.createElement('div');
  document.body.append(root);
  vi.spyOn(document, 'hasFocus').mockReturnValue(true);
  vi.spyOn(document, 'visibilityState', 'get').mockReturnValue('visible');
});

afterEach(() => {
  render(null, root);
  root.remove();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('Backdrop', () => {
  it('shows only the picture, and reads no video, when reduced motion is asked for', async () => {
    prefersReducedMotion(true);
    const load = vi.spyOn(backdropVideo, 'load');
    await act(async () => render(h(Backdrop, {}), root));
    expect(root.querySelector('.backdrop')).not.toBeNull();
    expect(root.querySelector('video')).toBeNull();
    expect(load).not.toHaveBeenCalled();
  });

  it('plays the video while the window has focus and pauses it when focus leaves', async () => {
    prefersReducedMotion(false);
    vi.spyOn(backdropVideo, 'load').mockResolvedValue('blob:app://localhost/video');
    const play = vi.spyOn(HTMLMediaElement.prototype, 'play').mockResolvedValue(undefined);
    const pause = vi.spyOn(HTMLMediaElement.prototype, 'pause').mockImplementation(() => {});
    await act(async () => render(h(Backdrop, {}), root));
    // The loaded address arrives a tick later, and playback starts after it.
    await vi.waitFor(() => expect(play).toHaveBeenCalledTimes(1));
    const video = root.querySelector('video')!;
    expect(video.getAttribute('src')).toBe('blob:app://localhost/video');
    expect(video.getAttribute('poster')).toBe('/hq720.jpg');
    expect(video.loop).toBe(true);
    expect(video.muted).toBe(true);

    vi.mocked(document.hasFocus).mockReturnValue(false);
    window.dispatchEvent(new Event('blur'));
    expect(pause).toHaveBeenCalledTimes(1);
  });
});

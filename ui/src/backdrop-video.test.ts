import { describe, expect, it, vi } from 'vitest';
import { createVideoSource } from './backdrop-video';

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

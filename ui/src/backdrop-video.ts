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

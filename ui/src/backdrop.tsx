import { useEffect, useRef, useState } from 'preact/hooks';
import { backdropVideo, watchPlayback } from './backdrop-video';
import './backdrop.css';

const REDUCED_MOTION = '(prefers-reduced-motion: reduce)';

/** Whether the system asks for reduced motion, following changes. */
function usePrefersReducedMotion(): boolean {
  const query = typeof matchMedia === 'function' ? matchMedia(REDUCED_MOTION) : null;
  const [reduced, setReduced] = useState(query?.matches ?? false);
  useEffect(() => {
    if (!query) return;
    const follow = () => setReduced(query.matches);
    query.addEventListener('change', follow);
    return () => query.removeEventListener('change', follow);
  }, []);
  return reduced;
}

/**
 * The picture, and over it the looping video once its one copy is loaded.
 * The video plays only while someone may be looking (see `watchPlayback`);
 * with reduced motion asked for, the picture alone shows and the video is
 * not even read.
 */
export function Backdrop() {
  const reduced = usePrefersReducedMotion();
  const [videoUrl, setVideoUrl] = useState(backdropVideo.current());
  const video = useRef<HTMLVideoElement>(null);

  useEffect(() => {
    if (reduced) return;
    let live = true;
    backdropVideo.load().then((url) => live && setVideoUrl(url));
    return () => {
      live = false;
    };
  }, [reduced]);

  const showVideo = !reduced && videoUrl !== null;
  useEffect(() => {
    const element = video.current;
    if (!showVideo || !element) return;
    return watchPlayback(document, window, (play) => {
      // play() rejects when the element is paused again before it started.
      if (play) element.play().catch(() => {});
      else element.pause();
    });
  }, [showVideo, videoUrl]);

  return (
    <div class="backdrop" aria-hidden="true">
      {showVideo && (
        <video
          ref={video}
          class="backdrop-video"
          src={videoUrl}
          poster="/hq720.jpg"
          muted
          loop
          playsInline
        />
      )}
    </div>
  );
}

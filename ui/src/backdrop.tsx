import { useEffect, useState } from 'preact/hooks';
import { backdropVideo } from './backdrop-video';

/** The picture, and over it the looping video once its one copy is loaded. */
export function Backdrop() {
  const [videoUrl, setVideoUrl] = useState(backdropVideo.current());
  useEffect(() => {
    let live = true;
    backdropVideo.load().then((url) => live && setVideoUrl(url));
    return () => {
      live = false;
    };
  }, []);
  return (
    <div class="backdrop" aria-hidden="true">
      {videoUrl && (
        <video
          class="backdrop-video"
          src={videoUrl}
          poster="/hq720.jpg"
          muted
          loop
          autoplay
          playsInline
        />
      )}
    </div>
  );
}

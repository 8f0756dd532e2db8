// Images and audio of chats, the images panel and previews: a thumbnail that opens the
// full image over the page on click, and a player for audio files.
import { useSignal } from '@preact/signals';
import { isAudioPath, isImagePath, localImgUrl, mediaRefs } from './media';
import './media.css';

export function Thumb({ path, alt = '', quiet = false }: { path: string; alt?: string; quiet?: boolean }) {
  const open = useSignal(false);
  const failed = useSignal(false);
  if (failed.value && quiet) return null;
  if (failed.value) return <span class="media-missing" title={path}>图片无法显示</span>;
  return (
    <>
      <img
        class="media-thumb"
        data-testid="media-thumb"
        src={localImgUrl(path)}
        alt={alt || path}
        title={path}
        loading="lazy"
        onError={() => (failed.value = true)}
        onClick={(e) => {
          e.stopPropagation();
          open.value = true;
        }}
      />
      {open.value && (
        <div class="media-full" data-testid="media-full" onClick={(e) => {
          e.stopPropagation();
          open.value = false;
        }}>
          <img src={localImgUrl(path, true)} alt={alt || path} />
        </div>
      )}
    </>
  );
}

export function AudioPlayer({ path }: { path: string }) {
  return <audio class="media-audio" data-testid="media-audio" controls preload="none" src={localImgUrl(path, true)} title={path} />;
}

// The right view for a path: a thumbnail, a player, or nothing.
export function MediaOf({ path, quiet = false }: { path: string; quiet?: boolean }) {
  if (isImagePath(path)) return <Thumb path={path} quiet={quiet} />;
  if (isAudioPath(path)) return <AudioPlayer path={path} />;
  return null;
}

// The images and audio files a chat message names, shown under its text.
export function MessageMedia({ text, workDir = '' }: { text: string; workDir?: string }) {
  const refs = mediaRefs(text, workDir);
  if (refs.length === 0) return null;
  return (
    <div class="message-media" data-testid="message-media">
      {refs.map((r) => (
        <MediaOf key={r.path} path={r.path} quiet={!r.explicit} />
      ))}
    </div>
  );
}

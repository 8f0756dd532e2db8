// The file panel's preview of one file, by its type: an image is shown as an image from
// the program's local-image endpoint (a thumbnail for large ones, the whole file on
// request), a PDF gets a note (the page cannot read it), and anything else the text the
// hub reads (its first 1 MiB; binary files and large ones are refused with the hub's text).
import { useSignal } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import { call, errorText } from '../../api/bridge';
import type { FileContentResult, FileEntry } from '../../api/types';
import { localImgUrl } from '../media/media';
import { baseName, sizeText } from './tree';

// Smaller files come back whole anyway (the endpoint scales from 200 KiB up).
const kThumbnailFrom = 200 * 1024;

interface Shown {
  entry?: FileEntry;
  text?: FileContentResult;
  error?: string;
}

// The type of a file known only by path (search hits) comes from the hub.
async function describe(path: string, entry?: FileEntry): Promise<FileEntry> {
  return entry ?? (await call('GetFileInfo', path));
}

export function FilePreview({ path, entry, onClose }: { path: string; entry?: FileEntry; onClose: () => void }) {
  const shown = useSignal<Shown>({});
  const full = useSignal(false);
  const broken = useSignal(false);

  useEffect(() => {
    let live = true;
    shown.value = {};
    full.value = false;
    broken.value = false;
    const load = async () => {
      const info = await describe(path, entry);
      if (info.fileType === 'image' || info.fileType === 'pdf') return { entry: info };
      return { entry: info, text: await call('ReadFileContent', path) };
    };
    load().then(
      (s) => live && (shown.value = s),
      (e) => live && (shown.value = { error: errorText(e) }),
    );
    return () => {
      live = false;
    };
  }, [path, entry]);

  const { entry: info, text, error } = shown.value;
  const size = text ? text.totalSize : info?.size;
  return (
    <div class="fx-preview" data-path={path} data-kind={info?.fileType ?? ''}>
      <div class="fx-preview-head">
        <span>{baseName(path)}</span>
        {size !== undefined && (
          <span class="fx-meta">
            {sizeText(size)}
            {text?.truncated ? '（仅显示前 1 MB）' : ''}
          </span>
        )}
        {info?.fileType === 'image' && !broken.value && info.size >= kThumbnailFrom && (
          <button class="fx-preview-full" onClick={() => (full.value = !full.value)}>
            {full.value ? '缩略图' : '原图'}
          </button>
        )}
        <button class="fx-preview-close" onClick={onClose}>
          ×
        </button>
      </div>
      {error && <div class="error-text">{error}</div>}
      {info?.fileType === 'image' &&
        (broken.value ? (
          <div class="fx-preview-note">无法显示此图片</div>
        ) : (
          <div class="fx-preview-media">
            <img
              class="fx-preview-image"
              src={localImgUrl(path, full.value)}
              alt={baseName(path)}
              onError={() => (broken.value = true)}
            />
          </div>
        ))}
      {info?.fileType === 'pdf' && <div class="fx-preview-note">PDF 文件无法在此预览，请用其他程序打开。</div>}
      {text && <pre class="fx-preview-text">{text.content}</pre>}
    </div>
  );
}

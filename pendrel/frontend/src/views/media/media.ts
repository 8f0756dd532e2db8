// Addresses of local and ssh:// files on the program's own image endpoint: a thumbnail
// (images of 200 KiB and more come scaled to at most 800 pixels wide) or the file itself.
const IMAGE_EXTS = ['.png', '.jpg', '.jpeg', '.gif', '.webp', '.bmp', '.ico', '.svg'];
const AUDIO_EXTS = ['.wav', '.wave', '.mp3', '.m4a', '.flac', '.ogg', '.oga', '.aac', '.opus', '.webm', '.aiff', '.aif', '.wma'];

export function extensionOf(path: string): string {
  const sep = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  const dot = path.lastIndexOf('.');
  return dot > sep ? path.slice(dot).toLowerCase() : '';
}

export const isImagePath = (path: string) => IMAGE_EXTS.includes(extensionOf(path));
export const isAudioPath = (path: string) => AUDIO_EXTS.includes(extensionOf(path));

export function localImgUrl(path: string, full = false): string {
  return `/local-img?p=${encodeURIComponent(path)}${full ? '&full=1' : ''}`;
}

// Base64 text of a clipboard PNG, as GetClipboardImage gives it, as bytes for SaveTempImage.
export function base64Bytes(text: string): number[] {
  const bin = atob(text);
  const out = new Array<number>(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

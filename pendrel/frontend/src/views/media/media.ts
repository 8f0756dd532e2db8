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

// A reference to an image or audio file found in a chat message.
export interface MediaRef {
  path: string;
  // Named on purpose (a Markdown image or link): a broken one says so, while a word in
  // prose that only looks like a file name disappears quietly when it is not there.
  explicit: boolean;
}

const kMaxRefs = 12;

function isAbsolute(path: string): boolean {
  return path.startsWith('/') || /^[a-z]:[\\/]/i.test(path) || /^ssh:\/\//i.test(path);
}

function joinPath(dir: string, rel: string): string {
  const clean = rel.replace(/^\.[\\/]/, '');
  const sep = dir.includes('\\') && !/^ssh:\/\//i.test(dir) ? '\\' : '/';
  return dir.replace(/[\\/]+$/, '') + sep + clean;
}

// The file a written reference means, or '' when it is none the image endpoint may serve:
// web addresses, data: pictures and home-relative names are left alone; a relative name
// lies in the topic's work folder (local or ssh://).
export function resolveMediaPath(raw: string, workDir = ''): string {
  let p = raw.trim();
  if (p.startsWith('<') && p.endsWith('>')) p = p.slice(1, -1);
  if (/^file:\/\//i.test(p)) {
    try {
      p = decodeURIComponent(p.replace(/^file:\/\/(localhost)?/i, ''));
    } catch {
      return '';
    }
  }
  if (!p || /^[a-z][a-z0-9+.-]*:(?![\\/])/i.test(p) || /^(https?|ftp|data|pendrel):/i.test(p)) return '';
  if (p.startsWith('~') || p.includes('\n')) return '';
  if (!isImagePath(p) && !isAudioPath(p)) return '';
  if (isAbsolute(p)) return p;
  if (!workDir || p.startsWith('../') || p.startsWith('..\\')) return '';
  return joinPath(workDir, p);
}

// Punctuation that ends a sentence or wraps a name in prose, both Latin and CJK.
const kEdge = /^[\s"'`“”‘’«»(（\[【<]+|[\s"'`“”‘’«»)）\]】>,，。;；:：!！?？、]+$/g;

// Image and audio files a message names, each once (Markdown targets first, then the rest
// in order of appearance): Markdown
// images and links, names in quotes or backticks (paths with spaces, as attachments are
// sent), and bare words that are paths.
export function mediaRefs(text: string, workDir = ''): MediaRef[] {
  const out: MediaRef[] = [];
  const seen = new Set<string>();
  const add = (raw: string, explicit: boolean) => {
    const path = resolveMediaPath(raw, workDir);
    if (!path || seen.has(path) || out.length >= kMaxRefs) return;
    seen.add(path);
    out.push({ path, explicit });
  };
  let rest = text;
  // Markdown images and links first; their text is then blanked so the bare-word pass
  // does not see the same target again with brackets around it.
  rest = rest.replace(/(!?)\[[^\]\n]*\]\(\s*(<[^>\n]+>|[^)\s]+)(?:\s+"[^"\n]*")?\s*\)/g, (_m, _bang: string, target: string) => {
    add(target, true);
    return ' ';
  });
  rest = rest.replace(/"([^"\n]+)"|`([^`\n]+)`|“([^”\n]+)”/g, (m, a?: string, b?: string, c?: string) => {
    const inner = a ?? b ?? c ?? '';
    if (resolveMediaPath(inner, workDir)) {
      add(inner, false);
      return ' ';
    }
    return m;
  });
  // Full-width punctuation parts words too: Chinese prose puts no space before a name.
  for (const word of rest.split(/[\s：，。；！？、（）【】「」“”‘’]+/)) {
    const w = word.replace(kEdge, '');
    if (w) add(w, false);
  }
  return out;
}

// Pasting into a composer: files copied in a file manager (their paths, read natively,
// since the web view does not give them) and screenshots (stored as a temporary PNG with
// SaveTempImage) become attachments shown above the box; a send puts their paths after
// the text. Plain text pastes as usual. Files dropped onto the composer from the desktop
// become attachments too (the composer's element takes dropRef).
import { useSignal } from '@preact/signals';
import { useEffect, useRef } from 'preact/hooks';
import { call, errorText } from '../../api/bridge';
import { type FileDropDetail, kDomFileDrop } from '../../lib/fileDrop';
import { Thumb } from './Media';
import { isImagePath } from './media';
import './media.css';

// Whether a paste event needs the program's own clipboard reading.
export function needsNativePaste(types: readonly string[]): boolean {
  if (types.includes('Files') || types.includes('text/uri-list') || types.some((t) => t.startsWith('image/'))) return true;
  return !types.includes('text/plain') && !types.includes('text/html');
}

const quoted = (path: string) => (/\s/.test(path) ? `"${path}"` : path);

export function withAttachments(text: string, paths: readonly string[]): string {
  if (paths.length === 0) return text;
  const list = paths.map(quoted).join(' ');
  return text.trim() ? `${text.trimEnd()} ${list}` : list;
}

export function useAttachments(onError: (text: string) => void, insertText: (text: string) => void) {
  const items = useSignal<string[]>([]);
  const add = (paths: string[]) => {
    items.value = [...items.value, ...paths.filter((p) => !items.value.includes(p))];
  };
  const dropRef = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = dropRef.current;
    if (!el) return;
    const drop = (e: Event) => add((e as CustomEvent<FileDropDetail>).detail.paths);
    el.addEventListener(kDomFileDrop, drop);
    return () => el.removeEventListener(kDomFileDrop, drop);
  });
  const onPaste = (e: ClipboardEvent) => {
    const types = Array.from(e.clipboardData?.types ?? []);
    if (!needsNativePaste(types)) return;
    const text = e.clipboardData?.getData('text/plain') ?? '';
    e.preventDefault();
    void (async () => {
      try {
        const files = await call('GetClipboardFiles');
        if (files && files.length > 0) return add(files);
        const png = await call('GetClipboardImage');
        if (png) return add([await call('SaveTempImage', png)]);
        if (text) insertText(text);
      } catch (err) {
        onError(errorText(err));
      }
    })();
  };
  const strip =
    items.value.length === 0 ? null : (
      <div class="attach-strip" data-testid="attachments">
        {items.value.map((path) => (
          <span class="attach-chip" key={path} data-path={path}>
            {isImagePath(path) && <Thumb path={path} />}
            <span class="attach-name" title={path}>{path.split(/[\\/]/).pop()}</span>
            <button title="移除" onClick={() => (items.value = items.value.filter((p) => p !== path))}>×</button>
          </span>
        ))}
      </div>
    );
  return {
    onPaste,
    dropRef,
    strip,
    // The message with the attachments' paths; clears them.
    take(text: string): string {
      const out = withAttachments(text, items.value);
      items.value = [];
      return out;
    },
    count: items.value.length,
  };
}

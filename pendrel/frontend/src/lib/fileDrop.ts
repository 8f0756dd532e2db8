// Files dropped onto the window from the desktop. The program takes such drops away from
// the web view (which would leave the page to show the file) and sends their local paths
// with the drop point as "window:file-drop"; here the point is turned into the drop
// target under it: the nearest element marked data-drop-target gets a "pendrel-file-drop"
// DOM event whose detail says what was dropped and onto which element.
import { on } from '../api/bridge';

export const kFileDropEvent = 'window:file-drop';
export const kDomFileDrop = 'pendrel-file-drop';

export interface FileDropDetail {
  paths: string[];
  // The innermost element under the drop point, for targets with parts (a folder row).
  element: Element;
}

const carriesFiles = (e: DragEvent) => !!e.dataTransfer && [...e.dataTransfer.types].includes('Files');

export function installFileDrop(): () => void {
  const off = on(kFileDropEvent, (x, y, paths) => {
    const list = Array.isArray(paths) ? paths.filter((p): p is string => typeof p === 'string') : [];
    const element = document.elementFromPoint(Number(x), Number(y));
    const target = element?.closest('[data-drop-target]');
    if (!element || !target || list.length === 0) return;
    const detail: FileDropDetail = { paths: list, element };
    target.dispatchEvent(new CustomEvent(kDomFileDrop, { detail }));
  });
  // Accepting the drag is what lets the desktop drop at all; a drop the program did not
  // take (no local file in it) must still not make the view leave the page.
  const accept = (e: DragEvent) => {
    if (!carriesFiles(e)) return;
    e.preventDefault();
    if (e.type === 'dragover') e.dataTransfer!.dropEffect = 'copy';
  };
  document.addEventListener('dragover', accept);
  document.addEventListener('drop', accept);
  return () => {
    off();
    document.removeEventListener('dragover', accept);
    document.removeEventListener('drop', accept);
  };
}

// The file panel's tree without the DOM: which folders are open, what each loaded folder
// holds, the rows in display order, and which folders a change report makes stale.
import type { FileEntry } from '../../api/types';

export interface Row {
  entry: FileEntry;
  depth: number;
}

// A folder's path without trailing "/" (the root "/" stays), the form reports carry.
export function folderKey(path: string): string {
  let p = path;
  while (p.length > 1 && p.endsWith('/')) p = p.slice(0, -1);
  return p;
}

function isWithin(path: string, folder: string): boolean {
  const f = folderKey(folder);
  return path === f || path.startsWith(f === '/' ? '/' : f + '/');
}

export class TreeState {
  // Loaded listings by folder key; a folder missing here has not been read.
  readonly listings = new Map<string, FileEntry[]>();
  readonly open = new Set<string>();

  constructor(readonly root: string) {}

  setListing(folder: string, entries: FileEntry[] | null): void {
    this.listings.set(folderKey(folder), entries ?? []);
  }

  // The rows to show: the root's entries, and under each open folder its own.
  rows(): Row[] {
    const out: Row[] = [];
    const walk = (folder: string, depth: number) => {
      for (const entry of this.listings.get(folderKey(folder)) ?? []) {
        out.push({ entry, depth });
        if (entry.isDir && this.open.has(folderKey(entry.path))) walk(entry.path, depth + 1);
      }
    };
    walk(this.root, 0);
    return out;
  }

  // Closing a folder closes everything below it too; the folders closed.
  close(folder: string): string[] {
    const closed = [...this.open].filter((p) => isWithin(p, folder));
    for (const p of closed) this.open.delete(p);
    return closed;
  }

  // The loaded folders at, below or above the reported folder: those whose listing may
  // show the change (a folder above shows a changed sub-folder's size or time).
  stale(reported: string): string[] {
    const r = folderKey(reported);
    return [...this.listings.keys()].filter((f) => isWithin(f, r) || isWithin(r, f));
  }
}

// "12 B", "3.4 KB", "1.2 MB"...
export function sizeText(bytes: number): string {
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let v = bytes;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return i === 0 ? `${v} B` : `${v.toFixed(1)} ${units[i]}`;
}

// The last element of a path.
export function baseName(path: string): string {
  const p = folderKey(path);
  const slash = p.lastIndexOf('/');
  return slash < 0 ? p : p.slice(slash + 1);
}

// The folder holding a path.
export function parentOf(path: string): string {
  const p = folderKey(path);
  const slash = p.lastIndexOf('/');
  if (slash < 0) return '.';
  return slash === 0 ? '/' : p.slice(0, slash);
}

// What the window offers to do with a file or folder through the desktop's programs, and
// how a path written in a chat answer is found, without the DOM. Every action is a hub
// call with the path as one argument: nothing here builds a command text.
import type { HubCall } from '../../api/methods';
import type { ExternalTool, FileExecutor } from '../../api/types';

export const isRemote = (path: string) => path.trim().startsWith('ssh://');

// The folder holding a path ("/" separators; an ssh:// root keeps its host part).
export function folderOf(path: string): string {
  const p = path.replace(/\/+$/, '');
  const at = p.lastIndexOf('/');
  if (at < 0) return p;
  if (at === 0) return '/';
  const head = p.slice(0, at);
  return /^ssh:\/\/[^/]*$/.test(head) ? `${head}/` : head;
}

export function nameOf(path: string): string {
  const p = path.replace(/\/+$/, '');
  return p.slice(p.lastIndexOf('/') + 1);
}

// ".py" for "a/b.PY", "" for a name without a dot or a dot file such as ".bashrc".
export function extOf(path: string): string {
  const name = nameOf(path);
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(dot).toLowerCase() : '';
}

export interface Action {
  label: string;
  key: string; // stable name of the entry, for tests and styling
  step: HubCall;
}

// null separates groups.
export type ActionEntry = Action | null;

const step = <M extends HubCall['method']>(method: M, ...args: unknown[]): HubCall => ({ method, args }) as HubCall;

// The entries of the "打开方式" menu for a path: open, then the configured programs, then
// the folder in terminals and the file manager, the properties and the system menu. A
// remote path goes through its local copy in the hub; terminals, the properties and the
// system menu act on local paths only.
export function fileActions(
  path: string,
  isDir: boolean,
  tools: ExternalTool[],
  terminals: ExternalTool[],
  executors: FileExecutor[],
): ActionEntry[] {
  const remote = isRemote(path);
  const folder = isDir ? path : folderOf(path);
  const out: ActionEntry[] = [{ label: '打开', key: 'open', step: step('OpenWithDefault', path) }];
  if (!isDir) out.push({ label: '用文本编辑器打开', key: 'notepad', step: step('OpenWithNotepad', path) });
  for (const t of tools) out.push({ label: `用 ${t.name || t.id} 打开`, key: `tool:${t.id}`, step: step('OpenWithExternalTool', t.id, path) });
  if (!isDir) {
    for (const x of executors) out.push({ label: x.name || x.id, key: `exec:${x.id}`, step: step('ExecuteFile', path, x.id) });
  }
  out.push(null);
  if (!remote) {
    out.push({ label: '在终端中打开', key: 'terminal', step: step('OpenTerminalDetected', folder) });
    for (const t of terminals) out.push({ label: `在 ${t.name || t.id} 中打开`, key: `term:${t.id}`, step: step('OpenTerminalAt', folder, t.id) });
  }
  out.push({ label: '在文件管理器中显示', key: 'explorer', step: step('OpenInExplorer', path) });
  if (!remote) {
    out.push({ label: '属性', key: 'properties', step: step('OpenWindowsProperties', path) });
    out.push({ label: '系统菜单…', key: 'shell-menu', step: step('ShowShellContextMenu', path) });
  }
  return out;
}

// A path written as inline code in an answer ("src/app.py", "./run.sh:12", "/etc/hosts";
// a line number stays, the hub drops it when the file exists only without it),
// made absolute against the topic's work folder; null for text that is no path (a word, a
// command with blanks, a URL).
export function chatPath(text: string, workDir: string): string | null {
  const t = text.trim();
  if (t === '' || t.length > 1024 || /[\s<>|*?"`]/.test(t) || /^[a-z][a-z0-9+.-]*:\/\//i.test(t)) return null;
  const bare = t.replace(/:\d+(:\d+)?$/, '');
  const hasDir = bare.includes('/');
  const hasExt = /\.[A-Za-z0-9]{1,10}$/.test(nameOf(bare)) && !/^\.+$/.test(nameOf(bare));
  if (!hasDir && !hasExt) return null;
  if (!/[A-Za-z0-9_]/.test(bare)) return null;
  if (bare.startsWith('~')) return null; // the hub takes no home shorthand
  if (bare.startsWith('/')) return isRemote(workDir) ? null : t;
  if (!workDir) return null;
  const rel = t.replace(/^(\.\/)+/, '');
  return workDir.endsWith('/') ? workDir + rel : `${workDir}/${rel}`;
}

// The file panel beside a topic: its work folder as a tree that refreshes itself from the
// hub's "fs:changed:<id>" reports (the shown folders are watched while the panel is on
// screen), a preview of the chosen file, the newest files page by page, a name search,
// and rename, trash, permanent delete, copy and paste (into SSH projects too: an upload),
// the upload of a picked file, and files dropped from the desktop, copied into the folder
// under the pointer (its own folder for a file row, the work folder elsewhere). An SSH topic's tree starts with the virtual ".pendrel"
// entry, its data folder on this machine, which stays reachable while the host is down.
import { signal, useSignal } from '@preact/signals';
import { useEffect, useMemo, useRef } from 'preact/hooks';
import { call, errorText, on } from '../../api/bridge';
import type { FileEntry, Topic } from '../../api/types';
import { type FileDropDetail, kDomFileDrop } from '../../lib/fileDrop';
import { FilePreview } from './FilePreview';
import { baseName, folderKey, parentOf, TreeState } from './tree';
import { OpenWithMenu, runAction } from '../launch/OpenWithMenu';
import { RunButton } from '../launch/RunButton';
import './explorer.css';

const kRecentPage = 50;

// What "复制" picked, for "粘贴" in any topic's panel.
export const copied = signal<string>('');

type Mode = 'tree' | 'recent' | 'search';

interface Preview {
  path: string;
  entry?: FileEntry; // known for rows; a search hit has only its path
}

// A question before a step that cannot be undone, or one that replaces files.
interface Confirm {
  text: string;
  action: () => Promise<void>;
}

const isRemote = (path: string) => path.trim().startsWith('ssh://');

// The folder a drop onto this element goes to: the row's, else the work folder.
const dropFolder = (element: Element | null, root: string) =>
  element?.closest<HTMLElement>('[data-drop-dir]')?.dataset.dropDir ?? root;

// Watch calls answer nothing and never fail in the hub; one lost with the page is no news.
const quietly = (p: Promise<unknown>) => void p.catch(() => {});

export function ExplorerPanel({ topic }: { topic: Topic }) {
  const root = topic.workDir;
  const tree = useMemo(() => new TreeState(root), [root]);
  const version = useSignal(0);
  const mode = useSignal<Mode>('tree');
  const selected = useSignal<FileEntry | null>(null);
  const preview = useSignal<Preview | null>(null);
  const error = useSignal('');
  const renaming = useSignal('');
  const confirm = useSignal<Confirm | null>(null);
  const recent = useSignal<FileEntry[]>([]);
  const recentDone = useSignal(false);
  const query = useSignal('');
  const hits = useSignal<string[]>([]);
  const openWith = useSignal<HTMLElement | null>(null);
  const dropOver = useSignal(''); // the folder a drag from the desktop would land in
  const panel = useRef<HTMLElement>(null);

  const redraw = () => (version.value += 1);
  const fail = (e: unknown) => (error.value = errorText(e));

  const load = async (folder: string) => {
    try {
      tree.setListing(folder, await call('ListDirectory', folder));
      redraw();
    } catch (e) {
      if (folder === root) return fail(e);
      // A folder moved or deleted meanwhile: its parent's new listing no longer shows it.
      tree.listings.delete(folderKey(folder));
      for (const f of tree.close(folder)) quietly(call('WatchRemoveDir', topic.id, f));
      redraw();
    }
  };

  useEffect(() => {
    if (!root) return;
    void load(root);
    quietly(call('StartWatch', topic.id));
    const off = on(`fs:changed:${topic.id}`, (folder) => {
      for (const f of tree.stale(String(folder ?? ''))) void load(f);
    });
    return () => {
      off();
      quietly(call('StopWatch', topic.id));
    };
  }, [topic.id, root]);

  if (!root) return null;

  const toggle = (entry: FileEntry) => {
    if (tree.open.has(entry.path)) {
      for (const f of tree.close(entry.path)) quietly(call('WatchRemoveDir', topic.id, f));
      redraw();
      return;
    }
    tree.open.add(entry.path);
    void load(entry.path);
    if (!entry.isLocalSpecial) quietly(call('WatchAddDir', topic.id, entry.path));
  };

  const show = (path: string, entry?: FileEntry) => {
    preview.value = { path, entry };
  };

  const choose = (entry: FileEntry) => {
    selected.value = entry;
    error.value = '';
    if (entry.isDir) toggle(entry);
    else show(entry.path, entry);
  };

  // Runs a step, then reloads the folders it touched (remote ones have no watcher).
  const act = async (step: () => Promise<unknown>, folders: string[]) => {
    error.value = '';
    try {
      await step();
      for (const f of folders) void load(f);
    } catch (e) {
      fail(e);
    }
  };

  const sel = selected.value;
  const destFolder = sel ? (sel.isDir ? sel.path : parentOf(sel.path)) : root;

  const rename = (entry: FileEntry, name: string) => {
    renaming.value = '';
    if (!name || name === entry.name) return;
    void act(() => call('RenameFile', entry.path, name), [parentOf(entry.path)]);
  };

  const trash = (entry: FileEntry) =>
    void act(() => call('DeleteFile', entry.path, false), [parentOf(entry.path)]).then(() => {
      selected.value = null;
    });

  const remove = (entry: FileEntry) => {
    confirm.value = {
      text: `永久删除“${entry.name}”？此操作无法撤销。`,
      action: () =>
        act(() => call('DeleteFile', entry.path, true), [parentOf(entry.path)]).then(() => {
          selected.value = null;
        }),
    };
  };

  // Copies each source into dest in turn, after asking when any would replace something.
  const paste = async (sources: string[], dest: string) => {
    error.value = '';
    let conflicts: string[] | null = null;
    try {
      conflicts = await call('CheckCopyConflicts', sources, dest);
    } catch (e) {
      return fail(e);
    }
    const copyAll = async () => {
      for (const source of sources) await call('CopyPathToDir', source, dest, topic.id);
    };
    const run = () => act(copyAll, [dest]);
    if (!conflicts || conflicts.length === 0) return run();
    confirm.value = { text: `以下项目已存在，将被覆盖：\n${conflicts.join('\n')}`, action: run };
  };

  const upload = async (dest: string) => {
    const file = await call('SelectFile');
    if (file) await paste([file], dest);
  };

  const loadRecent = async (offset: number) => {
    try {
      const page = (await call('ListRecentFiles', root, offset, kRecentPage)) ?? [];
      recent.value = offset === 0 ? page : [...recent.value, ...page];
      recentDone.value = page.length < kRecentPage;
    } catch (e) {
      fail(e);
    }
  };

  const search = async () => {
    mode.value = 'search';
    try {
      hits.value = (await call('SearchEntries', root, query.value)) ?? [];
    } catch (e) {
      hits.value = [];
      fail(e);
    }
  };

  // The program hands the page files dropped from the desktop (see lib/fileDrop).
  useEffect(() => {
    const el = panel.current;
    if (!el) return;
    const drop = (e: Event) => {
      const { paths, element } = (e as CustomEvent<FileDropDetail>).detail;
      dropOver.value = '';
      void paste(paths, dropFolder(element, root));
    };
    el.addEventListener(kDomFileDrop, drop);
    return () => el.removeEventListener(kDomFileDrop, drop);
  });

  const dragOver = (e: DragEvent) => {
    if (e.dataTransfer && [...e.dataTransfer.types].includes('Files')) {
      dropOver.value = dropFolder(e.target as Element, root);
    }
  };
  const dragLeave = (e: DragEvent) => {
    if (!panel.current?.contains(e.relatedTarget as Node | null)) dropOver.value = '';
  };

  void version.value; // rows below depend on the tree's version
  const rows = tree.rows();

  return (
    <section
      ref={panel}
      class={`explorer${dropOver.value === root ? ' drop-over' : ''}`}
      data-testid="explorer"
      aria-label="文件"
      data-drop-target=""
      onDragOver={dragOver}
      onDragLeave={dragLeave}
      onDrop={() => (dropOver.value = '')}
    >
      <div class="fx-bar">
        <button class={mode.value === 'tree' ? 'active fx-tree' : 'fx-tree'} onClick={() => (mode.value = 'tree')}>
          文件
        </button>
        <button
          class={mode.value === 'recent' ? 'active fx-recent' : 'fx-recent'}
          onClick={() => {
            mode.value = 'recent';
            void loadRecent(0);
          }}
        >
          最近
        </button>
        <button class="fx-refresh" title="刷新" onClick={() => [...tree.listings.keys()].forEach((f) => void load(f))}>
          ⟳
        </button>
        <RunButton topic={topic} />
      </div>
      <form
        class="fx-search"
        onSubmit={(e) => {
          e.preventDefault();
          void search();
        }}
      >
        <input
          placeholder="搜索文件名（支持 * 和 ?）"
          value={query.value}
          onInput={(e) => (query.value = e.currentTarget.value)}
        />
      </form>
      {sel && (
        <div class="fx-actions" data-path={sel.path}>
          <button class="fx-open" onClick={() => runAction({ method: 'OpenWithDefault', args: [sel.path] })}>
            打开
          </button>
          <button class="fx-open-with" onClick={(e) => (openWith.value = e.currentTarget)}>
            打开方式…
          </button>
          {openWith.value && (
            <OpenWithMenu key={sel.path} path={sel.path} isDir={sel.isDir} anchor={openWith.value} onClose={() => (openWith.value = null)} />
          )}
          <button class="fx-rename" onClick={() => (renaming.value = sel.path)} disabled={!!sel.isLocalSpecial}>
            重命名
          </button>
          {!isRemote(sel.path) && (
            <button class="fx-trash" onClick={() => trash(sel)} disabled={!!sel.isLocalSpecial}>
              移到回收站
            </button>
          )}
          <button class="fx-delete" onClick={() => remove(sel)} disabled={!!sel.isLocalSpecial}>
            永久删除
          </button>
          {!isRemote(sel.path) && (
            <button
              class="fx-copy"
              onClick={() => {
                copied.value = sel.path;
                // Also on the desktop clipboard, so a file manager can paste it.
                void call('SetClipboardFiles', [sel.path]).catch(fail);
              }}
            >
              复制
            </button>
          )}
          {copied.value && (
            <button class="fx-paste" title={`粘贴 ${baseName(copied.value)} 到 ${destFolder}`} onClick={() => void paste([copied.value], destFolder)}>
              粘贴
            </button>
          )}
          {!isRemote(destFolder) && (
            <button
              class="fx-paste-clipboard"
              title={`粘贴剪贴板里的文件到 ${destFolder}`}
              onClick={() => void act(() => call('PasteClipboardFilesInto', destFolder), [destFolder])}
            >
              粘贴剪贴板
            </button>
          )}
          {isRemote(destFolder) && (
            <button class="fx-upload" onClick={() => void upload(destFolder)}>
              上传文件…
            </button>
          )}
        </div>
      )}
      {error.value && <div class="fx-error error-text">{error.value}</div>}
      {confirm.value && (
        <div class="fx-confirm" role="alertdialog">
          <pre>{confirm.value.text}</pre>
          <button
            class="fx-confirm-ok"
            onClick={() => {
              const c = confirm.value;
              confirm.value = null;
              void c?.action();
            }}
          >
            确定
          </button>
          <button class="fx-confirm-cancel" onClick={() => (confirm.value = null)}>
            取消
          </button>
        </div>
      )}
      <div class="fx-list">
        {mode.value === 'tree' &&
          rows.map(({ entry, depth }) => (
            <div
              key={entry.path}
              class={`fx-row${sel?.path === entry.path ? ' selected' : ''}${entry.isLocalSpecial ? ' local-special' : ''}${
                entry.isDir && dropOver.value === entry.path ? ' drop-over' : ''
              }`}
              data-path={entry.path}
              data-name={entry.name}
              data-drop-dir={entry.isDir ? entry.path : parentOf(entry.path)}
              title={entry.localNote ?? entry.path}
              style={{ paddingLeft: `${8 + depth * 14}px` }}
              onClick={() => choose(entry)}
            >
              <span class="fx-icon">{entry.isDir ? (tree.open.has(entry.path) ? '▾' : '▸') : '·'}</span>
              {renaming.value === entry.path ? (
                <input
                  class="fx-rename-input"
                  value={entry.name}
                  ref={(el) => el?.focus()}
                  onClick={(e) => e.stopPropagation()}
                  onKeyDown={(e) => {
                    if (e.key === 'Enter') rename(entry, e.currentTarget.value.trim());
                    if (e.key === 'Escape') renaming.value = '';
                  }}
                />
              ) : (
                <span class="fx-name">{entry.name}</span>
              )}
              {entry.isLocalSpecial && <span class="fx-badge">本地</span>}
            </div>
          ))}
        {mode.value === 'recent' && (
          <>
            {recent.value.map((e) => (
              <div key={e.path} class="fx-row fx-recent-row" data-path={e.path} onClick={() => show(e.path, e)}>
                <span class="fx-name">{e.name}</span>
                <span class="fx-meta">{new Date(e.modTime).toLocaleString()}</span>
              </div>
            ))}
            {!recentDone.value && (
              <button class="fx-more" onClick={() => void loadRecent(recent.value.length)}>
                加载更多
              </button>
            )}
          </>
        )}
        {mode.value === 'search' &&
          hits.value.map((p) => (
            <div
              key={p}
              class="fx-row fx-hit"
              data-path={p}
              onClick={() => {
                if (!p.endsWith('/')) show(p);
              }}
            >
              <span class="fx-name">{p.startsWith(root) ? p.slice(root.length).replace(/^\//, '') : p}</span>
            </div>
          ))}
      </div>
      {preview.value && (
        <FilePreview path={preview.value.path} entry={preview.value.entry} onClose={() => (preview.value = null)} />
      )}
    </section>
  );
}

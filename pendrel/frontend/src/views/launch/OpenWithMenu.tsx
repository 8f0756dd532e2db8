// The "打开方式" menu of a file or folder: the entries of fileActions, read from the
// settings and the file type's executors each time it opens, so a tool added on the
// settings page shows at once. A failed start becomes a notice.
import { useEffect, useState } from 'preact/hooks';
import { call, callStep, errorText } from '../../api/bridge';
import type { HubCall } from '../../api/methods';
import { PopupMenu, type MenuEntry } from '../../components/PopupMenu';
import { extOf, fileActions, type ActionEntry } from './launch';
import { notify } from './notices';

export function runAction(step: HubCall): void {
  callStep(step).catch((e) => notify(errorText(e), 'error'));
}

async function actionsFor(path: string, isDir: boolean): Promise<ActionEntry[]> {
  const settings = await call('GetSettings');
  const ext = extOf(path);
  const executors = !isDir && ext ? ((await call('GetFileExecutors', ext)) ?? []) : [];
  return fileActions(path, isDir, settings.externalTools ?? [], settings.terminals ?? [], executors);
}

export function OpenWithMenu(props: { path: string; isDir: boolean; anchor: HTMLElement; onClose: () => void }) {
  const [entries, setEntries] = useState<ActionEntry[] | null>(null);
  useEffect(() => {
    let live = true;
    actionsFor(props.path, props.isDir).then(
      (list) => live && setEntries(list),
      (e) => {
        notify(errorText(e), 'error');
        props.onClose();
      },
    );
    return () => {
      live = false;
    };
  }, [props.path]);
  if (!entries) return null;
  const items: MenuEntry[] = entries.map((a) =>
    a ? { label: <span data-action={a.key}>{a.label}</span>, onSelect: () => runAction(a.step) } : null,
  );
  return <PopupMenu anchor={props.anchor} label="打开方式" class="open-with-menu" entries={items} onClose={props.onClose} />;
}

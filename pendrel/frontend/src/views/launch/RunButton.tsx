// The project's run button: with one configuration (or none marked among several) it
// starts the default at once; with several it offers them in a menu, the default marked;
// without any it opens the editor. "⚙" opens the editor in any case.
import { useSignal } from '@preact/signals';
import { call, errorText } from '../../api/bridge';
import type { RunConfig, Topic } from '../../api/types';
import { PopupMenu, type MenuEntry } from '../../components/PopupMenu';
import { notify } from './notices';
import { RunConfigEditor } from './RunConfigEditor';

const fail = (e: unknown) => notify(errorText(e), 'error');

export function RunButton({ topic }: { topic: Topic }) {
  const menu = useSignal<{ anchor: HTMLElement; list: RunConfig[] } | null>(null);
  const editing = useSignal(false);

  const press = async (anchor: HTMLElement) => {
    try {
      if (!(await call('HasRunConfig', topic.id))) {
        editing.value = true;
        return;
      }
      const list = (await call('GetRunConfigs', topic.id)) ?? [];
      if (list.length <= 1) await call('RunProject', topic.id);
      else menu.value = { anchor, list };
    } catch (e) {
      fail(e);
    }
  };

  const entries = (list: RunConfig[]): MenuEntry[] => [
    ...list.map((c) => ({
      label: (
        <span data-run={c.name}>
          {c.name}
          {c.isDefault ? '（默认）' : ''}
        </span>
      ),
      onSelect: () => void call('RunProjectByName', topic.id, c.name).catch(fail),
    })),
    null,
    { label: '编辑运行配置…', onSelect: () => (editing.value = true) },
  ];

  return (
    <>
      <button class="run-project" title="运行项目" onClick={(e) => void press(e.currentTarget)}>
        ▶ 运行
      </button>
      <button class="run-config-edit" title="编辑运行配置" onClick={() => (editing.value = true)}>
        ⚙
      </button>
      {menu.value && (
        <PopupMenu anchor={menu.value.anchor} label="运行配置" class="run-menu" entries={entries(menu.value.list)} onClose={() => (menu.value = null)} />
      )}
      {editing.value && <RunConfigEditor topicId={topic.id} onClose={() => (editing.value = false)} />}
    </>
  );
}

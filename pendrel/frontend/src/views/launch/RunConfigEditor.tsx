// The run-configuration editor of a topic's project: the whole list, loaded with
// GetRunConfigs and stored with SaveRunConfigs; an entry's "运行" saves the list first,
// then runs that entry by name. Commands and pre-run lines are shell code run by /bin/sh.
import { useEffect, useState } from 'preact/hooks';
import { call, errorText } from '../../api/bridge';
import { Dialog } from '../../components/Dialog';
import { FormActions } from '../../components/FormActions';
import { notify } from './notices';
import './launch.css';
import { checkForms, formsOf, newForm, recordsOf, withDefault, type RunForm } from './runConfigs';

function Entry(props: { form: RunForm; index: number; onChange: (f: RunForm) => void; onDefault: (on: boolean) => void; onRemove: () => void; onRun: () => void }) {
  const f = props.form;
  const text = (key: 'name' | 'command' | 'workDir' | 'preRunScript') => (e: Event) =>
    props.onChange({ ...f, [key]: (e.target as HTMLInputElement).value });
  return (
    <fieldset class="run-entry" data-index={props.index}>
      <label class="tool-field">
        <span>名称</span>
        <input class="run-name" value={f.name} onInput={text('name')} />
      </label>
      <label class="tool-field">
        <span>命令</span>
        <input class="run-command mono" value={f.command} placeholder="例如 npm run dev" onInput={text('command')} />
      </label>
      <label class="tool-field">
        <span>运行目录</span>
        <input class="run-workdir mono" value={f.workDir} placeholder="留空：话题的工作目录" onInput={text('workDir')} />
      </label>
      <label class="tool-field">
        <span>预运行命令（每行一条）</span>
        <textarea class="run-prerun mono" rows={2} value={f.preRunScript} onInput={text('preRunScript')} />
      </label>
      <label class="tool-flag">
        <input type="checkbox" class="run-silent" checked={f.silentLaunch} onChange={(e) => props.onChange({ ...f, silentLaunch: (e.target as HTMLInputElement).checked })} />
        静默启动（不打开终端窗口）
      </label>
      <label class="tool-flag">
        <input type="checkbox" class="run-default" checked={f.isDefault} onChange={(e) => props.onDefault((e.target as HTMLInputElement).checked)} />
        默认
      </label>
      <div class="run-entry-actions">
        <button type="button" class="run-entry-run" onClick={props.onRun}>
          运行
        </button>
        <button type="button" class="danger run-entry-remove" onClick={props.onRemove}>
          删除
        </button>
      </div>
    </fieldset>
  );
}

export function RunConfigEditor(props: { topicId: string; onClose: () => void }) {
  const [forms, setForms] = useState<RunForm[] | null>(null);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    call('GetRunConfigs', props.topicId).then(
      (list) => setForms(formsOf(list)),
      (e) => (setForms([]), setError(errorText(e))),
    );
  }, [props.topicId]);

  // The dialog opens once the list is there, so its first field gets the focus.
  if (forms === null) return null;
  const list = forms;
  const save = async (): Promise<boolean> => {
    const problem = checkForms(list);
    if (problem) return (setError(problem), false);
    setBusy(true);
    setError('');
    try {
      await call('SaveRunConfigs', props.topicId, recordsOf(list));
      return true;
    } catch (e) {
      setError(errorText(e));
      return false;
    } finally {
      setBusy(false);
    }
  };
  const run = async (form: RunForm) => {
    if (!(await save())) return;
    try {
      await call('RunProjectByName', props.topicId, form.name.trim());
      notify(`已启动运行配置 ${form.name.trim()}`);
    } catch (e) {
      setError(errorText(e));
    }
  };
  const change = (i: number, f: RunForm) => setForms(list.map((x, j) => (j === i ? f : x)));

  return (
    <Dialog title="运行配置" class="run-config-editor" onClose={props.onClose}>
      {list.length === 0 && <div class="conv-meta run-empty">还没有运行配置，添加一个。</div>}
      <div class="run-entries">
        {list.map((f, i) => (
          <Entry
            key={i}
            form={f}
            index={i}
            onChange={(nf) => change(i, nf)}
            onDefault={(on) => setForms(withDefault(list, i, on))}
            onRemove={() => setForms(list.filter((_, j) => j !== i))}
            onRun={() => void run(f)}
          />
        ))}
      </div>
      <button type="button" class="run-add" onClick={() => setForms([...list, newForm(list)])}>
        添加配置
      </button>
      <FormActions
        onCancel={props.onClose}
        error={error}
        actions={[
          {
            label: '保存',
            class: 'primary run-save',
            disabled: busy,
            onClick: () => void save().then((ok) => ok && props.onClose()),
          },
        ]}
      />
    </Dialog>
  );
}

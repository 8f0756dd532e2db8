// A settings page for one launcher list: external tools, terminals or file executors.
// Changes are stored at once through the whole settings record. An emptied list gets the
// program's defaults back.
import { useState } from 'preact/hooks';
import { call, errorText } from '../../api/bridge';
import { FormActions } from '../../components/FormActions';
import { ToolField as Field } from '../../components/ToolField';
import { updateSettings } from '../settings/settingsRecord';
import { useLoad } from '../settings/useLoad';
import {
  checkLauncher,
  emptyLauncher,
  KIND_INFO,
  launcherForm,
  launcherOf,
  recordsOf,
  withLauncher,
  type LauncherForm,
  type LauncherKind,
} from './launchers';

type Editor = { editing: string; form: LauncherForm };

function LauncherEditor(props: { kind: LauncherKind; editor: Editor; onChange: (f: LauncherForm) => void; onSave: () => void; onCancel: () => void }) {
  const f = props.editor.form;
  const text = (key: keyof LauncherForm) => (e: Event) => props.onChange({ ...f, [key]: (e.target as HTMLInputElement).value });
  return (
    <div class="tool-editor launcher-editor">
      <h3>{props.editor.editing ? `编辑：${props.editor.editing}` : '添加'}</h3>
      <Field label="ID">
        <input class="launcher-id" value={f.id} disabled={props.editor.editing !== ''} onInput={text('id')} />
      </Field>
      <Field label="名称">
        <input class="launcher-name" value={f.name} onInput={text('name')} />
      </Field>
      <Field label="命令">
        <input class="launcher-command mono" value={f.command} onInput={text('command')} />
      </Field>
      <Field label="参数（每行一个）">
        <textarea class="launcher-args mono" rows={3} value={f.args} onInput={text('args')} />
      </Field>
      {props.kind === 'fileExecutors' && (
        <>
          <Field label="扩展名（如 .py .pyw）">
            <input class="launcher-extensions mono" value={f.extensions} onInput={text('extensions')} />
          </Field>
          <Field label="预览命令">
            <input class="launcher-preview mono" value={f.previewCmd} onInput={text('previewCmd')} />
          </Field>
        </>
      )}
      <FormActions onCancel={props.onCancel} actions={[{ label: '保存', class: 'launcher-save', onClick: props.onSave }]} />
    </div>
  );
}

export function LaunchersPage({ kind }: { kind: LauncherKind }) {
  const settings = useLoad(() => call('GetSettings'));
  const [editor, setEditor] = useState<Editor | null>(null);
  const [error, setError] = useState('');
  const list = recordsOf(settings.value, kind);
  const info = KIND_INFO[kind];

  const save = async (change: (list: ReturnType<typeof recordsOf>) => ReturnType<typeof recordsOf>): Promise<boolean> => {
    setError('');
    try {
      settings.set(await updateSettings((s) => ({ ...s, [kind]: change(recordsOf(s, kind)) })));
      return true;
    } catch (e) {
      setError(errorText(e));
      settings.reload();
      return false;
    }
  };
  const saveEditor = async () => {
    if (!editor) return;
    const problem = checkLauncher(editor.form, list, editor.editing, kind);
    if (problem) return setError(problem);
    if (await save((l) => withLauncher(l, launcherOf(editor.form, kind), editor.editing))) setEditor(null);
  };

  return (
    <section class={`settings-page launchers-page launchers-${kind}`}>
      <h2>{info.title}</h2>
      <p class="conv-meta">{info.hint}</p>
      {(settings.error || error) && <div class="error-text">{settings.error || error}</div>}
      <table class="settings-table launchers-table">
        <thead>
          <tr>
            <th>名称</th>
            <th>ID</th>
            <th>命令</th>
            <th>参数</th>
            {kind === 'fileExecutors' && <th>扩展名</th>}
            <th />
          </tr>
        </thead>
        <tbody>
          {list.map((r) => (
            <tr key={r.id} data-launcher={r.id}>
              <td>{r.name}</td>
              <td>{r.id}</td>
              <td class="mono">{r.command}</td>
              <td class="mono">{(r.args ?? []).join(' ')}</td>
              {kind === 'fileExecutors' && <td class="mono">{(('extensions' in r && r.extensions) || []).join(' ')}</td>}
              <td>
                <button class="launcher-edit" onClick={() => setEditor({ editing: r.id, form: launcherForm(r) })}>
                  编辑
                </button>
                <button class="launcher-remove" onClick={() => void save((l) => l.filter((x) => x.id !== r.id))}>
                  删除
                </button>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      {!editor && (
        <button class="launcher-add" onClick={() => setEditor({ editing: '', form: emptyLauncher() })}>
          添加
        </button>
      )}
      {editor && (
        <LauncherEditor
          kind={kind}
          editor={editor}
          onChange={(form) => setEditor({ ...editor, form })}
          onSave={() => void saveEditor()}
          onCancel={() => (setEditor(null), setError(''))}
        />
      )}
    </section>
  );
}

export const ExternalToolsPage = () => <LaunchersPage kind="externalTools" />;
export const TerminalsPage = () => <LaunchersPage kind="terminals" />;
export const ExecutorsPage = () => <LaunchersPage kind="fileExecutors" />;

// The AI coding tools a topic can be bound to: list, switch on and off, add, edit.
import { useState } from 'preact/hooks';
import { call, errorText } from '../../api/bridge';
import { FormActions } from '../../components/FormActions';
import { ToolField as Field } from '../../components/ToolField';
import { updateSettings } from './settingsRecord';
import {
  BUILTIN_TOOL_IDS,
  checkForm,
  emptyForm,
  formOf,
  toolOf,
  toolsOf,
  TOOL_KINDS,
  withEnabled,
  withoutTool,
  withTool,
  type Tool,
  type ToolForm,
} from './tools';
import { ToolScriptEditor } from './ToolScriptEditor';
import { useLoad } from './useLoad';

// editing: the id of the tool in the form, '' for a new tool.
type Editor = { editing: string; form: ToolForm; base: Tool | null };

function ToolEditor({ editor, onChange, onSave, onCancel }: {
  editor: Editor;
  onChange: (f: ToolForm) => void;
  onSave: () => void;
  onCancel: () => void;
}) {
  const f = editor.form;
  const text = (key: keyof ToolForm) => (e: Event) => onChange({ ...f, [key]: (e.target as HTMLInputElement).value });
  const flag = (key: keyof ToolForm) => (e: Event) => onChange({ ...f, [key]: (e.target as HTMLInputElement).checked });
  return (
    <div class="tool-editor">
      <h3>{editor.editing ? `编辑工具：${editor.editing}` : '添加工具'}</h3>
      <Field label="ID">
        <input class="tool-id" value={f.id} disabled={editor.editing !== ''} onInput={text('id')} />
      </Field>
      <Field label="名称">
        <input class="tool-name" value={f.name} onInput={text('name')} />
      </Field>
      <Field label="类型">
        <select value={f.kind} onChange={text('kind')}>
          {TOOL_KINDS.map((k) => (
            <option key={k} value={k}>{k}</option>
          ))}
        </select>
      </Field>
      <Field label="启动命令">
        <input class="tool-command" value={f.command} onInput={text('command')} />
      </Field>
      <Field label="参数（每行一个）">
        <textarea rows={3} value={f.args} onInput={text('args')} />
      </Field>
      <Field label="ACP 命令">
        <input value={f.acpCommand} onInput={text('acpCommand')} />
      </Field>
      <Field label="ACP 参数（每行一个）">
        <textarea rows={2} value={f.acpArgs} onInput={text('acpArgs')} />
      </Field>
      <label class="tool-flag">
        <input type="checkbox" checked={f.enabled} onChange={flag('enabled')} />
        启用
      </label>
      <label class="tool-flag">
        <input type="checkbox" checked={f.supportsMedia} onChange={flag('supportsMedia')} />
        支持图片和文件附件
      </label>
      <FormActions onCancel={onCancel} actions={[{ label: '保存', class: 'tool-save', onClick: onSave }]} />
    </div>
  );
}

export function ToolsPage() {
  const settings = useLoad(() => call('GetSettings'));
  const [editor, setEditor] = useState<Editor | null>(null);
  const [scriptOf, setScriptOf] = useState('');
  const [error, setError] = useState('');
  const tools = toolsOf(settings.value ?? null);

  const save = async (change: (tools: Tool[]) => Tool[]): Promise<boolean> => {
    setError('');
    try {
      settings.set(await updateSettings((s) => ({ ...s, tools: change(toolsOf(s)) })));
      return true;
    } catch (e) {
      setError(errorText(e));
      settings.reload(); // the controls show what is stored, not the failed change
      return false;
    }
  };
  const saveEditor = async () => {
    if (!editor) return;
    const problem = checkForm(editor.form, tools, editor.editing);
    if (problem) return setError(problem);
    const tool = toolOf(editor.form, editor.base);
    if (await save((list) => withTool(list, tool, editor.editing))) setEditor(null);
  };

  return (
    <section class="settings-page tools-page">
      <h2>工具</h2>
      {(settings.error || error) && <div class="error-text">{settings.error || error}</div>}
      <table class="settings-table tools-table">
        <thead>
          <tr>
            <th>启用</th>
            <th>名称</th>
            <th>ID</th>
            <th>类型</th>
            <th>命令</th>
            <th />
          </tr>
        </thead>
        <tbody>
          {tools.map((t) => (
            <tr key={t.id} data-tool={t.id}>
              <td>
                <input type="checkbox" checked={t.enabled === true} onChange={(e) => save((list) => withEnabled(list, t.id, (e.target as HTMLInputElement).checked))} />
              </td>
              <td>{t.name}</td>
              <td>{t.id}</td>
              <td>{t.kind}</td>
              <td class="mono">{t.command || t.acpCommand}</td>
              <td>
                <button onClick={() => setEditor({ editing: t.id, form: formOf(t), base: t })}>编辑</button>
                <button class="tool-script-open" onClick={() => setScriptOf(t.id)}>脚本</button>
                {!BUILTIN_TOOL_IDS.includes(t.id) && <button onClick={() => save((list) => withoutTool(list, t.id))}>删除</button>}
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      {!editor && (
        <button class="tool-add" onClick={() => setEditor({ editing: '', form: emptyForm(), base: null })}>
          添加工具
        </button>
      )}
      {editor && (
        <ToolEditor
          editor={editor}
          onChange={(form) => setEditor({ ...editor, form })}
          onSave={saveEditor}
          onCancel={() => (setEditor(null), setError(''))}
        />
      )}
      {scriptOf && <ToolScriptEditor key={scriptOf} toolId={scriptOf} onClose={() => setScriptOf('')} />}
    </section>
  );
}

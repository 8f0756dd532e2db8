// A tool's set-up script, run before the tool starts: shown as the program resolves it
// and saved to the tool's external script file.
import { useState } from 'preact/hooks';
import { call } from '../../api/bridge';
import { FormActions } from '../../components/FormActions';
import { useAction } from '../../components/useAction';
import { ScriptGenerator } from '../oneshot/OneShot';
import { scriptSourceText } from './tools';
import { useLoad } from './useLoad';

export function ToolScriptEditor({ toolId, onClose }: { toolId: string; onClose: () => void }) {
  const script = useLoad(async () => {
    const s = await call('GetToolScript', toolId);
    setText(s.content);
    return s;
  });
  const [text, setText] = useState('');
  const [saved, setSaved] = useState(false);
  const { busy, error, run } = useAction();

  const save = () => {
    setSaved(false);
    void run(async () => {
      await call('SaveToolScript', toolId, text);
      setSaved(true);
      script.reload();
    });
  };

  const s = script.value;
  return (
    <div class="tool-editor tool-script" data-tool={toolId}>
      <h3>启动前脚本：{toolId}</h3>
      {(script.error || error) && <div class="error-text">{script.error || error}</div>}
      {s && <div class="muted script-source">{scriptSourceText(s.source)}</div>}
      {s?.externalPath && <div class="muted">保存到：<span class="mono">{s.externalPath}</span></div>}
      {s && (
        <ScriptGenerator
          kind="cli-tool"
          context={`工具 ID：${toolId}${text.trim() ? `\n当前脚本：\n${text}` : ''}`}
          onScript={(generated) => (setText(generated), setSaved(false))}
        />
      )}
      <textarea
        class="script-text mono"
        rows={12}
        spellcheck={false}
        value={text}
        disabled={!s}
        onInput={(e) => (setText((e.target as HTMLTextAreaElement).value), setSaved(false))}
      />
      {saved && <div class="muted">已保存</div>}
      <FormActions onCancel={onClose} cancelLabel="关闭" actions={[{ label: '保存', class: 'script-save', disabled: !s || busy, onClick: save }]} />
    </div>
  );
}

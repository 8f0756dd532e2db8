// One question to a model whose single answer fills a form: "智能分析" proposes a new
// project's name, description, folder and work mode from a free description
// (SmartAnalyzeProject); the script editors let a model write the script from an intent
// (SmartGenerateScript: kind "cli-tool" for a tool's set-up script, "ssh-startup" for a
// remote start-up snippet). Each opens from a button, with its own provider and model
// choice; nothing is stored until the form itself is saved. These sit inside other
// forms, so their buttons never submit and Enter in their fields runs them instead.
import { useEffect, useState } from 'preact/hooks';
import { call, errorText } from '../../api/bridge';
import type { ProviderView, SmartCreateResult } from '../../api/types';
import { modelChoices, modelForProvider, providerChoices } from '../sidebar/pickers';
import './oneshot.css';

export interface ModelPick {
  providerId: string;
  modelId: string;
}

// The first provider with a key of the user's and a chat model, and that model.
export function defaultPick(providers: readonly ProviderView[]): ModelPick {
  for (const p of providers) {
    if (!p.apiKey?.trim()) continue;
    const m = (p.models ?? []).find((x) => !x.modelType);
    if (m) return { providerId: p.id, modelId: m.id };
  }
  return { providerId: '', modelId: '' };
}

function useProviderList(onLoaded: (list: ProviderView[]) => void): ProviderView[] {
  const [providers, setProviders] = useState<ProviderView[]>([]);
  useEffect(() => {
    call('GetAllProviders')
      .then((list) => {
        setProviders(list ?? []);
        onLoaded(list ?? []);
      })
      .catch(() => {});
  }, []);
  return providers;
}

function ModelPicker(props: { providers: ProviderView[]; pick: ModelPick; onChange: (p: ModelPick) => void }) {
  const { providers, pick } = props;
  return (
    <div class="oneshot-models">
      <select
        name="oneshotProviderId"
        aria-label="供应商"
        value={pick.providerId}
        onChange={(e) => {
          const id = e.currentTarget.value;
          props.onChange({ providerId: id, modelId: modelForProvider(providers, id, pick.modelId) });
        }}
      >
        {providerChoices(providers, pick.providerId, '（选择供应商）').map((c) => (
          <option key={c.value} value={c.value}>
            {c.label}
          </option>
        ))}
      </select>
      <select name="oneshotModelId" aria-label="模型" value={pick.modelId} onChange={(e) => props.onChange({ ...pick, modelId: e.currentTarget.value })}>
        {modelChoices(providers, pick.providerId, pick.modelId, '（选择模型）').map((c) => (
          <option key={c.value} value={c.value}>
            {c.label}
          </option>
        ))}
      </select>
    </div>
  );
}

// The shared frame: a button that opens the part, the model choice, the text, the run.
function OneShot(props: {
  class: string;
  openLabel: string;
  runLabel: string;
  field: 'input' | 'textarea';
  placeholder: string;
  run: (pick: ModelPick, text: string) => Promise<void>;
}) {
  const [open, setOpen] = useState(false);
  const [pick, setPick] = useState<ModelPick>({ providerId: '', modelId: '' });
  const [text, setText] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [note, setNote] = useState('');
  const providers = useProviderList((list) => setPick((p) => (p.providerId ? p : defaultPick(list))));

  if (!open) {
    return (
      <button type="button" class={`oneshot-open ${props.class}-open`} onClick={() => setOpen(true)}>
        {props.openLabel}
      </button>
    );
  }
  const go = async () => {
    if (busy || !text.trim()) return;
    setBusy(true);
    setError('');
    setNote('');
    try {
      await props.run(pick, text.trim());
      setNote('已填入，可修改后再保存');
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === 'Enter' && !e.isComposing && (props.field === 'input' || e.ctrlKey)) {
      e.preventDefault();
      void go();
    }
  };
  const Field = props.field;
  return (
    <div class={`oneshot ${props.class}`}>
      <ModelPicker providers={providers} pick={pick} onChange={setPick} />
      <Field
        class="oneshot-text"
        name={`${props.class}-text`}
        rows={props.field === 'textarea' ? 3 : undefined}
        placeholder={props.placeholder}
        value={text}
        onInput={(e) => setText((e.currentTarget as HTMLInputElement).value)}
        onKeyDown={onKeyDown}
      />
      <div class="oneshot-actions">
        {busy && <span class="muted">模型思考中…</span>}
        {note && !busy && <span class="ok-text">{note}</span>}
        <button type="button" onClick={() => setOpen(false)}>
          收起
        </button>
        <button type="button" class={`oneshot-run ${props.class}-run`} disabled={busy || !text.trim() || !pick.providerId || !pick.modelId} onClick={() => void go()}>
          {props.runLabel}
        </button>
      </div>
      {error && <div class="error-text oneshot-error">{error}</div>}
    </div>
  );
}

// "智能分析" of the create dialog: the proposal fills the form's name, description,
// folder and mode.
export function SmartAnalyze(props: { onResult: (r: SmartCreateResult) => void }) {
  return (
    <OneShot
      class="smart-analyze"
      openLabel="✨ 智能分析"
      runLabel="智能分析"
      field="textarea"
      placeholder="用一段话描述要做的项目，模型据此给出名称、描述、目录和工作模式（Ctrl+Enter 分析）"
      run={async (pick, text) => props.onResult(await call('SmartAnalyzeProject', pick.providerId, pick.modelId, text))}
    />
  );
}

// Script generation of a script editor: the answer replaces the editor's text.
export function ScriptGenerator(props: { kind: 'cli-tool' | 'ssh-startup'; context: string; onScript: (script: string) => void }) {
  return (
    <OneShot
      class="script-gen"
      openLabel="✨ AI 生成脚本"
      runLabel="生成脚本"
      field="input"
      placeholder={props.kind === 'cli-tool' ? '想让脚本做什么，例如：把供应商和模型写进工具的配置文件' : '想在远端准备什么，例如：用 nvm 切换到 Node 20'}
      run={async (pick, text) => props.onScript(await call('SmartGenerateScript', pick.providerId, pick.modelId, props.kind, props.context, text))}
    />
  );
}

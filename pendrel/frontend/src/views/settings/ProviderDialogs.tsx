// The provider page's dialogs: one model's editor (with the capability probe), the list
// fetched from the provider's endpoint, and a new custom provider.
import type { ComponentChildren } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { call, errorText } from '../../api/bridge';
import type { ModelInfo, ModelProbeResult, ProviderView } from '../../api/types';
import { Dialog } from '../../components/Dialog';
import { FormActions } from '../../components/FormActions';
import { useAction } from '../../components/useAction';
import {
  cleanModel,
  CUSTOM_API_TYPES,
  customProblem,
  customProviderOf,
  type CustomForm,
  emptyCustomForm,
  MODEL_TAGS,
  MODEL_TYPES,
  modelProblem,
  probeText,
  tagsAfterProbe,
} from './providers';

export function Field(props: { label: string; wide?: boolean; children: ComponentChildren }) {
  return (
    <label class={props.wide ? 'field wide' : 'field'}>
      <span>{props.label}</span>
      {props.children}
    </label>
  );
}

function ProviderDialog(props: { title: string; onClose: () => void; children: ComponentChildren }) {
  return (
    <Dialog title={props.title} class="settings-dialog provider-dialog" onClose={props.onClose}>
      {props.children}
    </Dialog>
  );
}

// A size field's text as a number; NaN for a text that is none, which the check refuses.
const size = (text: string) => (/^\s*\d*\s*$/.test(text) ? Number(text.trim() || '0') : NaN);

// One model of the list. beforeProbe stores pending provider changes, since the probe
// reads the endpoint and key the program holds.
export function ModelEditorDialog(props: {
  providerId: string;
  models: readonly ModelInfo[];
  model: ModelInfo; // the model edited, or a new one with an empty id
  replacing: string; // the id edited; '' for a new model
  beforeProbe: () => Promise<unknown>;
  onSave: (m: ModelInfo) => Promise<unknown>;
  onClose: () => void;
}) {
  const [m, setM] = useState<ModelInfo>(props.model);
  const [contextText, setContextText] = useState(String(props.model.contextLen));
  const [outputText, setOutputText] = useState(String(props.model.outputLen));
  const [probe, setProbe] = useState<ModelProbeResult | null>(null);
  const save = useAction(props.onClose);
  const probing = useAction();
  const set = (patch: Partial<ModelInfo>) => setM((x) => ({ ...x, ...patch }));
  const tags = m.tags ?? [];
  const toggle = (tag: string, on: boolean) =>
    set({ tags: on ? [...tags.filter((t) => t !== tag), tag] : tags.filter((t) => t !== tag) });
  const runProbe = () =>
    probing.run(async () => {
      if (!m.id.trim()) throw '请先输入模型 ID';
      await props.beforeProbe();
      const r = await call('ProbeModel', props.providerId, m.id.trim());
      setProbe(r);
      setM((x) => ({ ...x, tags: tagsAfterProbe(x.tags, r) }));
    });
  return (
    <ProviderDialog title={props.replacing ? `编辑模型：${props.replacing}` : '添加模型'} onClose={props.onClose}>
      <form
        class="provider-form model-form"
        onSubmit={(e) => {
          e.preventDefault();
          const model = cleanModel({ ...m, contextLen: size(contextText), outputLen: size(outputText) });
          const problem = modelProblem(props.models, model, props.replacing);
          if (problem) return save.setError(problem);
          void save.run(() => props.onSave(model));
        }}
      >
        <Field label="模型 ID">
          <input name="modelId" value={m.id} onInput={(e) => set({ id: e.currentTarget.value })} />
        </Field>
        <Field label="显示名称">
          <input name="displayName" value={m.displayName ?? ''} placeholder="留空则显示模型 ID" onInput={(e) => set({ displayName: e.currentTarget.value })} />
        </Field>
        <Field label="类型">
          <select name="modelType" value={m.modelType ?? ''} onChange={(e) => set({ modelType: e.currentTarget.value })}>
            {MODEL_TYPES.map((t) => (
              <option key={t.value} value={t.value}>{t.label}</option>
            ))}
          </select>
        </Field>
        <Field label="上下文（K tokens）">
          <input name="contextLen" inputMode="numeric" value={contextText} onInput={(e) => setContextText(e.currentTarget.value)} />
        </Field>
        <Field label="最大输出（K tokens）">
          <input name="outputLen" inputMode="numeric" value={outputText} onInput={(e) => setOutputText(e.currentTarget.value)} />
        </Field>
        <div class="field wide">
          <span>能力标签</span>
          <div class="model-tags">
            {MODEL_TAGS.map((t) => (
              <label key={t.tag} class="check">
                <input type="checkbox" name={`tag-${t.tag}`} checked={tags.includes(t.tag)} onChange={(e) => toggle(t.tag, e.currentTarget.checked)} />
                <span>{t.label}</span>
              </label>
            ))}
            <button type="button" class="model-probe" disabled={probing.busy} onClick={() => void runProbe()}>
              {probing.busy ? '探测中…' : '探测能力'}
            </button>
          </div>
        </div>
        {probing.error && <div class="error-text wide">{probing.error}</div>}
        {probe && (
          <div class="probe-result wide">
            <span>模型列表：{probe.exists === null ? '未知' : probe.exists ? '存在' : '未找到'}</span>
            <span>工具调用：{probeText(probe.tools)}</span>
            <span>视觉：{probeText(probe.vision)}</span>
            {probe.notes && <div class="notice">{probe.notes}</div>}
          </div>
        )}
        <FormActions error={save.error} onCancel={props.onClose} actions={[{ label: '保存', class: 'model-save', disabled: save.busy }]} />
      </form>
    </ProviderDialog>
  );
}

// The ids the provider's endpoint lists; those the list lacks are offered, all chosen.
export function FetchModelsDialog(props: {
  providerId: string;
  models: readonly ModelInfo[];
  beforeFetch: () => Promise<unknown>;
  onAdd: (ids: string[]) => Promise<unknown>;
  onClose: () => void;
}) {
  const [ids, setIds] = useState<string[] | null>(null);
  const [chosen, setChosen] = useState<Set<string>>(new Set());
  const [loadError, setLoadError] = useState('');
  const add = useAction(props.onClose);
  const known = new Set(props.models.map((m) => m.id));
  useEffect(() => {
    let live = true;
    props
      .beforeFetch()
      .then(() => call('FetchModelsFromAPI', props.providerId))
      .then(
        (list) => {
          if (!live) return;
          const fetched = [...new Set(list ?? [])];
          setIds(fetched);
          setChosen(new Set(fetched.filter((id) => !known.has(id))));
        },
        (e) => live && setLoadError(errorText(e)),
      );
    return () => {
      live = false;
    };
  }, []);
  const flip = (id: string, on: boolean) =>
    setChosen((s) => {
      const next = new Set(s);
      if (on) next.add(id);
      else next.delete(id);
      return next;
    });
  const picked = (ids ?? []).filter((id) => chosen.has(id));
  return (
    <ProviderDialog title="获取模型列表" onClose={props.onClose}>
      {!ids && !loadError && <p class="muted">正在获取…</p>}
      {loadError && <div class="error-text">{loadError}</div>}
      {ids && ids.length === 0 && <p class="muted">接口没有列出模型。</p>}
      {ids && ids.length > 0 && (
        <ul class="fetched-models">
          {ids.map((id) => (
            <li key={id}>
              <label class="check">
                <input type="checkbox" value={id} disabled={known.has(id)} checked={known.has(id) || chosen.has(id)} onChange={(e) => flip(id, e.currentTarget.checked)} />
                <span class="mono">{id}</span>
                {known.has(id) && <span class="muted">已在列表中</span>}
              </label>
            </li>
          ))}
        </ul>
      )}
      <FormActions
        error={add.error}
        onCancel={props.onClose}
        actions={[{ label: `添加 ${picked.length} 个模型`, class: 'fetch-add', disabled: add.busy || picked.length === 0, onClick: () => void add.run(() => props.onAdd(picked)) }]}
      />
    </ProviderDialog>
  );
}

// A provider of the user's own; onAdded gets its id.
export function CustomProviderDialog(props: {
  providers: readonly ProviderView[];
  onAdded: (id: string) => void;
  onClose: () => void;
}) {
  const [f, setF] = useState<CustomForm>(emptyCustomForm());
  const { busy, error, setError, run } = useAction();
  const set = (patch: Partial<CustomForm>) => setF((x) => ({ ...x, ...patch }));
  const text = (key: keyof CustomForm) => (e: Event) => set({ [key]: (e.currentTarget as HTMLInputElement).value });
  return (
    <ProviderDialog title="添加自定义供应商" onClose={props.onClose}>
      <form
        class="provider-form custom-provider-form"
        onSubmit={(e) => {
          e.preventDefault();
          const problem = customProblem(f, props.providers);
          if (problem) return setError(problem);
          const row = customProviderOf(f);
          void run(async () => {
            await call('AddCustomProvider', row);
            props.onAdded(row.id);
          });
        }}
      >
        <Field label="供应商 ID">
          <input name="id" value={f.id} placeholder="例如 my-proxy" onInput={text('id')} />
        </Field>
        <Field label="名称">
          <input name="name" value={f.name} onInput={text('name')} />
        </Field>
        <Field label="图标">
          <input name="icon" value={f.icon} onInput={text('icon')} />
        </Field>
        <Field label="颜色">
          <span class="color-field">
            <input name="color" value={f.color} onInput={text('color')} />
            <span class="color-swatch" style={{ background: f.color }} />
          </span>
        </Field>
        <Field label="主机地址" wide>
          <input name="host" value={f.host} placeholder="https://api.example.com/v1" onInput={text('host')} />
        </Field>
        <Field label="描述" wide>
          <input name="description" value={f.description} onInput={text('description')} />
        </Field>
        <Field label="API 格式">
          <select name="apiType" value={f.apiType} onChange={text('apiType')}>
            {CUSTOM_API_TYPES.map((t) => (
              <option key={t} value={t}>{t}</option>
            ))}
          </select>
        </Field>
        <FormActions error={error} onCancel={props.onClose} actions={[{ label: '添加', class: 'custom-add', disabled: busy }]} />
      </form>
    </ProviderDialog>
  );
}

export function ConfirmDeleteProvider(props: { provider: ProviderView; onDelete: () => Promise<unknown>; onClose: () => void }) {
  const { busy, error, run } = useAction(props.onClose);
  return (
    <ProviderDialog title="删除供应商" onClose={props.onClose}>
      <p>确定删除自定义供应商“{props.provider.name || props.provider.id}”吗？</p>
      <p class="muted">它的密钥、地址和模型列表一并删除；使用它的话题需要重新选择供应商。</p>
      <FormActions error={error} onCancel={props.onClose} actions={[{ label: '删除', class: 'danger', disabled: busy, onClick: () => void run(props.onDelete) }]} />
    </ProviderDialog>
  );
}

export function ConfirmCloudDelete(props: { provider: ProviderView; onDelete: () => Promise<unknown>; onClose: () => void }) {
  const { busy, error, run } = useAction(props.onClose);
  return (
    <ProviderDialog title="删除云端副本" onClose={props.onClose}>
      <p>确定删除“{props.provider.name || props.provider.id}”在云端的副本吗？</p>
      <p class="muted">本机上的这个供应商（内置供应商则是它的密钥、地址和模型列表）也会一并删除，其他电脑下次同步时同样会删除。</p>
      <FormActions error={error} onCancel={props.onClose} actions={[{ label: '删除', class: 'danger', disabled: busy, onClick: () => void run(props.onDelete) }]} />
    </ProviderDialog>
  );
}

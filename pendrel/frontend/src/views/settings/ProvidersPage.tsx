// Model providers: the list, and for the chosen one its key, hosts, API style and models,
// with the network checks (connection test, model list, capability probe). Every change
// saves the whole entry and re-reads the list, so the page shows what the program holds.
// The key is shown only in a password field.
import { useEffect, useRef, useState } from 'preact/hooks';
import { call, errorText } from '../../api/bridge';
import type { ModelInfo, ProviderView } from '../../api/types';
import { useAction } from '../../components/useAction';
import {
  ConfirmCloudDelete,
  ConfirmDeleteProvider,
  CustomProviderDialog,
  FetchModelsDialog,
  Field,
  ModelEditorDialog,
} from './ProviderDialogs';
import {
  API_TYPES,
  type EntryForm,
  entryFormOf,
  entryOf,
  MODEL_TYPES,
  modelsOf,
  newModel,
  sameForm,
  withFetched,
  withModel,
} from './providers';
import { useLoad } from './useLoad';

type ModelEdit = { model: ModelInfo; replacing: string };
type Open = { kind: 'model'; edit: ModelEdit } | { kind: 'fetch' } | { kind: 'delete' } | { kind: 'cloud-delete' } | null;

const typeLabel = (t: string | undefined) => MODEL_TYPES.find((m) => m.value === (t ?? ''))?.label ?? t;
const sizeText = (n: number) => (n > 0 ? `${n}K` : '—');

function ModelTable(props: { models: readonly ModelInfo[]; onEdit: (m: ModelInfo) => void; onDelete: (m: ModelInfo) => void }) {
  if (props.models.length === 0) return <p class="muted">还没有模型：可以手动添加，或从接口获取。</p>;
  return (
    <table class="settings-table model-table">
      <thead>
        <tr>
          <th>模型 ID</th>
          <th>名称</th>
          <th>类型</th>
          <th>上下文</th>
          <th>输出</th>
          <th>标签</th>
          <th />
        </tr>
      </thead>
      <tbody>
        {props.models.map((m) => (
          <tr key={m.id} data-model={m.id}>
            <td class="mono">{m.id}</td>
            <td>{m.displayName ?? ''}</td>
            <td>{typeLabel(m.modelType)}</td>
            <td>{sizeText(m.contextLen)}</td>
            <td>{sizeText(m.outputLen)}</td>
            <td>
              {(m.tags ?? []).map((t) => (
                <span key={t} class="model-tag">{t}</span>
              ))}
            </td>
            <td>
              <button onClick={() => props.onEdit(m)}>编辑</button>
              <button class="danger" onClick={() => props.onDelete(m)}>删除</button>
            </td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

// One provider's settings. onChanged re-reads the list; the form then starts again from
// what the program stored.
function ProviderEditor(props: { view: ProviderView; onChanged: () => Promise<void>; onDeleted: () => Promise<void> }) {
  const v = props.view;
  const stored = entryFormOf(v);
  const [form, setForm] = useState<EntryForm>(stored);
  // A re-read list hands a new view even when nothing changed, and may come while the
  // user types: the form follows the stored values only while it holds no unsaved edit.
  const edited = useRef(false);
  const storedKey = JSON.stringify(stored);
  useEffect(() => {
    if (!edited.current) setForm(entryFormOf(v));
  }, [storedKey]);
  const [open, setOpen] = useState<Open>(null);
  const [status, setStatus] = useState<{ ok: boolean; text: string } | null>(null);
  const action = useAction();
  const models = modelsOf(v);
  const set = (patch: Partial<EntryForm>) => {
    edited.current = true;
    setForm((f) => ({ ...f, ...patch }));
  };
  const text = (key: keyof EntryForm) => (e: Event) => set({ [key]: (e.currentTarget as HTMLInputElement).value });

  const save = async (list: readonly ModelInfo[]) => {
    await call('SaveProviderConfig', entryOf(v.id, form, list));
    edited.current = false;
    await props.onChanged();
  };
  // The checks read the endpoint and key the program holds: pending edits are saved first.
  const saveIfChanged = () => (sameForm(form, stored) ? Promise.resolve() : save(models));
  const check = (label: string, fn: () => Promise<string>) =>
    action.run(async () => {
      setStatus(null);
      try {
        setStatus({ ok: true, text: await fn() });
      } catch (e) {
        setStatus({ ok: false, text: `${label}：${errorText(e)}` });
      }
    });
  const apiTypes = API_TYPES.includes(form.apiType) ? API_TYPES : [...API_TYPES, form.apiType];

  return (
    <div class="provider-editor" data-provider={v.id}>
      <h3>
        <span class="provider-icon" style={{ color: v.color }}>{v.icon}</span> {v.name || v.id}
        {v.isCustom && <span class="provider-chip">自定义</span>}
        {v.cloud && <span class="provider-chip">☁ 已同步</span>}
      </h3>
      {v.description && <p class="muted">{v.description}</p>}
      {v.docsUrl && <p class="muted mono">{v.docsUrl}</p>}
      <form
        class="provider-form"
        onSubmit={(e) => {
          e.preventDefault();
          void action.run(() => save(models));
        }}
      >
        <Field label="API 密钥" wide>
          <input name="apiKey" type="password" autocomplete="off" value={form.apiKey} onInput={text('apiKey')} />
        </Field>
        <Field label="主机地址" wide>
          <input name="host" value={form.host} placeholder={v.defaultHost || '未设置'} onInput={text('host')} />
        </Field>
        <Field label="Anthropic 兼容地址">
          <input name="anthropicHost" value={form.anthropicHost} placeholder={v.defaultAnthropicHost || '无'} onInput={text('anthropicHost')} />
        </Field>
        <Field label="Responses 地址">
          <input name="responsesHost" value={form.responsesHost} placeholder={v.defaultResponsesHost || '无'} onInput={text('responsesHost')} />
        </Field>
        <Field label="API 格式">
          <select name="apiType" value={form.apiType} onChange={text('apiType')}>
            {apiTypes.map((t) => (
              <option key={t} value={t}>{t || '（未设置）'}</option>
            ))}
          </select>
        </Field>
        <div class="provider-actions wide">
          <button type="submit" class="provider-save" disabled={action.busy}>保存</button>
          <button type="button" class="provider-test" disabled={action.busy} onClick={() => void check('连接测试失败', async () => (await saveIfChanged(), call('TestProviderConnection', v.id)))}>
            测试连接
          </button>
          {v.isCustom && (
            <button type="button" class="danger provider-delete" onClick={() => setOpen({ kind: 'delete' })}>删除供应商</button>
          )}
          <button
            type="button"
            class="provider-cloud-upload"
            disabled={action.busy}
            title="把这个供应商（含密钥）同步到云端账号"
            onClick={() => void action.run(async () => (await saveIfChanged(), await call('CloudUploadProvider', v.id), await props.onChanged()))}
          >
            ☁ 上传到云端
          </button>
          {v.cloud && (
            <button type="button" class="danger provider-cloud-delete" onClick={() => setOpen({ kind: 'cloud-delete' })}>
              删除云端副本
            </button>
          )}
        </div>
      </form>
      {action.error && <div class="error-text">{action.error}</div>}
      {status && <div class={status.ok ? 'ok-text provider-status' : 'error-text provider-status'}>{status.text}</div>}

      <h3>
        模型 <span class="muted">{v.hasModels ? '（自定义列表）' : '（供应商默认列表）'}</span>
      </h3>
      <div class="settings-row">
        <button class="model-add" onClick={() => setOpen({ kind: 'model', edit: { model: newModel(''), replacing: '' } })}>添加模型</button>
        <button class="model-fetch" onClick={() => setOpen({ kind: 'fetch' })}>获取模型列表</button>
        {!v.isCustom && (
          <button class="model-reset" disabled={action.busy} title="恢复为程序自带的模型列表" onClick={() => void action.run(async () => save((await call('GetBuiltinModels', v.id)) ?? []))}>
            ↺ 重置
          </button>
        )}
      </div>
      <ModelTable
        models={models}
        onEdit={(m) => setOpen({ kind: 'model', edit: { model: m, replacing: m.id } })}
        onDelete={(m) => void action.run(() => save(models.filter((x) => x.id !== m.id)))}
      />

      {open?.kind === 'model' && (
        <ModelEditorDialog
          providerId={v.id}
          models={models}
          model={open.edit.model}
          replacing={open.edit.replacing}
          beforeProbe={saveIfChanged}
          onSave={(m) => save(withModel(models, m, open.edit.replacing))}
          onClose={() => setOpen(null)}
        />
      )}
      {open?.kind === 'fetch' && (
        <FetchModelsDialog
          providerId={v.id}
          models={models}
          beforeFetch={saveIfChanged}
          onAdd={(ids) => save(withFetched(models, ids))}
          onClose={() => setOpen(null)}
        />
      )}
      {open?.kind === 'cloud-delete' && (
        <ConfirmCloudDelete
          provider={v}
          onDelete={async () => {
            await call('CloudDeleteProvider', v.id);
            await props.onDeleted();
          }}
          onClose={() => setOpen(null)}
        />
      )}
      {open?.kind === 'delete' && (
        <ConfirmDeleteProvider
          provider={v}
          onDelete={async () => {
            await call('DeleteCustomProvider', v.id);
            await props.onDeleted();
          }}
          onClose={() => setOpen(null)}
        />
      )}
    </div>
  );
}

export function ProvidersPage() {
  const list = useLoad(() => call('GetAllProviders'));
  const [selected, setSelected] = useState('');
  const [adding, setAdding] = useState(false);
  const providers = list.value ?? [];
  const current = providers.find((p) => p.id === selected) ?? providers[0];

  const reload = async (select?: string) => {
    list.set((await call('GetAllProviders')) ?? []);
    if (select !== undefined) setSelected(select);
  };

  return (
    <section class="settings-page providers-page">
      <h2>模型供应商</h2>
      {list.error && <div class="error-text">{list.error}</div>}
      <div class="providers-layout">
        <div class="provider-list">
          {providers.map((p, i) => (
            <button
              // A custom provider may reuse an id: the position tells the rows apart.
              key={`${i}:${p.id}`}
              class={p === current ? 'provider-item active' : 'provider-item'}
              data-provider={p.id}
              onClick={() => setSelected(p.id)}
            >
              <span class="provider-icon" style={{ color: p.color }}>{p.icon}</span>
              <span class="provider-name">{p.name || p.id}</span>
              {p.apiKey && <span class="provider-set" title="已设置密钥">●</span>}
            </button>
          ))}
          <button class="provider-add-custom" onClick={() => setAdding(true)}>＋ 自定义供应商</button>
        </div>
        <div class="provider-detail">
          {current && (
            <ProviderEditor
              key={current.id}
              view={current}
              onChanged={() => reload()}
              onDeleted={() => reload('')}
            />
          )}
        </div>
      </div>
      {adding && (
        <CustomProviderDialog
          providers={providers}
          onAdded={(id) => {
            setAdding(false);
            void reload(id).catch(() => list.reload());
          }}
          onClose={() => setAdding(false)}
        />
      )}
    </section>
  );
}

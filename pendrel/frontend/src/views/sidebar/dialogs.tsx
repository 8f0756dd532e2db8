// The sidebar's dialogs: create a topic, one-line edits (name, alias, tag, sub-topic name)
// and the delete confirmation. Each keeps its error in place until the next attempt.
import { useEffect, useState } from 'preact/hooks';
import type { ComponentChildren } from 'preact';
import { call, callStep } from '../../api/bridge';
import type { ProviderView, Topic } from '../../api/types';
import { Dialog as ModalDialog } from '../../components/Dialog';
import { FormActions } from '../../components/FormActions';
import { useAction } from '../../components/useAction';
import {
  type CreateForm,
  type ModeChoice,
  type ToolChoice,
  isRemote,
  sessionTypeFor,
  sshSuggestions,
  submitCreate,
} from './createForm';
import { type EditForm, editFormOf, planEdit } from './editForm';
import { modelChoices, modelForProvider, providerChoices } from './pickers';
import { SshSection, startupContext } from './projectDialogs';
import { ScriptGenerator, SmartAnalyze } from '../oneshot/OneShot';

// The window's dialog in the sidebar's look.
export function Dialog(props: { title: string; onClose: () => void; children: ComponentChildren }) {
  return (
    <ModalDialog title={props.title} class="sidebar-dialog" onClose={props.onClose}>
      {props.children}
    </ModalDialog>
  );
}

export function TextDialog(props: {
  title: string;
  label: string;
  initial: string;
  allowEmpty?: boolean;
  suggestions?: string[];
  onSubmit: (value: string) => Promise<unknown>;
  onClose: () => void;
}) {
  const [value, setValue] = useState(props.initial);
  const { busy, error, run } = useAction(props.onClose);
  const listId = props.suggestions ? 'sidebar-suggestions' : undefined;
  return (
    <Dialog title={props.title} onClose={props.onClose}>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          if (!props.allowEmpty && !value.trim()) return;
          void run(() => props.onSubmit(value.trim()));
        }}
      >
        <label class="field">
          <span>{props.label}</span>
          <input
            name="value"
            value={value}
            list={listId}
            onInput={(e) => setValue(e.currentTarget.value)}
          />
        </label>
        {props.suggestions && (
          <datalist id={listId}>
            {props.suggestions.map((s) => (
              <option key={s} value={s} />
            ))}
          </datalist>
        )}
        <FormActions error={error} onCancel={props.onClose} actions={[{ label: '确定', disabled: busy || (!props.allowEmpty && !value.trim()) }]} />
      </form>
    </Dialog>
  );
}

export function ConfirmDeleteDialog(props: {
  topic: Topic;
  childCount: number;
  onDelete: () => Promise<unknown>;
  onClose: () => void;
}) {
  const { busy, error, run } = useAction(props.onClose);
  const shown = props.topic.alias || props.topic.name;
  return (
    <Dialog title="删除话题" onClose={props.onClose}>
      <p>确定删除话题“{shown}”吗？</p>
      <p class="muted">
        正在运行的会话会被停止；工作目录中的文件和聊天记录不会删除。
        {props.childCount > 0 && `它的 ${props.childCount} 个子话题会保留。`}
      </p>
      <FormActions
        error={error}
        onCancel={props.onClose}
        actions={[{ label: '删除', class: 'danger', disabled: busy, onClick: () => void run(props.onDelete) }]}
      />
    </Dialog>
  );
}

// The SSH password of a remote working directory.
function PasswordField(props: { label: string; value: string; onInput: (value: string) => void }) {
  return (
    <label class="field">
      <span>{props.label}</span>
      <input
        name="password"
        type="password"
        value={props.value}
        placeholder="使用密钥登录时留空"
        onInput={(e) => props.onInput(e.currentTarget.value)}
      />
    </label>
  );
}

// The working mode choice; "simple" stands in while the modes are not loaded.
export function ModeField(props: { value: string; modes: ModeChoice[]; onChange: (value: string) => void }) {
  return (
    <label class="field">
      <span>工作模式</span>
      <select name="mode" value={props.value} onChange={(e) => props.onChange(e.currentTarget.value)}>
        {props.modes.length === 0 && <option value="simple">simple</option>}
        {props.modes.map((m) => (
          <option key={m.id} value={m.id} title={m.description}>
            {m.name}
          </option>
        ))}
      </select>
    </label>
  );
}

// The name and description fields of the create and edit forms.
function NameFields(props: {
  form: { name: string; description: string };
  set: (patch: { name?: string; description?: string }) => void;
}) {
  const { form, set } = props;
  return (
    <>
      <label class="field">
        <span>名称</span>
        <input name="name" value={form.name} onInput={(e) => set({ name: e.currentTarget.value })} />
      </label>
      <label class="field">
        <span>描述</span>
        <input name="description" value={form.description} onInput={(e) => set({ description: e.currentTarget.value })} />
      </label>
    </>
  );
}

interface ToolTypeValues {
  toolId: string;
  sessionType: string;
}

// The tool and session type fields. Choosing a tool also picks the session type it supports;
// the default-tool option shows only when asked for and there is no tool to choose.
export function ToolTypeFields(props: {
  form: ToolTypeValues;
  set: (patch: Partial<ToolTypeValues>) => void;
  tools: ToolChoice[];
  choices: ToolChoice[];
  defaultOption?: boolean;
}) {
  const { form, set, tools } = props;
  return (
    <>
      <label class="field">
        <span>工具</span>
        <select
          name="toolId"
          value={form.toolId}
          onChange={(e) => {
            const id = e.currentTarget.value;
            set({ toolId: id, sessionType: sessionTypeFor(tools.find((t) => t.id === id)) });
          }}
        >
          {props.defaultOption && props.choices.length === 0 && <option value="">（默认工具）</option>}
          {props.choices.map((t) => (
            <option key={t.id} value={t.id}>
              {t.name || t.id}
            </option>
          ))}
        </select>
      </label>
      <label class="field">
        <span>会话类型</span>
        <select name="sessionType" value={form.sessionType} onChange={(e) => set({ sessionType: e.currentTarget.value })}>
          <option value="acp">ACP 对话</option>
          <option value="cli">终端 (CLI)</option>
        </select>
      </label>
    </>
  );
}

interface ToolFieldValues extends ToolTypeValues {
  providerId: string;
  modelId: string;
}

// The tool, session type, provider and model fields of the create and edit forms. The
// model choice follows the provider: a model the new provider lacks is cleared.
function ToolFields(props: {
  form: ToolFieldValues;
  set: (patch: Partial<ToolFieldValues>) => void;
  tools: ToolChoice[];
  choices: ToolChoice[];
  providers: ProviderView[];
  defaultOption?: boolean;
  noProvider?: string;
  noModel?: string;
}) {
  const { form, set, providers } = props;
  return (
    <>
      <ToolTypeFields form={form} set={set} tools={props.tools} choices={props.choices} defaultOption={props.defaultOption} />
      <label class="field">
        <span>服务商</span>
        <select
          name="providerId"
          value={form.providerId}
          onChange={(e) => {
            const id = e.currentTarget.value;
            set({ providerId: id, modelId: modelForProvider(providers, id, form.modelId) });
          }}
        >
          {providerChoices(providers, form.providerId, props.noProvider ?? '（不指定）').map((c) => (
            <option key={c.value} value={c.value}>{c.label}</option>
          ))}
        </select>
      </label>
      <label class="field">
        <span>模型</span>
        <select name="modelId" value={form.modelId} onChange={(e) => set({ modelId: e.currentTarget.value })}>
          {modelChoices(providers, form.providerId, form.modelId, props.noModel ?? '（不指定）').map((c) => (
            <option key={c.value} value={c.value}>{c.label}</option>
          ))}
        </select>
      </label>
    </>
  );
}

// The program's providers for the pickers; none while they load or when they cannot be read.
export function useProviders(): ProviderView[] {
  const [providers, setProviders] = useState<ProviderView[]>([]);
  useEffect(() => {
    call('GetAllProviders')
      .then((list) => setProviders(list ?? []))
      .catch(() => {});
  }, []);
  return providers;
}

// The enabled tools of the settings, for the tool choice.
export function useTools(onLoaded?: (enabled: ToolChoice[]) => void): ToolChoice[] {
  const [tools, setTools] = useState<ToolChoice[]>([]);
  useEffect(() => {
    call('GetSettings')
      .then((s) => {
        const enabled = (s?.tools ?? []).filter((t) => t.enabled);
        setTools(enabled);
        onLoaded?.(enabled);
      })
      .catch(() => {});
  }, []);
  return tools;
}

export function EditTopicDialog(props: { topic: Topic; onSaved: () => void; onClose: () => void }) {
  const [form, setForm] = useState<EditForm>(editFormOf(props.topic));
  const tools = useTools();
  const providers = useProviders();
  const { busy, error, run } = useAction(props.onClose);
  const set = (patch: Partial<EditForm>) => setForm((f) => ({ ...f, ...patch }));
  const remote = isRemote(props.topic.workDir);
  // The topic's own tool stays choosable when it is disabled or gone from the settings.
  const choices = tools.some((t) => t.id === props.topic.toolId)
    ? tools
    : [{ id: props.topic.toolId, name: props.topic.toolId || '（默认工具）', enabled: false }, ...tools];
  return (
    <Dialog title="编辑话题" onClose={props.onClose}>
      <form
        class="create-form"
        onSubmit={(e) => {
          e.preventDefault();
          if (!form.name.trim()) return;
          void run(async () => {
            try {
              for (const c of planEdit(props.topic, form)) await callStep(c);
            } finally {
              props.onSaved();
            }
          });
        }}
      >
        <NameFields form={form} set={set} />
        <label class="field">
          <span>别名</span>
          <input name="alias" value={form.alias} placeholder="留空则显示名称" onInput={(e) => set({ alias: e.currentTarget.value })} />
        </label>
        <label class="field wide">
          <span>工作目录</span>
          <input name="workDir" value={form.workDir} onInput={(e) => set({ workDir: e.currentTarget.value })} />
        </label>
        {remote && form.workDir.trim() !== props.topic.workDir && (
          <PasswordField label="新地址的 SSH 密码" value={form.password} onInput={(v) => set({ password: v })} />
        )}
        <ToolFields form={form} set={set} tools={tools} choices={choices} providers={providers} />
        <label class="field">
          <span>API 协议</span>
          <input name="apiProtocol" value={form.apiProtocol} placeholder="留空则使用工具默认" onInput={(e) => set({ apiProtocol: e.currentTarget.value })} />
        </label>
        <label class="field wide">
          <span>环境变量（每行 名称=值）</span>
          <textarea name="env" rows={3} value={form.env} onInput={(e) => set({ env: e.currentTarget.value })} />
        </label>
        <p class="muted hint">正在运行的会话在重新启动后才使用新的工具、模型和会话类型。</p>
        <FormActions error={error} onCancel={props.onClose} actions={[{ label: '保存', disabled: busy || !form.name.trim() }]} />
      </form>
      {remote && <SshSection topic={props.topic} />}
    </Dialog>
  );
}

const empty: CreateForm = {
  name: '',
  description: '',
  workDir: '',
  toolId: '',
  providerId: '',
  modelId: '',
  mode: 'simple',
  sessionType: 'acp',
  tag: '',
  password: '',
  sshStartupScript: '',
  overwriteHooks: false,
};

// onCreated gets the new topic; onChanged runs after a failed attempt too, since a late
// step (the tag) may fail after the topic already exists.
export function CreateTopicDialog(props: {
  onCreated: (t: Topic) => void;
  onChanged: () => void;
  onClose: () => void;
}) {
  const [form, setForm] = useState<CreateForm>(empty);
  const tools = useTools((enabled) => {
    if (enabled[0]) set({ toolId: enabled[0].id, sessionType: sessionTypeFor(enabled[0]) });
  });
  const providers = useProviders();
  const [modes, setModes] = useState<ModeChoice[]>([]);
  const [tags, setTags] = useState<string[]>([]);
  const [hooksExist, setHooksExist] = useState(false);
  const [sshHistory, setSshHistory] = useState<string[]>([]);
  const { busy, error, run } = useAction();
  const set = (patch: Partial<CreateForm>) => setForm((f) => ({ ...f, ...patch }));

  useEffect(() => {
    call('GetModes')
      .then((m) => setModes(m ?? []))
      .catch(() => {});
    call('GetAllTags')
      .then((t) => setTags(t ?? []))
      .catch(() => {});
    call('GetSSHPathHistory')
      .then((h) => setSshHistory(h ?? []))
      .catch(() => {});
  }, []);

  const forget = (path: string) =>
    call('DeleteSSHPathHistory', path)
      .then(() => setSshHistory((h) => h.filter((x) => x !== path)))
      .catch(() => {});
  const suggested = sshSuggestions(sshHistory, form.workDir);

  // The overwrite choice is offered only for a local folder that already has hook files.
  const checkHooks = (dir: string) => {
    if (!dir.trim() || isRemote(dir.trim())) {
      setHooksExist(false);
      return;
    }
    call('CheckExistingHooks', dir.trim())
      .then((v) => setHooksExist(!!v))
      .catch(() => setHooksExist(false));
  };

  const remote = isRemote(form.workDir.trim());
  const submit = () =>
    run(async () => {
      let made: Topic;
      try {
        made = await submitCreate({ ...form, overwriteHooks: hooksExist && form.overwriteHooks });
      } catch (e) {
        props.onChanged();
        throw e;
      }
      props.onCreated(made);
    });

  return (
    <Dialog title="新建话题" onClose={props.onClose}>
      <form
        class="create-form"
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        <SmartAnalyze
          onResult={(r) => {
            set({ name: r.name, description: r.description, workDir: r.workDir, mode: r.mode || 'simple' });
            checkHooks(r.workDir);
          }}
        />
        <NameFields form={form} set={set} />
        <label class="field wide">
          <span>工作目录</span>
          <input
            name="workDir"
            value={form.workDir}
            placeholder="/home/me/project 或 ssh://user@host:22/path"
            onInput={(e) => set({ workDir: e.currentTarget.value })}
            onBlur={(e) => checkHooks(e.currentTarget.value)}
          />
        </label>
        <button
          type="button"
          class="browse-dir"
          onClick={() =>
            void call('SelectDirectory', form.workDir).then((dir) => {
              if (!dir) return;
              set({ workDir: dir });
              checkHooks(dir);
            })
          }
        >
          浏览…
        </button>
        {suggested.length > 0 && (
          <div class="ssh-history" aria-label="最近使用的 SSH 目录">
            {suggested.map((h) => (
              <span key={h}>
                <a
                  href="#"
                  onClick={(e) => {
                    e.preventDefault();
                    set({ workDir: h });
                  }}
                >
                  {h}
                </a>
                <button type="button" aria-label="从历史中删除" title="从历史中删除" onClick={() => void forget(h)}>
                  ×
                </button>
              </span>
            ))}
          </div>
        )}
        {remote && (
          <PasswordField label="SSH 密码" value={form.password} onInput={(v) => set({ password: v })} />
        )}
        {remote && (
          <label class="field wide">
            <span>SSH 启动脚本（可选，连接后在远端执行）</span>
            <textarea
              name="sshStartupScript"
              rows={2}
              value={form.sshStartupScript}
              onInput={(e) => set({ sshStartupScript: e.currentTarget.value })}
            />
          </label>
        )}
        {remote && (
          <ScriptGenerator
            kind="ssh-startup"
            context={startupContext(form.workDir, form.sshStartupScript)}
            onScript={(script) => set({ sshStartupScript: script })}
          />
        )}
        <ToolFields
          form={form}
          set={set}
          tools={tools}
          choices={tools}
          providers={providers}
          defaultOption
          noProvider="（不指定：使用工具自身的配置）"
          noModel="（不指定：使用工具默认模型）"
        />
        <ModeField value={form.mode} modes={modes} onChange={(v) => set({ mode: v })} />
        <label class="field">
          <span>标签</span>
          <input name="tag" value={form.tag} list="sidebar-create-tags" onInput={(e) => set({ tag: e.currentTarget.value })} />
          <datalist id="sidebar-create-tags">
            {tags.map((t) => (
              <option key={t} value={t} />
            ))}
          </datalist>
        </label>
        {hooksExist && !remote && (
          <label class="check">
            <input
              type="checkbox"
              name="overwriteHooks"
              checked={form.overwriteHooks}
              onChange={(e) => set({ overwriteHooks: e.currentTarget.checked })}
            />
            <span>该目录已有 hooks 文件，用工作模式的默认内容覆盖</span>
          </label>
        )}
        <FormActions error={error} onCancel={props.onClose} actions={[{ label: '创建', disabled: busy }]} />
      </form>
    </Dialog>
  );
}

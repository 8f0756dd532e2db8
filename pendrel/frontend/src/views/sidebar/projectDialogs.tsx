// The dialogs around a topic's project folder: the SSH part of the edit dialog, the project
// dialog (rules, hooks, the project file), importing an existing folder, and the session
// actions of the row menu.
import { useEffect, useState } from 'preact/hooks';
import { call, errorText } from '../../api/bridge';
import type { ProjectRules, Topic, UserRules } from '../../api/types';
import { FormActions } from '../../components/FormActions';
import { useAction } from '../../components/useAction';
import { type ModeChoice, sessionTypeFor, sshCredentialKey } from './createForm';
import { Dialog, ModeField, ToolTypeFields, useTools } from './dialogs';
import { configText, configToSave } from './projectForm';
import { ScriptGenerator } from '../oneshot/OneShot';

// A small status line after an action that leaves the dialog open.
function useNote() {
  const [note, setNote] = useState('');
  const [error, setError] = useState('');
  const run = async (fn: () => Promise<unknown>, done: string) => {
    setNote('');
    setError('');
    try {
      await fn();
      setNote(done);
    } catch (e) {
      setError(errorText(e));
    }
  };
  return { note, error, run, setError };
}

function Status(props: { note: string; error: string }) {
  return (
    <>
      {props.note && <div class="ok-text">{props.note}</div>}
      {props.error && <div class="error-text">{props.error}</div>}
    </>
  );
}

// What the model is told about a remote start-up snippet: where it runs and what is there.
export function startupContext(workDir: string, script: string): string {
  return `远程工作目录：${workDir.trim()}${script.trim() ? `\n当前脚本：\n${script}` : ''}`;
}

// The stored password of a remote topic and its start-up script. The password is only
// ever written: the dialog tells whether one is stored, never what it is.
export function SshSection(props: { topic: Topic }) {
  const id = props.topic.id;
  const key = sshCredentialKey(props.topic.workDir);
  const [hasPassword, setHasPassword] = useState(false);
  const [password, setPassword] = useState('');
  const [script, setScript] = useState('');
  const { note, error, run } = useNote();

  const refresh = () => {
    if (key) {
      call('HasSSHCredentials', id, key)
        .then((v) => setHasPassword(!!v))
        .catch(() => setHasPassword(false));
    }
  };
  useEffect(() => {
    refresh();
    call('GetSSHStartupScript', id)
      .then((v) => setScript(v ?? ''))
      .catch(() => {});
  }, [id]);

  return (
    <section class="ssh-section">
      <h4>SSH</h4>
      {key ? (
        <div class="ssh-row">
          <span class="muted">{hasPassword ? `已保存 ${key} 的密码` : `未保存 ${key} 的密码`}</span>
          <input
            name="sshPassword"
            type="password"
            value={password}
            placeholder="新密码"
            onInput={(e) => setPassword(e.currentTarget.value)}
          />
          <button
            type="button"
            disabled={!password}
            onClick={() =>
              void run(async () => {
                await call('SaveSSHCredentials', id, key, password);
                setPassword('');
                refresh();
              }, '密码已保存')
            }
          >
            保存密码
          </button>
          {hasPassword && (
            <button
              type="button"
              class="danger"
              onClick={() =>
                void run(async () => {
                  await call('DeleteSSHCredentials', id, key);
                  refresh();
                }, '密码已删除')
              }
            >
              删除密码
            </button>
          )}
        </div>
      ) : (
        <div class="muted">SSH 地址应为 ssh://用户@主机[:端口]/路径</div>
      )}
      <label class="field">
        <span>启动脚本（连接后在远端执行）</span>
        <textarea name="sshStartupScript" rows={4} value={script} onInput={(e) => setScript(e.currentTarget.value)} />
      </label>
      <ScriptGenerator kind="ssh-startup" context={startupContext(props.topic.workDir, script)} onScript={setScript} />
      <FormActions actions={[{ label: '保存启动脚本', onClick: () => void run(() => call('SaveSSHStartupScript', id, script), '启动脚本已保存') }]} />
      <Status note={note} error={error} />
    </section>
  );
}

type Tab = 'rules' | 'hooks' | 'config';

export function ProjectDialog(props: { topic: Topic; onClose: () => void }) {
  const [tab, setTab] = useState<Tab>('rules');
  const shown = props.topic.alias || props.topic.name;
  return (
    <Dialog title={`项目：${shown}`} onClose={props.onClose}>
      <div class="project-dialog">
        <div class="tabs" role="tablist">
          {(
            [
              ['rules', '规则'],
              ['hooks', 'Hooks'],
              ['config', '配置'],
            ] as [Tab, string][]
          ).map(([k, label]) => (
            <button key={k} type="button" role="tab" class={tab === k ? 'active' : ''} onClick={() => setTab(k)}>
              {label}
            </button>
          ))}
        </div>
        {tab === 'rules' && <RulesTab topic={props.topic} />}
        {tab === 'hooks' && <HooksTab topic={props.topic} />}
        {tab === 'config' && <ConfigTab topic={props.topic} />}
        <FormActions onCancel={props.onClose} cancelLabel="关闭" />
      </div>
    </Dialog>
  );
}

function RulesTab(props: { topic: Topic }) {
  const id = props.topic.id;
  const [user, setUser] = useState<UserRules | null>(null);
  const [project, setProject] = useState<ProjectRules | null>(null);
  const { note, error, run, setError } = useNote();
  useEffect(() => {
    call('GetUserRules')
      .then((r) => setUser({ userRules: r?.userRules ?? '', machineRules: r?.machineRules ?? '' }))
      .catch((e) => setError(errorText(e)));
    call('GetProjectRules', id)
      .then((r) => setProject({ globalRules: r?.globalRules ?? '', directoryRules: r?.directoryRules ?? null }))
      .catch((e) => setError(errorText(e)));
  }, [id]);
  return (
    <div class="tab-body">
      {user && (
        <>
          <label class="field">
            <span>用户规则（所有项目）</span>
            <textarea name="userRules" rows={4} value={user.userRules} onInput={(e) => setUser({ ...user, userRules: e.currentTarget.value })} />
          </label>
          <label class="field">
            <span>本机规则</span>
            <textarea name="machineRules" rows={3} value={user.machineRules} onInput={(e) => setUser({ ...user, machineRules: e.currentTarget.value })} />
          </label>
          <FormActions actions={[{ label: '保存用户规则', onClick: () => void run(() => call('SaveUserRules', user), '用户规则已保存') }]} />
        </>
      )}
      {project && (
        <>
          <label class="field">
            <span>项目规则</span>
            <textarea name="globalRules" rows={6} value={project.globalRules} onInput={(e) => setProject({ ...project, globalRules: e.currentTarget.value })} />
          </label>
          {(project.directoryRules?.length ?? 0) > 0 && (
            <p class="muted">另有 {project.directoryRules!.length} 条目录规则，保存时保留。</p>
          )}
          <FormActions
            actions={[
              { label: '保存项目规则', onClick: () => void run(() => call('SaveProjectRules', id, project), '项目规则已保存') },
              { label: '生成规则文件', onClick: () => void run(() => call('GenerateRuleFiles', id), '规则文件已生成') },
            ]}
          />
        </>
      )}
      <Status note={note} error={error} />
    </div>
  );
}

function HooksTab(props: { topic: Topic }) {
  const id = props.topic.id;
  const [names, setNames] = useState<string[]>([]);
  const [name, setName] = useState('');
  const [content, setContent] = useState('');
  const { note, error, run, setError } = useNote();
  useEffect(() => {
    call('GetHookNames')
      .then((v) => {
        setNames(v ?? []);
        if (v?.[0]) setName(v[0]);
      })
      .catch((e) => setError(errorText(e)));
  }, []);
  useEffect(() => {
    if (!name) return;
    setContent('');
    call('GetHookContent', id, name)
      .then((v) => setContent(v ?? ''))
      .catch((e) => setError(errorText(e)));
  }, [id, name]);
  return (
    <div class="tab-body">
      <label class="field">
        <span>Hook</span>
        <select name="hookName" value={name} onChange={(e) => setName(e.currentTarget.value)}>
          {names.map((n) => (
            <option key={n} value={n}>
              {n}
            </option>
          ))}
        </select>
      </label>
      <textarea name="hookContent" class="code" rows={14} value={content} onInput={(e) => setContent(e.currentTarget.value)} />
      <FormActions actions={[{ label: '保存', disabled: !name, onClick: () => void run(() => call('SaveHookContent', id, name, content), `${name} 已保存`) }]} />
      <Status note={note} error={error} />
    </div>
  );
}

function ConfigTab(props: { topic: Topic }) {
  const id = props.topic.id;
  const [text, setText] = useState('');
  const [loaded, setLoaded] = useState(false);
  const { note, error, run, setError } = useNote();
  useEffect(() => {
    call('GetProjectConfig', id)
      .then((c) => {
        setText(configText(c));
        setLoaded(true);
      })
      .catch((e) => setError(errorText(e)));
  }, [id]);
  const save = () =>
    run(async () => {
      // The stored passwords are read again now, so a password saved meanwhile is kept.
      const current = await call('GetProjectConfig', id);
      const r = configToSave(text, current);
      if ('problem' in r) throw r.problem;
      await call('SaveProjectConfig', id, r.config);
    }, '项目配置已保存');
  return (
    <div class="tab-body">
      <p class="muted">项目文件 .pendrel/project.json；SSH 密码不在此显示，保存时保留。</p>
      <textarea name="projectConfig" class="code" rows={14} value={text} disabled={!loaded} onInput={(e) => setText(e.currentTarget.value)} />
      <FormActions actions={[{ label: '保存', disabled: !loaded, onClick: () => void save() }]} />
      <Status note={note} error={error} />
    </div>
  );
}

// Adds an existing project folder as a topic; its introduce.md can fill name and description.
export function ImportTopicDialog(props: { onImported: (t: Topic) => void; onClose: () => void }) {
  const [workDir, setWorkDir] = useState('');
  const [name, setName] = useState('');
  const [description, setDescription] = useState('');
  const [toolId, setToolId] = useState('');
  const [sessionType, setSessionType] = useState('cli');
  const [mode, setMode] = useState('simple');
  const [modes, setModes] = useState<ModeChoice[]>([]);
  const [hint, setHint] = useState('');
  const tools = useTools((enabled) => {
    if (enabled[0]) {
      setToolId(enabled[0].id);
      setSessionType(sessionTypeFor(enabled[0]));
    }
  });
  const { busy, error, run } = useAction();
  useEffect(() => {
    call('GetModes')
      .then((m) => setModes(m ?? []))
      .catch(() => {});
  }, []);

  const readIntroduce = (dir: string) => {
    setHint('');
    if (!dir.trim()) return;
    call('ParseIntroduceMD', dir.trim())
      .then((info) => {
        if (!info?.name && !info?.description) {
          setHint('该目录没有可读取的 introduce.md');
          return;
        }
        if (info.name && !name.trim()) setName(info.name);
        if (info.description && !description.trim()) setDescription(info.description);
        setHint('已从 introduce.md 读取名称和描述');
      })
      .catch((e) => setHint(errorText(e)));
  };

  return (
    <Dialog title="导入项目" onClose={props.onClose}>
      <form
        class="create-form"
        onSubmit={(e) => {
          e.preventDefault();
          void run(async () => {
            if (!workDir.trim()) throw '请输入工作目录';
            if (!name.trim()) throw '请输入话题名称';
            const t = await call('ImportTopic', name.trim(), description.trim(), workDir.trim(), toolId, '', '', mode, sessionType);
            props.onImported(t);
          });
        }}
      >
        <label class="field">
          <span>项目目录</span>
          <input
            name="workDir"
            value={workDir}
            placeholder="已有的项目目录"
            onInput={(e) => setWorkDir(e.currentTarget.value)}
            onBlur={(e) => readIntroduce(e.currentTarget.value)}
          />
        </label>
        <label class="field">
          <span>名称</span>
          <input name="name" value={name} onInput={(e) => setName(e.currentTarget.value)} />
        </label>
        <label class="field">
          <span>描述</span>
          <input name="description" value={description} onInput={(e) => setDescription(e.currentTarget.value)} />
        </label>
        <ToolTypeFields
          form={{ toolId, sessionType }}
          set={(p) => {
            if (p.toolId !== undefined) setToolId(p.toolId);
            if (p.sessionType !== undefined) setSessionType(p.sessionType);
          }}
          tools={tools}
          choices={tools}
          defaultOption
        />
        <ModeField value={mode} modes={modes} onChange={setMode} />
        {hint && <p class="muted hint">{hint}</p>}
        <p class="muted hint">导入不会改动目录中的文件。</p>
        <FormActions error={error} onCancel={props.onClose} actions={[{ label: '导入', disabled: busy }]} />
      </form>
    </Dialog>
  );
}

// The topic's saved agent session id, shown as text to copy.
export function SessionIdDialog(props: { topic: Topic; onClose: () => void }) {
  const [id, setId] = useState<string | null>(null);
  useEffect(() => {
    call('GetTopicSessionID', props.topic.id)
      .then((v) => setId(v ?? ''))
      .catch(() => setId(''));
  }, [props.topic.id]);
  return (
    <Dialog title="会话 ID" onClose={props.onClose}>
      {id === null ? <p class="muted">读取中…</p> : id ? <input class="session-id" readOnly value={id} /> : <p class="muted">没有已保存的会话</p>}
      <FormActions onCancel={props.onClose} cancelLabel="关闭" />
    </Dialog>
  );
}

export function ClearSessionDialog(props: { topic: Topic; onClose: () => void }) {
  const { busy, error, run } = useAction(props.onClose);
  return (
    <Dialog title="清除会话" onClose={props.onClose}>
      <p>清除后，下次启动将开始新的会话，不再恢复之前的会话。</p>
      <p class="muted">聊天记录不会删除。</p>
      <FormActions
        error={error}
        onCancel={props.onClose}
        actions={[{ label: '清除', class: 'danger', disabled: busy, onClick: () => void run(() => call('ClearTopicSession', props.topic.id)) }]}
      />
    </Dialog>
  );
}

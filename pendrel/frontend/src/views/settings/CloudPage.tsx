// The cloud account: its state and service address, register, login and logout, the
// upload of the common settings and global skills, and a sync down. After a sync that
// changed command settings (a tool's command, arguments, agent command or set-up script;
// external tools, terminals, file executors) the page lists them and can put the local
// ones back.
import { useState } from 'preact/hooks';
import { call } from '../../api/bridge';
import type { CloudState, Settings, SyncedCommand } from '../../api/types';
import { Dialog } from '../../components/Dialog';
import { FormActions } from '../../components/FormActions';
import { useAction } from '../../components/useAction';
import { useLoad } from './useLoad';

const SECTION_LABELS: Record<string, string> = {
  tools: '工具',
  externalTools: '外部工具',
  terminals: '终端',
  fileExecutors: '文件执行器',
};

const shown = (v: unknown) => (v === null || v === undefined ? '（无）' : typeof v === 'string' ? v || '（空）' : JSON.stringify(v));

// The settings with the listed commands put back as they were here; entries that came only
// from the cloud are dropped.
export function keepLocalCommands(settings: Settings, changes: readonly SyncedCommand[]): Settings {
  const next = { ...settings } as unknown as Record<string, Record<string, unknown>[] | null>;
  for (const c of changes) {
    const list = [...(next[c.section] ?? [])];
    const at = list.findIndex((e) => e.id === c.id);
    if (at < 0) continue;
    if (!c.existedLocally) {
      list.splice(at, 1);
    } else {
      list[at] = { ...list[at], [c.field]: c.local };
    }
    next[c.section] = list;
  }
  return next as unknown as Settings;
}

function LogoutDialog(props: { state: CloudState; onDone: () => void; onClose: () => void }) {
  const { busy, error, run } = useAction(props.onDone);
  const count = props.state.cloudProviders?.length ?? 0;
  return (
    <Dialog title="退出云端账号" onClose={props.onClose}>
      <p>确定退出登录吗？</p>
      <p class="warning-text cloud-logout-warning">
        已同步到云端的 {count} 个模型供应商（含密钥）会从本机移除；下次登录后会重新同步回来。
      </p>
      <FormActions error={error} onCancel={props.onClose} actions={[{ label: '退出登录', class: 'danger', disabled: busy, onClick: () => void run(() => call('CloudLogout')) }]} />
    </Dialog>
  );
}

export function CloudPage() {
  const state = useLoad(() => call('CloudGetState'));
  const [base, setBase] = useState<string | null>(null);
  const [mode, setMode] = useState<'login' | 'register'>('login');
  const [form, setForm] = useState({ username: '', password: '', displayName: '', email: '' });
  const [changes, setChanges] = useState<SyncedCommand[]>([]);
  const [done, setDone] = useState('');
  const [loggingOut, setLoggingOut] = useState(false);
  const action = useAction();
  const s = state.value;
  const baseText = base ?? s?.apiBase ?? '';

  const refresh = async () => {
    state.set(await call('CloudGetState'));
    setChanges((await call('CloudSyncedCommands')) ?? []);
  };
  const run = (label: string, fn: () => Promise<unknown>) =>
    action.run(async () => {
      setDone('');
      try {
        await fn();
        setDone(label);
      } finally {
        await refresh();
      }
    });
  const field = (key: keyof typeof form) => (e: Event) => setForm({ ...form, [key]: (e.currentTarget as HTMLInputElement).value });

  return (
    <section class="settings-page cloud-page">
      <h2>云端同步</h2>
      {state.error && <div class="error-text">{state.error}</div>}
      {s && (
        <>
          <div class="cloud-state" data-logged-in={String(s.loggedIn)}>
            {s.loggedIn ? (
              <>
                已登录：<strong class="cloud-user">{s.user?.display_name || s.user?.username}</strong>
                <span class="muted">（{s.user?.username}）</span>
                <span class="muted cloud-provider-count">，已同步 {s.cloudProviders?.length ?? 0} 个模型供应商</span>
              </>
            ) : (
              '未登录'
            )}
          </div>
          <div class="settings-row">
            <label>
              服务地址
              <input class="cloud-base" value={baseText} onInput={(e) => setBase((e.currentTarget as HTMLInputElement).value)} />
            </label>
            <button class="cloud-set-base" disabled={action.busy} onClick={() => void run('服务地址已保存', () => call('CloudSetAPIBase', baseText))}>
              保存地址
            </button>
          </div>
          <p class="muted">更换服务地址会退出当前登录。</p>

          {!s.loggedIn && (
            <form
              class="cloud-login-form"
              onSubmit={(e) => {
                e.preventDefault();
                void run(mode === 'login' ? '已登录并同步到本机' : '已注册并同步到本机', () =>
                  mode === 'login'
                    ? call('CloudLogin', baseText, form.username, form.password)
                    : call('CloudRegister', baseText, form.username, form.password, form.displayName, form.email),
                ).then(() => setForm((f) => ({ ...f, password: '' })));
              }}
            >
              <div class="settings-row">
                <button type="button" class={mode === 'login' ? 'active' : ''} onClick={() => setMode('login')}>登录</button>
                <button type="button" class={mode === 'register' ? 'active cloud-register-tab' : 'cloud-register-tab'} onClick={() => setMode('register')}>注册</button>
              </div>
              <label>
                用户名 <input name="username" autocomplete="username" value={form.username} onInput={field('username')} />
              </label>
              <label>
                密码 <input name="password" type="password" autocomplete="current-password" value={form.password} onInput={field('password')} />
              </label>
              {mode === 'register' && (
                <>
                  <label>
                    显示名称 <input name="displayName" value={form.displayName} onInput={field('displayName')} />
                  </label>
                  <label>
                    邮箱 <input name="email" value={form.email} onInput={field('email')} />
                  </label>
                </>
              )}
              <button type="submit" class="primary cloud-login" disabled={action.busy || !form.username || !form.password}>
                {mode === 'login' ? '登录' : '注册'}
              </button>
            </form>
          )}

          {s.loggedIn && (
            <div class="settings-row cloud-actions">
              <button class="cloud-upload-common" disabled={action.busy} onClick={() => void run('通用配置和技能已上传', () => call('CloudUploadCommonConfig'))}>
                上传通用配置和技能
              </button>
              <button class="cloud-sync-down" disabled={action.busy} onClick={() => void run('已从云端同步到本机', () => call('CloudSyncDown'))}>
                从云端同步到本机
              </button>
              <button class="danger cloud-logout" disabled={action.busy} onClick={() => setLoggingOut(true)}>
                退出登录
              </button>
            </div>
          )}
          <p class="muted">模型供应商在“模型供应商”页逐个上传；同步会覆盖本机的通用配置和全局技能，原内容保存为 .before-sync 文件。</p>
          {action.error && <div class="error-text cloud-error">{action.error}</div>}
          {done && <div class="ok-text cloud-done">{done}</div>}

          {changes.length > 0 && (
            <div class="cloud-commands">
              <h3>同步改动了这些命令</h3>
              <p class="warning-text">这些命令来自云端，运行前请确认它们可信。同步本身不会运行任何命令。</p>
              <table class="settings-table">
                <thead>
                  <tr>
                    <th>类别</th>
                    <th>名称</th>
                    <th>字段</th>
                    <th>本机原值</th>
                    <th>云端值</th>
                  </tr>
                </thead>
                <tbody>
                  {changes.map((c) => (
                    <tr key={`${c.section}/${c.id}/${c.field}`} data-command={`${c.section}/${c.id}/${c.field}`}>
                      <td>{SECTION_LABELS[c.section] ?? c.section}</td>
                      <td>{c.name || c.id}</td>
                      <td class="mono">{c.field}</td>
                      <td class="mono">{c.existedLocally ? shown(c.local) : '（本机没有此项）'}</td>
                      <td class="mono">{shown(c.cloud)}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
              <button
                class="cloud-keep-local"
                disabled={action.busy}
                onClick={() =>
                  void action.run(async () => {
                    const settings = await call('GetSettings');
                    await call('SaveSettings', keepLocalCommands(settings, changes));
                    setChanges([]);
                    setDone('已保留本机命令');
                  })
                }
              >
                保留本机命令
              </button>
            </div>
          )}
        </>
      )}
      {loggingOut && s && (
        <LogoutDialog
          state={s}
          onDone={() => {
            setLoggingOut(false);
            void refresh();
          }}
          onClose={() => setLoggingOut(false)}
        />
      )}
    </section>
  );
}

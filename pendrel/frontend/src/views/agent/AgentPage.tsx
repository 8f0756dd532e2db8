// The settings page "Agent": the relay agent's state, fingerprint and log, polled while
// the page is shown, start and stop, and its registration settings.
import { useEffect, useRef, useState } from 'preact/hooks';
import { call, errorText } from '../../api/bridge';
import type { AgentDetails } from '../../api/types';
import { updateSettings } from '../settings/settingsRecord';
import { useLoad } from '../settings/useLoad';
import { canStart, canStop, changeOf, formOf, OUTPUT_BYTES, POLL_MS, statusLabel, type RegistrationForm } from './agent';
import './agent.css';

const LOG_LEVELS = ['debug', 'info', 'warn', 'error'];

// State, log and fingerprint, read again every POLL_MS while mounted; one round at a time.
function useAgentPoll() {
  const [details, setDetails] = useState<AgentDetails | undefined>(undefined);
  const [output, setOutput] = useState('');
  const [fingerprint, setFingerprint] = useState('');
  const [error, setError] = useState('');
  const [round, setRound] = useState(0);
  useEffect(() => {
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const tick = async () => {
      try {
        const [d, out] = await Promise.all([call('GetAgentDetails'), call('GetAgentOutput', OUTPUT_BYTES)]);
        if (!live) return;
        setDetails(d);
        setOutput(out);
        setError('');
        // The health endpoint answers once the agent runs; asking a stopped one takes 3 s.
        const fp = d.status === 'running' || d.status === 'starting' ? await call('GetAgentFingerprint') : '';
        if (live) setFingerprint(fp);
      } catch (e) {
        if (live) setError(errorText(e));
      }
      if (live) timer = setTimeout(tick, POLL_MS);
    };
    tick();
    return () => {
      live = false;
      if (timer) clearTimeout(timer);
    };
  }, [round]);
  return { details, output, fingerprint, error, refresh: () => setRound((r) => r + 1) };
}

function AgentLog({ text }: { text: string }) {
  const ref = useRef<HTMLPreElement>(null);
  const stick = useRef(true);
  // Follows the newest lines unless the user scrolled up to read.
  useEffect(() => {
    const el = ref.current;
    if (el && stick.current) el.scrollTop = el.scrollHeight;
  }, [text]);
  const onScroll = () => {
    const el = ref.current;
    if (el) stick.current = el.scrollTop + el.clientHeight >= el.scrollHeight - 4;
  };
  return (
    <pre id="agent-log" class="log-text agent-log" ref={ref} onScroll={onScroll}>
      {text || <span class="muted">（暂无日志）</span>}
    </pre>
  );
}

function Field(props: { label: string; id: string; value: string; secret?: boolean; onInput: (v: string) => void; placeholder?: string }) {
  const common = {
    id: props.id,
    value: props.value,
    placeholder: props.placeholder,
    autocomplete: 'off',
    onInput: (e: Event) => props.onInput((e.target as HTMLInputElement).value),
  };
  return (
    <label class="tool-field">
      <span>{props.label}</span>
      {props.secret ? <input type="password" {...common} /> : <input type="text" {...common} />}
    </label>
  );
}

function Registration() {
  const settings = useLoad(() => call('GetSettings'));
  const [form, setForm] = useState<RegistrationForm | null>(null);
  const [note, setNote] = useState<{ text: string; error: boolean } | null>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    if (settings.value && !form) setForm(formOf(settings.value));
  }, [settings.value]);
  if (!form) return settings.error ? <div class="error-text">{settings.error}</div> : <div class="muted">读取中…</div>;
  const set = <K extends keyof RegistrationForm>(key: K, value: RegistrationForm[K]) => {
    setForm({ ...form, [key]: value });
    setNote(null);
  };
  const generate = () =>
    call('GenerateAgentID').then(
      (id) => set('agentId', id),
      (e) => setNote({ text: errorText(e), error: true }),
    );
  const save = async () => {
    const checked = changeOf(form);
    if ('error' in checked) return setNote({ text: checked.error, error: true });
    setBusy(true);
    try {
      const saved = await updateSettings(checked.change);
      settings.set(saved);
      setForm(formOf(saved));
      setNote({ text: '已保存，重启 Agent 后生效', error: false });
    } catch (e) {
      setNote({ text: errorText(e), error: true });
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="agent-registration">
      <Field label="认证地址" id="agent-auth-url" value={form.agentAuthUrl} onInput={(v) => set('agentAuthUrl', v)} placeholder="http://127.0.0.1:8766" />
      <label class="tool-field">
        <span>Agent ID</span>
        <span class="agent-id-row">
          <input id="agent-id" value={form.agentId} autocomplete="off" onInput={(e) => set('agentId', (e.target as HTMLInputElement).value)} />
          <button id="agent-generate-id" type="button" onClick={generate}>生成</button>
        </span>
      </label>
      <Field label="Agent Key" id="agent-key" secret value={form.agentKey} onInput={(v) => set('agentKey', v)} />
      <label class="tool-flag">
        <input id="agent-auto-start" type="checkbox" checked={form.agentAutoStart} onChange={(e) => set('agentAutoStart', (e.target as HTMLInputElement).checked)} />
        Pendrel 启动 10 秒后自动启动 Agent
      </label>
      <Field label="重连间隔" id="agent-reconnect-delay" value={form.agentReconnectDelay} onInput={(v) => set('agentReconnectDelay', v)} placeholder="5s" />
      <Field label="心跳间隔" id="agent-ping-interval" value={form.agentPingInterval} onInput={(v) => set('agentPingInterval', v)} placeholder="30s" />
      <Field label="健康检查端口" id="agent-health-port" value={form.agentHealthPort} onInput={(v) => set('agentHealthPort', v)} placeholder="19720" />
      <label class="tool-field">
        <span>日志级别</span>
        <select id="agent-log-level" value={form.agentLogLevel} onChange={(e) => set('agentLogLevel', (e.target as HTMLSelectElement).value)}>
          {(LOG_LEVELS.includes(form.agentLogLevel) ? LOG_LEVELS : [form.agentLogLevel, ...LOG_LEVELS]).map((l) => (
            <option key={l} value={l}>{l || '（默认）'}</option>
          ))}
        </select>
      </label>
      <Field label="日志文件" id="agent-log-file" value={form.agentLogFile} onInput={(v) => set('agentLogFile', v)} placeholder="%APPDATA%/Pendrel/agent.log" />
      <div class="settings-row">
        <button id="agent-save" disabled={busy} onClick={save}>保存</button>
        {note && <span id="agent-save-note" class={note.error ? 'error-text' : 'muted'}>{note.text}</span>}
      </div>
    </div>
  );
}

export function AgentPage() {
  const poll = useAgentPoll();
  const [action, setAction] = useState<{ busy: boolean; error: string }>({ busy: false, error: '' });
  const d = poll.details;
  const act = (method: 'StartAgent' | 'StopAgent') => {
    setAction({ busy: true, error: '' });
    call(method).then(
      () => setAction({ busy: false, error: '' }),
      (e) => setAction({ busy: false, error: errorText(e) }),
    ).finally(poll.refresh);
  };
  return (
    <section class="settings-page agent-page">
      <h2>Agent</h2>
      <p class="muted">远程代理 pendrel-agent 经中继服务器把手机或网页接入本机的话题，端到端加密。</p>
      {poll.error && <div class="error-text">{poll.error}</div>}
      <dl class="settings-facts">
        <dt>状态</dt>
        <dd id="agent-status" class={`agent-status status-${d?.status ?? 'unknown'}`}>{statusLabel(d)}</dd>
        <dt>程序</dt>
        <dd id="agent-exe" class="mono">{d?.executablePath || '—'}</dd>
        <dt>进程</dt>
        <dd id="agent-pid">{d && d.pid > 0 ? `${d.pid}${d.managed ? '' : '（外部启动）'}` : '—'}</dd>
        <dt>已连接客户端</dt>
        <dd id="agent-clients">{d ? d.connectedCount : '—'}</dd>
        <dt>启动时间</dt>
        <dd id="agent-started">{d?.startedAt || '—'}</dd>
        <dt>指纹</dt>
        <dd id="agent-fingerprint" class="mono">{poll.fingerprint || '—'}</dd>
        {d?.lastError && (
          <>
            <dt>最近错误</dt>
            <dd id="agent-last-error" class="error-text">{d.lastError}</dd>
          </>
        )}
      </dl>
      <div class="settings-row">
        <button id="agent-start" disabled={action.busy || !canStart(d)} onClick={() => act('StartAgent')}>启动</button>
        <button id="agent-stop" disabled={action.busy || !canStop(d)} onClick={() => act('StopAgent')}>停止</button>
      </div>
      {action.error && <div id="agent-action-error" class="error-text">{action.error}</div>}
      <h3>日志</h3>
      <div class="muted mono agent-log-path">{d?.logPath ?? ''}</div>
      <AgentLog text={poll.output} />
      <h3>Agent 注册</h3>
      <Registration />
    </section>
  );
}

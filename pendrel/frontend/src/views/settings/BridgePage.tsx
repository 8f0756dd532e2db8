// The agent bridge's listener: live status, start / stop / restart, and its port.
import { useEffect, useMemo, useState } from 'preact/hooks';
import { errorText, call } from '../../api/bridge';
import { BridgeStore } from './bridgeStore';
import { actionEnabled, statusLabel, type BridgeAction } from './bridgeStatus';
import { parsePort, updateSettings } from './settingsRecord';
import { useLoad } from './useLoad';

const ACTIONS: { action: BridgeAction; label: string }[] = [
  { action: 'start', label: '启动' },
  { action: 'stop', label: '停止' },
  { action: 'restart', label: '重启' },
];

function PortSetting() {
  const settings = useLoad(() => call('GetSettings'));
  const [draft, setDraft] = useState<string | null>(null);
  const [note, setNote] = useState('');
  const stored = String(settings.value?.bridgePort ?? '');
  const save = async () => {
    const port = parsePort(draft ?? stored);
    if (port === null) return setNote('端口应为 1 到 65535 之间的整数');
    try {
      settings.set(await updateSettings((s) => ({ ...s, bridgePort: port })));
      setDraft(null);
      setNote('已保存，重启监听后生效');
    } catch (e) {
      setNote(errorText(e));
    }
  };
  return (
    <div class="settings-row">
      <label>
        监听端口
        <input class="bridge-port" value={draft ?? stored} size={6} onInput={(e) => setDraft((e.target as HTMLInputElement).value)} />
      </label>
      <button onClick={save} disabled={draft === null}>保存端口</button>
      {(note || settings.error) && <span class="muted">{note || settings.error}</span>}
    </div>
  );
}

export function BridgePage() {
  const store = useMemo(() => new BridgeStore(), []);
  useEffect(() => () => store.dispose(), [store]);
  const s = store.status.value;
  return (
    <section class="settings-page bridge-page">
      <h2>AgentBridge</h2>
      <p class="muted">本机 127.0.0.1 上的监听，供 pendrel-cli、远程代理等客户端接入。</p>
      <dl class="settings-facts">
        <dt>状态</dt>
        <dd class={`bridge-status status-${s?.status ?? 'unknown'}`}>{statusLabel(s)}</dd>
        <dt>地址</dt>
        <dd>{s?.address || '—'}</dd>
        <dt>端口</dt>
        <dd class="bridge-port-now">{s && s.port > 0 ? s.port : '—'}</dd>
        <dt>已连接客户端</dt>
        <dd class="bridge-clients">{s ? s.connectedCount : '—'}</dd>
        {s?.error && (
          <>
            <dt>错误</dt>
            <dd class="error-text">{s.error}</dd>
          </>
        )}
      </dl>
      <div class="settings-row">
        {ACTIONS.map((a) => (
          <button key={a.action} class={`bridge-${a.action}`} disabled={!actionEnabled(s, a.action, store.busy.value)} onClick={() => store.act(a.action)}>
            {a.label}
          </button>
        ))}
      </div>
      {store.error.value && <div class="error-text">{store.error.value}</div>}
      <PortSetting />
    </section>
  );
}

// The notice of a remote client's first end-to-end connection: its client id and the
// agent's key fingerprint, for the user to compare with what the client shows.
import { useEffect, useState } from 'preact/hooks';
import { on } from '../../api/bridge';
import { parseSessionNotice, type SessionNotice } from './agent';
import './agent.css';

export function AgentNotice() {
  const [notice, setNotice] = useState<SessionNotice | null>(null);
  useEffect(
    () =>
      on('e2e:session-established', (raw) => {
        const n = parseSessionNotice(raw);
        if (n) setNotice(n);
      }),
    [],
  );
  if (!notice) return null;
  return (
    <div id="agent-notice" class="agent-notice" role="status">
      <div class="agent-notice-title">远程客户端已建立端到端加密连接</div>
      <dl>
        <dt>客户端</dt>
        <dd id="agent-notice-client" class="mono">{notice.clientId}</dd>
        <dt>指纹</dt>
        <dd id="agent-notice-fingerprint" class="mono">{notice.fingerprint}</dd>
      </dl>
      <div class="muted">请确认客户端显示的指纹与此一致。</div>
      <div class="actions">
        <button id="agent-notice-close" onClick={() => setNotice(null)}>知道了</button>
      </div>
    </div>
  );
}

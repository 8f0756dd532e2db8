// The agent bridge's listener as the bridge page shows it.
import type { AgentBridgeStatus } from '../../api/types';

export type { AgentBridgeStatus } from '../../api/types';

const LABELS: Record<string, string> = { running: '运行中', stopped: '已停止', error: '出错' };

export function statusLabel(s: AgentBridgeStatus | null): string {
  if (!s) return '读取中…';
  return LABELS[s.status] ?? s.status;
}

export function parseStatus(v: unknown): AgentBridgeStatus | null {
  if (typeof v === 'string') {
    try {
      v = JSON.parse(v);
    } catch {
      return null;
    }
  }
  if (!v || typeof v !== 'object') return null;
  const o = v as Partial<AgentBridgeStatus>;
  return {
    status: typeof o.status === 'string' ? o.status : '',
    port: typeof o.port === 'number' ? o.port : 0,
    address: typeof o.address === 'string' ? o.address : '',
    error: typeof o.error === 'string' && o.error !== '' ? o.error : undefined,
    connectedCount: typeof o.connectedCount === 'number' ? o.connectedCount : 0,
  };
}

export type BridgeAction = 'start' | 'stop' | 'restart';

// Start only when not listening, stop only when listening; restart always (it also
// moves the listener to a changed port). Nothing while an action is under way.
export function actionEnabled(s: AgentBridgeStatus | null, action: BridgeAction, busy: boolean): boolean {
  if (busy || !s) return false;
  const running = s.status === 'running';
  return action === 'start' ? !running : action === 'stop' ? running : true;
}

export const ACTION_METHODS: Record<BridgeAction, 'StartAgentBridge' | 'StopAgentBridge' | 'RestartAgentBridge'> = {
  start: 'StartAgentBridge',
  stop: 'StopAgentBridge',
  restart: 'RestartAgentBridge',
};

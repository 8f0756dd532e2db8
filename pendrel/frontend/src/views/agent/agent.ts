// The relay agent as the page words it: status labels, the registration form's fields
// and the notice of a remote client's first end-to-end connection.
import type { AgentDetails, Settings, SettingsUpdate } from '../../api/types';

// How many bytes of the agent's log the page shows.
export const OUTPUT_BYTES = 131072;
// How often the page asks for the agent's state and log while it is shown.
export const POLL_MS = 1000;

const STATUS_LABELS: Record<AgentDetails['status'], string> = {
  running: '运行中',
  starting: '启动中',
  stopped: '已停止',
  not_installed: '未安装',
};

export function statusLabel(d: AgentDetails | undefined): string {
  if (!d) return '读取中…';
  return STATUS_LABELS[d.status] ?? d.status;
}

// Start is offered while no agent process runs (a missing agent then says where it was
// looked for), stop while one does.
export function canStart(d: AgentDetails | undefined): boolean {
  return !!d && (d.status === 'stopped' || d.status === 'not_installed');
}
export function canStop(d: AgentDetails | undefined): boolean {
  return !!d && (d.status === 'running' || d.status === 'starting');
}

// The registration settings as the form edits them (all texts, as typed).
export interface RegistrationForm {
  agentAuthUrl: string;
  agentId: string;
  agentKey: string;
  agentAutoStart: boolean;
  agentReconnectDelay: string;
  agentPingInterval: string;
  agentHealthPort: string;
  agentLogLevel: string;
  agentLogFile: string;
}

export function formOf(s: Settings): RegistrationForm {
  return {
    agentAuthUrl: s.agentAuthUrl ?? '',
    agentId: s.agentId ?? '',
    agentKey: s.agentKey ?? '',
    agentAutoStart: !!s.agentAutoStart,
    agentReconnectDelay: s.agentReconnectDelay ?? '',
    agentPingInterval: s.agentPingInterval ?? '',
    agentHealthPort: s.agentHealthPort ? String(s.agentHealthPort) : '',
    agentLogLevel: s.agentLogLevel ?? '',
    agentLogFile: s.agentLogFile ?? '',
  };
}

// A duration text as the agent reads it ("5s", "1m30s", "500ms"); empty means the default.
const DURATION = /^(\d+(\.\d+)?(ns|us|µs|ms|s|m|h))+$/;

// The settings change for a form, or the text of its first invalid field.
export function changeOf(f: RegistrationForm): { change: (s: Settings) => SettingsUpdate } | { error: string } {
  const port = f.agentHealthPort.trim();
  if (port !== '' && !/^\d{1,5}$/.test(port)) return { error: '健康检查端口应为 1 到 65535 之间的整数' };
  const portNumber = port === '' ? 0 : Number(port);
  if (portNumber > 65535) return { error: '健康检查端口应为 1 到 65535 之间的整数' };
  for (const [value, label] of [
    [f.agentReconnectDelay, '重连间隔'],
    [f.agentPingInterval, '心跳间隔'],
  ] as const) {
    if (value.trim() !== '' && !DURATION.test(value.trim())) return { error: `${label}应为时长，例如 5s、30s、1m` };
  }
  const url = f.agentAuthUrl.trim();
  if (url !== '' && !/^https?:\/\/[^\s]+$/.test(url)) return { error: '认证地址应以 http:// 或 https:// 开头' };
  return {
    change: (s) => ({
      ...s,
      agentAuthUrl: url,
      agentId: f.agentId.trim(),
      agentKey: f.agentKey,
      agentAutoStart: f.agentAutoStart,
      agentReconnectDelay: f.agentReconnectDelay.trim(),
      agentPingInterval: f.agentPingInterval.trim(),
      agentHealthPort: portNumber,
      agentLogLevel: f.agentLogLevel,
      agentLogFile: f.agentLogFile.trim(),
    }),
  };
}

// "e2e:session-established" carries the agent's frame as JSON text.
export interface SessionNotice {
  clientId: string;
  fingerprint: string;
}

export function parseSessionNotice(raw: unknown): SessionNotice | null {
  if (typeof raw !== 'string') return null;
  try {
    const v = JSON.parse(raw);
    if (!v || typeof v !== 'object') return null;
    const clientId = typeof v.client_id === 'string' ? v.client_id : '';
    const fingerprint = typeof v.fingerprint === 'string' ? v.fingerprint : '';
    return clientId || fingerprint ? { clientId, fingerprint } : null;
  } catch {
    return null;
  }
}

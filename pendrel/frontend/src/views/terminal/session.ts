// A terminal session's state as the view shows it, folded from the hub's answers and
// events: IsSessionRunning on open, "session:state" reports, "session:stopped", and the
// results of the view's own start and stop.
import type { SessionState } from '../../api/types';

export interface SessionView {
  running: boolean;
  state: string; // the last reported state, "" before any report
  status: string; // the tool's last status line
}

export const kNoSession: SessionView = { running: false, state: '', status: '' };

export type SessionEvent =
  | { kind: 'queried'; running: boolean }
  | { kind: 'state'; report: SessionState }
  | { kind: 'starting' }
  | { kind: 'started' }
  | { kind: 'stopped' };

// "idle" and "error" are reports of a live tool that fell silent; only "stopped" means
// its process is gone.
export function foldSession(view: SessionView, event: SessionEvent): SessionView {
  switch (event.kind) {
    case 'queried':
      return { ...view, running: event.running };
    case 'state':
      return {
        running: event.report.state !== 'stopped',
        state: event.report.state,
        status: event.report.status ?? '',
      };
    // Reports from before the start are forgotten, so a tool that ends at once (its
    // "stopped" arriving before the start's answer) is not shown as running.
    case 'starting':
      return { ...view, state: '', status: '' };
    case 'started':
      return { ...view, running: view.state !== 'stopped' };
    case 'stopped':
      return { ...view, running: false, state: 'stopped' };
  }
}

export interface Badge {
  label: string;
  tone: 'ok' | 'busy' | 'warn' | 'off';
}

export function sessionBadge(view: SessionView): Badge {
  if (!view.running) return { label: view.state === 'stopped' ? '已停止' : '未启动', tone: 'off' };
  switch (view.state) {
    case 'idle':
      return { label: '空闲', tone: 'ok' };
    case 'error':
      return { label: '出错', tone: 'warn' };
    default:
      return { label: '运行中', tone: 'busy' };
  }
}

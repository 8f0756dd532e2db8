// Plain logic behind the terminal bar's extra panels: the running-process list and the
// recent-chat summary (which the hub renders for a terminal, with colours and CR LF).

import type { ProcessStatus } from '../../api/types';

export type ProcessRow = ProcessStatus;

const text = (v: unknown) => (typeof v === 'string' ? v : '');

// The hub's rows, defensively read: anything but a list is no rows, a row without a topic
// id is dropped. The hub's order (terminals first) is kept.
export function readProcesses(raw: unknown): ProcessRow[] {
  if (!Array.isArray(raw)) return [];
  const rows: ProcessRow[] = [];
  for (const r of raw) {
    if (!r || typeof r !== 'object') continue;
    const o = r as Record<string, unknown>;
    const topicId = text(o.topicId);
    if (!topicId) continue;
    rows.push({
      topicId,
      topicName: text(o.topicName) || topicId,
      workDir: text(o.workDir),
      toolName: text(o.toolName),
      sessionType: text(o.sessionType),
      startedAt: text(o.startedAt),
    });
  }
  return rows;
}

// How long a process has run, coarse: "刚刚", "5 分钟", "2 小时 3 分钟", "3 天 4 小时".
// An unreadable or zero start time (the hub's zero time is year 1) gives "".
export function uptimeText(startedAt: string, nowMs: number): string {
  // The hub writes nanoseconds; not every engine's Date.parse reads more than milliseconds.
  const start = Date.parse(startedAt.replace(/(\.\d{3})\d+/, '$1'));
  if (!Number.isFinite(start) || new Date(start).getUTCFullYear() < 1971) return '';
  const minutes = Math.floor(Math.max(0, nowMs - start) / 60000);
  if (minutes < 1) return '刚刚';
  if (minutes < 60) return `${minutes} 分钟`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return minutes % 60 ? `${hours} 小时 ${minutes % 60} 分钟` : `${hours} 小时`;
  const days = Math.floor(hours / 24);
  return hours % 24 ? `${days} 天 ${hours % 24} 小时` : `${days} 天`;
}

// Terminal control sequences (CSI, OSC, two-byte escapes) and carriage returns taken out,
// so the summary reads as plain text in the page.
// eslint-disable-next-line no-control-regex
const kEscapes = /\x1b\[[0-?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)?|\x1b[@-Z\\-_]/g;

export function plainTerminalText(s: string): string {
  return s.replace(kEscapes, '').replace(/\r\n?/g, '\n').replace(/^\n+/, '');
}

// The status line while the start-up hooks run: on_create.md before the topic's first
// start, on_open.md after it.
export function hookStatusText(hookCreated: boolean): string {
  return hookCreated ? '正在执行 on_open hook...' : '正在执行启动 hooks...';
}

// The timers page's state: the timers, the runs, the unseen-failures count and the
// scheduler settings, loaded from the hub and reloaded whenever "timer:run" arrives; plus
// the pure pieces the page shows (a schedule in words, times in local time) and the form
// that edits one timer.
import { signal } from '@preact/signals';
import { call, errorText, on } from '../../api/bridge';
import type { SchedulerConfig, Timer, TimerRun } from '../../api/types';

export const timers = signal<Timer[]>([]);
export const runs = signal<TimerRun[]>([]);
export const unseenFailures = signal(0);
export const timersError = signal('');
export const runFilter = signal('');

// How many runs the page lists.
export const RUN_LIMIT = 200;

export const SCHED_KINDS: { kind: string; label: string }[] = [
  { kind: 'once', label: '一次' },
  { kind: 'daily', label: '每天' },
  { kind: 'weekday', label: '工作日' },
  { kind: 'weekly', label: '每周' },
  { kind: 'monthly', label: '每月' },
  { kind: 'yearly', label: '每年' },
  { kind: 'interval', label: '间隔' },
  { kind: 'cron', label: 'Cron' },
];
export const WEEKDAY_NAMES = ['周日', '周一', '周二', '周三', '周四', '周五', '周六'];
export const RUN_STATUSES: { status: string; label: string }[] = [
  { status: '', label: '全部' },
  { status: 'success', label: '成功' },
  { status: 'failed', label: '失败' },
  { status: 'skipped', label: '跳过' },
];

export function statusLabel(status: string | undefined): string {
  return RUN_STATUSES.find((s) => s.status === status && s.status !== '')?.label ?? (status || '—');
}

const pad = (n: number) => String(n).padStart(2, '0');

// "2026-01-05 09:00" in the window's local time; "—" for none.
export function localTime(ms: number | undefined): string {
  if (!ms) return '—';
  const d = new Date(ms);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

// The schedule in words, as the list shows it.
export function describeSchedule(t: Timer): string {
  const at = t.time ?? '';
  switch (t.schedType) {
    case 'once':
      return `${t.date ?? ''} ${at}`.trim();
    case 'daily':
      return `每天 ${at}`;
    case 'weekday':
      return `工作日 ${at}`;
    case 'weekly':
      return `每周 ${(t.weekdays ?? []).map((d) => WEEKDAY_NAMES[d] ?? String(d)).join('、')} ${at}`;
    case 'monthly':
      return `每月 ${t.dayOfMonth ?? ''} 日 ${at}`;
    case 'yearly':
      return `每年 ${t.month ?? ''} 月 ${t.dayOfMonth ?? ''} 日 ${at}`;
    case 'interval':
      return `每 ${t.everyMinutes ?? ''} 分钟`;
    case 'cron':
      return `cron ${t.cron ?? ''}`;
    default:
      return t.schedType || '—';
  }
}

// What the editor holds: every kind's fields at once, so switching the kind keeps what was
// typed; toTimer keeps only the chosen kind's.
export interface TimerForm {
  id: string;
  name: string;
  topicId: string;
  prompt: string;
  enabled: boolean;
  schedType: string;
  time: string;
  date: string;
  weekdays: number[];
  dayOfMonth: number;
  month: number;
  everyMinutes: number;
  cron: string;
  base: Timer | null; // the stored timer being edited, null for a new one
}

export function emptyForm(topicId = ''): TimerForm {
  return {
    id: '',
    name: '',
    topicId,
    prompt: '',
    enabled: true,
    schedType: 'daily',
    time: '09:00',
    date: '',
    weekdays: [1],
    dayOfMonth: 1,
    month: 1,
    everyMinutes: 60,
    cron: '0 9 * * 1-5',
    base: null,
  };
}

export function formFrom(t: Timer, stored: boolean): TimerForm {
  const f = emptyForm(t.topicId);
  return {
    ...f,
    id: stored ? t.id : '',
    name: t.name ?? '',
    prompt: t.prompt ?? '',
    enabled: stored ? t.enabled : true,
    schedType: t.schedType || 'daily',
    time: t.time ?? f.time,
    date: t.date ?? '',
    weekdays: t.weekdays?.length ? [...t.weekdays] : f.weekdays,
    dayOfMonth: t.dayOfMonth || f.dayOfMonth,
    month: t.month || f.month,
    everyMinutes: t.everyMinutes || f.everyMinutes,
    cron: t.cron ?? f.cron,
    base: stored ? t : null,
  };
}

const TIME_KINDS = new Set(['once', 'daily', 'weekday', 'weekly', 'monthly', 'yearly']);

// The record to store: the chosen kind's fields only; a stored timer keeps what the
// engine wrote (last run, status, next run).
export function toTimer(f: TimerForm): Timer {
  const t: Timer = {
    ...(f.base ?? { createdAt: 0, updatedAt: 0 }),
    id: f.id,
    name: f.name.trim(),
    topicId: f.topicId,
    prompt: f.prompt,
    enabled: f.enabled,
    schedType: f.schedType,
  } as Timer;
  for (const k of ['time', 'date', 'weekdays', 'dayOfMonth', 'month', 'everyMinutes', 'cron'] as const) delete t[k];
  if (TIME_KINDS.has(f.schedType)) t.time = f.time;
  if (f.schedType === 'once') t.date = f.date;
  if (f.schedType === 'weekly') t.weekdays = [...f.weekdays].sort((a, b) => a - b);
  if (f.schedType === 'monthly' || f.schedType === 'yearly') t.dayOfMonth = f.dayOfMonth;
  if (f.schedType === 'yearly') t.month = f.month;
  if (f.schedType === 'interval') t.everyMinutes = f.everyMinutes;
  if (f.schedType === 'cron') t.cron = f.cron.trim();
  return t;
}

// What keeps the form from being saved, or ''.
export function formProblem(f: TimerForm): string {
  if (!f.name.trim()) return '请填写名称';
  if (!f.topicId) return '请选择话题';
  if (!f.prompt.trim()) return '请填写提示词';
  if (TIME_KINDS.has(f.schedType) && !/^([01]\d|2[0-3]):[0-5]\d$/.test(f.time)) return '时间格式应为 HH:MM';
  if (f.schedType === 'once' && !/^\d{4}-\d{2}-\d{2}$/.test(f.date)) return '请选择日期';
  if (f.schedType === 'weekly' && f.weekdays.length === 0) return '请至少选择一天';
  if (f.schedType === 'interval' && !(f.everyMinutes > 0)) return '间隔应大于 0 分钟';
  if (f.schedType === 'cron' && f.cron.trim().split(/\s+/).length !== 5) return 'cron 表达式需要 5 段';
  return '';
}

export async function loadTimers(): Promise<void> {
  try {
    const [list, runList, count] = await Promise.all([
      call('ListTimers'),
      call('ListTimerRuns', RUN_LIMIT, runFilter.value),
      call('CountUnseenTimerFailures'),
    ]);
    timers.value = list ?? [];
    runs.value = runList ?? [];
    unseenFailures.value = count;
    timersError.value = '';
  } catch (e) {
    timersError.value = errorText(e);
  }
}

export async function loadUnseenFailures(): Promise<void> {
  try {
    unseenFailures.value = await call('CountUnseenTimerFailures');
  } catch {
    // The badge keeps its last count.
  }
}

// Reloads everything on each run; the returned function stops listening.
export function watchTimers(): () => void {
  return on('timer:run', () => void loadTimers());
}

export async function markFailuresSeen(): Promise<void> {
  await call('MarkTimerFailuresSeen');
  unseenFailures.value = 0;
}

export async function saveConfig(c: SchedulerConfig): Promise<void> {
  await call('SetSchedulerConfig', c);
}

// The state of a self-update as the window shows it: the release on offer (from the
// start-up notice or a check in About), then the installation's progress or its failure.
import { signal } from '@preact/signals';
import type { UpdateInfo } from '../../api/types';

export const offered = signal<UpdateInfo | null>(null);
// null until the installation began; then the last progress value, 0-100.
export const progress = signal<number | null>(null);
export const failure = signal('');

// The hub's progress values: 0-85 downloading, 88 once the package is checked (the files
// are being replaced), 100 once they are written (the program restarts).
export const REPLACING_FROM = 88;
export const DONE = 100;

export function stageText(p: number): string {
  if (p >= DONE) return '更新完成，正在重新启动…';
  if (p >= REPLACING_FROM) return '正在替换程序文件，请勿关闭程序…';
  return `正在下载更新… ${p}%`;
}

export function offer(info: UpdateInfo) {
  offered.value = info;
  progress.value = null;
  failure.value = '';
}

export function dismiss() {
  offered.value = null;
  progress.value = null;
  failure.value = '';
}

export function onProgress(p: unknown) {
  if (typeof p === 'number' && Number.isFinite(p)) progress.value = Math.max(progress.value ?? 0, Math.min(DONE, p));
}

export function onError(text: unknown) {
  failure.value = typeof text === 'string' ? text : String(text);
  progress.value = null;
}

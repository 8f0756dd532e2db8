// Short notices of the launchers and of remote editing ("已上传 a.py", a failed start),
// shown at the window's foot by <Notices />. Errors stay until closed; the rest fade.
import { signal } from '@preact/signals';

export type Tone = 'info' | 'error';

export interface Notice {
  id: number;
  text: string;
  tone: Tone;
}

const kMaxShown = 5;
const kFadeMs = 8000; // long enough to read a path

export const notices = signal<Notice[]>([]);
let next = 1;

export function dismiss(id: number): void {
  notices.value = notices.value.filter((n) => n.id !== id);
}

export function notify(text: string, tone: Tone = 'info'): void {
  const n = { id: next++, text, tone };
  notices.value = [...notices.value, n].slice(-kMaxShown);
  if (tone !== 'error') setTimeout(() => dismiss(n.id), kFadeMs);
}

// Remote editing as the window sees it: the copies waiting for upload (the hub's
// "sftp:edit:pending" list, sent every few seconds and after each push or skip) and the
// notice each "sftp:edit:status" deserves.
import type { SftpEditPendingItem, SftpEditStatus } from '../../api/types';
import { nameOf } from './launch';
import type { Tone } from './notices';

export function pendingOf(value: unknown): SftpEditPendingItem[] {
  return Array.isArray(value) ? (value as SftpEditPendingItem[]) : [];
}

// null: no notice ("pulling" is followed at once by its outcome).
export function statusNotice(s: SftpEditStatus): { text: string; tone: Tone } | null {
  const name = nameOf(s.remotePath) || s.remotePath;
  switch (s.phase) {
    case 'opened':
      return { text: `已取得 ${name} 的本地副本，保存后可在「待上传」中上传`, tone: 'info' };
    case 'pull_failed':
      return { text: `下载 ${name} 失败：${s.info}`, tone: 'error' };
    case 'pushed':
      return s.info ? { text: `已上传 ${name}。${s.info}`, tone: 'error' } : { text: `已上传 ${name}`, tone: 'info' };
    case 'push_failed':
      return { text: `上传 ${name} 失败：${s.info}`, tone: 'error' };
    default:
      return null;
  }
}

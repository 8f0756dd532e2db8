// The "待上传" list: local copies of remote files changed since their last pull, push or
// skip, each pushed back over the remote file or skipped until it changes again. It shows
// only while something waits; the status notices of pulls and pushes go to <Notices />.
import { useSignal } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import { call, errorText, on } from '../../api/bridge';
import type { SftpEditPendingItem, SftpEditStatus } from '../../api/types';
import { notify } from './notices';
import { pendingOf, statusNotice } from './pending';
import './launch.css';

export function PendingUploads() {
  const items = useSignal<SftpEditPendingItem[]>([]);
  const busy = useSignal('');

  useEffect(() => {
    let live = true;
    call('SftpEditPending').then(
      (list) => live && (items.value = pendingOf(list)),
      () => {},
    );
    const offPending = on('sftp:edit:pending', (list) => (items.value = pendingOf(list)));
    const offStatus = on('sftp:edit:status', (s) => {
      const n = statusNotice(s as SftpEditStatus);
      if (n) notify(n.text, n.tone);
    });
    return () => {
      live = false;
      offPending();
      offStatus();
    };
  }, []);

  const act = async (item: SftpEditPendingItem, op: 'SftpEditConfirmPush' | 'SftpEditSkip') => {
    busy.value = item.remotePath;
    try {
      await call(op, item.remotePath);
      items.value = items.value.filter((i) => i.remotePath !== item.remotePath);
    } catch (e) {
      // A failed push has its own status notice; a failed skip has none.
      if (op === 'SftpEditSkip') notify(errorText(e), 'error');
    } finally {
      busy.value = '';
    }
  };

  if (items.value.length === 0) return null;
  return (
    <section class="pending-uploads" aria-label="待上传">
      <div class="pending-head">待上传（{items.value.length}）</div>
      {items.value.map((item) => (
        <div key={item.remotePath} class="pending-row" data-remote={item.remotePath} title={`${item.remotePath}\n本地副本：${item.localPath}`}>
          <span class="pending-name">{item.name}</span>
          <span class="pending-meta">{new Date(item.modTime).toLocaleTimeString()}</span>
          <button class="primary pending-push" disabled={busy.value !== ''} onClick={() => void act(item, 'SftpEditConfirmPush')}>
            上传
          </button>
          <button class="pending-skip" disabled={busy.value !== ''} onClick={() => void act(item, 'SftpEditSkip')}>
            跳过
          </button>
        </div>
      ))}
    </section>
  );
}

// The update notice: the new version and its notes, "立即更新" to install, then a progress
// bar until the program restarts, or the failure's text.
import { useEffect } from 'preact/hooks';
import { call, errorText, on } from '../../api/bridge';
import type { UpdateInfo } from '../../api/types';
import { Dialog } from '../../components/Dialog';
import { FormActions } from '../../components/FormActions';
import { dismiss, failure, offer, offered, onError, onProgress, progress, stageText } from './update';
import './update.css';

export function UpdateDialog() {
  useEffect(() => {
    const offs = [
      on('app:update:available', (info) => offer(info as UpdateInfo)),
      on('app:update:progress', onProgress),
      on('app:update:error', onError),
    ];
    return () => offs.forEach((off) => off());
  }, []);
  const info = offered.value;
  if (!info) return null;
  const p = progress.value;
  const installing = p !== null;
  const install = () => {
    failure.value = '';
    progress.value = 0;
    call('StartApplyUpdate', info.url).catch((e) => onError(errorText(e)));
  };
  return (
    <Dialog title="发现新版本" class="update-dialog" onClose={() => installing || dismiss()}>
      <p class="update-version">
        新版本 <strong id="update-version">{info.version}</strong> 已发布。
      </p>
      {info.notes && <pre class="update-notes">{info.notes}</pre>}
      {installing && (
        <div class="update-progress">
          <progress id="update-progress" max={100} value={p} />
          <div id="update-stage" class="muted">
            {stageText(p)}
          </div>
        </div>
      )}
      <FormActions
        error={failure.value}
        onCancel={installing ? undefined : dismiss}
        cancelLabel={failure.value ? '关闭' : '稍后'}
        actions={
          installing
            ? []
            : [{ label: failure.value ? '重试' : '立即更新', class: 'update-install', disabled: !info.url, onClick: install }]
        }
      />
    </Dialog>
  );
}

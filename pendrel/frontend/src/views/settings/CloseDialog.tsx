// Asked when the window is closed and the close action is "ask": minimise, quit or stay,
// optionally remembered as the close action.
import { signal } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import { callStep, errorText, on } from '../../api/bridge';
import { Dialog } from '../common/Dialog';
import { closeCalls, type CloseChoice } from './closeChoice';
import './settings.css';

const open = signal(false);
const remember = signal(false);
const busy = signal(false);
const error = signal('');

async function choose(choice: CloseChoice): Promise<void> {
  busy.value = true;
  error.value = '';
  try {
    for (const step of closeCalls(choice, remember.value)) await callStep(step);
    open.value = false;
    remember.value = false;
  } catch (e) {
    error.value = errorText(e);
  } finally {
    busy.value = false;
  }
}

export function CloseDialog() {
  useEffect(
    () =>
      on('app:close-requested', () => {
        error.value = '';
        open.value = true;
      }),
    [],
  );
  if (!open.value) return null;
  // Esc is the cancel button.
  return (
    <Dialog title="关闭 Pendrel" class="close-dialog" onClose={() => busy.value || void choose('cancel')}>
      <p>要退出程序，还是把窗口最小化、让程序继续运行？</p>
      <label class="close-remember">
        <input
          type="checkbox"
          checked={remember.value}
          onChange={(e) => (remember.value = (e.target as HTMLInputElement).checked)}
        />
        记住我的选择（可在设置中修改）
      </label>
      {error.value && <div class="error-text">{error.value}</div>}
      <div class="actions">
        <button class="close-cancel" disabled={busy.value} onClick={() => choose('cancel')}>取消</button>
        <button class="close-minimize" disabled={busy.value} onClick={() => choose('minimize')}>最小化</button>
        <button class="close-exit" disabled={busy.value} onClick={() => choose('exit')}>退出程序</button>
      </div>
    </Dialog>
  );
}

// Asked when the window is closed and the close action is "ask": minimise, quit or stay,
// optionally remembered as the close action.
import { signal } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import { callStep, on } from '../../api/bridge';
import { Dialog } from '../../components/Dialog';
import { FormActions } from '../../components/FormActions';
import { useAction } from '../../components/useAction';
import { closeCalls, type CloseChoice } from './closeChoice';
import './settings.css';

const open = signal(false);
const remember = signal(false);

export function CloseDialog() {
  const { busy, error, setError, run } = useAction();
  useEffect(
    () =>
      on('app:close-requested', () => {
        setError('');
        open.value = true;
      }),
    [],
  );
  if (!open.value) return null;
  const choose = (choice: CloseChoice) =>
    void run(async () => {
      for (const step of closeCalls(choice, remember.value)) await callStep(step);
      open.value = false;
      remember.value = false;
    });
  // Esc is the cancel button.
  return (
    <Dialog title="关闭 Pendrel" class="close-dialog" onClose={() => busy || choose('cancel')}>
      <p>要退出程序，还是把窗口最小化、让程序继续运行？</p>
      <label class="close-remember">
        <input
          type="checkbox"
          checked={remember.value}
          onChange={(e) => (remember.value = (e.target as HTMLInputElement).checked)}
        />
        记住我的选择（可在设置中修改）
      </label>
      <FormActions
        error={error}
        actions={[
          { label: '取消', class: 'close-cancel', disabled: busy, onClick: () => choose('cancel') },
          { label: '最小化', class: 'close-minimize', disabled: busy, onClick: () => choose('minimize') },
          { label: '退出程序', class: 'close-exit', disabled: busy, onClick: () => choose('exit') },
        ]}
      />
    </Dialog>
  );
}

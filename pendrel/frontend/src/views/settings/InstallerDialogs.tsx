// The prerequisite installer's dialog (items, mirror, per-item progress, cancel, the end
// report) and the repair dialog of Claude Code session files.
import { useEffect, useRef, useState } from 'preact/hooks';
import { call, errorText, on } from '../../api/bridge';
import type { InstallerItem, InstallerProgress } from '../../api/types';
import { Dialog } from '../../components/Dialog';
import { FormActions } from '../../components/FormActions';
import { applyProgress, chosenKeys, locked, preselected, toggled, type TaskView } from './installerState';

const STATUS_TEXT: Record<string, string> = {
  downloading: '下载中',
  installing: '安装中',
  done: '完成',
  error: '失败',
  skipped: '跳过',
};

export function InstallerDialog(props: { items: InstallerItem[]; onClose: (changed: boolean) => void }) {
  const [selected, setSelected] = useState(() => preselected(props.items));
  const [mirror, setMirror] = useState('china');
  const [task, setTask] = useState<TaskView | null>(null);
  const [error, setError] = useState('');
  const running = task !== null && !task.end;

  // Reports can come before the task's id is known: they wait here and are folded in then.
  const early = useRef<InstallerProgress[]>([]);
  useEffect(
    () =>
      on('installer:progress', (p) => {
        const report = p as InstallerProgress;
        setTask((t) => {
          if (!t) early.current.push(report);
          return t ? applyProgress(t, report) : t;
        });
      }),
    [],
  );

  const start = async () => {
    setError('');
    try {
      const taskId = await call('InstallerInstall', chosenKeys(props.items, selected), mirror);
      setTask(() => early.current.reduce(applyProgress, { taskId, lines: {} } as TaskView));
      early.current = [];
    } catch (e) {
      setError(errorText(e));
    }
  };
  const cancel = () => void call('InstallerCancel').catch((e) => setError(errorText(e)));
  const close = () => (running ? undefined : props.onClose(task !== null));

  return (
    <Dialog title="安装运行环境" class="installer-dialog" onClose={close}>
      <ul class="installer-items">
        {props.items.map((i) => {
          const line = task?.lines[i.key];
          return (
            <li key={i.key} data-key={i.key} class={line ? `st-${line.status}` : ''}>
              <label>
                <input
                  type="checkbox"
                  name={`item-${i.key}`}
                  checked={selected.has(i.key)}
                  disabled={locked(i) || task !== null}
                  onChange={(e) => setSelected((s) => toggled(s, i, (e.target as HTMLInputElement).checked))}
                />
                <span class="installer-name">{i.name}</span>
                {i.installed && <span class="installer-installed">✓ 已安装</span>}
                {i.required && <span class="installer-required">必需</span>}
              </label>
              {i.description && <div class="muted installer-desc">{i.description}</div>}
              {line && (
                <div class="installer-line">
                  <span class="installer-status">{STATUS_TEXT[line.status] ?? line.status}</span>
                  {line.percent > 0 && <progress max={100} value={line.percent} />}
                  <span class="installer-message">{line.message}</span>
                </div>
              )}
            </li>
          );
        })}
      </ul>
      <label class="installer-mirror">
        下载源
        <select name="mirror" value={mirror} disabled={task !== null} onChange={(e) => setMirror((e.target as HTMLSelectElement).value)}>
          <option value="china">国内镜像</option>
          <option value="official">官方源</option>
        </select>
      </label>
      {task?.end && (
        <div class={`installer-end ${task.end.status === 'done' ? 'ok-text' : 'error-text'}`}>{task.end.message}</div>
      )}
      <FormActions
        error={error}
        onCancel={running ? undefined : close}
        cancelLabel="关闭"
        actions={
          running
            ? [{ label: '取消安装', class: 'installer-cancel danger', onClick: cancel }]
            : task
              ? []
              : [{ label: '开始安装', class: 'installer-start', disabled: selected.size === 0, onClick: () => void start() }]
        }
      />
    </Dialog>
  );
}

export function RepairDialog(props: { onClose: () => void }) {
  const [id, setId] = useState('');
  const [message, setMessage] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const run = async (method: 'FixSessionThinking' | 'CleanSessionImages') => {
    setBusy(true);
    setMessage('');
    setError('');
    try {
      setMessage(await call(method, id));
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog title="修复 Claude Code 会话" class="repair-dialog" onClose={props.onClose}>
      <p class="muted">请先退出要修复的会话（关闭该话题的终端），再执行修复；修复前会自动备份原文件。</p>
      <label>
        会话 ID
        <input name="session-id" value={id} onInput={(e) => setId((e.target as HTMLInputElement).value)} />
      </label>
      {message && <div class="ok-text repair-message">{message}</div>}
      <FormActions
        error={error}
        onCancel={props.onClose}
        cancelLabel="关闭"
        actions={[
          { label: '清除内联图片', class: 'repair-images', disabled: busy, onClick: () => void run('CleanSessionImages') },
          { label: '修复 thinking block', class: 'repair-thinking', disabled: busy, onClick: () => void run('FixSessionThinking') },
        ]}
      />
    </Dialog>
  );
}

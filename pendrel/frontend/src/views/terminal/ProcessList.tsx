// The "进程" popover of the terminal bar: every running tool of the program (terminal
// sessions first, then agent clients), read afresh each time it opens.
import { useSignal } from '@preact/signals';
import { call, errorText } from '../../api/bridge';
import { openTopic } from '../../state/ui';
import { readProcesses, uptimeText, type ProcessRow } from './panels';

export function ProcessList() {
  const open = useSignal(false);
  const rows = useSignal<ProcessRow[] | null>(null);
  const error = useSignal('');

  const load = async () => {
    error.value = '';
    try {
      rows.value = readProcesses(await call('GetProcessList'));
    } catch (e) {
      rows.value = [];
      error.value = errorText(e);
    }
  };
  const toggle = () => {
    open.value = !open.value;
    if (open.value) {
      rows.value = null;
      void load();
    }
  };

  const now = Date.now();
  return (
    <span class="terminal-popover-anchor">
      <button data-testid="terminal-processes" onClick={toggle} title="正在运行的工具进程">
        进程
      </button>
      {open.value && (
        <div class="terminal-popover" data-testid="terminal-process-list">
          <div class="terminal-popover-head">
            <span>运行中的进程</span>
            <span class="terminal-spacer" />
            <button onClick={() => void load()}>刷新</button>
            <button onClick={() => (open.value = false)}>关闭</button>
          </div>
          {error.value && <div class="error-text">{error.value}</div>}
          {rows.value === null ? (
            <div class="terminal-muted">加载中...</div>
          ) : rows.value.length === 0 ? (
            !error.value && <div class="terminal-muted">没有运行中的进程</div>
          ) : (
            <ul class="terminal-process-rows">
              {rows.value.map((r) => (
                <li key={`${r.sessionType}:${r.topicId}`}>
                  <a
                    href="#"
                    onClick={(e) => {
                      e.preventDefault();
                      open.value = false;
                      openTopic(r.topicId);
                    }}
                  >
                    {r.topicName}
                  </a>
                  <span class="terminal-muted">
                    {r.toolName}
                    {uptimeText(r.startedAt, now) && ` · ${uptimeText(r.startedAt, now)}`}
                  </span>
                  <div class="terminal-process-dir" title={r.workDir}>
                    {r.workDir}
                  </div>
                </li>
              ))}
            </ul>
          )}
        </div>
      )}
    </span>
  );
}

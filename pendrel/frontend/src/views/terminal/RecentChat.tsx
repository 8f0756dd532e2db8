// The "最近聊天" panel: the topic's newest transcript entries as plain text, and the
// button that writes the longer log to a temporary file and shows where it is.
import { useSignal } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import { call, errorText } from '../../api/bridge';
import { plainTerminalText } from './panels';

// As many entries as the terminal's own fallback summary shows.
const kRecentEntries = 30;

interface Props {
  topicId: string;
  onClose: () => void;
}

export function RecentChat({ topicId, onClose }: Props) {
  const summary = useSignal<string | null>(null);
  const path = useSignal<string | null>(null);
  const error = useSignal('');

  useEffect(() => {
    summary.value = null;
    path.value = null;
    error.value = '';
    let live = true;
    call('GetRecentChatHistory', topicId, kRecentEntries).then(
      (text) => live && (summary.value = plainTerminalText(typeof text === 'string' ? text : '')),
      (e) => {
        if (!live) return;
        summary.value = '';
        error.value = errorText(e);
      },
    );
    return () => {
      live = false;
    };
  }, [topicId]);

  const writeLog = async () => {
    error.value = '';
    try {
      const p = await call('GetChatLogPath', topicId);
      path.value = typeof p === 'string' ? p : '';
    } catch (e) {
      error.value = errorText(e);
    }
  };

  return (
    <div class="terminal-recent" data-testid="terminal-recent">
      <div class="terminal-popover-head">
        <span>最近聊天</span>
        <span class="terminal-spacer" />
        <button data-testid="terminal-chat-log" onClick={() => void writeLog()}>
          📄 查看更多聊天记录
        </button>
        <button onClick={onClose}>关闭</button>
      </div>
      {error.value && <div class="error-text">{error.value}</div>}
      {path.value !== null && (
        <div class="terminal-recent-path" data-testid="terminal-chat-log-path">
          {path.value ? `聊天记录已写入：${path.value}` : '暂无聊天记录'}
        </div>
      )}
      {summary.value === null ? (
        <div class="terminal-muted">加载中...</div>
      ) : summary.value ? (
        <pre class="terminal-recent-text">{summary.value}</pre>
      ) : (
        !error.value && <div class="terminal-muted">暂无聊天记录</div>
      )}
    </div>
  );
}

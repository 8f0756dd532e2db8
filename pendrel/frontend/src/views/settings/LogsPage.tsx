// The log viewer: the tail of one log file as the program reads it for display (errors
// come back as display text too), shown as plain text.
import { useEffect, useRef, useState } from 'preact/hooks';
import { call, errorText } from '../../api/bridge';
import { useLoad } from './useLoad';

const KINDS = [
  { kind: 'app', label: '程序日志' },
  { kind: 'run', label: '运行记录' },
  { kind: 'crash', label: '崩溃日志' },
];

export function LogsPage() {
  const [kind, setKind] = useState('app');
  const [round, setRound] = useState(0);
  const [text, setText] = useState('');
  const [error, setError] = useState('');
  const dir = useLoad(() => call('GetLogDir'));
  const pre = useRef<HTMLPreElement>(null);

  useEffect(() => {
    let live = true;
    call('GetRecentLogs', kind).then(
      (t) => live && setText(t),
      (e) => live && setText(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [kind, round]);
  // The newest lines are at the end.
  useEffect(() => {
    if (pre.current) pre.current.scrollTop = pre.current.scrollHeight;
  }, [text]);

  const openDir = () => {
    setError('');
    call('OpenLogDir').catch((e) => setError(errorText(e)));
  };

  return (
    <section class="settings-page logs-page">
      <h2>日志</h2>
      <div class="settings-row">
        {KINDS.map((k) => (
          <button key={k.kind} class={k.kind === kind ? 'active' : ''} data-kind={k.kind} onClick={() => setKind(k.kind)}>
            {k.label}
          </button>
        ))}
        <button onClick={() => setRound((r) => r + 1)}>刷新</button>
        <button onClick={openDir}>打开日志目录</button>
      </div>
      <div class="muted">日志目录：{dir.value || '（未初始化）'}</div>
      {error && <div class="error-text">{error}</div>}
      <pre class="log-text" ref={pre}>
        {text}
      </pre>
    </section>
  );
}

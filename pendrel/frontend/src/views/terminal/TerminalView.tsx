// A terminal topic: its tool's screen in xterm.js, start and stop, and a composer that
// types messages into the tool. Output arrives as "session:output:<id>" events; on open
// the recorded history is written first (feed.ts) and everything goes through the flow
// control of flow.ts. After a start the project's start-up hooks are typed in; the bar
// also lists the running processes and the topic's recent chat.
import { useSignal } from '@preact/signals';
import { useEffect, useRef } from 'preact/hooks';
import { Terminal } from '@xterm/xterm';
import { FitAddon } from '@xterm/addon-fit';
import '@xterm/xterm/css/xterm.css';
import './terminal.css';
import { call, errorText, on } from '../../api/bridge';
import type { SessionState } from '../../api/types';
import { liveState } from '../../state/topics';
import type { TopicViewProps } from '../registry';
import { OutputPump } from './flow';
import { TerminalFeed } from './feed';
import { InputSender } from './input';
import { foldSession, kNoSession, sessionBadge, type SessionEvent } from './session';
import { Composer } from './Composer';
import { hookStatusText } from './panels';
import { ProcessList } from './ProcessList';
import { RecentChat } from './RecentChat';
import { kTerminalFontFamily, kTerminalFontSize, kTerminalTheme } from './theme';

// Window resizes come in bursts; the tool is told the final size once.
const kResizeDebounceMs = 120;

interface Screen {
  term: Terminal;
  sendSize: (force: boolean) => void;
}

function openScreen(host: HTMLElement, topicId: string, onError: (text: string) => void) {
  const term = new Terminal({
    cursorBlink: true,
    scrollback: 10000,
    fontFamily: kTerminalFontFamily,
    fontSize: kTerminalFontSize,
    theme: kTerminalTheme,
  });
  const fit = new FitAddon();
  term.loadAddon(fit);
  term.open(host);

  const pump = new OutputPump((data, done) => term.write(data, done));
  const feed = new TerminalFeed((data) => pump.push(data));
  // Subscribed before the history is asked for, so nothing falls in between.
  const offOutput = on(`session:output:${topicId}`, (text) => feed.live(String(text ?? '')));
  call('GetTerminalHistory', topicId).then(
    (text) => feed.history(typeof text === 'string' ? text : ''),
    () => feed.history(''),
  );

  const keys = new InputSender((data) => call('SendInput', topicId, data), (e) => onError(errorText(e)));
  const input = term.onData((data) => keys.push(data));

  let sent = '';
  let timer: ReturnType<typeof setTimeout> | undefined;
  const sendSize = (force: boolean) => {
    const size = `${term.cols}x${term.rows}`;
    if (!force && size === sent) return;
    sent = size;
    call('ResizeTerminal', topicId, term.cols, term.rows).catch((e) => onError(errorText(e)));
  };
  const resized = term.onResize(() => {
    clearTimeout(timer);
    timer = setTimeout(() => sendSize(false), kResizeDebounceMs);
  });
  const refit = () => {
    // A hidden or collapsed host has no size to fit to.
    if (host.clientWidth > 0 && host.clientHeight > 0) fit.fit();
  };
  const observer = typeof ResizeObserver !== 'undefined' ? new ResizeObserver(refit) : null;
  observer?.observe(host);
  refit();
  sendSize(true);

  const close = () => {
    clearTimeout(timer);
    observer?.disconnect();
    offOutput();
    input.dispose();
    resized.dispose();
    pump.dispose();
    term.dispose();
  };
  return { screen: { term, sendSize } as Screen, close };
}

export function TerminalView({ topic }: TopicViewProps) {
  const host = useRef<HTMLDivElement>(null);
  const screen = useRef<Screen | null>(null);
  const session = useSignal(kNoSession);
  const error = useSignal('');
  // Why the last start failed, shown beside the start button until the next attempt:
  // other errors share the line below the bar and would replace it.
  const startError = useSignal('');
  const busy = useSignal(false);
  const hookStatus = useSignal('');
  const showRecent = useSignal(false);
  // The topic record may lag behind the hub's mark after the first hook run.
  const hooksRan = useRef(false);
  const apply = (event: SessionEvent) => (session.value = foldSession(session.value, event));

  useEffect(() => {
    hooksRan.current = false;
    const opened = openScreen(host.current!, topic.id, (text) => (error.value = text));
    screen.current = opened.screen;
    const offState = on('session:state', (value) => {
      const report = value as SessionState;
      if (report && report.topicId === topic.id) apply({ kind: 'state', report });
    });
    const offStopped = on('session:stopped', (value) => {
      if ((value as { topicId?: string })?.topicId === topic.id) apply({ kind: 'stopped' });
    });
    // The last state the hub reported (read back with the topics after a reload), so an
    // idle or failed tool is not shown as merely running.
    const known = liveState(topic.id);
    if (known) apply({ kind: 'state', report: { topicId: topic.id, ...known } });
    call('IsSessionRunning', topic.id).then(
      (running) => apply({ kind: 'queried', running: running === true }),
      (e) => (error.value = errorText(e)),
    );
    return () => {
      offState();
      offStopped();
      screen.current = null;
      opened.close();
    };
  }, [topic.id]);

  // Blocks in the hub until the tool is ready (up to half a minute), so it has a status.
  const runHooks = async () => {
    if (hookStatus.value) return;
    hookStatus.value = hookStatusText(topic.hookCreated || hooksRan.current);
    try {
      await call('RunStartupHooks', topic.id);
      hooksRan.current = true;
    } catch (e) {
      error.value = errorText(e);
    } finally {
      hookStatus.value = '';
    }
  };

  const run = async (op: 'StartSession' | 'StopSession') => {
    busy.value = true;
    error.value = '';
    if (op === 'StartSession') startError.value = '';
    try {
      if (op === 'StartSession') apply({ kind: 'starting' });
      await call(op, topic.id);
      if (op === 'StartSession') {
        apply({ kind: 'started' });
        // A new console starts at its own size; tell it the real one.
        screen.current?.sendSize(true);
        screen.current?.term.focus();
        busy.value = false;
        if (session.value.running) await runHooks();
      } else {
        apply({ kind: 'stopped' });
      }
    } catch (e) {
      if (op === 'StartSession') startError.value = errorText(e);
      else error.value = errorText(e);
    } finally {
      busy.value = false;
    }
  };

  const view = session.value;
  const badge = sessionBadge(view);
  return (
    <div class="terminal-view" data-testid="terminal-view">
      <div class="terminal-bar">
        <span class="terminal-title">{topic.alias || topic.name}</span>
        <span class={`terminal-badge tone-${badge.tone}`} data-testid="terminal-state">
          {badge.label}
        </span>
        {(hookStatus.value || view.status) && (
          <span class="terminal-status" data-testid="terminal-status">
            {hookStatus.value || view.status}
          </span>
        )}
        <span class="terminal-spacer" />
        {view.running && (
          <button
            data-testid="terminal-hooks"
            disabled={busy.value || !!hookStatus.value}
            onClick={() => void runHooks()}
            title="把项目的启动 hooks 输入到终端"
          >
            执行启动 hooks
          </button>
        )}
        <button
          data-testid="terminal-recent-toggle"
          class={showRecent.value ? 'active' : undefined}
          onClick={() => (showRecent.value = !showRecent.value)}
        >
          最近聊天
        </button>
        <ProcessList />
        {!view.running && startError.value && (
          <span class="terminal-start-error error-text" data-testid="terminal-start-error" role="alert">
            {startError.value}
          </span>
        )}
        {view.running ? (
          <button data-testid="terminal-stop" disabled={busy.value} onClick={() => run('StopSession')}>
            停止
          </button>
        ) : (
          <button
            data-testid="terminal-start"
            disabled={busy.value}
            onClick={() => run('StartSession')}
          >
            启动
          </button>
        )}
      </div>
      {error.value && <div class="terminal-error error-text">{error.value}</div>}
      {showRecent.value && (
        <RecentChat topicId={topic.id} onClose={() => (showRecent.value = false)} />
      )}
      <div class="terminal-host" data-testid="terminal" ref={host} />
      <Composer topicId={topic.id} workDir={topic.workDir} onError={(text) => (error.value = text)} />
    </div>
  );
}

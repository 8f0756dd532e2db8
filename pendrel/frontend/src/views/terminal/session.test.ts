import { expect, test } from 'vitest';
import { foldSession, kNoSession, sessionBadge, type SessionEvent, type SessionView } from './session';

const report = (state: string, status = ''): SessionEvent => ({
  kind: 'state',
  report: { topicId: 't', state, status },
});

test.each<{ name: string; events: SessionEvent[]; running: boolean; label: string }>([
  { name: 'nothing known', events: [], running: false, label: '未启动' },
  { name: 'already running on open', events: [{ kind: 'queried', running: true }], running: true, label: '运行中' },
  { name: 'idle tool is still running', events: [report('running'), report('idle')], running: true, label: '空闲' },
  { name: 'error line, tool alive', events: [report('error', 'boom')], running: true, label: '出错' },
  { name: 'tool ended by itself', events: [report('running'), report('stopped')], running: false, label: '已停止' },
  { name: 'stopped by the user', events: [{ kind: 'queried', running: true }, { kind: 'stopped' }], running: false, label: '已停止' },
  {
    name: 'restart after an end',
    events: [report('stopped'), { kind: 'starting' }, { kind: 'started' }],
    running: true,
    label: '运行中',
  },
  {
    name: 'tool that ends before the start answers',
    events: [{ kind: 'starting' }, report('stopped'), { kind: 'started' }],
    running: false,
    label: '已停止',
  },
])('$name', ({ events, running, label }) => {
  const view = events.reduce<SessionView>(foldSession, kNoSession);
  expect(view.running).toBe(running);
  expect(sessionBadge(view).label).toBe(label);
});

test('the status line follows the reports', () => {
  const view = [report('error', '编译失败'), report('idle')].reduce(foldSession, kNoSession);
  expect(view.status).toBe('');
  expect(foldSession(kNoSession, report('idle', 'done')).status).toBe('done');
});

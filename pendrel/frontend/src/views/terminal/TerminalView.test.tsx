import { afterEach, beforeEach, expect, test, vi } from 'vitest';
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { setBridge } from '../../api/bridge';
import { FakeBridge } from '../../api/fake';
import type { Topic } from '../../api/types';
import { sessionStates } from '../../state/topics';
import { forgetInputHistories } from './composer';
import { TerminalView } from './TerminalView';

// xterm.js needs a real layout; this stand-in records what the view writes and lets the
// test type into it. Writes are parsed a tick later, as in xterm.js. (vi.mock runs before
// the module's body, so the class comes from vi.hoisted.)
const { terms, FakeTerminal } = vi.hoisted(() => {
  const terms: InstanceType<typeof FakeTerminal>[] = [];
  class FakeTerminal {
    cols = 80;
    rows = 24;
    written: string[] = [];
    private dataFns: ((d: string) => void)[] = [];
    constructor() {
      terms.push(this);
    }
    loadAddon() {}
    open() {}
    focus() {}
    dispose() {}
    write(data: string, done: () => void) {
      this.written.push(data);
      setTimeout(done, 0);
    }
    onData(fn: (d: string) => void) {
      this.dataFns.push(fn);
      return { dispose: () => {} };
    }
    onResize() {
      return { dispose: () => {} };
    }
    type(d: string) {
      for (const fn of this.dataFns) fn(d);
    }
  }
  return { terms, FakeTerminal };
});
vi.mock('@xterm/xterm', () => ({ Terminal: FakeTerminal }));
vi.mock('@xterm/addon-fit', () => ({ FitAddon: class { fit() {} } }));

const topic = { id: 't1', name: 'shell', sessionType: 'cli' } as Topic;
let fake: FakeBridge;
let root: HTMLDivElement;
let history: (text: string) => void;
let hooksDone: (v: null) => void;

beforeEach(() => {
  terms.length = 0;
  fake = new FakeBridge()
    .handle('GetTerminalHistory', () => new Promise<string>((resolve) => (history = resolve)))
    .handle('IsSessionRunning', () => false)
    .handle('SendInput', () => null)
    .handle('ResizeTerminal', () => null)
    .handle('StartSession', () => null)
    .handle('RunStartupHooks', () => new Promise((resolve) => (hooksDone = resolve)))
    .handle('SendChatMessage', () => null);
  setBridge(fake);
  root = document.createElement('div');
  document.body.append(root);
});

afterEach(() => {
  render(null, root);
  root.remove();
  setBridge(null);
  forgetInputHistories();
  sessionStates.value = {};
});

const settle = () => act(() => new Promise((r) => setTimeout(r, 5)));
const q = (id: string) => root.querySelector(`[data-testid="${id}"]`) as HTMLElement;

test('output before the history is written after it, without what the history holds', async () => {
  await act(() => render(<TerminalView topic={topic} />, root));
  fake.emit('session:output:t1', 'ls\r\n');
  fake.emit('session:output:t1', 'a.txt\r\n');
  expect(terms[0].written).toEqual([]);
  history('$ ls\r\n');
  await settle();
  fake.emit('session:output:t1', '$ ');
  fake.emit('session:output:t2', 'not ours');
  await settle();
  expect(terms[0].written.join('')).toBe('$ ls\r\na.txt\r\n$ ');
});

test('keystrokes, start, size and state reach the hub and the bar', async () => {
  await act(() => render(<TerminalView topic={topic} />, root));
  history('');
  await settle();
  expect(q('terminal-state').textContent).toBe('未启动');
  terms[0].type('\x1b[A');
  expect(fake.callsOf('SendInput')).toEqual([['t1', '\x1b[A']]);

  const sizesBefore = fake.callsOf('ResizeTerminal').length;
  await act(() => q('terminal-start').click());
  await settle();
  expect(fake.callsOf('StartSession')).toEqual([['t1']]);
  expect(fake.callsOf('ResizeTerminal').slice(sizesBefore)).toEqual([['t1', 80, 24]]);
  expect(q('terminal-state').textContent).toBe('运行中');
  // A fresh start types the project's hooks in, with a status until the hub answers.
  expect(fake.callsOf('RunStartupHooks')).toEqual([['t1']]);
  expect(q('terminal-status').textContent).toBe('正在执行启动 hooks...');
  await act(() => hooksDone(null));
  await settle();
  expect(q('terminal-status')).toBeNull();

  await act(() => fake.emit('session:state', { topicId: 't2', state: 'stopped', status: '' }));
  expect(q('terminal-stop')).not.toBeNull();
  await act(() => fake.emit('session:state', { topicId: 't1', state: 'stopped', status: '' }));
  expect(q('terminal-state').textContent).toBe('已停止');
  expect(q('terminal-start')).not.toBeNull();
});

test('a failed start is shown beside the start button until the next start', async () => {
  const why =
    '启动 missing 失败: Failed to create console process: 找不到命令 "pendrel-no-such-tool"' +
    '（已在 PATH 中查找: /usr/bin:/bin）。请安装它，或在工具设置中修改命令。';
  fake
    .handle('StartSession', () => {
      throw new Error(why);
    })
    .handle('SendInput', () => {
      throw new Error('会话 t1 不存在或未启动');
    });
  await act(() => render(<TerminalView topic={topic} />, root));
  history('');
  await settle();
  expect(q('terminal-start-error')).toBeNull();
  await act(() => q('terminal-start').click());
  await settle();
  expect(q('terminal-start-error').textContent).toBe(why);
  expect(q('terminal-start-error').nextElementSibling).toBe(q('terminal-start'));
  expect(q('terminal-state').textContent).toBe('未启动');
  // Typing into the dead terminal fails on the line below; the reason for the start stays.
  terms[0].type('x');
  await settle();
  expect(root.querySelector('.terminal-error')!.textContent).toBe('会话 t1 不存在或未启动');
  expect(q('terminal-start-error').textContent).toBe(why);

  fake.handle('StartSession', () => null);
  await act(() => q('terminal-start').click());
  await settle();
  expect(q('terminal-start-error')).toBeNull();
  expect(q('terminal-state').textContent).toBe('运行中');
});

test('a reopened view shows the state the hub last reported, not merely running', async () => {
  fake.handle('IsSessionRunning', () => true);
  sessionStates.value = { t1: { state: 'error', status: 'error: boom' } };
  await act(() => render(<TerminalView topic={topic} />, root));
  await settle();
  expect(q('terminal-state').textContent).toBe('出错');
  expect(q('terminal-status').textContent).toBe('error: boom');
  expect(q('terminal-stop')).not.toBeNull();
});

test('the composer sends on Enter, clears, and recalls with Up', async () => {
  await act(() => render(<TerminalView topic={topic} />, root));
  const box = q('terminal-composer') as HTMLTextAreaElement;
  const key = (key: string, more: KeyboardEventInit = {}) =>
    act(() => {
      box.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...more }));
    });
  box.value = 'line one';
  await act(() => {
    box.dispatchEvent(new Event('input', { bubbles: true }));
  });
  await key('Enter', { shiftKey: true });
  expect(fake.callsOf('SendChatMessage')).toEqual([]);
  await key('Enter');
  await settle();
  expect(fake.callsOf('SendChatMessage')).toEqual([['t1', 'line one', '']]);
  expect(box.value).toBe('');
  await key('ArrowUp');
  expect(box.value).toBe('line one');
});

test('the composer recalls the texts the hub kept from before the page was loaded', async () => {
  fake.handle('GetInputHistory', () => ['echo newer', 'echo older']);
  await act(() => render(<TerminalView topic={topic} />, root));
  await settle();
  expect(fake.callsOf('GetInputHistory')).toEqual([['t1']]);
  const box = q('terminal-composer') as HTMLTextAreaElement;
  const up = () =>
    act(() => {
      box.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowUp', bubbles: true, cancelable: true }));
    });
  await up();
  expect(box.value).toBe('echo newer');
  await up();
  expect(box.value).toBe('echo older');
});

test('the recent-chat panel shows the summary as text and where the longer log went', async () => {
  fake
    .handle('GetRecentChatHistory', () => '\r\n\x1b[2;36m[09:30] 用户\x1b[0m\r\n  \x1b[2m<b>hi</b>\x1b[0m\r\n')
    .handle('GetChatLogPath', () => '/tmp/pendrel_chat_ab12.txt');
  await act(() => render(<TerminalView topic={topic} />, root));
  await act(() => q('terminal-recent-toggle').click());
  await settle();
  expect(fake.callsOf('GetRecentChatHistory')).toEqual([['t1', 30]]);
  const text = q('terminal-recent').querySelector('pre')!;
  expect(text.textContent).toBe('[09:30] 用户\n  <b>hi</b>\n');
  expect(text.querySelector('b')).toBeNull();
  await act(() => q('terminal-chat-log').click());
  await settle();
  expect(q('terminal-chat-log-path').textContent).toBe('聊天记录已写入：/tmp/pendrel_chat_ab12.txt');
});

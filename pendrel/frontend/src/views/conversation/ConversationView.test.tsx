import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, expect, test } from 'vitest';
import { setBridge } from '../../api/bridge';
import { FakeBridge } from '../../api/fake';
import type { Topic } from '../../api/types';
import { selectedTopicId } from '../../state/ui';
import { sessionStates, topics } from '../../state/topics';
import { jumpTo } from './controller';
import { resetPermissions } from './permissions';
import { ConversationView } from './ConversationView';

const topic: Topic = {
  id: 't1',
  name: '代理话题',
  description: '',
  workDir: '/w',
  toolId: 'sdk-agent',
  modelId: '',
  providerId: '',
  mode: 'simple',
  sessionType: 'acp',
  hookCreated: true,
  tag: '',
  lastReplyAt: '',
  lastActivityAt: '',
  createdAt: '',
  updatedAt: '',
};

const XSS = 'before <img src=x onerror="window.__pwned=1"> middle <script>window.__pwned=2</script> after';

let fake: FakeBridge;
let root: HTMLElement;
let busy = false;

function items(history: unknown[]) {
  return { items: history, firstTurnId: 'old', lastTurnId: 'old', hasMoreBefore: false, hasMoreAfter: false, hasLive: false };
}

async function settle() {
  for (let i = 0; i < 5; i++) await act(async () => await Promise.resolve());
}

async function mount(history: unknown[] = [], start: () => unknown = () => null) {
  fake
    .handle('ACPGetHistoryItemsWindow', () => items(history))
    .handle('ACPGetCurrentTurn', () => null)
    .handle('ACPIsBusy', () => busy)
    .handle('StartSession', start)
    .handle('ACPSendPrompt', () => null)
    .handle('ACPQueueEnqueue', () => 'q-1')
    .handle('ACPRespondPermission', () => null);
  await act(() => render(<ConversationView topic={topic} />, root));
  await settle();
}

async function emit(event: string, ...values: unknown[]) {
  await act(() => fake.emit(event, ...values));
}

async function type(text: string) {
  const input = root.querySelector<HTMLTextAreaElement>('.conv-input')!;
  await act(() => {
    input.value = text;
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
  await act(() => {
    input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
  });
  await settle();
}

beforeEach(() => {
  fake = new FakeBridge();
  setBridge(fake);
  busy = false;
  root = document.createElement('div');
  document.body.appendChild(root);
  delete (window as any).__pwned;
});

afterEach(() => {
  render(null, root);
  resetPermissions();
  topics.value = [];
  sessionStates.value = {};
  root.remove();
  setBridge(null);
});

test('an answer with an image handler and a script shows them as text and runs nothing', async () => {
  await mount([
    { id: 'user-old', type: 'user', content: XSS, turnId: 'old', done: true },
    { id: 'old.res.1', type: 'assistant', content: XSS, turnId: 'old', done: true },
  ]);
  await type('q');
  await emit('acp:delta:t1', XSS);
  await emit('acp:tool:t1', JSON.stringify({ sessionUpdate: 'tool_call', toolCallId: 'c1', title: XSS, rawInput: XSS }));
  await new Promise((r) => setTimeout(r, 20));
  const list = root.querySelector('.conv-list')!;
  expect(list.querySelectorAll('img, script')).toHaveLength(0);
  expect(list.querySelectorAll('[onerror]')).toHaveLength(0);
  expect((window as any).__pwned).toBeUndefined();
  const answers = [...list.querySelectorAll('.conv-answer')].map((a) => a.textContent);
  expect(answers).toHaveLength(2);
  for (const a of answers) expect(a).toContain('<img src=x onerror="window.__pwned=1">');
  expect(list.querySelector('.conv-user')!.textContent).toBe(XSS);
});

test('a permission request is answered in place with the chosen option, or dismissed', async () => {
  await mount();
  const request = (id: string) =>
    JSON.stringify({
      sessionId: 's',
      toolCall: { toolCallId: 'call_2', title: 'Modifying critical configuration file', kind: 'edit' },
      options: [
        { kind: 'allow_once', name: 'Allow this change', optionId: 'allow' },
        { kind: 'reject_once', name: 'Skip this change', optionId: 'reject' },
      ],
      id,
    });
  await emit('acp:permission:t1', request('0'));
  await emit('acp:permission:t1', request('"r-2"'));
  const cards = root.querySelectorAll('.conv-permission');
  expect(cards).toHaveLength(2);
  expect(cards[0].textContent).toContain('Modifying critical configuration file');
  await act(() => cards[0].querySelector<HTMLButtonElement>('[data-option="allow"]')!.click());
  await settle();
  await act(() => root.querySelector<HTMLButtonElement>('.conv-dismiss')!.click());
  await settle();
  expect(fake.callsOf('ACPRespondPermission')).toEqual([
    ['t1', '0', 'allow'],
    ['t1', '"r-2"', ''],
  ]);
  expect(root.querySelectorAll('.conv-permission')).toHaveLength(0);
});

test('the composer sends while idle and queues while the agent answers', async () => {
  await mount();
  await type('第一个问题');
  const [sent] = fake.callsOf('ACPSendPrompt');
  expect(sent.slice(0, 3)).toEqual(['t1', '第一个问题', '']);
  expect(sent[3]).toMatch(/^turn-\d+$/);
  expect(sent[4]).toBe('');
  expect(root.querySelector('.conv-user')!.textContent).toBe('第一个问题');
  expect(root.querySelector<HTMLTextAreaElement>('.conv-input')!.value).toBe('');

  await type('第二个问题');
  expect(fake.callsOf('ACPQueueEnqueue')).toEqual([['t1', '第二个问题', '']]);
  expect(fake.callsOf('ACPSendPrompt')).toHaveLength(1);

  await emit('acp:delta:t1', '回答');
  await emit('acp:prompt_done:t1', '{"stopReason":"end_turn"}');
  expect(root.querySelector('.conv-answer')!.textContent!.trim()).toBe('回答');
  expect(root.querySelector('.conv-cancel')).toBeNull();
});

test('a refused send takes the prompt back out and says why', async () => {
  await mount();
  fake.handle('ACPSendPrompt', () => {
    throw new Error('BLOCKED_COMMAND:/compact');
  });
  await type('/compact');
  expect(root.querySelectorAll('.conv-user')).toHaveLength(0);
  expect(root.querySelector('.conv-error')!.textContent).toContain('该命令已被禁止发送：/compact');
});

test('search shows syntax errors from their prefix on and opens a hit in its topic at its turn', async () => {
  await mount();
  let answer: unknown = () => {
    throw new Error('查询语法错误: unexpected end of query');
  };
  fake.handle('SearchChatHistoryPaged', (...args: unknown[]) => (typeof answer === 'function' ? (answer as (...a: unknown[]) => unknown)(...args) : answer));
  await act(() => root.querySelector<HTMLButtonElement>('.conv-search-toggle')!.click());
  const input = root.querySelector<HTMLInputElement>('.conv-search-input')!;
  await act(() => {
    input.value = 'login and';
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
  await act(() => {
    root.querySelector('.conv-search-bar')!.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true }));
  });
  await settle();
  expect(root.querySelector('.conv-search .error-text')!.textContent).toBe('查询语法错误: unexpected end of query');

  answer = { results: [{ topicId: 't2', topicName: '另一个', turnId: 'turn-9', question: 'login?', answer: '…login error…', timestamp: '2026-01-02T15:04:05+08:00', matchType: 'answer' }], hasMore: false, total: 1 };
  await act(() => {
    root.querySelector('.conv-search-bar')!.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true }));
  });
  await settle();
  expect(fake.callsOf('SearchChatHistoryPaged').at(-1)).toEqual([[], 'login and', null, 0, 100]);
  await act(() => root.querySelector<HTMLButtonElement>('.conv-search-hit')!.click());
  expect(selectedTopicId.value).toBe('t2');
  expect(jumpTo.value).toEqual({ topicId: 't2', turnId: 'turn-9' });
  expect(root.querySelector('.conv-search')).toBeNull();
});

test('a hit opened from elsewhere in this topic while it is shown moves the view to its turn', async () => {
  jumpTo.value = { topicId: 't1', turnId: 'turn-3' };
  await mount();
  // The opening took the hit that was there before, once.
  expect(fake.callsOf('ACPGetHistoryItemsWindow')).toEqual([['t1', 'turn-3', 5, 5]]);
  await act(() => {
    jumpTo.value = { topicId: 't2', turnId: 'turn-8' };
  });
  await settle();
  expect(fake.callsOf('ACPGetHistoryItemsWindow').length).toBe(1);
  await act(() => {
    jumpTo.value = { topicId: 't1', turnId: 'turn-9' };
  });
  await settle();
  expect(fake.callsOf('ACPGetHistoryItemsWindow').at(-1)).toEqual(['t1', 'turn-9', 5, 5]);
  expect(jumpTo.value).toBeNull();
  jumpTo.value = null;
});

test('older turns are paged in front without repeating the turn they were asked from', async () => {
  const turn = (id: string) => [
    { id: `user-${id}`, type: 'user', content: `问题 ${id}`, turnId: id, done: true },
    { id: `${id}.res.1`, type: 'assistant', content: `回答 ${id}`, turnId: id, done: true },
  ];
  await mount();
  fake.handle('ACPGetHistoryItemsWindow', (_t: string, anchor: string) =>
    anchor === ''
      ? { items: [...turn('c'), ...turn('d')], firstTurnId: 'c', lastTurnId: 'd', hasMoreBefore: true, hasMoreAfter: false, hasLive: false }
      : { items: [...turn('a'), ...turn('b'), ...turn('c')], firstTurnId: 'a', lastTurnId: 'c', hasMoreBefore: false, hasMoreAfter: true, hasLive: false },
  );
  render(null, root);
  await act(() => render(<ConversationView topic={topic} />, root));
  await settle();
  await act(() => root.querySelector<HTMLButtonElement>('.conv-more')!.click());
  await settle();
  expect(fake.callsOf('ACPGetHistoryItemsWindow').at(-1)).toEqual(['t1', 'c', 8, 0]);
  expect([...root.querySelectorAll('.conv-user')].map((e) => e.textContent)).toEqual(['问题 a', '问题 b', '问题 c', '问题 d']);
  expect(root.querySelector('.conv-more')).toBeNull();
});

test('a request of a topic not on screen waits for its view; the end of the turn clears it', async () => {
  await mount();
  topics.value = [topic, { ...topic, id: 't2', name: '另一个' }];
  await emit('acp:permission:t2', JSON.stringify({ toolCall: { title: '写文件' }, options: [{ optionId: 'ok', name: '允许', kind: 'allow_once' }], id: '7' }));
  expect(root.querySelectorAll('.conv-permission')).toHaveLength(0);
  render(null, root);
  await act(() => render(<ConversationView topic={{ ...topic, id: 't2' }} />, root));
  await settle();
  expect(root.querySelector('.conv-permission')!.textContent).toContain('写文件');
  await emit('acp:prompt_done:t2', '{"stopReason":"end_turn"}');
  expect(root.querySelectorAll('.conv-permission')).toHaveLength(0);
});

test('a note is stored with the chat and shown in place; a listed question opens its turn', async () => {
  await mount();
  fake.handle('ACPRecordSystemNote', () => null).handle('ACPListTopicQuestions', () => [{ turnId: 'old', question: '第一个问题', answer: '', timestamp: 0 }]);
  await act(() => root.querySelector<HTMLButtonElement>('.conv-note-toggle')!.click());
  const input = root.querySelector<HTMLInputElement>('.conv-note-input')!;
  await act(() => {
    input.value = '  记得检查 <b>配置</b> ';
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
  await act(() => root.querySelector<HTMLFormElement>('.conv-note-form')!.requestSubmit());
  await settle();
  expect(fake.callsOf('ACPRecordSystemNote')).toEqual([['t1', 'note', '记得检查 <b>配置</b>']]);
  const note = root.querySelector('.conv-list .conv-note')!;
  expect(note.textContent).toContain('记得检查 <b>配置</b>');
  expect(note.querySelector('b')).toBeNull();
  expect(root.querySelector('.conv-note-form')).toBeNull();

  await act(() => root.querySelector<HTMLButtonElement>('.conv-questions-toggle')!.click());
  await settle();
  const before = fake.callsOf('ACPGetHistoryItemsWindow').length;
  await act(() => root.querySelector<HTMLButtonElement>('.conv-search-hit')!.click());
  await settle();
  const windows = fake.callsOf('ACPGetHistoryItemsWindow');
  expect(windows.length).toBe(before + 1);
  expect(windows[windows.length - 1].slice(0, 2)).toEqual(['t1', 'old']);
});

test('a failed agent start is shown beside the start button until the next start', async () => {
  const why =
    '启动 pendrel-no-such-tool 失败: 找不到命令 "pendrel-no-such-tool"（已在 PATH 中查找: /usr/bin:/bin）。' +
    '请安装它，或在工具设置中修改命令。';
  await mount([], () => {
    throw new Error(why);
  });
  const shown = root.querySelector('.conv-controls .conv-start-error');
  expect(shown?.textContent).toBe(`启动代理失败：${why}`);
  expect(shown?.nextElementSibling).toBe(root.querySelector('.conv-start'));
  expect(root.querySelector('.conv-error')).toBeNull();

  fake.handle('StartSession', () => null);
  await act(() => root.querySelector<HTMLButtonElement>('.conv-start')!.click());
  await settle();
  expect(root.querySelector('.conv-start-error')).toBeNull();
  expect(root.querySelector('.conv-start')).toBeNull();
});

test('a reopened page shows an agent busy with its turn as running, from the states read at load', async () => {
  sessionStates.value = { t1: { state: 'running', status: 'acp busy' } };
  await mount();
  expect(root.querySelector('.conv-state')!.textContent).toBe('运行中');
});

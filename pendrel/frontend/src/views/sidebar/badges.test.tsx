// The sidebar's state badges: what the hub reports (also read back after a reload) and the
// agents that wait for a permission answer.
import { afterEach, beforeEach, expect, test } from 'vitest';
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { setBridge } from '../../api/bridge';
import { FakeBridge } from '../../api/fake';
import type { Topic } from '../../api/types';
import { sessionStates, topics } from '../../state/topics';
import { resetPermissions } from '../conversation/permissions';
import { Sidebar } from './Sidebar';

function topic(id: string, sessionType: string): Topic {
  return {
    id, name: id, description: '', workDir: '/w', toolId: 'x', modelId: '', providerId: '',
    mode: 'simple', sessionType, hookCreated: false, tag: '',
    lastReplyAt: '', lastActivityAt: '', createdAt: '', updatedAt: '',
  };
}

const request = JSON.stringify({
  id: '7',
  sessionId: 's',
  toolCall: { toolCallId: 'call_2', title: 'Modifying critical configuration file', kind: 'edit' },
  options: [{ kind: 'allow_once', name: 'Allow this change', optionId: 'allow' }],
});

let root: HTMLElement;
let fake: FakeBridge;

const flush = () => act(async () => { for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0)); });
const badges = () =>
  Object.fromEntries(
    [...root.querySelectorAll('[data-topic-id]')].map((row) => [
      row.getAttribute('data-topic-id'),
      row.querySelector('.state-badge')?.textContent ?? '',
    ]),
  );

beforeEach(() => {
  fake = new FakeBridge()
    .handle('ListTopics', () => [topic('agent', 'acp'), topic('other', 'acp'), topic('shell', 'cli')])
    .handle('GetTagOrder', () => null)
    .handle('GetAllTopicUsage', () => ({}))
    .handle('GetAllSessionStates', () => [
      { topicId: 'agent', sessionType: 'acp', state: 'running', status: 'acp busy' },
      { topicId: 'other', sessionType: 'acp', state: 'idle', status: 'acp idle' },
      { topicId: 'shell', sessionType: 'cli', state: 'error', status: 'error: boom' },
    ]);
  setBridge(fake);
  root = document.createElement('div');
  document.body.appendChild(root);
});

afterEach(async () => {
  await act(() => render(null, root));
  root.remove();
  resetPermissions();
  setBridge(null);
  topics.value = [];
  sessionStates.value = {};
});

test('a fresh page shows the states the hub reports, an error among them', async () => {
  await act(() => render(<Sidebar />, root));
  await flush();
  expect(badges()).toEqual({ agent: '回答中', other: '空闲', shell: '出错' });
});

test('an agent waiting for a permission answer shows so until its turn ends, its view closed', async () => {
  await act(() => render(<Sidebar />, root));
  await flush();
  await act(() => fake.emit('acp:permission:agent', request));
  expect(badges()).toEqual({ agent: '等待授权', other: '空闲', shell: '出错' });
  expect(root.querySelector('[data-topic-id=agent] .state-badge')!.className).toBe('state-badge state-waiting');

  await act(() => fake.emit('acp:prompt_done:agent', '{"stopReason":"end_turn"}'));
  await act(() => fake.emit('session:state', { topicId: 'agent', state: 'idle', status: 'acp idle' }));
  expect(badges().agent).toBe('空闲');
});

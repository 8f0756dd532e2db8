import { afterEach, beforeEach, expect, test } from 'vitest';
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { setBridge } from '../../api/bridge';
import { FakeBridge } from '../../api/fake';
import type { Topic } from '../../api/types';
import type { TopicViewProps } from '../registry';
import { withAvailability } from './Availability';

const kReason = '这个工具无法在本机启动';

// Stands for a topic's real view, which would offer a start.
function Inner({ topic }: TopicViewProps) {
  return <button data-testid="inner-start">{`start ${topic.toolId}`}</button>;
}
const Gated = withAvailability(Inner);

let fake: FakeBridge;
let root: HTMLDivElement;
let answers: Record<string, unknown>;

beforeEach(() => {
  answers = {};
  fake = new FakeBridge().handle('GetTopicAvailability', (id: string) => {
    const a = answers[id];
    if (a instanceof Error) throw a;
    return a;
  });
  setBridge(fake);
  root = document.createElement('div');
  document.body.appendChild(root);
});

afterEach(() => {
  render(null, root);
  root.remove();
});

const topic = (id: string, toolId: string) => ({ id, name: `topic ${id}`, toolId, sessionType: 'cli' }) as Topic;
const q = (id: string) => root.querySelector(`[data-testid="${id}"]`);

async function show(t: Topic) {
  await act(async () => {
    render(<Gated topic={t} />, root);
  });
  await act(async () => {
    await new Promise((resolve) => setTimeout(resolve, 0));
  });
}

test.each<[string, unknown, boolean]>([
  ['a tool that can start shows the view', { available: true }, true],
  ['a tool that cannot start shows why, and no start', { available: false, reason: kReason }, false],
  ['an unavailable tool without a reason still says so', { available: false }, false],
  ['a failed question shows the view, whose start reports the refusal', new Error('gone'), true],
])('%s', async (_name, answer, shown) => {
  answers.a = answer;
  await show(topic('a', 'x'));
  expect(fake.callsOf('GetTopicAvailability')).toEqual([['a']]);
  expect(q('inner-start') !== null).toBe(shown);
  const notice = q('topic-unavailable');
  expect(notice !== null).toBe(!shown);
  if (!shown) {
    expect(notice!.textContent).toContain('topic a');
    expect(notice!.textContent).toContain((answer as { reason?: string }).reason ?? '该话题的工具暂不可用');
  }
});

test('a topic of the built-in assistant shows the assistant in place of the view', async () => {
  answers.a = { available: true, assistant: true };
  fake.handle('AgentGetHistory', () => []).handle('AgentGetConfig', () => ({})).handle('GetAllProviders', () => []);
  await show(topic('a', 'pendrel-agent'));
  expect(q('inner-start')).toBeNull();
  expect(q('topic-unavailable')).toBeNull();
  expect(q('assistant-panel')).not.toBeNull();
  expect(fake.callsOf('AgentGetHistory')).toEqual([['a']]);
});

test('the hub is asked again when the topic or its tool changes', async () => {
  answers.a = { available: false, reason: kReason };
  answers.b = { available: true };
  await show(topic('a', 'pendrel-agent'));
  expect(q('topic-unavailable')).not.toBeNull();
  answers.a = { available: true };
  await show(topic('a', 'claude-code'));
  expect(q('inner-start')!.textContent).toBe('start claude-code');
  await show(topic('b', 'claude-code'));
  expect(fake.callsOf('GetTopicAvailability')).toEqual([['a'], ['a'], ['b']]);
});

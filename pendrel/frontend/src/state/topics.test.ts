import { afterEach, describe, expect, test } from 'vitest';
import { setBridge } from '../api/bridge';
import { FakeBridge } from '../api/fake';
import type { Topic } from '../api/types';
import {
  activityLabel,
  type TopicUsage,
  foldUsage,
  usageLabel,
  buildTree,
  foldActivity,
  foldSessionState,
  loadTopics,
  planDrop,
  planMove,
  sessionStates,
  stateBadge,
  topics,
  watchTopics,
  type TagGroup,
} from './topics';

function topic(id: string, extra: Partial<Topic> = {}): Topic {
  return {
    id,
    name: id.toUpperCase(),
    description: '',
    workDir: '/w',
    toolId: 'sh',
    modelId: '',
    providerId: '',
    mode: 'simple',
    sessionType: 'cli',
    hookCreated: false,
    tag: '',
    lastReplyAt: '0001-01-01T00:00:00Z',
    lastActivityAt: '0001-01-01T00:00:00Z',
    createdAt: '',
    updatedAt: '',
    ...extra,
  };
}

// "tag: a(a1(a11)) b" — each group with its topics and, in brackets, their children.
function shape(groups: TagGroup[]): string[] {
  const nodes = (ns: TagGroup['nodes']): string =>
    ns.map((n) => n.topic.id + (n.children.length ? `(${nodes(n.children)})` : '')).join(' ');
  return groups.map((g) => `${g.tag}: ${nodes(g.nodes)}`);
}

describe('buildTree', () => {
  const cases: { name: string; list: Topic[]; order: string[] | null; want: string[] }[] = [
    { name: 'empty', list: [], order: null, want: [] },
    {
      name: 'stored order kept, untagged last',
      list: [topic('c'), topic('a', { tag: 'x' }), topic('b')],
      order: null,
      want: ['x: a', ': c b'],
    },
    {
      name: 'tag order first, other tags ascending, unknown order entries skipped',
      list: [topic('a', { tag: 'z' }), topic('b', { tag: 'm' }), topic('c', { tag: 'b' }), topic('d', { tag: 'a' })],
      order: ['gone', 'm', 'z', 'm'],
      want: ['m: b', 'z: a', 'a: d', 'b: c'],
    },
    {
      name: 'sub-topics under their parent whatever their tag, nested, in stored order',
      list: [
        topic('a', { tag: 't' }),
        topic('b'),
        topic('a2', { parentId: 'a' }),
        topic('a1', { parentId: 'a', tag: 'other' }),
        topic('a11', { parentId: 'a1' }),
      ],
      order: ['t'],
      want: ['t: a(a2 a1(a11))', ': b'],
    },
    {
      name: 'a sub-topic of a deleted parent stands at the top of its tag',
      list: [topic('a'), topic('o', { parentId: 'gone', tag: 't' })],
      order: [],
      want: ['t: o', ': a'],
    },
    {
      name: 'a parent loop is broken rather than hidden',
      list: [topic('p', { parentId: 'q' }), topic('q', { parentId: 'p' }), topic('s', { parentId: 's' })],
      order: [],
      want: [': s p(q)'],
    },
  ];
  test.each(cases)('$name', ({ list, order, want }) => {
    expect(shape(buildTree(list, order))).toEqual(want);
  });
});

test.each([
  [undefined, '', 'none'],
  [{ state: 'running', status: 'acp busy' }, '回答中', 'busy'],
  [{ state: 'running', status: '' }, '运行中', 'running'],
  [{ state: 'idle', status: 'acp connected' }, '空闲', 'idle'],
  [{ state: 'idle', status: '' }, '空闲', 'idle'],
  [{ state: 'error', status: 'exit status 1' }, '出错', 'error'],
  [{ state: 'stopped', status: 'acp disconnected' }, '已停止', 'stopped'],
  [{ state: 'strange', status: '' }, '', 'none'],
])('stateBadge %j', (s, label, cls) => {
  expect(stateBadge(s)).toEqual({ label, cls });
});

test.each([
  [{ state: 'running', status: 'acp busy' }],
  [{ state: 'idle', status: 'acp idle' }],
  [undefined],
])('a pending permission request shows as waiting, whatever the state: %j', (s) => {
  expect(stateBadge(s, true)).toEqual({ label: '等待授权', cls: 'waiting' });
});

describe('event folding', () => {
  test('session states: a change replaces, a repeat keeps the same map, junk is ignored', () => {
    let m = foldSessionState({}, { topicId: 't', state: 'running', status: 'acp busy' });
    expect(m).toEqual({ t: { state: 'running', status: 'acp busy' } });
    const same = foldSessionState(m, { topicId: 't', state: 'running', status: 'acp busy' });
    expect(same).toBe(m);
    for (const junk of [null, 'x', {}, { topicId: '', state: 'idle' }, { topicId: 't' }]) {
      expect(foldSessionState(m, junk)).toBe(m);
    }
    m = foldSessionState(m, { topicId: 'u', state: 'idle' });
    m = foldSessionState(m, { topicId: 't', state: 'idle', status: 'acp idle' });
    expect(m).toEqual({ t: { state: 'idle', status: 'acp idle' }, u: { state: 'idle', status: '' } });
  });

  test('activity stamps only the named topic; unknown topics and repeats change nothing', () => {
    const list = [topic('a'), topic('b')];
    const next = foldActivity(list, { topicId: 'b', lastActivityAt: '2026-01-02T03:04:05Z' });
    expect(next.map((t) => t.lastActivityAt)).toEqual(['0001-01-01T00:00:00Z', '2026-01-02T03:04:05Z']);
    expect(next[0]).toBe(list[0]);
    expect(list[1].lastActivityAt).toBe('0001-01-01T00:00:00Z');
    expect(foldActivity(next, { topicId: 'b', lastActivityAt: '2026-01-02T03:04:05Z' })).toBe(next);
    expect(foldActivity(list, { topicId: 'zz', lastActivityAt: 'x' })).toBe(list);
    expect(foldActivity(list, { topicId: 'a' })).toBe(list);
  });
});

test.each([
  ['0001-01-01T00:00:00Z', ''],
  ['', ''],
  ['nonsense', ''],
  ['2026-12-16T09:05:00', '09:05'],
  ['2026-03-04T23:59:00', '03-04'],
  ['2025-12-16T09:05:00', '2025-12-16'],
])('activityLabel %s', (at, want) => {
  expect(activityLabel(at, new Date(2026, 11, 16, 12, 0))).toBe(want);
});

describe('planMove', () => {
  // Flat stored list: A, a1 (child of A), x (tag t), B, a2 (child of A), C.
  const list = [
    topic('A'),
    topic('a1', { parentId: 'A' }),
    topic('x', { tag: 't' }),
    topic('B'),
    topic('a2', { parentId: 'A' }),
    topic('C'),
  ];
  test.each([
    ['B', 'up', [['ReorderTopics', [['B', 'A', 'x', 'C']]]]],
    ['A', 'down', [['ReorderTopics', [['x', 'B', 'A', 'C']]]]],
    ['A', 'up', []], // first of its group
    ['x', 'down', []], // alone in its tag
    ['a2', 'up', [['MoveTopic', ['a2', 'up']], ['MoveTopic', ['a2', 'up']], ['MoveTopic', ['a2', 'up']]]],
    ['a1', 'down', [['MoveTopic', ['a1', 'down']], ['MoveTopic', ['a1', 'down']], ['MoveTopic', ['a1', 'down']]]],
    ['a2', 'down', []],
    ['nope', 'up', []],
  ] as const)('%s %s', (id, dir, want) => {
    expect(planMove(list, id, dir).map((c) => [c.method, c.args])).toEqual(want);
  });

  test.each([
    ['C', 'A', [['ReorderTopics', [['C', 'A', 'x', 'B']]]]],
    ['A', 'C', [['ReorderTopics', [['x', 'B', 'C', 'A']]]]],
    ['A', 'A', []],
    ['A', 'x', []], // another tag
    ['a1', 'B', []], // another level
    ['B', 'a1', []],
    ['a1', 'a2', [['MoveTopic', ['a1', 'down']], ['MoveTopic', ['a1', 'down']], ['MoveTopic', ['a1', 'down']]]],
  ] as const)('drop %s on %s', (id, target, want) => {
    expect(planDrop(list, id, target).map((c) => [c.method, c.args])).toEqual(want);
  });

  test('the sub-topic steps put it right before its sibling', () => {
    // Apply the flat swaps the hub makes for "up" and check the sibling order.
    const flat = list.map((t) => t.id);
    for (const _ of planMove(list, 'a2', 'up')) {
      const i = flat.indexOf('a2');
      [flat[i - 1], flat[i]] = [flat[i], flat[i - 1]];
    }
    expect(flat.filter((id) => id.startsWith('a'))).toEqual(['a2', 'a1']);
  });
});

describe('hub traffic', () => {
  let off = () => {};
  afterEach(() => {
    off();
    setBridge(null);
    topics.value = [];
    sessionStates.value = {};
  });

  test('loads topics with the states; events fold in; an unknown topic triggers a reload', async () => {
    let served = [topic('a')];
    let states: unknown[] | null = [{ topicId: 'a', sessionType: 'cli', state: 'running', status: '' }];
    const fake = new FakeBridge()
      .handle('ListTopics', () => served)
      .handle('GetTagOrder', () => null)
      .handle('GetAllSessionStates', () => states);
    setBridge(fake);
    off = watchTopics();
    expect(watchTopics()).toBe(off);
    await loadTopics();
    expect(topics.value.map((t) => t.id)).toEqual(['a']);
    expect(sessionStates.value).toEqual({ a: { state: 'running', status: '' } });

    fake.emit('session:stopped', { topicId: 'a' });
    fake.emit('session:state', { topicId: 'a', state: 'stopped', status: 'acp disconnected' });
    expect(sessionStates.value.a).toEqual({ state: 'stopped', status: 'acp disconnected' });
    fake.emit('session:stopped', { topicId: 'a' });
    expect(sessionStates.value.a).toEqual({ state: 'stopped', status: 'acp disconnected' });

    const before = fake.callsOf('ListTopics').length;
    fake.emit('topic:activity', { topicId: 'a', lastActivityAt: '2026-01-01T00:00:00Z' });
    expect(topics.value[0].lastActivityAt).toBe('2026-01-01T00:00:00Z');
    expect(fake.callsOf('ListTopics').length).toBe(before);

    served = [topic('n'), topic('a')];
    states = null;
    fake.emit('topic:activity', { topicId: 'n', lastActivityAt: '2026-01-01T00:00:00Z' });
    fake.emit('session:state', { topicId: 'n', state: 'idle', status: 'acp connected' });
    await loadTopics();
    expect(topics.value.map((t) => t.id)).toEqual(['n', 'a']);
    // The two events and the explicit call share the one load in flight plus one more.
    expect(fake.callsOf('ListTopics').length - before).toBeLessThanOrEqual(2);
    expect(sessionStates.value).toEqual({
      a: { state: 'stopped', status: 'acp disconnected' },
      n: { state: 'idle', status: 'acp connected' },
    });

    off();
    fake.emit('session:state', { topicId: 'a', state: 'running', status: '' });
    expect(sessionStates.value.a.state).toBe('stopped');
  });
});

test.each<[string, Partial<TopicUsage> | undefined, string]>([
  ['no figures', undefined, ''],
  ['share of the context', { contextUsed: 421, contextSize: 1000 }, '上下文 42%'],
  ['never above all', { contextUsed: 1200, contextSize: 1000 }, '上下文 100%'],
  ['tokens without a context size', { totalTokens: 12345 }, '12.3k tokens'],
  ['nothing reported yet', {}, ''],
])('usage label: %s', (_n, u, want) => {
  const base: TopicUsage = { contextUsed: 0, contextSize: 0, inputTokens: 0, outputTokens: 0, totalTokens: 0, cost: 0, updatedAt: '', source: '' };
  expect(usageLabel(u && { ...base, ...u })).toBe(want);
});

test('usage events replace one topic\'s figures; other events and bad text change nothing', () => {
  const old = { a: { contextUsed: 1 } as TopicUsage };
  const next = foldUsage(old, 'acp:usage_state:b', '{"contextUsed":5,"contextSize":10}');
  expect(next).toEqual({ a: old.a, b: { contextUsed: 5, contextSize: 10 } });
  expect(foldUsage(old, 'acp:usage_state:b', 'not json')).toBe(old);
  expect(foldUsage(old, 'acp:message:b', '{"contextUsed":5}')).toBe(old);
  expect(foldUsage(old, 'acp:usage_state:', '{"contextUsed":5}')).toBe(old);
});

import { expect, test } from 'vitest';
import { emptyState, eventOf, fold, isBusy, LiveState, stateFrom } from './fold';

// The hub's events as they arrive: [type, payload].
type Ev = [string, unknown];

function run(events: Ev[], from: LiveState = emptyState()): LiveState {
  let s = from;
  for (const [type, data] of events) {
    const ev = type === 'start' ? { kind: 'start' as const, ...(data as { turnId: string; text: string }) } : type === 'cancel' ? { kind: 'cancel' as const } : eventOf(type, data);
    if (ev) s = fold(s, ev);
  }
  return s;
}

// One line per item: id, type, content, done mark, and the tool's status/output/error.
function lines(s: LiveState): string[] {
  return s.items.map((it) => {
    const id = it.id.replace(/^hint-\d+$/, 'hint').replace(/^user-restore-\d+$/, 'user-restore');
    let line = `${id} ${it.type} ${JSON.stringify(it.content)}${it.done ? ' done' : ''}`;
    if (it.tool) line += ` [${it.tool.tool} ${it.tool.status} out=${JSON.stringify(it.tool.output ?? '')} err=${JSON.stringify(it.tool.error ?? '')}]`;
    if (it.outcome) line += ` outcome=${it.outcome}`;
    return line;
  });
}

const start = (turnId = 'T', text = 'q'): Ev => ['start', { turnId, text }];
const tool = (u: Record<string, unknown>): Ev => ['tool', JSON.stringify(u)];

test.each<[string, Ev[], string[]]>([
  [
    'deltas extend one answer; thinking closes it and the next delta starts a new one',
    [start(), ['delta', 'a'], ['delta', 'b'], ['thinking', 'x'], ['delta', 'c']],
    ['user-T user "q" done', 'T.res.1 assistant "ab" done', 'T.think.1 thinking "x" done', 'T.res.2 assistant "c"'],
  ],
  [
    'a tool call closes the answer; text after it is a new answer',
    [start(), ['delta', 'a'], tool({ sessionUpdate: 'tool_call', toolCallId: 'c1', kind: 'read', status: 'pending' }), ['delta', 'b']],
    ['user-T user "q" done', 'T.res.1 assistant "a" done', 'T.tool.1 tool "" [read running out="" err=""]', 'T.res.2 assistant "b"'],
  ],
  [
    'tool_call in progress runs; its update with a content block completes it',
    [
      start(),
      tool({ sessionUpdate: 'tool_call', toolCallId: 'c1', kind: 'execute', status: 'in_progress', rawInput: { cmd: 'ls' } }),
      tool({ sessionUpdate: 'tool_call_update', toolCallId: 'c1', status: 'completed', content: [{ type: 'content', content: { type: 'text', text: 'out' } }] }),
    ],
    ['user-T user "q" done', 'T.tool.1 tool "" done [execute completed out="out" err=""]'],
  ],
  [
    'a failed update takes the error from rawOutput.stdout and leaves the output alone',
    [
      start(),
      tool({ sessionUpdate: 'tool_call', toolCallId: 'c1', title: 'Run', status: 'pending' }),
      tool({ sessionUpdate: 'tool_call_update', toolCallId: 'c1', status: 'failed', rawOutput: { stdout: 'boom' } }),
    ],
    ['user-T user "q" done', 'T.tool.1 tool "" done [Run error out="" err="boom"]'],
  ],
  [
    'rawOutput without a text key is shown as sorted, indented JSON',
    [start(), tool({ sessionUpdate: 'tool_call_update', callId: 'c9', rawOutput: { z: 1, a: true } })],
    ['user-T user "q" done', 'T.tool.1 tool "" [tool running out="{\\n  \\"a\\": true,\\n  \\"z\\": 1\\n}" err=""]'],
  ],
  ['a tool update without call id is ignored', [start(), tool({ sessionUpdate: 'tool_call', kind: 'read' })], ['user-T user "q" done']],
  [
    'prompt end closes everything and settles running tools',
    [start(), tool({ sessionUpdate: 'tool_call', toolCallId: 'c1', kind: 'read' }), ['delta', 'ok'], ['prompt_done', '{"stopReason":"end_turn"}']],
    ['user-T user "q" done', 'T.tool.1 tool "" done [read completed out="" err=""]', 'T.res.1 assistant "ok" done'],
  ],
  [
    'a tool whose permission was refused settles failed; another one and a reported one as before',
    [
      start(),
      tool({ sessionUpdate: 'tool_call', toolCallId: 'c1', kind: 'edit', status: 'pending' }),
      tool({ sessionUpdate: 'tool_call', toolCallId: 'c2', kind: 'read', status: 'pending' }),
      tool({ sessionUpdate: 'tool_call', toolCallId: 'c3', kind: 'edit', status: 'pending' }),
      ['tool_refused', '{"toolCallId":"c1"}'],
      ['tool_refused', '{"toolCallId":"c3"}'],
      tool({ sessionUpdate: 'tool_call_update', toolCallId: 'c3', status: 'completed' }),
      ['tool_refused', '{"toolCallId":"nope"}'],
      ['prompt_done', '{"stopReason":"end_turn"}'],
    ],
    [
      'user-T user "q" done',
      'T.tool.1 tool "" done [edit failed out="" err=""]',
      'T.tool.2 tool "" done [read completed out="" err=""]',
      'T.tool.3 tool "" done [edit completed out="" err=""]',
      'hint assistant "*(no response from agent)*" done',
    ],
  ],
  [
    'a refusal outside an open turn changes nothing',
    [start(), tool({ sessionUpdate: 'tool_call', toolCallId: 'c1' }), ['prompt_done', '{}'], ['tool_refused', '{"toolCallId":"c1"}'], ['prompt_done', '{}']],
    ['user-T user "q" done', 'T.tool.1 tool "" done [tool completed out="" err=""]', 'hint assistant "*(no response from agent)*" done'],
  ],
  [
    'a prompt without answer gets the no-reply hint, or the error of the result',
    [start('A'), ['prompt_done', '{"stopReason":"end_turn"}'], start('B', 'r'), ['prompt_done', '{"error":"坏了"}']],
    ['user-A user "q" done', 'hint assistant "*(no response from agent)*" done', 'user-B user "r" done', 'hint assistant "*坏了*" done'],
  ],
  [
    'late output after the end reopens the turn and continues its numbering',
    [start(), ['delta', 'a'], ['prompt_done', '{}'], ['delta', 'late']],
    ['user-T user "q" done', 'T.res.1 assistant "a" done', 'T.res.2 assistant "late"'],
  ],
  ['a delta with no turn at all makes an item without turn', [['delta', 'x']], ['.res.1 assistant "x"']],
  [
    'message_end with no open turn closes every answer and thinking',
    [['delta', 'x'], ['message_end', ''], ['thinking', 'y']],
    ['.res.1 assistant "x" done', '.think.1 thinking "y"'],
  ],
  [
    'replayed user text is added once, and not when a prompt has that text',
    [start('T', 'hello'), ['prompt_done', '{}'], ['user_msg', '{"text":"old","turnId":""}'], ['user_msg', '{"text":"old","turnId":""}'], ['user_msg', '{"text":"hello","turnId":""}']],
    ['user-T user "hello" done', 'hint assistant "*(no response from agent)*" done', 'user-restore user "old" done'],
  ],
  ['an interrupted request shows its hint', [['user_msg', '{"text":"[Request interrupted by user]"}']], ['hint assistant "*(上次请求已中断)*" done']],
  [
    'the queue\'s prompt arrives as remote_user; a second copy of it is ignored',
    [['remote_user', { text: 'q', source: 'local', turnId: 'Q1' }], ['remote_user', { text: 'q', source: 'local', turnId: 'Q1' }], ['delta', 'a']],
    ['user-Q1 user "q" done', 'Q1.res.1 assistant "a"'],
  ],
  [
    'a turn outcome lands on its prompt',
    [start(), ['delta', 'a'], ['prompt_done', '{}'], ['turn_outcome', '{"turnId":"T","outcome":"complete_silent"}']],
    ['user-T user "q" done outcome=complete_silent', 'T.res.1 assistant "a" done'],
  ],
  [
    'cancel ends the turn at once; the late end of that prompt does not end the next one',
    [start('A'), ['delta', 'a'], ['cancel', null], start('B', 'r'), ['prompt_done', '{"stopReason":"cancelled"}'], ['delta', 'b']],
    ['user-A user "q" done', 'A.res.1 assistant "a" done', 'user-B user "r" done', 'B.res.1 assistant "b"'],
  ],
  [
    'agents number their calls per turn: "call_1" of the second turn is a card of its own',
    [
      start('A'),
      tool({ sessionUpdate: 'tool_call', toolCallId: 'call_1', kind: 'read', status: 'pending' }),
      tool({ sessionUpdate: 'tool_call_update', toolCallId: 'call_1', status: 'completed', content: [{ type: 'text', text: 'one' }] }),
      ['prompt_done', '{"stopReason":"end_turn"}'],
      start('B', 'r'),
      tool({ sessionUpdate: 'tool_call', toolCallId: 'call_1', kind: 'edit', status: 'pending' }),
      tool({ sessionUpdate: 'tool_call_update', toolCallId: 'call_1', status: 'failed', content: [{ type: 'text', text: 'two' }] }),
    ],
    [
      'user-A user "q" done',
      'A.tool.1 tool "" done [read completed out="one" err=""]',
      'hint assistant "*(no response from agent)*" done',
      'user-B user "r" done',
      'B.tool.1 tool "" done [edit error out="" err="two"]',
    ],
  ],
  [
    'a reused call id still running in the second turn is updated there, not in the first',
    [
      start('A'),
      tool({ sessionUpdate: 'tool_call', toolCallId: 'call_1', kind: 'read', status: 'in_progress' }),
      ['delta', 'a'],
      ['prompt_done', '{}'],
      start('B', 'r'),
      tool({ sessionUpdate: 'tool_call', toolCallId: 'call_1', kind: 'read', status: 'pending' }),
      ['delta', 'b'],
      tool({ sessionUpdate: 'tool_call_update', toolCallId: 'call_1', status: 'completed', rawOutput: { output: 'late' } }),
    ],
    [
      'user-A user "q" done',
      'A.tool.1 tool "" done [read completed out="" err=""]',
      'A.res.1 assistant "a" done',
      'user-B user "r" done',
      'B.tool.1 tool "" done [read completed out="late" err=""]',
      'B.res.1 assistant "b" done',
    ],
  ],
  [
    'a disconnect in the middle of a turn ends it with the agent-gone hint',
    [start(), tool({ sessionUpdate: 'tool_call', toolCallId: 'c1' }), ['disconnected', '']],
    ['user-T user "q" done', 'T.tool.1 tool "" done [tool completed out="" err=""]', 'hint assistant "*agent 连接已断开*" done'],
  ],
])('%s', (_name, events, want) => {
  expect(lines(run(events))).toEqual(want);
});

test('busy only while a prompt turn is open, not while a turn is reopened', () => {
  expect(isBusy(run([start()]))).toBe(true);
  expect(isBusy(run([start(), ['prompt_done', '{}']]))).toBe(false);
  const reopened = run([start(), ['delta', 'a'], ['prompt_done', '{}'], ['delta', 'b']]);
  expect(reopened.turnId).toBe('T');
  expect(isBusy(reopened)).toBe(false);
});

test('an aborted send removes its turn; another id changes nothing', () => {
  const s = run([start('A'), ['prompt_done', '{}'], start('B', 'r')]);
  expect(fold(s, { kind: 'abort', turnId: 'A' })).toBe(s);
  expect(lines(fold(s, { kind: 'abort', turnId: 'B' }))).toEqual(['user-A user "q" done', 'hint assistant "*(no response from agent)*" done']);
});

test('usage goes to the newest answer; plans come from plan and ext_update entries', () => {
  const s = run([start(), ['delta', 'a'], ['msg_usage', '{"stopReason":"end_turn","usage":{"inputTokens":3,"outputTokens":4,"totalTokens":7}}'], ['ext_update', '{"sessionUpdate":"plan","entries":[{"content":"读代码","status":"in_progress","priority":"high"}]}']]);
  expect(s.items[1].usage).toEqual({ inputTokens: 3, outputTokens: 4, totalTokens: 7 });
  expect(s.plan).toEqual([{ content: '读代码', status: 'in_progress', priority: 'high' }]);
  expect(run([['plan', '{"entries":[]}']], s).plan).toEqual([]);
  expect(eventOf('ext_update', '{"sessionUpdate":"other"}')).toBeNull();
});

test('items read from the hub continue the open turn', () => {
  const s = stateFrom(
    [
      { id: 'user-T', type: 'user', content: 'q', turnId: 'T', done: true },
      { id: 'T.res.1', type: 'assistant', content: 'a', turnId: 'T', done: true },
      { id: 'T.tool.1', type: 'tool', content: '', turnId: 'T', done: false, tool: { id: 'c1', tool: 'read', status: 'running' } },
    ],
    { turnId: 'T', question: 'q', busy: true },
  );
  expect(lines(run([['delta', 'b'], tool({ sessionUpdate: 'tool_call_update', toolCallId: 'c1', status: 'completed' })], s)).slice(2)).toEqual([
    'T.tool.1 tool "" done [read completed out="" err=""]',
    'T.res.2 assistant "b" done',
  ]);
});

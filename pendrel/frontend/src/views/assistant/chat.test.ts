import { expect, test } from 'vitest';
import type { AgentMessage } from '../../api/types';
import { addModel, chooseModel, configOf, emptyChat, foldChat, removeModel, toolSummary, type ChatEvent, type ChatState } from './chat';

const msg = (id: string, role: 'user' | 'assistant', content: string): AgentMessage => ({ id, role, content, modelId: role === 'user' ? '' : 'm', keyInfo: '', createdAt: '2026-01-01T10:00:00+08:00' });
const run = (events: ChatEvent[], from: ChatState = emptyChat()) => events.reduce(foldChat, from);

test('an answer with a tool call: tokens gather, the tool gets its outcome, done stores both', () => {
  const s = run([
    { kind: 'user', message: msg('u1', 'user', 'run ls') },
    { kind: 'tool_start', event: { callId: 'c1', name: 'shell_execute', args: { command: 'ls' } } },
    { kind: 'tool_done', event: { callId: 'c1', name: 'shell_execute', success: true, timeMs: 12, snippet: 'a.txt' } },
    { kind: 'token', text: 'Hel' },
    { kind: 'token', text: 'lo' },
  ]);
  expect(s.live).toEqual({ text: 'Hello', tools: [{ callId: 'c1', name: 'shell_execute', args: { command: 'ls' }, done: { success: true, timeMs: 12, snippet: 'a.txt', error: undefined } }] });
  const done = foldChat(s, { kind: 'done', message: msg('a1', 'assistant', 'Hello') });
  expect(done.live).toBeNull();
  expect(done.messages.map((m) => m.id)).toEqual(['u1', 'a1']);
  expect(done.toolsOf.a1).toHaveLength(1);
});

test.each<[string, ChatEvent[], Partial<ChatState>]>([
  ['tokens without an answer under way are dropped (they came after a stop)', [{ kind: 'token', text: 'late' }], { live: null, messages: [] }],
  ['a stop makes the panel idle; the partial answer still arrives as done', [{ kind: 'user', message: msg('u1', 'user', 'q') }, { kind: 'token', text: 'Par' }, { kind: 'stopped' }, { kind: 'token', text: 'x' }, { kind: 'done', message: msg('a1', 'assistant', 'Par') }], { live: null, messages: [msg('u1', 'user', 'q'), msg('a1', 'assistant', 'Par')] }],
  ['an empty answer is not kept (it is not stored either)', [{ kind: 'user', message: msg('u1', 'user', 'q') }, { kind: 'done', message: msg('a1', 'assistant', '') }], { live: null, messages: [msg('u1', 'user', 'q')] }],
  ['an error ends the answer and is shown', [{ kind: 'user', message: msg('u1', 'user', 'q') }, { kind: 'error', text: '未配置模型，请先在模型栏添加模型' }], { live: null, error: '未配置模型，请先在模型栏添加模型' }],
  ['a repeated message is kept once', [{ kind: 'user', message: msg('u1', 'user', 'q') }, { kind: 'user', message: msg('u1', 'user', 'q') }], { messages: [msg('u1', 'user', 'q')] }],
  ['payloads as JSON text are read too; junk is ignored', [{ kind: 'user', message: JSON.stringify(msg('u1', 'user', 'q')) }, { kind: 'tool_start', event: 'not json' }, { kind: 'user', message: 42 }], { messages: [msg('u1', 'user', 'q')], live: { text: '', tools: [] } }],
  ['clearing empties everything', [{ kind: 'user', message: msg('u1', 'user', 'q') }, { kind: 'cleared' }], emptyChat()],
])('%s', (_name, events, want) => {
  expect(run(events)).toMatchObject(want);
});

test('a failure after some text keeps the text in view until the stored copy is read', () => {
  const s = run([{ kind: 'user', message: msg('u1', 'user', 'q') }, { kind: 'token', text: 'Partial' }, { kind: 'error', text: 'API 错误' }]);
  expect(s.messages.map((m) => [m.role, m.content])).toEqual([['user', 'q'], ['assistant', 'Partial']]);
  expect(s.error).toBe('API 错误');
  const h = foldChat(s, { kind: 'history', messages: [msg('u1', 'user', 'q'), msg('a1', 'assistant', 'Partial')] });
  expect(h.messages.map((m) => m.id)).toEqual(['u1', 'a1']);
});

test('a history read keeps messages of this window that the file lacks yet', () => {
  const s = run([{ kind: 'done', message: msg('a2', 'assistant', 'late') }], { ...emptyChat(), live: { text: '', tools: [] } });
  const h = foldChat(s, { kind: 'history', messages: [msg('u1', 'user', 'q'), msg('a1', 'assistant', 'x')] });
  expect(h.messages.map((m) => m.id)).toEqual(['u1', 'a1', 'a2']);
  expect(foldChat(emptyChat(), { kind: 'history', messages: null }).messages).toEqual([]);
});

test('the model bar: the chosen model answers, removing and adding keep the others in order', () => {
  const a = { providerId: 'p', modelId: 'a' };
  const b = { providerId: 'p', modelId: 'b' };
  const c = { providerId: 'q', modelId: 'a' };
  expect(chooseModel([a, b, c], c)).toEqual([c, a, b]);
  expect(removeModel([a, b, c], b)).toEqual([a, c]);
  expect(addModel([a], b)).toEqual([a, b]);
  expect(addModel([a, b], { ...a })).toEqual([a, b]);
});

test('a configuration read from the hub has every field, defaults where it lacks one', () => {
  expect(configOf(null)).toEqual({ models: [], temperature: 0.7, maxTokens: 4096, systemPrompt: '', enableSearch: true, execMode: 'auto', searchApiKey: '' });
  expect(configOf({ temperature: 0, enableSearch: false, execMode: 'disabled', models: [{ providerId: 'p', modelId: '' }] })).toMatchObject({ temperature: 0, enableSearch: false, execMode: 'disabled', models: [] });
});

test('a tool call is summarised by its command or query', () => {
  expect(toolSummary({ callId: '', name: 'shell_execute', args: { command: 'ls -la' } })).toBe('ls -la');
  expect(toolSummary({ callId: '', name: 'web_search', args: { query: 'news' } })).toBe('news');
  expect(toolSummary({ callId: '', name: 'x', args: {} })).toBe('');
});

import { afterEach, expect, test } from 'vitest';
import { setBridge } from '../../api/bridge';
import { FakeBridge } from '../../api/fake';
import {
  composerAction,
  forgetInputHistories,
  HistoryWalker,
  inputHistoryOf,
  kHistoryLimit,
  loadInputHistory,
  rememberInput,
  type ComposerKey,
} from './composer';

afterEach(() => {
  forgetInputHistories();
  setBridge(null);
});

const at = (value: string, caret: number, more: Partial<ComposerKey> = {}): ComposerKey => ({
  key: 'Enter',
  shiftKey: false,
  value,
  selectionStart: caret,
  selectionEnd: caret,
  ...more,
});

test.each([
  { name: 'Enter sends', k: at('hi', 2), want: 'send' },
  { name: 'Enter on an empty box sends (types the enter key)', k: at('', 0), want: 'send' },
  { name: 'Shift+Enter is a new line', k: at('hi', 2, { shiftKey: true }), want: null },
  { name: 'Enter of an input method picks a candidate', k: at('ni', 2, { isComposing: true }), want: null },
  { name: 'Ctrl+Enter is left alone', k: at('hi', 2, { ctrlKey: true }), want: null },
  { name: 'Up on the first line recalls', k: at('a\nb', 1, { key: 'ArrowUp' }), want: 'older' },
  { name: 'Up on a later line moves the caret', k: at('a\nb', 3, { key: 'ArrowUp' }), want: null },
  { name: 'Down on the last line recalls', k: at('a\nb', 2, { key: 'ArrowDown' }), want: 'newer' },
  { name: 'Down on an earlier line moves the caret', k: at('a\nb', 1, { key: 'ArrowDown' }), want: null },
  {
    name: 'Up with a selection keeps it',
    k: { ...at('abc', 0, { key: 'ArrowUp' }), selectionEnd: 2 },
    want: null,
  },
  { name: 'other keys', k: at('a', 1, { key: 'a' }), want: null },
])('$name', ({ k, want }) => {
  expect(composerAction(k)).toBe(want);
});

test('history is newest first, once each, per topic, bounded; blanks are not kept', () => {
  rememberInput('t1', 'one');
  rememberInput('t1', 'two');
  rememberInput('t1', 'one');
  rememberInput('t1', '  \n');
  rememberInput('t2', 'other');
  expect(inputHistoryOf('t1')).toEqual(['one', 'two']);
  expect(inputHistoryOf('t2')).toEqual(['other']);
  for (let i = 0; i < kHistoryLimit + 5; i++) rememberInput('t3', `m${i}`);
  expect(inputHistoryOf('t3')).toHaveLength(kHistoryLimit);
  expect(inputHistoryOf('t3')[0]).toBe(`m${kHistoryLimit + 4}`);
});

test('walking up and back down returns the draft', () => {
  rememberInput('t', 'first');
  rememberInput('t', 'second');
  const w = new HistoryWalker(() => inputHistoryOf('t'));
  expect(w.newer()).toBeNull();
  expect(w.older('draft')).toBe('second');
  expect(w.older('second')).toBe('first');
  expect(w.older('first')).toBeNull();
  expect(w.newer()).toBe('second');
  expect(w.newer()).toBe('draft');
  expect(w.newer()).toBeNull();
  w.older('x');
  w.reset();
  expect(w.older('y')).toBe('second');
});

test.each<[string, unknown, string[], string[]]>([
  ['the hub\'s list, newest first, without blank texts', ['b', '', 'a', '  '], [], ['b', 'a']],
  ['nothing kept yet', null, [], []],
  ['a text sent while the answer was on its way stays in front', ['b', 'a'], ['c', 'a'], ['c', 'b', 'a']],
  ['the hub\'s list replaces what the page had', ['x'], ['x'], ['x']],
])('loading the input history: %s', async (_name, hub, sentBefore, want) => {
  const fake = new FakeBridge().handle('GetInputHistory', () => hub);
  setBridge(fake);
  for (const text of [...sentBefore].reverse()) rememberInput('t', text);
  await loadInputHistory('t');
  expect(fake.callsOf('GetInputHistory')).toEqual([['t']]);
  expect(inputHistoryOf('t')).toEqual(want);
});

test('a failed read keeps the texts the page has', async () => {
  setBridge(new FakeBridge().handle('GetInputHistory', () => {
    throw new Error('话题不存在');
  }));
  rememberInput('t', 'kept');
  await loadInputHistory('t');
  expect(inputHistoryOf('t')).toEqual(['kept']);
});

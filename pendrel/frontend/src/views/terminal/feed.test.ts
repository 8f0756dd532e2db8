import { expect, test } from 'vitest';
import { TerminalFeed, unseenChunks } from './feed';

test.each([
  { name: 'no history', history: '', held: ['a', 'b'], want: ['a', 'b'] },
  { name: 'nothing held', history: '$ ls\r\n', held: [], want: [] },
  { name: 'none recorded yet', history: '$ ', held: ['l', 's'], want: ['l', 's'] },
  { name: 'all recorded', history: 'old$ ls', held: ['l', 's'], want: [] },
  { name: 'leading run recorded', history: 'old$ l', held: ['l', 's', '\r\n'], want: ['s', '\r\n'] },
  { name: 'a later chunk alone does not count', history: 'x-s', held: ['l', 's'], want: ['l', 's'] },
  { name: 'chunk longer than the history', history: 'ab', held: ['xab', 'c'], want: ['xab', 'c'] },
  { name: 'history cut in front still ends with them', history: 'tail12', held: ['1', '2', '3'], want: ['3'] },
])('$name', ({ history, held, want }) => {
  expect(unseenChunks(history, held)).toEqual(want);
});

test('history goes first, held chunks after it once, later chunks straight through', () => {
  const out: string[] = [];
  const feed = new TerminalFeed((d) => out.push(d));
  feed.live('o');
  feed.live('k');
  feed.history('$ echo o'); // "o" was recorded, "k" was not
  feed.live('\r\n');
  feed.history('ignored');
  expect(out).toEqual(['$ echo o', 'k', '\r\n']);
});

import { expect, test } from 'vitest';
import { mergeTagOrder, moveTag } from './tagOrder';

test.each<[string, string[] | null, string[], string[]]>([
  ['never set: the tags in use', null, ['b', 'a'], ['b', 'a']],
  ['stored order first, new tags after', ['a', 'c'], ['b', 'c', 'a'], ['a', 'c', 'b']],
  ['stored tags no topic uses stay placed', ['old', 'a'], ['a'], ['old', 'a']],
  ['duplicates and empty tags dropped', ['a', '', 'a'], ['', 'a'], ['a']],
])('mergeTagOrder: %s', (_name, order, inUse, want) => {
  expect(mergeTagOrder(order, inUse)).toEqual(want);
});

test.each<[number, -1 | 1, string[]]>([
  [1, -1, ['b', 'a', 'c']],
  [1, 1, ['a', 'c', 'b']],
  [0, -1, ['a', 'b', 'c']],
  [2, 1, ['a', 'b', 'c']],
  [5, -1, ['a', 'b', 'c']],
])('moveTag(%d, %d)', (index, delta, want) => {
  expect(moveTag(['a', 'b', 'c'], index, delta)).toEqual(want);
});

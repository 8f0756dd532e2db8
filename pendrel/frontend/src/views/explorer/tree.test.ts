import { expect, test } from 'vitest';
import type { FileEntry } from '../../api/types';
import { folderKey, TreeState } from './tree';
import { applyMention, matchMentions, mentionAt } from './mentions';

const dir = (path: string): FileEntry => ({
  name: path.slice(path.lastIndexOf('/') + 1),
  path,
  isDir: true,
  size: 0,
  modTime: '',
  fileType: 'dir',
  ext: '',
});

test('rows follow open folders, closing closes below, reports make the right folders stale', () => {
  const t = new TreeState('/p');
  t.setListing('/p', [dir('/p/src'), dir('/p/srcx')]);
  t.setListing('/p/src', [dir('/p/src/a')]);
  t.setListing('/p/src/a', null);
  t.setListing('/p/srcx', []);
  expect(t.rows().map((r) => r.entry.path)).toEqual(['/p/src', '/p/srcx']);
  t.open.add('/p/src');
  t.open.add('/p/src/a');
  expect(t.rows().map((r) => [r.entry.path, r.depth])).toEqual([
    ['/p/src', 0],
    ['/p/src/a', 1],
    ['/p/srcx', 0],
  ]);
  expect(t.stale('/p/src/')).toEqual(['/p', '/p/src', '/p/src/a']);
  expect(t.stale('/p/srcx')).toEqual(['/p', '/p/srcx']);
  expect(t.close('/p/src')).toEqual(['/p/src', '/p/src/a']);
  expect(folderKey('/')).toBe('/');
});

test('mentions: the token at the caret, matches ranked by name, the text after a pick', () => {
  const cases: [string, number, ReturnType<typeof mentionAt>][] = [
    ['see @src/ma', 11, { start: 4, query: 'src/ma' }],
    ['@', 1, { start: 0, query: '' }],
    ['mail@host', 9, null],
    ['@a b', 4, null],
    ['no at', 5, null],
  ];
  for (const [text, caret, want] of cases) expect(mentionAt(text, caret)).toEqual(want);
  const files = ['/p/docs/main.md', '/p/src/domain.ts', '/p/src/main.ts', '/elsewhere/main.c'];
  expect(matchMentions('/p', files, 'MAIN')).toEqual(['src/main.ts', 'docs/main.md', '/elsewhere/main.c', 'src/domain.ts']);
  expect(applyMention('see @ma now', { start: 4, query: 'ma' }, 7, 'src/main.ts')).toEqual({
    text: 'see @src/main.ts  now',
    caret: 17,
  });
});

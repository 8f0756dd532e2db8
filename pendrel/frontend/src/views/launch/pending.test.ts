import { expect, test } from 'vitest';
import type { SftpEditStatus } from '../../api/types';
import { pendingOf, statusNotice } from './pending';

const remote = 'ssh://u@h:22/srv/a b.py';

test.each<[SftpEditStatus['phase'], string, ReturnType<typeof statusNotice>]>([
  ['pulling', '', null],
  ['opened', '/tmp/x/a b.py', { text: '已取得 a b.py 的本地副本，保存后可在「待上传」中上传', tone: 'info' }],
  ['pull_failed', '远端文件已变化', { text: '下载 a b.py 失败：远端文件已变化', tone: 'error' }],
  ['pushed', '', { text: '已上传 a b.py', tone: 'info' }],
  // A push over a file changed meanwhile says where the remote content was kept: it stays.
  ['pushed', '原远端内容已保存到 /tmp/x', { text: '已上传 a b.py。原远端内容已保存到 /tmp/x', tone: 'error' }],
  ['push_failed', 'EOF', { text: '上传 a b.py 失败：EOF', tone: 'error' }],
])('%s %j', (phase, info, want) => {
  expect(statusNotice({ remotePath: remote, phase, info })).toEqual(want);
});

test('a missing list is empty', () => {
  expect(pendingOf(null)).toEqual([]);
  expect(pendingOf({})).toEqual([]);
});

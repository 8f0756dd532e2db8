import { expect, test } from 'vitest';
import { plainTerminalText, readProcesses, uptimeText } from './panels';

test('process rows: junk dropped, names fall back to the id, order kept', () => {
  expect(readProcesses(null)).toEqual([]);
  const rows = readProcesses([
    { topicId: 'b', topicName: 'B', workDir: '/w', toolName: 'Bash', sessionType: 'cli', startedAt: 'x' },
    { topicName: 'no id' },
    7,
    { topicId: 'a', toolName: 'Agent (ACP)', sessionType: 'acp' },
  ]);
  expect(rows.map((r) => [r.topicId, r.topicName, r.sessionType])).toEqual([
    ['b', 'B', 'cli'],
    ['a', 'a', 'acp'],
  ]);
});

test.each([
  ['2026-12-16T12:00:00+00:00', '2026-12-16T12:00:30Z', '刚刚'],
  ['2026-12-16T12:00:00+00:00', '2026-12-16T12:05:59Z', '5 分钟'],
  ['2026-12-16T10:00:00.123456789+00:00', '2026-12-16T12:03:01Z', '2 小时 3 分钟'],
  ['2026-12-16T10:00:00+00:00', '2026-12-16T12:00:00Z', '2 小时'],
  ['2026-12-13T08:00:00+00:00', '2026-12-16T12:00:00Z', '3 天 4 小时'],
  ['0001-01-01T00:00:00Z', '2026-12-16T12:00:00Z', ''],
  ['', '2026-12-16T12:00:00Z', ''],
])('uptime of %s at %s is %j', (start, now, want) => {
  expect(uptimeText(start, Date.parse(now))).toBe(want);
});

test('the recent-chat summary loses colours and carriage returns, keeps its text', () => {
  const summary =
    '\r\n\x1b[2m── 聊天历史（最近 1 条）──\x1b[0m\r\n\x1b[2;36m[12:00] 用户\x1b[0m\r\n' +
    '  \x1b[2mhello\x1b[0m\r\n\x1b]0;title\x07';
  expect(plainTerminalText(summary)).toBe('── 聊天历史（最近 1 条）──\n[12:00] 用户\n  hello\n');
});

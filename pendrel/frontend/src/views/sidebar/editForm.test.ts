import { expect, test } from 'vitest';
import type { Topic } from '../../api/types';
import { type EditForm, editFormOf, planEdit } from './editForm';

const t = {
  id: 'x', name: 'n', description: 'd', workDir: '/w', toolId: 'sh', modelId: 'm', providerId: 'p', sessionType: '',
  envVars: { A: '1' },
} as unknown as Topic;

test.each<[string, Partial<EditForm>, [string, unknown[]][]]>([
  ['nothing changed', {}, []],
  ['surrounding blanks are no change', { name: ' n ', modelId: 'm ' }, []],
  ['name', { name: 'n2' }, [['UpdateTopicInfo', ['x', 'n2', 'd']]]],
  ['alias carries the description', { alias: 'a', description: 'd2' }, [['UpdateTopicAliasInfo', ['x', 'a', 'd2']]]],
  ['model only', { modelId: 'm2' }, [['UpdateTopicModel', ['x', 'm2', 'p']]]],
  ['tool alone', { toolId: 'orvane' }, [['UpdateTopicTool', ['x', 'orvane']]]],
  ['tool carries model and provider', { toolId: 'orvane', providerId: '' }, [['UpdateTopicToolAndModel', ['x', 'orvane', 'm', '']]]],
  ['a stored empty type reads as cli', { sessionType: 'cli' }, []],
  ['session type', { sessionType: 'acp' }, [['UpdateTopicSessionType', ['x', 'acp']]]],
  ['advanced', { apiProtocol: 'openai', env: 'A=1\nB=2' }, [['UpdateTopicAdvanced', ['x', 'openai', { A: '1', B: '2' }]]]],
  ['local folder moves', { workDir: '/v' }, [['MigrateTopicWorkDir', ['x', '/v']]]],
  [
    'all at once, folder last',
    { description: '', toolId: 't2', sessionType: 'acp', workDir: '/v', modelId: 'm3' },
    [
      ['UpdateTopicInfo', ['x', 'n', '']],
      ['UpdateTopicToolAndModel', ['x', 't2', 'm3', 'p']],
      ['UpdateTopicSessionType', ['x', 'acp']],
      ['MigrateTopicWorkDir', ['x', '/v']],
    ],
  ],
])('%s', (_name, patch, want) => {
  expect(planEdit(t, { ...editFormOf(t), ...patch }).map((c) => [c.method, c.args])).toEqual(want);
});

test('remote address moves with its password; kinds do not mix', () => {
  const r = { ...t, workDir: 'ssh://u@h/a' } as Topic;
  expect(planEdit(r, { ...editFormOf(r), workDir: 'ssh://u@g/a', password: 'pw' }).map((c) => c.args)).toEqual([
    ['x', 'ssh://u@g/a', 'pw'],
  ]);
  expect(() => planEdit(r, { ...editFormOf(r), workDir: '/local' })).toThrow();
  expect(() => planEdit(t, { ...editFormOf(t), env: 'bad line' })).toThrow();
});

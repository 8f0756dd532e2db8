import { expect, test } from 'vitest';
import type { Topic } from '../../api/types';
import { type EditForm, editFormOf, planEdit } from './editForm';

const t = {
  id: 'x', name: 'n', description: 'd', toolId: 'sh', modelId: 'm', providerId: 'p', sessionType: '',
} as Topic;

test.each<[string, Partial<EditForm>, [string, unknown[]][]]>([
  ['nothing changed', {}, []],
  ['surrounding blanks are no change', { name: ' n ', modelId: 'm ' }, []],
  ['name', { name: 'n2' }, [['UpdateTopicInfo', ['x', 'n2', 'd']]]],
  ['model only', { modelId: 'm2' }, [['UpdateTopicModel', ['x', 'm2', 'p']]]],
  ['tool carries model and provider', { toolId: 'orvane', providerId: '' }, [['UpdateTopicToolAndModel', ['x', 'orvane', 'm', '']]]],
  ['a stored empty type reads as cli', { sessionType: 'cli' }, []],
  ['session type', { sessionType: 'acp' }, [['UpdateTopicSessionType', ['x', 'acp']]]],
  [
    'all at once, in order',
    { description: '', toolId: 't2', sessionType: 'acp' },
    [
      ['UpdateTopicInfo', ['x', 'n', '']],
      ['UpdateTopicToolAndModel', ['x', 't2', 'm', 'p']],
      ['UpdateTopicSessionType', ['x', 'acp']],
    ],
  ],
])('%s', (_name, patch, want) => {
  expect(planEdit(t, { ...editFormOf(t), ...patch }).map((c) => [c.method, c.args])).toEqual(want);
});

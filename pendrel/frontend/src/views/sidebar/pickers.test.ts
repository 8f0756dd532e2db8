import { expect, test } from 'vitest';
import type { ModelInfo } from '../../api/types';
import { modelChoices, modelForProvider, providerChoices } from './pickers';

const m = (id: string, extra: Partial<ModelInfo> = {}): ModelInfo => ({ id, contextLen: 0, outputLen: 0, tags: null, ...extra });
const providers = [
  { id: 'openai', name: 'OpenAI', icon: '🤖', models: [m('gpt-4o'), m('text-embedding-3-small', { modelType: 'embedding' })] },
  { id: 'local', name: '', icon: '🔌', models: [m('qwen', { displayName: '通义' })] },
  { id: 'local', name: 'Shadowed', icon: '🔌', models: [m('never')] },
  { id: 'empty', name: 'Empty', icon: '🔌', models: null },
];

test('providers are offered once per id, after the empty choice, with a stored unknown id kept', () => {
  expect(providerChoices(providers, '', '（不指定）')).toEqual([
    { value: '', label: '（不指定）' },
    { value: 'openai', label: '🤖 OpenAI' },
    { value: 'local', label: '🔌 local' },
    { value: 'empty', label: '🔌 Empty' },
  ]);
  expect(providerChoices(providers, 'gone', '-').at(-1)).toEqual({ value: 'gone', label: 'gone（未找到该供应商）' });
});

test.each<[string, string, string, string[]]>([
  ['chat models only', 'openai', '', ['', 'gpt-4o']],
  ['the first provider with the id', 'local', '', ['', 'qwen']],
  ['a stored unlisted model stays', 'openai', 'o1', ['', 'gpt-4o', 'o1']],
  ['a stored embedding model stays', 'openai', 'text-embedding-3-small', ['', 'gpt-4o', 'text-embedding-3-small']],
  ['no list', 'empty', '', ['']],
  ['no provider', '', '', ['']],
])('model choices: %s', (_name, provider, current, values) => {
  expect(modelChoices(providers, provider, current, '-').map((c) => c.value)).toEqual(values);
});

test('a model keeps its display name beside its id; a provider change keeps only a listed model', () => {
  expect(modelChoices(providers, 'local', '', '-')[1]).toEqual({ value: 'qwen', label: '通义 (qwen)' });
  expect(modelForProvider(providers, 'openai', 'gpt-4o')).toBe('gpt-4o');
  expect(modelForProvider(providers, 'local', 'gpt-4o')).toBe('');
  expect(modelForProvider(providers, 'empty', 'gpt-4o')).toBe('');
});

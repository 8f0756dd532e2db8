import { expect, test } from 'vitest';
import type { ModelInfo, ModelProbeResult } from '../../api/types';
import {
  cleanModel,
  customProblem,
  customProviderOf,
  emptyCustomForm,
  entryOf,
  modelProblem,
  newModel,
  tagsAfterProbe,
  withFetched,
} from './providers';

const m = (id: string, tags: string[] | null = null): ModelInfo => ({ id, contextLen: 128, outputLen: 8, tags });
const form = { apiKey: ' sk-1 ', host: ' https://h/v1 ', anthropicHost: '', responsesHost: '', apiType: 'openai' };

test('a save sends every field, with hasModels exactly when the list is not empty', () => {
  expect(entryOf('p', form, [m('a')])).toEqual({
    providerId: 'p', apiKey: 'sk-1', host: 'https://h/v1', anthropicHost: '', responsesHost: '',
    apiType: 'openai', models: [m('a')], hasModels: true,
  });
  expect(entryOf('p', form, [])).toMatchObject({ models: null, hasModels: false });
});

test('fetched ids join the list once each, as bare models, after the ones it had', () => {
  expect(withFetched([m('b')], ['a', 'a', '', 'b', 'c'])).toEqual([
    m('b'),
    { id: 'a', contextLen: 0, outputLen: 0, tags: null },
    { id: 'c', contextLen: 0, outputLen: 0, tags: null },
  ]);
});

test.each<[string, string[] | null, Partial<ModelProbeResult>, string[] | null]>([
  ['true adds', null, { tools: true, vision: true }, ['tools', 'vision']],
  ['false removes', ['vision', 'reasoning', 'tools'], { tools: false, vision: false }, ['reasoning']],
  ['null leaves', ['vision'], { tools: null, vision: null }, ['vision']],
  ['no tag left is null', ['tools'], { tools: false, vision: null }, null],
  ['a present tag is not doubled', ['tools'], { tools: true, vision: false }, ['tools']],
])('probe tags: %s', (_name, before, probe, after) => {
  expect(tagsAfterProbe(before, { exists: null, tools: null, vision: null, ...probe })).toEqual(after);
});

test.each<[string, ModelInfo, string, string]>([
  ['empty id', newModel(''), '', '请输入模型 ID'],
  ['another model has the id', m('a'), 'b', '模型 ID 已存在: a'],
  ['a new model with a listed id', m('b'), '', '模型 ID 已存在: b'],
  ['the edited model keeps its id', m('a'), 'a', ''],
  ['a size that is no number', { ...m('c'), contextLen: NaN }, '', '上下文和输出长度应为非负整数'],
])('model check: %s', (_name, model, replacing, problem) => {
  expect(modelProblem([m('a'), m('b')], model, replacing)).toBe(problem);
});

test('a stored model leaves out empty optional keys and an empty tag list', () => {
  expect(cleanModel({ id: ' x ', displayName: ' ', modelType: '', contextLen: 0, outputLen: 0, tags: [] })).toEqual({
    id: 'x', contextLen: 0, outputLen: 0, tags: null,
  });
  expect(cleanModel({ ...m('y', ['tools']), displayName: 'Y', modelType: 'rerank' })).toEqual({
    ...m('y', ['tools']), displayName: 'Y', modelType: 'rerank',
  });
});

const listed = [{ id: 'openai', name: 'OpenAI' }, { id: 'mine', name: '我的代理' }];
test.each<[string, Partial<ReturnType<typeof emptyCustomForm>>, string]>([
  ['no id', { name: 'n' }, '请输入供应商 ID'],
  ['no name', { id: 'x' }, '请输入供应商名称'],
  ['listed id, other case and blanks', { id: ' OpenAI ', name: 'n' }, '供应商 ID 已存在: OpenAI'],
  ['listed name, other case', { id: 'x', name: 'openai' }, '供应商名称已存在: openai'],
  ['listed name, blanks', { id: 'x', name: ' 我的代理 ' }, '供应商名称已存在: 我的代理'],
  ['bad colour', { id: 'x', name: 'n', color: '#88' }, '颜色应为 # 加六位十六进制数字，例如 #888888'],
  ['new id and name', { id: 'x', name: 'n' }, ''],
])('custom provider check: %s', (_name, patch, problem) => {
  expect(customProblem({ ...emptyCustomForm(), ...patch }, listed)).toBe(problem);
});

test('a custom provider starts with the defaults and no models', () => {
  expect(emptyCustomForm()).toMatchObject({ icon: '🔌', color: '#888888', apiType: 'openai' });
  expect(customProviderOf({ ...emptyCustomForm(), id: ' local ', name: ' Local ', host: ' http://127.0.0.1:9/v1 ', icon: ' ' })).toEqual({
    id: 'local', name: 'Local', description: '', icon: '🔌', color: '#888888', defaultHost: 'http://127.0.0.1:9/v1',
    docsUrl: '', apiType: 'openai', models: [], isCustom: true,
  });
});

import { expect, test } from 'vitest';
import { emptySession, mergeSession, SessionInfo } from './session';

const newSession = {
  sessionId: 's1',
  modes: { availableModes: [{ id: 'ask', name: '询问' }, { id: 'code', name: 'Code', description: '' }], currentModeId: 'ask' },
  models: { availableModels: [{ modelId: 'm1', name: 'Model 1' }], currentModelId: 'm1' },
};

const configView = {
  configOptions: [
    { id: 'mode', name: 'Mode', type: 'select', currentValue: 'ask', options: [{ value: 'ask', name: 'Ask' }] },
    { id: 'effort', name: '思考强度', type: 'select', currentValue: 'high', options: [{ value: 'low', name: '低' }, { value: 'high', name: '高' }] },
    { id: 'free', name: 'Free text', type: 'text', currentValue: null, options: null },
  ],
};

test.each<[string, unknown[], Partial<SessionInfo>]>([
  ['a new session gives modes and models', [newSession], { currentMode: 'ask', currentModel: 'm1', modes: [{ value: 'ask', name: '询问', description: undefined }, { value: 'code', name: 'Code', description: undefined }] }],
  ['a mode update moves the current mode only', [newSession, '{"modes":{"currentModeId":"code"}}'], { currentMode: 'code', currentModel: 'm1' }],
  ['a model list replaces the models', [newSession, { models: { availableModels: [{ modelId: 'm2', name: '' }], currentModelId: 'm2' } }], { models: [{ value: 'm2', name: 'm2' }], currentModel: 'm2' }],
  [
    'configuration options other than mode and model, with choices',
    [configView],
    { options: [{ id: 'effort', name: '思考强度', description: undefined, current: 'high', choices: [{ value: 'low', name: '低', description: undefined }, { value: 'high', name: '高', description: undefined }] }] },
  ],
  ['payloads that are not objects change nothing', ['not json', '[1]', null], emptySession()],
])('%s', (_name, payloads, want) => {
  let s = emptySession();
  for (const p of payloads) s = mergeSession(s, p);
  expect(s).toMatchObject(want);
});

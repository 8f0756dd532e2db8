import { afterEach, expect, test } from 'vitest';
import { call, errorText, NO_PROGRAM, on, setBridge } from './bridge';
import { FakeBridge } from './fake';

afterEach(() => setBridge(null));

test('calls go to the installed bridge with their arguments as a list', async () => {
  const fake = new FakeBridge().handle('RenameTopic', (id: string, name: string) => `${id}:${name}`);
  setBridge(fake);
  expect(await call('RenameTopic', 't1', 'new')).toBe('t1:new');
  expect(fake.callsOf('RenameTopic')).toEqual([['t1', 'new']]);
  const seen: unknown[][] = [];
  const off = on('session:state', (...v) => seen.push(v));
  fake.emit('session:state', { topicId: 't1', state: 'idle', status: '' });
  off();
  fake.emit('session:state', {});
  expect(seen).toEqual([[{ topicId: 't1', state: 'idle', status: '' }]]);
});

test('without the program every call fails with the notice', async () => {
  await expect(call('ListTopics')).rejects.toBe(NO_PROGRAM);
  expect(errorText(new Error('x'))).toBe('x');
  expect(errorText('话题不存在')).toBe('话题不存在');
});

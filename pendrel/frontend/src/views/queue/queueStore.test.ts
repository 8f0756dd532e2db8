import { afterEach, beforeEach, expect, test } from 'vitest';
import { setBridge } from '../../api/bridge';
import { FakeBridge } from '../../api/fake';
import { BLANK_EDIT, QueueStore } from './queueStore';

const T = 'topic-1';
const EVENT = `acp:queue_state:${T}`;
const q = (id: string, text = id, paused = false) => ({ id, text, turnId: '', source: 'local', paused });
const tick = () => new Promise((r) => setTimeout(r, 0));

let fake: FakeBridge;
let answerGet: (v: unknown) => void;
beforeEach(() => {
  fake = new FakeBridge().handle('ACPQueueGet', () => new Promise((r) => (answerGet = r)));
  for (const m of ['ACPQueueRemove', 'ACPQueueSetPaused', 'ACPQueueEdit', 'ACPQueueMove', 'ACPQueueKick', 'ACPQueueClear']) {
    fake.handle(m, () => null);
  }
  setBridge(fake);
});
afterEach(() => setBridge(null));

test('loads the queue, then follows the events; a late Get answer does not undo an event', async () => {
  const store = new QueueStore(T);
  expect(fake.callsOf('ACPQueueGet')).toEqual([[T]]);
  fake.emit(EVENT, [q('b')]);
  answerGet([q('a'), q('b')]);
  await tick();
  expect(store.items.value.map((x) => x.id)).toEqual(['b']);
  fake.emit(`acp:queue_state:other`, [q('z')]);
  expect(store.items.value.map((x) => x.id)).toEqual(['b']);
  store.dispose();
  fake.emit(EVENT, []);
  expect(store.items.value.map((x) => x.id)).toEqual(['b']);
});

test('each control calls its operation with the topic first', async () => {
  const store = new QueueStore(T);
  answerGet([q('a'), q('b', 'b', true), q('c')]);
  await tick();
  await store.setPaused('b', false);
  await store.step('c', -1);
  await store.step('a', -1); // already first: nothing to ask
  await store.remove('a');
  await store.kick();
  await store.clear();
  expect(fake.calls.filter((c) => c.method !== 'ACPQueueGet')).toEqual([
    { method: 'ACPQueueSetPaused', args: [T, 'b', false] },
    { method: 'ACPQueueMove', args: [T, 'c', 1] },
    { method: 'ACPQueueRemove', args: [T, 'a'] },
    { method: 'ACPQueueKick', args: [T] },
    { method: 'ACPQueueClear', args: [T] },
  ]);
});

test('an edit saves the new text, refuses a blank one and ends when its prompt is sent', async () => {
  const store = new QueueStore(T);
  answerGet([q('a', 'old'), q('b')]);
  await tick();

  store.startEdit('a');
  store.setDraft('   ');
  await store.saveEdit();
  expect(store.error.value).toBe(BLANK_EDIT);
  expect(store.edit.value).toEqual({ id: 'a', draft: '   ' });

  store.setDraft('new');
  fake.emit(EVENT, [q('a', 'old'), q('b'), q('c')]); // another change keeps the edit
  await store.saveEdit();
  expect(fake.callsOf('ACPQueueEdit')).toEqual([[T, 'a', 'new']]);
  expect(store.edit.value).toBeNull();

  store.startEdit('b');
  store.setDraft('changed');
  fake.emit(EVENT, [q('c')]); // b was sent meanwhile
  expect(store.edit.value).toBeNull();
  await store.saveEdit();
  expect(fake.callsOf('ACPQueueEdit')).toHaveLength(1);
});

test('a failed operation shows the hub text and the next success clears it', async () => {
  const store = new QueueStore(T);
  answerGet([q('a')]);
  await tick();
  fake.handle('ACPQueueKick', () => {
    throw new Error('话题不存在');
  });
  await store.kick();
  expect(store.error.value).toBe('话题不存在');
  await store.clear();
  expect(store.error.value).toBe('');
});

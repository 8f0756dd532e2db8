import { describe, expect, test } from 'vitest';
import { editToSave, keepEdit, parseQueue, stepTarget, type QueueItem } from './queueState';

const item = (id: string, text = id, paused = false): QueueItem => ({ id, text, turnId: `t-${id}`, source: 'local', paused });
const abc = [item('a'), item('b'), item('c')];

describe('parseQueue', () => {
  test.each([
    ['the list itself', [{ id: 'q-1', text: 'hi', turnId: 't', source: 'remote', paused: true }], [{ id: 'q-1', text: 'hi', turnId: 't', source: 'remote', paused: true }]],
    ['a JSON text of it', '[{"id":"q-1","text":"hi","turnId":"t","source":"timer","paused":false}]', [{ id: 'q-1', text: 'hi', turnId: 't', source: 'timer', paused: false }]],
    ['missing keys filled', [{ id: 'q-2' }], [{ id: 'q-2', text: '', turnId: '', source: '', paused: false }]],
    ['entries without an id dropped', [null, 3, { text: 'x' }, { id: 'q-3', paused: 'yes' }], [{ id: 'q-3', text: '', turnId: '', source: '', paused: false }]],
    ['null is an empty queue', null, []],
    ['broken JSON text is an empty queue', '[{', []],
    ['an object is not a queue', { id: 'q-1' }, []],
  ])('%s', (_name, value, want) => {
    expect(parseQueue(value)).toEqual(want);
  });
});

describe('stepTarget', () => {
  test.each<[string, QueueItem[], string, -1 | 1, number | null]>([
    ['first up stays', abc, 'a', -1, null],
    ['last down stays', abc, 'c', 1, null],
    ['middle up', abc, 'b', -1, 0],
    ['middle down', abc, 'b', 1, 2],
    ['gone item', abc, 'x', 1, null],
    ['duplicate ids move the first', [item('a'), item('d'), item('d')], 'd', -1, 0],
    ['a single item cannot move', [item('a')], 'a', 1, null],
  ])('%s', (_name, items, id, delta, want) => {
    expect(stepTarget(items, id, delta)).toBe(want);
  });
});

describe('edits', () => {
  test.each([
    ['survives while its item is queued', { id: 'b', draft: 'x' }, abc, { id: 'b', draft: 'x' }],
    ['ends when its item was sent', { id: 'a', draft: 'x' }, [item('b'), item('c')], null],
    ['no edit stays none', null, abc, null],
  ])('%s', (_name, edit, items, want) => {
    expect(keepEdit(edit, items)).toEqual(want);
  });

  test.each([
    ['a changed text is saved as typed', { id: 'b', draft: ' new text\n' }, ' new text\n'],
    ['an unchanged text saves nothing', { id: 'b', draft: 'b' }, null],
    ['a blank text saves nothing', { id: 'b', draft: '  \n' }, null],
    ['a gone item saves nothing', { id: 'x', draft: 'y' }, null],
  ])('%s', (_name, edit, want) => {
    expect(editToSave(edit, abc)).toBe(want);
  });
});

import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, expect, test } from 'vitest';
import { setBridge } from '../../api/bridge';
import { FakeBridge } from '../../api/fake';
import { QueuePanel } from './QueuePanel';

afterEach(() => setBridge(null));

test('the panel shows prompts as text and its buttons act on their own item', async () => {
  const hostile = '<img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script>';
  const fake = new FakeBridge()
    .handle('ACPQueueGet', () => [
      { id: 'q-1', text: hostile, turnId: '', source: 'remote', paused: false },
      { id: 'q-2', text: 'second', turnId: '', source: 'timer', paused: true },
    ])
    .handle('ACPQueueMove', () => null)
    .handle('ACPQueueSetPaused', () => null);
  setBridge(fake);
  const root = document.createElement('div');
  await act(() => render(<QueuePanel topicId="t1" />, root));
  await act(() => new Promise((r) => setTimeout(r, 0)));

  const rows = root.querySelectorAll('.queue-item');
  expect(rows).toHaveLength(2);
  expect(root.querySelector('img, script')).toBeNull();
  expect(rows[0].querySelector('.queue-text')!.textContent).toBe(hostile);
  expect(rows[0].querySelector<HTMLButtonElement>('.queue-up')!.disabled).toBe(true);
  expect(rows[1].querySelector<HTMLButtonElement>('.queue-down')!.disabled).toBe(true);
  expect(rows[1].textContent).toContain('已暂停');

  await act(() => rows[1].querySelector<HTMLButtonElement>('.queue-up')!.click());
  await act(() => rows[1].querySelector<HTMLButtonElement>('.queue-pause')!.click());
  expect(fake.calls.slice(1)).toEqual([
    { method: 'ACPQueueMove', args: ['t1', 'q-2', 0] },
    { method: 'ACPQueueSetPaused', args: ['t1', 'q-2', false] },
  ]);
  await act(() => fake.emit('acp:queue_state:t1', []));
  expect(root.querySelectorAll('.queue-item')).toHaveLength(0);
  render(null, root);
});

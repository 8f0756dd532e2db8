import { afterEach, beforeEach, expect, test } from 'vitest';
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { useAction } from './useAction';

// A button whose action waits for the test to settle it.
let settle: { resolve: () => void; reject: (e: unknown) => void }[];
let runs: number;
let done: number;
let root: HTMLElement;

function Button() {
  const { busy, error, run } = useAction(() => done++);
  const press = () =>
    void run(() => {
      runs++;
      return new Promise<void>((resolve, reject) => settle.push({ resolve, reject }));
    });
  return (
    <div>
      <button disabled={busy} onClick={press}>
        保存
      </button>
      {error && <div class="error-text">{error}</div>}
    </div>
  );
}

const button = () => root.querySelector('button')!;
// Settles run i and lets its end (the state updates after the await) happen.
const finish = (i: number, reason?: unknown) =>
  act(async () => {
    if (reason === undefined) settle[i].resolve();
    else settle[i].reject(reason);
    await new Promise((r) => setTimeout(r, 0));
  });
const errorShown = () => root.querySelector('.error-text')?.textContent ?? '';

beforeEach(async () => {
  settle = [];
  runs = 0;
  done = 0;
  root = document.createElement('div');
  document.body.appendChild(root);
  await act(() => render(<Button />, root));
});

afterEach(async () => {
  await act(() => render(null, root));
  root.remove();
});

test('a second press before the button is disabled runs nothing more', async () => {
  // Both presses land before the busy state reaches the button.
  await act(() => {
    button().click();
    button().click();
  });
  expect(runs).toBe(1);
  expect(button().disabled).toBe(true);
  await finish(0);
  expect(button().disabled).toBe(false);
  expect(done).toBe(1);

  await act(() => button().click());
  expect(runs).toBe(2);
});

test.each<[string, unknown, string]>([
  ['the hub error text', '话题 t1 不存在', '话题 t1 不存在'],
  ['an exception message', new Error('网络错误'), '网络错误'],
])('a failure shows %s until the next run, and does not count as done', async (_, reason, want) => {
  await act(() => button().click());
  await finish(0, reason);
  expect(errorShown()).toBe(want);
  expect(done).toBe(0);
  expect(button().disabled).toBe(false);

  // The next run clears the text as it starts and may succeed.
  await act(() => button().click());
  expect(errorShown()).toBe('');
  await finish(1);
  expect(done).toBe(1);
});

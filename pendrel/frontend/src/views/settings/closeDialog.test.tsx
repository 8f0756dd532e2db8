import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, expect, test } from 'vitest';
import { setBridge } from '../../api/bridge';
import { FakeBridge } from '../../api/fake';
import { CloseDialog } from './CloseDialog';
import { closeCalls, type CloseChoice } from './closeChoice';

test.each<[CloseChoice, boolean, [string, unknown[]][]]>([
  ['minimize', false, [['MinimizeWindow', []]]],
  ['minimize', true, [['SetCloseAction', ['minimize']], ['MinimizeWindow', []]]],
  ['exit', false, [['QuitApp', []]]],
  ['exit', true, [['SetCloseAction', ['exit']], ['QuitApp', []]]],
  ['cancel', true, []],
])('%s (remember %s)', (choice, remember, want) => {
  expect(closeCalls(choice, remember).map((c) => [c.method, c.args])).toEqual(want);
});

let fake: FakeBridge;
let root: HTMLElement;
const flush = () => act(() => new Promise((r) => setTimeout(r, 0)));
const button = (cls: string) => root.querySelector<HTMLButtonElement>(`.${cls}`)!;

beforeEach(async () => {
  fake = new FakeBridge();
  for (const m of ['SetCloseAction', 'MinimizeWindow', 'QuitApp']) fake.handle(m, () => null);
  setBridge(fake);
  root = document.createElement('div');
  document.body.appendChild(root);
  await act(() => render(<CloseDialog />, root));
});
afterEach(() => {
  render(null, root);
  root.remove();
  setBridge(null);
});

async function request() {
  await act(() => fake.emit('app:close-requested'));
  expect(root.querySelector('.close-dialog')).not.toBeNull();
}

test('the close request opens the dialog; remembered minimise stores the action first', async () => {
  expect(root.querySelector('.close-dialog')).toBeNull();
  await request();
  const box = root.querySelector<HTMLInputElement>('input[type=checkbox]')!;
  await act(() => {
    box.checked = true;
    box.dispatchEvent(new Event('change'));
  });
  await act(() => button('close-minimize').click());
  await flush();
  expect(fake.calls).toEqual([
    { method: 'SetCloseAction', args: ['minimize'] },
    { method: 'MinimizeWindow', args: [] },
  ]);
  expect(root.querySelector('.close-dialog')).toBeNull();
  // The next request starts without the earlier "remember".
  await request();
  expect(root.querySelector<HTMLInputElement>('input[type=checkbox]')!.checked).toBe(false);
});

test('cancel calls nothing; a failed quit keeps the dialog open with the text', async () => {
  await request();
  await act(() => button('close-cancel').click());
  await flush();
  expect(fake.calls).toEqual([]);
  expect(root.querySelector('.close-dialog')).toBeNull();

  fake.handle('QuitApp', () => {
    throw new Error('窗口尚未就绪');
  });
  await request();
  await act(() => button('close-exit').click());
  await flush();
  expect(fake.callsOf('SetCloseAction')).toEqual([]);
  expect(root.querySelector('.close-dialog')?.textContent).toContain('窗口尚未就绪');
});

test('the dialog takes the focus; Esc is its cancel', async () => {
  await request();
  expect(root.querySelector('.close-dialog')!.contains(document.activeElement)).toBe(true);
  await act(() => {
    document.activeElement!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
  });
  await flush();
  expect(fake.calls).toEqual([]);
  expect(root.querySelector('.close-dialog')).toBeNull();
});

import { afterEach, beforeEach, expect, test } from 'vitest';
import { render } from 'preact';
import { useState } from 'preact/hooks';
import { act } from 'preact/test-utils';
import { Dialog } from './Dialog';
import { firstFieldIn } from './layers';

let root: HTMLElement;
const $ = <T extends HTMLElement = HTMLElement>(sel: string) => document.querySelector(sel) as T;
const focused = () => document.activeElement as HTMLElement;
const name = (el: Element | null) => (el as HTMLInputElement | null)?.name || el?.textContent || el?.tagName;

async function key(k: string, init: KeyboardEventInit = {}) {
  const target = document.activeElement ?? document.body;
  await act(() => {
    target.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true, ...init }));
  });
}

// Two dialogs that can stack, opened from buttons of the page, as the views use them.
function Page() {
  const [first, setFirst] = useState(false);
  const [second, setSecond] = useState(false);
  return (
    <div>
      <button class="open-first" onClick={() => setFirst(true)}>open</button>
      <input class="outside" />
      {first && (
        <Dialog title="第一个" class="first" onClose={() => setFirst(false)}>
          <p>text</p>
          <input name="a" />
          <input name="b" />
          <select name="c">
            <option>x</option>
          </select>
          <button class="open-second" onClick={() => setSecond(true)}>more</button>
          <button disabled>off</button>
        </Dialog>
      )}
      {second && (
        <Dialog title="第二个" class="second" onClose={() => setSecond(false)}>
          <button class="only">ok</button>
        </Dialog>
      )}
    </div>
  );
}

async function click(sel: string) {
  await act(() => {
    $(sel).focus();
    $(sel).click();
  });
}

beforeEach(async () => {
  root = document.createElement('div');
  document.body.appendChild(root);
  await act(() => render(<Page />, root));
});

afterEach(async () => {
  await act(() => render(null, root));
  root.remove();
});

test('opening puts the focus on the first field once, without the autofocus attribute', async () => {
  await click('.open-first');
  expect(name(focused())).toBe('a');
  expect(document.querySelector('[autofocus]')).toBeNull();
  expect($('.first').getAttribute('role')).toBe('dialog');
  expect($('.first').getAttribute('aria-modal')).toBe('true');

  // The user moves on to the second field; a later render does not take the focus back.
  await act(() => $('input[name=b]').focus());
  await act(() => new Promise((r) => setTimeout(r, 50)));
  await key('x');
  expect(name(focused())).toBe('b');
});

test('Esc on the document closes the dialog and the focus goes back to its opener', async () => {
  await click('.open-first');
  // Wherever the focus is, even nowhere (a click on the backdrop leaves it on the body).
  await act(() => focused().blur());
  expect(focused()).toBe(document.body);
  await key('Escape');
  expect($('.first')).toBeNull();
  expect(focused()).toBe($('.open-first'));
});

test('Esc closes the topmost of stacked dialogs only; each gets the focus when it opens', async () => {
  await click('.open-first');
  await click('.open-second');
  expect(focused()).toBe($('.second .only'));
  await key('Escape');
  expect($('.second')).toBeNull();
  expect($('.first')).not.toBeNull();
  expect(focused()).toBe($('.open-second'));
  await key('Escape');
  expect($('.first')).toBeNull();

  // A later dialog gets the focus as the first one did.
  await click('.open-first');
  expect(name(focused())).toBe('a');
});

test('an Esc that an input method is composing with closes nothing', async () => {
  await click('.open-first');
  await key('Escape', { isComposing: true });
  expect($('.first')).not.toBeNull();
});

test('Tab and Shift+Tab cycle through the controls inside the dialog', async () => {
  await click('.open-first');
  const seen: unknown[] = [];
  for (let i = 0; i < 5; i++) {
    await key('Tab');
    seen.push(name(focused()));
  }
  expect(seen).toEqual(['b', 'c', 'more', 'a', 'b']);
  await key('Tab', { shiftKey: true });
  // WebKitGTK's Shift+Tab: no key name, the Tab key's code.
  await key('Unidentified', { shiftKey: true, keyCode: 9 });
  expect(name(focused())).toBe('more');
});

test('the focus cannot leave an open dialog for the page behind it', async () => {
  await click('.open-first');
  await act(() => $('input[name=b]').focus());
  await act(() => $('.outside').focus());
  expect(name(focused())).toBe('b');
  // A press on the backdrop does not take it away either.
  const press = new MouseEvent('mousedown', { bubbles: true, cancelable: true });
  $('.dialog-backdrop').dispatchEvent(press);
  expect(press.defaultPrevented).toBe(true);
});

test.each<[string, string, string | null]>([
  ['a text field', '<button>x</button><input name="f">', 'f'],
  ['fields that cannot be typed into are passed over', '<input type="hidden" name="h"><input name="r" readonly><input disabled name="d"><textarea name="t"></textarea>', 't'],
  ['a hidden part is passed over', '<div hidden><input name="h"></div><select name="s"></select>', 's'],
  ['no field: the first control', '<p>x</p><button disabled>a</button><button>b</button>', 'b'],
  ['nothing to focus', '<p>x</p>', null],
])('first field: %s', (_, html, want) => {
  const box = document.createElement('div');
  box.innerHTML = html;
  expect(name(firstFieldIn(box)) ?? null).toBe(want);
});

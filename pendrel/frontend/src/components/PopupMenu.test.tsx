import { afterEach, beforeEach, expect, test } from 'vitest';
import { render } from 'preact';
import { useRef, useState } from 'preact/hooks';
import { act } from 'preact/test-utils';
import { type Placement, placeMenu, PopupMenu } from './PopupMenu';

const view = { width: 1000, height: 600 };
const size = { width: 150, height: 300 };
const button = (left: number, top: number) => ({ left, top, right: left + 20, bottom: top + 20 });

test.each<[string, ReturnType<typeof button>, { width: number; height: number }, Placement]>([
  ['below the button, right edges aligned', button(250, 40), size, { left: 120, top: 62 }],
  ['above the button when there is no room below', button(250, 500), size, { left: 120, top: 198 }],
  ['shifted right at the left edge', button(10, 40), size, { left: 4, top: 62 }],
  ['shifted left at the right edge', button(990, 40), size, { left: 846, top: 62 }],
  ['against the bottom when neither side has room', button(250, 250), { width: 150, height: 400 }, { left: 120, top: 196 }],
  ['cut to the window when taller than it', button(250, 40), { width: 150, height: 700 }, { left: 120, top: 4, maxHeight: 592 }],
])('placed %s', (_, anchor, menuSize, want) => {
  expect(placeMenu(anchor, menuSize, view)).toEqual(want);
});

let root: HTMLElement;
let chosen: string[];
const $ = <T extends HTMLElement = HTMLElement>(sel: string) => document.querySelector(sel) as T;
const focused = () => document.activeElement as HTMLElement;

function Page() {
  const [open, setOpen] = useState(false);
  const anchor = useRef<HTMLButtonElement>(null);
  return (
    <div>
      <button class="anchor" ref={anchor} onClick={() => setOpen((o) => !o)}>⋯</button>
      <input class="elsewhere" />
      {open && anchor.current && (
        <PopupMenu
          anchor={anchor.current}
          label="操作"
          onClose={() => setOpen(false)}
          entries={[
            { label: '一', onSelect: () => chosen.push('一') },
            { label: '二', onSelect: () => chosen.push('二') },
            null,
            { label: '三', danger: true, onSelect: () => chosen.push('三') },
          ]}
        />
      )}
    </div>
  );
}

async function openMenu() {
  await act(() => {
    $('.anchor').focus();
    $('.anchor').click();
  });
  expect($('[role=menu]')).not.toBeNull();
}

async function key(k: string) {
  await act(() => {
    focused().dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true }));
  });
}

beforeEach(async () => {
  chosen = [];
  root = document.createElement('div');
  document.body.appendChild(root);
  await act(() => render(<Page />, root));
});

afterEach(async () => {
  await act(() => render(null, root));
  root.remove();
});

test('a vertical list of menu items with the focus on the first; arrow keys move between them', async () => {
  await openMenu();
  const menu = $('[role=menu]');
  expect(menu.getAttribute('aria-orientation')).toBe('vertical');
  expect([...menu.querySelectorAll('[role=menuitem]')].map((b) => b.textContent)).toEqual(['一', '二', '三']);
  expect(menu.querySelectorAll('[role=separator]').length).toBe(1);
  expect(focused().textContent).toBe('一');
  const seen: string[] = [];
  for (const k of ['ArrowDown', 'ArrowDown', 'ArrowDown', 'ArrowUp', 'End', 'Home']) {
    await key(k);
    seen.push(focused().textContent!);
  }
  expect(seen).toEqual(['二', '三', '一', '三', '三', '一']);
});

test.each(['Escape', 'Tab'])('%s closes the menu and gives the focus back to its button', async (k) => {
  await openMenu();
  await key(k);
  expect($('[role=menu]')).toBeNull();
  expect(focused()).toBe($('.anchor'));
});

test('a press outside closes the menu and leaves the focus there; the button toggles it', async () => {
  await openMenu();
  await act(() => {
    $('.elsewhere').dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    $('.elsewhere').focus();
  });
  expect($('[role=menu]')).toBeNull();
  expect(focused()).toBe($('.elsewhere'));

  await openMenu();
  await act(() => {
    $('.anchor').dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    $('.anchor').click();
  });
  expect($('[role=menu]')).toBeNull();
});

test('choosing an item runs it and closes the menu', async () => {
  await openMenu();
  await key('ArrowDown');
  await act(() => focused().click());
  expect(chosen).toEqual(['二']);
  expect($('[role=menu]')).toBeNull();
  expect(focused()).toBe($('.anchor'));
});

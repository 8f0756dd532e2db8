// A popup menu beside the button that opened it: a vertical list of items (role "menu"),
// kept inside the window, the focus on its first item. Arrow keys, Home and End move between
// the items; Esc and Tab close it and give the focus back to its button; so does choosing
// an item. A press anywhere else closes it and leaves the focus where the press put it, as
// does scrolling the page under it or resizing the window.
import type { ComponentChildren } from 'preact';
import { useLayoutEffect, useRef } from 'preact/hooks';
import { isTabKey, openLayer } from './layers';

export interface MenuItem {
  label: ComponentChildren;
  onSelect: () => void;
  danger?: boolean;
}

// null draws a separator between groups of items.
export type MenuEntry = MenuItem | null;

interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

export interface Placement {
  left: number;
  top: number;
  maxHeight?: number;
}

const kGapPx = 2; // between the button and the menu
const kMarginPx = 4; // kept free between the menu and the window's edge

// Below the button with their right edges aligned; above it when there is no room below;
// shifted and, when taller than the window, cut to the window's height (it then scrolls).
export function placeMenu(anchor: Box, size: { width: number; height: number }, view: { width: number; height: number }): Placement {
  const left = Math.max(kMarginPx, Math.min(anchor.right - size.width, view.width - size.width - kMarginPx));
  const below = anchor.bottom + kGapPx;
  const above = anchor.top - kGapPx - size.height;
  if (below + size.height <= view.height - kMarginPx) return { left, top: below };
  if (above >= kMarginPx) return { left, top: above };
  const room = view.height - 2 * kMarginPx;
  if (size.height > room) return { left, top: kMarginPx, maxHeight: room };
  return { left, top: view.height - kMarginPx - size.height };
}

function move(menu: HTMLElement, key: string): boolean {
  const items = [...menu.querySelectorAll<HTMLElement>('[role=menuitem]')];
  if (items.length === 0) return false;
  const at = items.indexOf(document.activeElement as HTMLElement);
  const next: Record<string, number> = {
    ArrowDown: at < 0 || at === items.length - 1 ? 0 : at + 1,
    ArrowUp: at <= 0 ? items.length - 1 : at - 1,
    Home: 0,
    End: items.length - 1,
  };
  if (!(key in next)) return false;
  items[next[key]].focus();
  return true;
}

export function PopupMenu(props: { anchor: HTMLElement; label: string; entries: MenuEntry[]; onClose: () => void; class?: string }) {
  const ref = useRef<HTMLDivElement>(null);
  const close = useRef(props.onClose);
  close.current = props.onClose;
  const anchor = props.anchor;
  // Closing through the menu itself gives the focus back to the button.
  const closeToAnchor = () => {
    close.current();
    anchor.focus();
  };

  useLayoutEffect(() => {
    const menu = ref.current;
    if (!menu) return;
    const at = placeMenu(anchor.getBoundingClientRect(), { width: menu.offsetWidth, height: menu.offsetHeight }, { width: window.innerWidth, height: window.innerHeight });
    menu.style.left = `${at.left}px`;
    menu.style.top = `${at.top}px`;
    if (at.maxHeight !== undefined) menu.style.maxHeight = `${at.maxHeight}px`;
    menu.querySelector<HTMLElement>('[role=menuitem]')?.focus({ preventScroll: true });

    const closeLayer = openLayer({ root: menu, dismiss: closeToAnchor, trap: false });
    const outside = (e: Event) => {
      const target = e.target as Node | null;
      if (target && !menu.contains(target) && !anchor.contains(target)) close.current();
    };
    const gone = () => close.current();
    document.addEventListener('mousedown', outside, true);
    document.addEventListener('scroll', outside, true);
    window.addEventListener('resize', gone);
    return () => {
      closeLayer();
      document.removeEventListener('mousedown', outside, true);
      document.removeEventListener('scroll', outside, true);
      window.removeEventListener('resize', gone);
    };
  }, [anchor]);

  return (
    <div
      ref={ref}
      class={props.class ? `popup-menu ${props.class}` : 'popup-menu'}
      role="menu"
      aria-label={props.label}
      aria-orientation="vertical"
      onKeyDown={(e) => {
        if (isTabKey(e)) {
          e.preventDefault();
          closeToAnchor();
        } else if (move(e.currentTarget, e.key)) {
          e.preventDefault();
        }
      }}
    >
      {props.entries.map((entry, i) =>
        entry ? (
          <button
            key={i}
            type="button"
            role="menuitem"
            tabIndex={-1}
            class={entry.danger ? 'danger' : undefined}
            onClick={() => {
              closeToAnchor();
              entry.onSelect();
            }}
          >
            {entry.label}
          </button>
        ) : (
          <div key={i} role="separator" class="popup-menu-separator" />
        ),
      )}
    </div>
  );
}

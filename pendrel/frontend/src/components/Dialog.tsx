// The one modal dialog of the window, used by every dialog of every view. Opening it puts
// the focus on its first field, once, by a call: the autofocus attribute is not used, since
// WebKitGTK applies it late (stealing the focus from a field the user already types in)
// and only for the first dialog of a page. While it is open, Esc closes it (the topmost
// one when dialogs stack) and Tab stays inside; closing it gives the focus back to the
// element that had it before.
import type { ComponentChildren, RefObject } from 'preact';
import { useLayoutEffect, useRef } from 'preact/hooks';
import { firstFieldIn, openLayer } from './layers';

// Makes the element behind the returned ref a modal layer for as long as it is mounted.
// onClose is what Esc does; the latest one given is used.
export function useDialog<T extends HTMLElement>(onClose: () => void): RefObject<T | null> {
  const ref = useRef<T>(null);
  const close = useRef(onClose);
  close.current = onClose;
  useLayoutEffect(() => {
    const root = ref.current;
    if (!root) return;
    const before = document.activeElement as HTMLElement | null;
    const closeLayer = openLayer({ root, dismiss: () => close.current(), trap: true });
    (firstFieldIn(root) ?? root).focus();
    return () => {
      closeLayer();
      // Only a focus the dialog still holds goes back: the user may have moved on meanwhile.
      const now = document.activeElement;
      const held = !now || now === document.body || root.contains(now);
      if (held && before && before !== document.body && before.isConnected) before.focus();
    };
  }, []);
  return ref;
}

export function Dialog(props: { title: string; class?: string; onClose: () => void; children: ComponentChildren }) {
  const ref = useDialog<HTMLDivElement>(props.onClose);
  return (
    <div
      class="dialog-backdrop"
      // A press on the backdrop leaves the focus in the dialog.
      onMouseDown={(e) => e.target === e.currentTarget && e.preventDefault()}
    >
      <div
        ref={ref}
        class={props.class ? `dialog ${props.class}` : 'dialog'}
        role="dialog"
        aria-modal="true"
        aria-label={props.title}
        tabIndex={-1}
      >
        <h3>{props.title}</h3>
        {props.children}
      </div>
    </div>
  );
}

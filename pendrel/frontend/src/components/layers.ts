// The window's open layers, dialogs and popup menus, topmost last. One keyboard listener on
// the document serves them all while any is open: Esc dismisses the topmost layer only,
// Tab and Shift+Tab cycle inside a trapping layer, and the focus cannot wander out of one
// (another view focusing itself) while it is on top.

export interface LayerOptions {
  root: HTMLElement;
  dismiss: () => void;
  trap: boolean;
}

interface Layer extends LayerOptions {
  last: HTMLElement | null; // the element inside that had the focus last
}

const stack: Layer[] = [];

const kTabbable = [
  'a[href]',
  'button:not([disabled])',
  'input:not([disabled]):not([type=hidden])',
  'select:not([disabled])',
  'textarea:not([disabled])',
  '[tabindex]',
].join(',');

const kField = ['input:not([disabled]):not([type=hidden])', 'select:not([disabled])', 'textarea:not([disabled])'].join(',');

const shown = (el: HTMLElement) => el.tabIndex >= 0 && !el.closest('[hidden], [inert]');

// The elements Tab reaches inside root, in document order.
export function tabbablesIn(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(kTabbable)].filter(shown);
}

// Where the focus goes when a dialog opens: the first field to type into, else the first
// control; null when there is neither.
export function firstFieldIn(root: HTMLElement): HTMLElement | null {
  const field = [...root.querySelectorAll<HTMLElement>(kField)].find((el) => shown(el) && !(el as HTMLInputElement).readOnly);
  return field ?? tabbablesIn(root)[0] ?? null;
}

// WebKitGTK reports Shift+Tab with the key "Unidentified" (GTK's ISO_Left_Tab); its key
// code is still the Tab key's.
export function isTabKey(e: KeyboardEvent): boolean {
  return e.key === 'Tab' || e.keyCode === 9;
}

function top(): Layer | undefined {
  return stack[stack.length - 1];
}

function focusInto(layer: Layer): void {
  const last = layer.last;
  const target = last && last.isConnected && layer.root.contains(last) ? last : firstFieldIn(layer.root);
  (target ?? layer.root).focus();
}

function cycle(layer: Layer, back: boolean): void {
  const list = tabbablesIn(layer.root);
  if (list.length === 0) {
    layer.root.focus();
    return;
  }
  const at = list.indexOf(document.activeElement as HTMLElement);
  const next = back ? (at <= 0 ? list.length - 1 : at - 1) : at < 0 || at === list.length - 1 ? 0 : at + 1;
  list[next].focus();
}

function onKeyDown(e: KeyboardEvent): void {
  const layer = top();
  // An input method composing a character uses Esc and Tab itself.
  if (!layer || e.defaultPrevented || e.isComposing || e.keyCode === 229) return;
  if (e.key === 'Escape') {
    e.preventDefault();
    e.stopPropagation();
    layer.dismiss();
  } else if (isTabKey(e) && layer.trap && !e.altKey && !e.ctrlKey && !e.metaKey) {
    e.preventDefault();
    cycle(layer, e.shiftKey);
  }
}

function onFocusIn(e: FocusEvent): void {
  const layer = top();
  const target = e.target as HTMLElement | null;
  if (!layer || !target) return;
  if (layer.root.contains(target)) {
    layer.last = target;
  } else if (layer.trap) {
    focusInto(layer);
  }
}

// Puts a layer on top; the returned function takes it off again (wherever it is by then).
export function openLayer(options: LayerOptions): () => void {
  const layer: Layer = { ...options, last: null };
  if (stack.length === 0) {
    document.addEventListener('keydown', onKeyDown);
    document.addEventListener('focusin', onFocusIn);
  }
  stack.push(layer);
  return () => {
    const at = stack.indexOf(layer);
    if (at < 0) return;
    stack.splice(at, 1);
    if (stack.length === 0) {
      document.removeEventListener('keydown', onKeyDown);
      document.removeEventListener('focusin', onFocusIn);
    }
  };
}

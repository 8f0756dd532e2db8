// The prompt queue of one agent topic as the page holds it: the hub's item list (from
// ACPQueueGet and every "acp:queue_state:<id>" event) and the one item being edited.
// Plain functions so the rules can be tested without a DOM.

import type { QueueItem } from '../../api/types';

export type { QueueItem } from '../../api/types';

// The item list of an event or a Get answer. The hub sends the list itself; a JSON text
// of it is accepted too, and anything that is not a list reads as an empty queue.
export function parseQueue(value: unknown): QueueItem[] {
  let v = value;
  if (typeof v === 'string') {
    try {
      v = JSON.parse(v);
    } catch {
      return [];
    }
  }
  if (!Array.isArray(v)) return [];
  return v
    .filter((x) => x && typeof x === 'object' && typeof (x as QueueItem).id === 'string')
    .map((x) => {
      const o = x as Partial<QueueItem>;
      return {
        id: o.id!,
        text: typeof o.text === 'string' ? o.text : '',
        turnId: typeof o.turnId === 'string' ? o.turnId : '',
        source: typeof o.source === 'string' ? o.source : '',
        paused: o.paused === true,
      };
    });
}

const SOURCE_LABELS: Record<string, string> = { local: '本地', remote: '远程', timer: '定时' };

export function sourceLabel(source: string): string {
  return SOURCE_LABELS[source] ?? (source || '未知');
}

// The hub acts on the first item with an id, so positions are those of the first match.
export function indexOf(items: QueueItem[], id: string): number {
  return items.findIndex((x) => x.id === id);
}

// The index for ACPQueueMove one step up (-1) or down (+1), or null when the item is
// already at that end or gone.
export function stepTarget(items: QueueItem[], id: string, delta: -1 | 1): number | null {
  const at = indexOf(items, id);
  if (at < 0) return null;
  const to = at + delta;
  return to < 0 || to >= items.length ? null : to;
}

// The item that a kick would send now: the first one not paused.
export function nextToSend(items: QueueItem[]): QueueItem | undefined {
  return items.find((x) => !x.paused);
}

export interface EditState {
  id: string;
  draft: string;
}

// An edit survives a new list while its item is still queued; an item that was sent or
// removed meanwhile ends the edit, so a save never targets a prompt that is gone.
export function keepEdit(edit: EditState | null, items: QueueItem[]): EditState | null {
  return edit && indexOf(items, edit.id) >= 0 ? edit : null;
}

// The text to save, or null when there is nothing to send: an unchanged text, or one
// that is blank (an empty prompt would be sent as nothing; removing is its own action).
export function editToSave(edit: EditState, items: QueueItem[]): string | null {
  const item = items[indexOf(items, edit.id)];
  if (!item || edit.draft.trim() === '' || edit.draft === item.text) return null;
  return edit.draft;
}

// The installer dialog's state without the page: which items start selected, which may
// not be deselected, and each item's line as the task's reports arrive.
import type { InstallerItem, InstallerProgress } from '../../api/types';

// Missing items marked required or checked by default start selected.
export function preselected(items: InstallerItem[]): Set<string> {
  return new Set(items.filter((i) => !i.installed && (i.required || i.defaultChecked)).map((i) => i.key));
}

// A required item that is missing cannot be left out.
export function locked(item: InstallerItem): boolean {
  return item.required && !item.installed;
}

export function toggled(selected: Set<string>, item: InstallerItem, on: boolean): Set<string> {
  const next = new Set(selected);
  if (on || locked(item)) next.add(item.key);
  else next.delete(item.key);
  return next;
}

// The keys to install, in the table's order.
export function chosenKeys(items: InstallerItem[], selected: Set<string>): string[] {
  return items.filter((i) => selected.has(i.key)).map((i) => i.key);
}

export interface ItemLine {
  status: InstallerProgress['status'];
  message: string;
  percent: number;
}

export interface TaskView {
  taskId: string;
  lines: Record<string, ItemLine>;
  // Set by the report with an empty item: the task has ended.
  end?: { status: 'done' | 'error'; message: string };
}

// Folds one report into the view; reports of other tasks change nothing.
export function applyProgress(view: TaskView, p: InstallerProgress): TaskView {
  if (p.taskId !== view.taskId) return view;
  if (p.item === '') {
    if (p.status !== 'done' && p.status !== 'error') return view;
    return { ...view, end: { status: p.status, message: p.message ?? '' } };
  }
  const before = view.lines[p.item];
  // A percentage stays until the item's next step.
  const percent = p.percent ?? (p.status === before?.status ? before.percent : 0);
  return {
    ...view,
    lines: { ...view.lines, [p.item]: { status: p.status, message: p.message ?? '', percent } },
  };
}

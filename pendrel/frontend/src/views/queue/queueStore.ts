// One topic's queue, live: loaded with ACPQueueGet, replaced by every
// "acp:queue_state:<id>" event, changed only through the hub's queue operations (the hub
// answers each change with a new state event, so the page never guesses the result).
import { signal } from '@preact/signals';
import { call, errorText, on } from '../../api/bridge';
import {
  editToSave,
  keepEdit,
  parseQueue,
  stepTarget,
  type EditState,
  type QueueItem,
} from './queueState';

export const BLANK_EDIT = '排队内容不能为空；要删除请点“移除”。';

export class QueueStore {
  readonly items = signal<QueueItem[]>([]);
  readonly edit = signal<EditState | null>(null);
  readonly error = signal('');
  private gotEvent = false;
  private off: () => void;

  constructor(readonly topicId: string) {
    this.off = on(`acp:queue_state:${topicId}`, (value) => {
      this.gotEvent = true;
      this.show(parseQueue(value));
    });
    call('ACPQueueGet', topicId).then(
      // An event that came first is newer than this answer.
      (value) => this.gotEvent || this.show(parseQueue(value)),
      (e) => (this.error.value = errorText(e)),
    );
  }

  dispose(): void {
    this.off();
  }

  private show(items: QueueItem[]): void {
    this.items.value = items;
    this.edit.value = keepEdit(this.edit.value, items);
  }

  private run(send: () => Promise<unknown>): Promise<void> {
    this.error.value = '';
    return send().then(
      () => undefined,
      (e) => void (this.error.value = errorText(e)),
    );
  }

  remove(id: string) {
    return this.run(() => call('ACPQueueRemove', this.topicId, id));
  }
  setPaused(id: string, paused: boolean) {
    return this.run(() => call('ACPQueueSetPaused', this.topicId, id, paused));
  }
  step(id: string, delta: -1 | 1) {
    const to = stepTarget(this.items.value, id, delta);
    return to === null ? Promise.resolve() : this.run(() => call('ACPQueueMove', this.topicId, id, to));
  }
  kick() {
    return this.run(() => call('ACPQueueKick', this.topicId));
  }
  clear() {
    return this.run(() => call('ACPQueueClear', this.topicId));
  }

  startEdit(id: string): void {
    const item = this.items.value.find((x) => x.id === id);
    if (item) this.edit.value = { id, draft: item.text };
  }
  setDraft(draft: string): void {
    if (this.edit.value) this.edit.value = { ...this.edit.value, draft };
  }
  cancelEdit(): void {
    this.edit.value = null;
  }
  saveEdit(): Promise<void> {
    const edit = this.edit.value;
    if (!edit) return Promise.resolve();
    if (edit.draft.trim() === '') {
      this.error.value = BLANK_EDIT;
      return Promise.resolve();
    }
    const text = editToSave(edit, this.items.value);
    this.edit.value = null;
    return text === null ? Promise.resolve() : this.run(() => call('ACPQueueEdit', this.topicId, edit.id, text));
  }
}

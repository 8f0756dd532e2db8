// The composer's keyboard and its input history. The hub keeps the texts sent to each
// topic (GetInputHistory, newest first, across restarts); the page reads a topic's list when
// its composer opens and puts each text it sends in front, as the hub does, so walking the
// history needs no call.
import { call } from '../../api/bridge';

// At most this many texts per topic, as the program keeps for its own history.
export const kHistoryLimit = 1000;

const histories = new Map<string, string[]>();

// The texts sent to a topic, newest first, each once.
export function inputHistoryOf(topicId: string): readonly string[] {
  return histories.get(topicId) ?? [];
}

// Blank texts (an Enter on an empty box) are not worth recalling.
const worthRecalling = (text: unknown): text is string => typeof text === 'string' && text.trim() !== '';

// A sent text goes to the front; an earlier copy of it is removed.
export function rememberInput(topicId: string, text: string): void {
  if (!worthRecalling(text)) return;
  const list = (histories.get(topicId) ?? []).filter((t) => t !== text);
  list.unshift(text);
  if (list.length > kHistoryLimit) list.length = kHistoryLimit;
  histories.set(topicId, list);
}

// Takes the hub's list of the topic. A text sent while the answer was on its way may be
// missing from it; such texts stay in front. A failed read keeps what the page has.
export async function loadInputHistory(topicId: string): Promise<void> {
  let stored: unknown;
  try {
    stored = await call('GetInputHistory', topicId);
  } catch {
    return; // the recall is a convenience; the composer works without it
  }
  const hub = Array.isArray(stored) ? stored.filter(worthRecalling) : [];
  const known = new Set(hub);
  const merged = [...new Set([...(histories.get(topicId) ?? []).filter((t) => !known.has(t)), ...hub])];
  if (merged.length > kHistoryLimit) merged.length = kHistoryLimit;
  histories.set(topicId, merged);
}

export function forgetInputHistories(): void {
  histories.clear();
}

// Walks a history with Up (older) and Down (newer). Walking off the newest entry gives
// back the draft that was in the composer when the walk began.
export class HistoryWalker {
  private pos = -1; // -1: the draft
  private draft = '';

  constructor(private readonly entries: () => readonly string[]) {}

  // The text to show, or null when there is nothing older.
  older(current: string): string | null {
    const list = this.entries();
    if (this.pos + 1 >= list.length) return null;
    if (this.pos === -1) this.draft = current;
    this.pos++;
    return list[this.pos];
  }

  // The text to show, or null when the composer already shows the draft.
  newer(): string | null {
    if (this.pos === -1) return null;
    this.pos--;
    return this.pos === -1 ? this.draft : this.entries()[this.pos];
  }

  // After a send or an edit, the next Up starts from the newest entry again.
  reset(): void {
    this.pos = -1;
    this.draft = '';
  }
}

export type ComposerAction = 'send' | 'older' | 'newer' | null;

export interface ComposerKey {
  key: string;
  shiftKey: boolean;
  ctrlKey?: boolean;
  altKey?: boolean;
  metaKey?: boolean;
  isComposing?: boolean; // an input method is composing: its Enter picks a candidate
  value: string;
  selectionStart: number;
  selectionEnd: number;
}

// What a key press in the composer does; null leaves it to the textarea (Shift+Enter
// makes a new line). Up recalls only from the first line and Down only from the last,
// so the arrows still move the caret inside a text of several lines.
export function composerAction(k: ComposerKey): ComposerAction {
  if (k.isComposing || k.ctrlKey || k.altKey || k.metaKey) return null;
  if (k.key === 'Enter') return k.shiftKey ? null : 'send';
  if (k.shiftKey || k.selectionStart !== k.selectionEnd) return null;
  if (k.key === 'ArrowUp' && !k.value.slice(0, k.selectionStart).includes('\n')) return 'older';
  if (k.key === 'ArrowDown' && !k.value.slice(k.selectionEnd).includes('\n')) return 'newer';
  return null;
}

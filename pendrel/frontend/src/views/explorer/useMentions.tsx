// "@" mentions in a composer: typing "@" and part of a name lists the work folder's
// matching files (ListFilesRecursive, read when a mention starts); Up and Down choose,
// Enter or Tab or a click puts "@<relative path> " into the text, Escape closes the list.
// Remote work folders have no local file list, so their composers list nothing.
import { useSignal } from '@preact/signals';
import type { RefObject } from 'preact';
import { call } from '../../api/bridge';
import { applyMention, matchMentions, mentionAt, type MentionToken } from './mentions';

interface Options {
  workDir: string;
  box: RefObject<HTMLTextAreaElement | null>;
  // Sets the composer's text (its own signal and the element).
  setText: (text: string, caret: number) => void;
}

export function useMentions({ workDir, box, setText }: Options) {
  const files = useSignal<string[] | null>(null);
  const token = useSignal<MentionToken | null>(null);
  const active = useSignal(0);
  const remote = workDir.trim().startsWith('ssh://') || !workDir;

  const choices = token.value && files.value ? matchMentions(workDir, files.value, token.value.query) : [];

  const close = () => (token.value = null);

  const onInput = (el: HTMLTextAreaElement) => {
    if (remote) return;
    const t = mentionAt(el.value, el.selectionStart ?? el.value.length);
    if (t && !token.value) {
      files.value = null;
      call('ListFilesRecursive', workDir).then(
        (list) => (files.value = list ?? []),
        () => (files.value = []),
      );
    }
    token.value = t;
    active.value = 0;
  };

  const pick = (rel: string) => {
    const el = box.current;
    const t = token.value;
    if (!el || !t) return;
    const next = applyMention(el.value, t, el.selectionStart ?? el.value.length, rel);
    setText(next.text, next.caret);
    close();
    el.focus();
  };

  // True when the key was the list's; the composer then does nothing with it.
  const onKeyDown = (e: KeyboardEvent): boolean => {
    if (!token.value || choices.length === 0) return false;
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      const step = e.key === 'ArrowDown' ? 1 : choices.length - 1;
      active.value = (active.value + step) % choices.length;
    } else if (e.key === 'Enter' || e.key === 'Tab') {
      pick(choices[Math.min(active.value, choices.length - 1)]);
    } else if (e.key === 'Escape') {
      close();
    } else {
      return false;
    }
    e.preventDefault();
    return true;
  };

  const list =
    choices.length > 0 ? (
      <div class="mention-list" data-testid="mention-list">
        {choices.map((rel, i) => (
          <div
            key={rel}
            class={i === active.value ? 'active' : ''}
            onMouseDown={(e) => {
              e.preventDefault();
              pick(rel);
            }}
          >
            {rel}
          </div>
        ))}
      </div>
    ) : null;

  return { onInput, onKeyDown, list };
}

// The message box under a terminal: Enter sends the text to the tool (SendChatMessage),
// Shift+Enter starts a new line, Up and Down recall earlier texts of the topic, also those
// sent before the page or the program was last started.
import { useSignal } from '@preact/signals';
import { useEffect, useMemo, useRef } from 'preact/hooks';
import { call, errorText } from '../../api/bridge';
import { SkillPicker, withSkillSentence } from '../skills/SkillPicker';
import { useMentions } from '../explorer/useMentions';
import { useAttachments } from '../media/Attachments';
import { composerAction, HistoryWalker, inputHistoryOf, loadInputHistory, rememberInput } from './composer';

interface Props {
  topicId: string;
  workDir?: string;
  onError: (text: string) => void;
}

export function Composer({ topicId, workDir = '', onError }: Props) {
  const text = useSignal('');
  const sending = useSignal(false);
  const box = useRef<HTMLTextAreaElement>(null);
  const walker = useMemo(() => new HistoryWalker(() => inputHistoryOf(topicId)), [topicId]);
  useEffect(() => void loadInputHistory(topicId), [topicId]);

  const show = (value: string) => {
    text.value = value;
    const el = box.current;
    if (el) {
      el.value = value;
      el.setSelectionRange(value.length, value.length);
    }
  };

  const attachments = useAttachments(onError, (pasted) => {
    const el = box.current;
    const at = el ? el.selectionStart : text.value.length;
    const end = el ? el.selectionEnd : at;
    show(text.value.slice(0, at) + pasted + text.value.slice(end));
  });

  const send = async () => {
    if (sending.value) return;
    const typed = text.value;
    const message = attachments.take(typed);
    sending.value = true;
    try {
      await call('SendChatMessage', topicId, message, '');
      rememberInput(topicId, typed);
      walker.reset();
      show('');
    } catch (e) {
      onError(errorText(e));
    } finally {
      sending.value = false;
    }
  };

  const mentions = useMentions({
    workDir,
    box,
    setText: (value, caret) => {
      text.value = value;
      box.current?.setSelectionRange(0, 0);
      show(value);
      box.current?.setSelectionRange(caret, caret);
    },
  });

  const onKeyDown = (e: KeyboardEvent) => {
    if (mentions.onKeyDown(e)) return;
    const el = e.currentTarget as HTMLTextAreaElement;
    const action = composerAction({
      key: e.key,
      shiftKey: e.shiftKey,
      ctrlKey: e.ctrlKey,
      altKey: e.altKey,
      metaKey: e.metaKey,
      isComposing: e.isComposing || e.keyCode === 229,
      value: el.value,
      selectionStart: el.selectionStart,
      selectionEnd: el.selectionEnd,
    });
    if (action === null) return;
    if (action === 'send') {
      e.preventDefault();
      void send();
      return;
    }
    const recalled = action === 'older' ? walker.older(el.value) : walker.newer();
    if (recalled === null) return;
    e.preventDefault();
    show(recalled);
  };

  return (
    <div class="terminal-composer mention-host" ref={attachments.dropRef} data-drop-target="">
      {mentions.list}
      {attachments.strip}
      <textarea
        ref={box}
        data-testid="terminal-composer"
        rows={2}
        placeholder="输入消息，Enter 发送，Shift+Enter 换行，↑↓ 翻看历史"
        value={text.value}
        readOnly={sending.value}
        onInput={(e) => {
          text.value = (e.currentTarget as HTMLTextAreaElement).value;
          walker.reset();
          mentions.onInput(e.currentTarget as HTMLTextAreaElement);
        }}
        onKeyDown={onKeyDown}
        onPaste={attachments.onPaste}
      />
      <SkillPicker
        topicId={topicId}
        onSentence={(sentence) => {
          show(withSkillSentence(text.value, sentence));
          box.current?.focus();
        }}
        onError={onError}
      />
    </div>
  );
}

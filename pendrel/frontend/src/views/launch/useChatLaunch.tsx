// Wires decorateChat into a view of answers: the list element is decorated whenever its
// content changes (answers stream in), and one click handler on it runs a code block in a
// new terminal in the topic's folder, opens the "打开方式" menu of a path, or hands a link
// to the desktop (the sanitiser leaves only http, https and mailto links).
import { useSignal } from '@preact/signals';
import type { RefObject } from 'preact';
import { useEffect } from 'preact/hooks';
import { call, errorText } from '../../api/bridge';
import type { Topic } from '../../api/types';
import { commandOf, decorateChat } from './chat';
import { notify } from './notices';
import { OpenWithMenu } from './OpenWithMenu';
import './launch.css';

export function useChatLaunch(topic: Topic, list: RefObject<HTMLElement | null>) {
  const menu = useSignal<{ path: string; anchor: HTMLElement } | null>(null);

  useEffect(() => {
    const el = list.current;
    if (!el) return;
    decorateChat(el, topic.workDir);
    const seen = new MutationObserver(() => decorateChat(el, topic.workDir));
    seen.observe(el, { childList: true, subtree: true, characterData: true });
    return () => seen.disconnect();
  }, [topic.id, topic.workDir]);

  const onClick = (e: MouseEvent) => {
    const target = e.target as HTMLElement;
    // A link leaves for the desktop's browser or mail program; the window stays on its page.
    const link = target.closest<HTMLAnchorElement>('a[href]');
    if (link && !link.getAttribute('href')?.startsWith('#')) {
      e.preventDefault();
      call('OpenURL', link.getAttribute('href') ?? '').catch((err) => notify(errorText(err), 'error'));
      return;
    }
    const run = target.closest('.code-run');
    if (run) {
      const command = commandOf(run);
      if (!command.trim()) return;
      call('RunCommandInDir', topic.id, command).then(
        () => notify('已在新终端中运行'),
        (err) => notify(errorText(err), 'error'),
      );
      return;
    }
    const code = target.closest<HTMLElement>('code.chat-path');
    if (code?.dataset.path) menu.value = { path: code.dataset.path, anchor: code };
  };

  const popup = menu.value && (
    <OpenWithMenu path={menu.value.path} isDir={menu.value.path.endsWith('/')} anchor={menu.value.anchor} onClose={() => (menu.value = null)} />
  );
  return { onClick, popup };
}

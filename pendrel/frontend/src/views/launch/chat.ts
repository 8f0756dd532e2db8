// Launch points inside rendered answers: each code block gets a "在终端运行" button after
// it, and inline code that names a file gets the class chat-path with the absolute path in
// data-path. Works on the sanitised HTML in place and may run any number of times. The
// button's label is drawn by the style sheet, so an answer's text stays what was written
// (copying it, or reading it, gives no button labels).
import { chatPath } from './launch';

export const kRunLabel = '在终端运行';

export function decorateChat(root: HTMLElement, workDir: string): void {
  for (const pre of root.querySelectorAll<HTMLElement>('.conv-md pre')) {
    const next = pre.nextElementSibling;
    if (next && next.classList.contains('code-run')) continue;
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'code-run';
    button.setAttribute('aria-label', kRunLabel);
    button.title = kRunLabel;
    pre.after(button);
  }
  for (const code of root.querySelectorAll<HTMLElement>('.conv-md code:not(.chat-path)')) {
    if (code.closest('pre')) continue;
    const path = chatPath(code.textContent ?? '', workDir);
    if (!path) continue;
    code.classList.add('chat-path');
    code.dataset.path = path;
    code.title = `${path}（点击选择打开方式）`;
  }
}

// The command of a code block's run button: the block's text without its final line end.
export function commandOf(button: Element): string {
  const pre = button.previousElementSibling;
  return (pre?.textContent ?? '').replace(/\n+$/, '');
}

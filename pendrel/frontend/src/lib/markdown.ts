// The one place where text from agents becomes HTML. Raw HTML inside Markdown is shown
// as text, never parsed; the rendered result then goes through DOMPurify as a second
// wall, so even a renderer fault cannot put a script, an event handler or a
// javascript: link on a page that can call every operation of the program.
import { Marked } from 'marked';
import DOMPurify from 'dompurify';

function escapeHtml(text: string): string {
  return text
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

const marked = new Marked({
  gfm: true,
  breaks: true,
  renderer: {
    html({ text }) {
      return escapeHtml(text);
    },
  },
});

// Images may only come from the page itself (data: pictures and the program's own
// pendrel: addresses); anything else would let an answer fetch from the network.
const IMAGE_SOURCE = /^(data:image\/[a-z0-9.+-]+[;,]|pendrel:)/i;
const LINK_TARGET = /^(https?:|mailto:|#)/i;

let hooked = false;
function installHooks(): void {
  if (hooked) return;
  hooked = true;
  DOMPurify.addHook('afterSanitizeAttributes', (node) => {
    const el = node as Element;
    if (el.tagName === 'IMG') {
      const src = el.getAttribute('src') ?? '';
      if (!IMAGE_SOURCE.test(src.trim())) el.removeAttribute('src');
      el.removeAttribute('srcset');
    } else if (el.tagName === 'A') {
      const href = el.getAttribute('href') ?? '';
      if (!LINK_TARGET.test(href.trim())) el.removeAttribute('href');
      el.setAttribute('target', '_blank');
      el.setAttribute('rel', 'noopener noreferrer');
    }
  });
}

const PURIFY_CONFIG = {
  FORBID_TAGS: ['style', 'form', 'input', 'button', 'textarea', 'select', 'iframe', 'object', 'embed', 'svg', 'math'],
  FORBID_ATTR: ['style', 'srcset'],
  ALLOW_DATA_ATTR: false,
  // data: stays allowed on images only (DOMPurify's own rule); the hook narrows images
  // further.
  ALLOWED_URI_REGEXP: /^(?:https?:|mailto:|pendrel:|#)/i,
};

// Markdown to sanitised HTML, ready for dangerouslySetInnerHTML.
export function renderMarkdown(text: string): string {
  installHooks();
  const html = marked.parse(text ?? '', { async: false }) as string;
  return DOMPurify.sanitize(html, PURIFY_CONFIG) as unknown as string;
}

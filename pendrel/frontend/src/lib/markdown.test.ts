import { expect, test } from 'vitest';
import { renderMarkdown } from './markdown';

// What the rendered HTML does once it is in a document.
function mount(html: string): HTMLElement {
  const div = document.createElement('div');
  div.innerHTML = html;
  return div;
}

function hasActiveContent(root: HTMLElement): boolean {
  for (const el of root.querySelectorAll('*')) {
    if (['SCRIPT', 'IFRAME', 'OBJECT', 'EMBED', 'STYLE', 'FORM'].includes(el.tagName)) return true;
    for (const a of el.attributes) {
      if (a.name.startsWith('on')) return true;
      if (/^\s*javascript:/i.test(a.value)) return true;
    }
  }
  return false;
}

test.each([
  ['<img src=x onerror=alert(1)>', '<img src=x onerror=alert(1)>'],
  ['<script>window.pwned = 1</script>', '<script>window.pwned = 1</script>'],
  ['before <b onclick="x()">bold</b> after', 'before <b onclick="x()">bold</b> after'],
  ['<iframe src="https://example.com"></iframe>', '<iframe src="https://example.com"></iframe>'],
])('raw HTML %s is shown as text', (source, shown) => {
  const root = mount(renderMarkdown(source));
  expect(hasActiveContent(root)).toBe(false);
  expect(root.querySelector('img,script,b,iframe')).toBeNull();
  expect(root.textContent).toContain(shown);
});

test.each([
  ['[click](javascript:alert(1))', 'a', 'href', null],
  ['[site](https://example.com)', 'a', 'href', 'https://example.com'],
  ['![x](https://tracker.example/p.png)', 'img', 'src', null],
  ['![x](javascript:alert(1))', 'img', 'src', null],
  ['![x](data:image/png;base64,iVBORw0KGgo=)', 'img', 'src', 'data:image/png;base64,iVBORw0KGgo='],
  ['![x](pendrel://app/pic.png)', 'img', 'src', 'pendrel://app/pic.png'],
])('%s keeps %s %s = %s', (source, tag, attr, value) => {
  const root = mount(renderMarkdown(source));
  const el = root.querySelector(tag);
  expect(el).not.toBeNull();
  expect(el!.getAttribute(attr)).toBe(value);
  expect(hasActiveContent(root)).toBe(false);
});

test('links open outside the page', () => {
  const a = mount(renderMarkdown('<https://example.com>')).querySelector('a')!;
  expect(a.getAttribute('target')).toBe('_blank');
  expect(a.getAttribute('rel')).toBe('noopener noreferrer');
});

test('ordinary Markdown still renders', () => {
  const root = mount(renderMarkdown('# 标题\n\n**粗体** `code`\n\n```ts\nconst a = 1 < 2;\n```\n\n- 一\n- 二'));
  expect(root.querySelector('h1')!.textContent).toBe('标题');
  expect(root.querySelector('strong')!.textContent).toBe('粗体');
  expect(root.querySelector('pre code')!.textContent).toBe('const a = 1 < 2;\n');
  expect(root.querySelectorAll('li')).toHaveLength(2);
});

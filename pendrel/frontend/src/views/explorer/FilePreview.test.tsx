import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, expect, test } from 'vitest';
import { setBridge } from '../../api/bridge';
import { FakeBridge } from '../../api/fake';
import type { FileEntry } from '../../api/types';
import { localImgUrl } from '../media/media';
import { FilePreview } from './FilePreview';

afterEach(() => setBridge(null));

const flush = () => act(() => new Promise((r) => setTimeout(r, 0)));

const file = (path: string, fileType: FileEntry['fileType'], size = 10): FileEntry => ({
  name: path.slice(path.lastIndexOf('/') + 1),
  path,
  isDir: false,
  size,
  modTime: '2026-01-01T00:00:00Z',
  fileType,
  ext: '',
});

test('each type previews its own way; only text is read', async () => {
  const cases: { what: string; entry?: FileEntry; path: string; kind: string; img?: string; text?: string; note?: string }[] = [
    { what: 'text', entry: file('/w/a.txt', 'text'), path: '/w/a.txt', kind: 'text', text: 'hello' },
    { what: 'code', entry: file('/w/m.go', 'code'), path: '/w/m.go', kind: 'code', text: 'hello' },
    { what: 'image', entry: file('/w/p q.png', 'image'), path: '/w/p q.png', kind: 'image', img: '/local-img?p=%2Fw%2Fp%20q.png' },
    { what: 'remote image', entry: file('ssh://u@h:22/x.jpg', 'image'), path: 'ssh://u@h:22/x.jpg', kind: 'image', img: localImgUrl('ssh://u@h:22/x.jpg') },
    { what: 'pdf', entry: file('/w/d.pdf', 'pdf'), path: '/w/d.pdf', kind: 'pdf', note: 'PDF' },
    { what: 'a search hit: type from the hub', path: '/w/hit.gif', kind: 'image', img: '/local-img?p=%2Fw%2Fhit.gif' },
  ];
  for (const c of cases) {
    const fake = new FakeBridge()
      .handle('GetFileInfo', (p: string) => file(p, 'image'))
      .handle('ReadFileContent', () => ({ content: 'hello', truncated: false, totalSize: 5 }));
    setBridge(fake);
    const root = document.createElement('div');
    await act(() => render(<FilePreview path={c.path} entry={c.entry} onClose={() => {}} />, root));
    await flush();
    expect(root.querySelector('.fx-preview')!.getAttribute('data-kind'), c.what).toBe(c.kind);
    expect(root.querySelector('.fx-preview-image')?.getAttribute('src') ?? null, c.what).toBe(c.img ?? null);
    expect(root.querySelector('.fx-preview-text')?.textContent ?? null, c.what).toBe(c.text ?? null);
    if (c.note) expect(root.querySelector('.fx-preview-note')!.textContent, c.what).toContain(c.note);
    expect(fake.callsOf('ReadFileContent').length, c.what).toBe(c.text ? 1 : 0);
    expect(fake.callsOf('GetFileInfo').length, c.what).toBe(c.entry ? 0 : 1);
    render(null, root);
  }
});

test('a large image offers the whole file; one that cannot load says so', async () => {
  setBridge(new FakeBridge());
  const root = document.createElement('div');
  await act(() => render(<FilePreview path="/w/big.png" entry={file('/w/big.png', 'image', 300 * 1024)} onClose={() => {}} />, root));
  await flush();
  const img = () => root.querySelector<HTMLImageElement>('.fx-preview-image');
  expect(img()!.getAttribute('src')).toBe('/local-img?p=%2Fw%2Fbig.png');
  await act(() => root.querySelector<HTMLElement>('.fx-preview-full')!.click());
  expect(img()!.getAttribute('src')).toBe('/local-img?p=%2Fw%2Fbig.png&full=1');
  await act(() => void img()!.dispatchEvent(new Event('error')));
  expect(img()).toBeNull();
  expect(root.querySelector('.fx-preview-note')!.textContent).toBe('无法显示此图片');
  render(null, root);
});

test('an error of the hub is shown in place of the preview', async () => {
  setBridge(new FakeBridge().handle('ReadFileContent', () => Promise.reject('二进制文件，无法预览文本内容')));
  const root = document.createElement('div');
  await act(() => render(<FilePreview path="/w/x.bin" entry={file('/w/x.bin', 'binary')} onClose={() => {}} />, root));
  await flush();
  expect(root.querySelector('.error-text')!.textContent).toBe('二进制文件，无法预览文本内容');
  render(null, root);
});

import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, expect, test } from 'vitest';
import { setBridge } from '../../api/bridge';
import { FakeBridge } from '../../api/fake';
import type { FileEntry, Topic } from '../../api/types';
import { installFileDrop } from '../../lib/fileDrop';
import { copied, ExplorerPanel } from './ExplorerPanel';

afterEach(() => {
  setBridge(null);
  copied.value = '';
});

const entry = (path: string, isDir = false, extra: Partial<FileEntry> = {}): FileEntry => ({
  name: path.slice(path.lastIndexOf('/') + 1),
  path,
  isDir,
  size: 3,
  modTime: '2026-01-01T00:00:00Z',
  fileType: isDir ? 'dir' : 'text',
  ext: '',
  ...extra,
});

const flush = () => act(() => new Promise((r) => setTimeout(r, 0)));

test('the tree watches what it shows, reloads on reports, previews and asks before replacing', async () => {
  const listings: Record<string, FileEntry[] | null> = {
    '/w': [entry('/w/src', true), entry('/w/a.txt')],
    '/w/src': null,
  };
  const fake = new FakeBridge()
    .handle('ListDirectory', (f: string) => listings[f] ?? null)
    .handle('StartWatch', () => null)
    .handle('StopWatch', () => null)
    .handle('WatchAddDir', () => null)
    .handle('WatchRemoveDir', () => null)
    .handle('ReadFileContent', () => ({ content: 'abc', truncated: false, totalSize: 3 }))
    .handle('CheckCopyConflicts', () => ['/w/src/a.txt'])
    .handle('CopyPathToDir', () => null);
  setBridge(fake);
  const topic = { id: 't1', workDir: '/w' } as Topic;
  const root = document.createElement('div');
  await act(() => render(<ExplorerPanel topic={topic} />, root));
  await flush();
  const names = () => [...root.querySelectorAll('.fx-row')].map((r) => r.getAttribute('data-path'));
  expect(names()).toEqual(['/w/src', '/w/a.txt']);
  expect(fake.callsOf('StartWatch')).toEqual([['t1']]);

  await act(() => root.querySelector<HTMLElement>('[data-path="/w/src"]')!.click());
  await flush();
  expect(fake.callsOf('WatchAddDir')).toEqual([['t1', '/w/src']]);
  listings['/w/src'] = [entry('/w/src/new.txt')];
  await act(() => fake.emit('fs:changed:t1', '/w/src'));
  await flush();
  expect(names()).toEqual(['/w/src', '/w/src/new.txt', '/w/a.txt']);

  await act(() => root.querySelector<HTMLElement>('.fx-row[data-path="/w/a.txt"]')!.click());
  await flush();
  expect(root.querySelector('.fx-preview-text')!.textContent).toBe('abc');
  await act(() => root.querySelector<HTMLElement>('.fx-copy')!.click());
  await act(() => root.querySelector<HTMLElement>('.fx-row[data-path="/w/src"]')!.click());
  await flush();
  await act(() => root.querySelector<HTMLElement>('.fx-paste')!.click());
  await flush();
  expect(root.querySelector('.fx-confirm')!.textContent).toContain('/w/src/a.txt');
  expect(fake.callsOf('CopyPathToDir')).toEqual([]);
  await act(() => root.querySelector<HTMLElement>('.fx-confirm-ok')!.click());
  await flush();
  expect(fake.callsOf('CopyPathToDir')).toEqual([['/w/a.txt', '/w/src', 't1']]);

  await act(() => render(null, root));
  expect(fake.callsOf('StopWatch')).toEqual([['t1']]);
});

test('an SSH root shows the local data folder first, marked, and no trash', async () => {
  const fake = new FakeBridge()
    .handle('ListDirectory', () => [entry('/data/.pendrel', true, { name: '.pendrel', isLocalSpecial: true, localNote: 'n' })])
    .handle('StartWatch', () => null)
    .handle('StopWatch', () => null)
    .handle('ListDirectory', (f: string) =>
      f.startsWith('ssh://') ? [entry('/data/.pendrel', true, { name: '.pendrel', isLocalSpecial: true, localNote: 'n' }), entry('ssh://u@h:22/p/x.txt')] : null,
    );
  setBridge(fake);
  const root = document.createElement('div');
  await act(() => render(<ExplorerPanel topic={{ id: 't2', workDir: 'ssh://u@h:22/p' } as Topic} />, root));
  await flush();
  const rows = root.querySelectorAll('.fx-row');
  expect(rows[0].classList.contains('local-special')).toBe(true);
  expect(rows[0].textContent).toContain('本地');
  await act(() => (rows[1] as HTMLElement).click());
  await flush();
  expect(root.querySelector('.fx-trash')).toBeNull();
  expect(root.querySelector('.fx-delete')).not.toBeNull();
  expect(root.querySelector('.fx-upload')).not.toBeNull();
  render(null, root);
});

test('files dropped from the desktop are copied into the folder under the drop point', async () => {
  const fake = new FakeBridge()
    .handle('ListDirectory', (f: string) => (f === '/w' ? [entry('/w/src', true), entry('/w/a.txt')] : null))
    .handle('StartWatch', () => null)
    .handle('StopWatch', () => null)
    .handle('CheckCopyConflicts', () => null)
    .handle('CopyPathToDir', () => null);
  setBridge(fake);
  const uninstall = installFileDrop();
  const root = document.createElement('div');
  document.body.append(root);
  await act(() => render(<ExplorerPanel topic={{ id: 't1', workDir: '/w' } as Topic} />, root));
  await flush();
  const cases: [string, string][] = [
    ['.fx-row[data-path="/w/src"]', '/w/src'], // a folder row: into it
    ['.fx-row[data-path="/w/a.txt"]', '/w'], // a file row: into its folder
    ['.fx-bar', '/w'], // elsewhere on the panel: the work folder
  ];
  for (const [css, dest] of cases) {
    const under = root.querySelector(css)!;
    document.elementFromPoint = () => under;
    fake.calls.length = 0;
    await act(() => fake.emit('window:file-drop', 10, 20, ['/d/one.txt', '/d/two.png']));
    await flush();
    expect(fake.callsOf('CheckCopyConflicts'), css).toEqual([[['/d/one.txt', '/d/two.png'], dest]]);
    expect(fake.callsOf('CopyPathToDir'), css).toEqual([
      ['/d/one.txt', dest, 't1'],
      ['/d/two.png', dest, 't1'],
    ]);
  }
  // Outside any drop target nothing is copied.
  document.elementFromPoint = () => document.body;
  fake.calls.length = 0;
  await act(() => fake.emit('window:file-drop', 1, 1, ['/d/one.txt']));
  await flush();
  expect(fake.callsOf('CopyPathToDir')).toEqual([]);
  uninstall();
  render(null, root);
  root.remove();
});

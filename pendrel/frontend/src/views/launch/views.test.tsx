import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, expect, test } from 'vitest';
import { setBridge } from '../../api/bridge';
import { FakeBridge } from '../../api/fake';
import type { Topic } from '../../api/types';
import { decorateChat, commandOf } from './chat';
import { notices } from './notices';
import { PendingUploads } from './PendingUploads';
import { RunButton } from './RunButton';
import { useRef } from 'preact/hooks';
import { useChatLaunch } from './useChatLaunch';

afterEach(() => {
  setBridge(null);
  notices.value = [];
});

const flush = () => act(() => new Promise((r) => setTimeout(r, 0)));
const topic = { id: 't1', workDir: '/w' } as Topic;
const press = (root: HTMLElement, css: string) => act(() => root.querySelector<HTMLElement>(css)!.click());

test.each([
  ['no configuration: the editor opens', false, [], [], true],
  ['one configuration: the default runs', true, [{ name: 'a', command: 'x', silentLaunch: false }], ['RunProject'], false],
  [
    'several: a menu, the chosen one runs by name',
    true,
    [
      { name: 'a', command: 'x', silentLaunch: false },
      { name: 'b', command: 'y', isDefault: true, silentLaunch: true },
    ],
    ['RunProjectByName'],
    false,
  ],
])('run button, %s', async (_what, has, list, runs, editor) => {
  const fake = new FakeBridge()
    .handle('HasRunConfig', () => has)
    .handle('GetRunConfigs', () => list)
    .handle('RunProject', () => null)
    .handle('RunProjectByName', () => null);
  setBridge(fake);
  const root = document.createElement('div');
  document.body.append(root);
  await act(() => render(<RunButton topic={topic} />, root));
  await press(root, '.run-project');
  await flush();
  await flush(); // the editor shows once its list is read
  const menu = root.querySelector('.run-menu');
  if (list.length > 1) {
    expect([...menu!.querySelectorAll('[data-run]')].map((e) => e.textContent)).toEqual(['a', 'b（默认）']);
    await press(root, '[data-run="b"]');
    await flush();
  } else {
    expect(menu).toBeNull();
  }
  const ran = fake.calls.filter((c) => c.method.startsWith('Run')).map((c) => c.method);
  expect(ran).toEqual(runs);
  if (list.length > 1) expect(fake.callsOf('RunProjectByName')).toEqual([['t1', 'b']]);
  expect(root.querySelector('.run-config-editor') !== null).toBe(editor);
  render(null, root);
  root.remove();
});

test('the editor saves the whole list before running an entry; bad names are refused', async () => {
  const fake = new FakeBridge()
    .handle('HasRunConfig', () => false)
    .handle('GetRunConfigs', () => null)
    .handle('SaveRunConfigs', () => null)
    .handle('RunProjectByName', () => null);
  setBridge(fake);
  const root = document.createElement('div');
  document.body.append(root);
  await act(() => render(<RunButton topic={topic} />, root));
  await press(root, '.run-config-edit');
  await flush();
  await press(root, '.run-add');
  await press(root, '.run-add');
  const type = (css: string, i: number, value: string) =>
    act(() => {
      const el = root.querySelectorAll<HTMLInputElement>(css)[i];
      el.value = value;
      el.dispatchEvent(new Event('input', { bubbles: true }));
    });
  await type('.run-name', 1, '配置 1');
  await press(root, '.run-save');
  expect(root.querySelector('.run-config-editor .error-text')!.textContent).toBe('运行配置名称重复：配置 1');
  expect(fake.callsOf('SaveRunConfigs')).toEqual([]);
  await type('.run-name', 1, 'srv');
  await type('.run-command', 1, 'make serve; echo "$HOME"');
  await act(() => root.querySelectorAll<HTMLElement>('.run-entry-run')[1].click());
  await flush();
  expect(fake.callsOf('SaveRunConfigs')).toEqual([
    [
      't1',
      [
        { name: '配置 1', command: '', isDefault: true, silentLaunch: false },
        { name: 'srv', command: 'make serve; echo "$HOME"', silentLaunch: false },
      ],
    ],
  ]);
  expect(fake.callsOf('RunProjectByName')).toEqual([['t1', 'srv']]);
  render(null, root);
  root.remove();
});

test('the pending list follows the hub, pushes and skips, and status notices show', async () => {
  const item = (name: string) => ({ remotePath: `ssh://u@h:22/srv/${name}`, localPath: `/tmp/x/${name}`, name, modTime: '2026-01-01T10:00:00+08:00', size: 3 });
  const fake = new FakeBridge()
    .handle('SftpEditPending', () => [item('a.py')])
    .handle('SftpEditConfirmPush', () => null)
    .handle('SftpEditSkip', () => Promise.reject('没有此文件的本地副本记录'));
  setBridge(fake);
  const root = document.createElement('div');
  await act(() => render(<PendingUploads />, root));
  await flush();
  const names = () => [...root.querySelectorAll('.pending-name')].map((e) => e.textContent);
  expect(names()).toEqual(['a.py']);
  await act(() => fake.emit('sftp:edit:pending', [item('a.py'), item('b.py')]));
  expect(names()).toEqual(['a.py', 'b.py']);
  await press(root, '[data-remote="ssh://u@h:22/srv/a.py"] .pending-push');
  await flush();
  expect(fake.callsOf('SftpEditConfirmPush')).toEqual([['ssh://u@h:22/srv/a.py']]);
  expect(names()).toEqual(['b.py']);
  await press(root, '.pending-skip');
  await flush();
  expect(names()).toEqual(['b.py']);
  expect(notices.value.map((n) => n.text)).toEqual(['没有此文件的本地副本记录']);
  await act(() => fake.emit('sftp:edit:status', { remotePath: 'ssh://u@h:22/srv/b.py', phase: 'pushed', info: '' }));
  await act(() => fake.emit('sftp:edit:status', { remotePath: 'ssh://u@h:22/srv/b.py', phase: 'pulling', info: '' }));
  await act(() => fake.emit('sftp:edit:pending', null));
  expect(notices.value.map((n) => n.text).slice(1)).toEqual(['已上传 b.py']);
  expect(root.querySelector('.pending-uploads')).toBeNull();
  render(null, root);
});

test('answers get a run button per code block and clickable paths, once', () => {
  const root = document.createElement('div');
  root.innerHTML =
    '<div class="conv-md"><p>see <code>src/a.py</code> and <code>useState</code></p><pre><code>ls -la\n</code></pre></div>';
  decorateChat(root, '/w');
  decorateChat(root, '/w');
  const runs = root.querySelectorAll('.code-run');
  expect(runs.length).toBe(1);
  expect(commandOf(runs[0])).toBe('ls -la');
  expect(root.textContent).toBe('see src/a.py and useStatels -la\n');
  expect([...root.querySelectorAll<HTMLElement>('code.chat-path')].map((c) => c.dataset.path)).toEqual(['/w/src/a.py']);
});

function Answers({ html }: { html: string }) {
  const ref = useRef<HTMLDivElement>(null);
  const launch = useChatLaunch(topic, ref);
  return (
    <>
      <div ref={ref} onClick={launch.onClick}>
        <div class="conv-md" dangerouslySetInnerHTML={{ __html: html }} />
      </div>
      {launch.popup}
    </>
  );
}

test('a click in an answer runs its code block, opens a path menu or hands a link to the desktop', async () => {
  const fake = new FakeBridge()
    .handle('RunCommandInDir', () => null)
    .handle('OpenURL', () => null)
    .handle('OpenWithDefault', () => null)
    .handle('GetSettings', () => ({ externalTools: [], terminals: [] }))
    .handle('GetFileExecutors', () => null);
  setBridge(fake);
  const root = document.createElement('div');
  document.body.append(root);
  const html = '<p><a href="https://example.com/?q=$(x)">x</a> <a href="#top">t</a> <code>src/a.py</code></p><pre><code>echo "$HOME"; ls\n</code></pre>';
  await act(() => render(<Answers html={html} />, root));
  await flush();
  await press(root, '.code-run');
  await press(root, 'a[href^=https]');
  await press(root, 'a[href^="#"]');
  await press(root, 'code.chat-path');
  await flush();
  await press(root, '.open-with-menu [data-action=open]');
  await flush();
  expect(fake.callsOf('RunCommandInDir')).toEqual([['t1', 'echo "$HOME"; ls']]);
  expect(fake.callsOf('OpenURL')).toEqual([['https://example.com/?q=$(x)']]);
  expect(fake.callsOf('OpenWithDefault')).toEqual([['/w/src/a.py']]);
  expect(fake.callsOf('GetFileExecutors')).toEqual([['.py']]);
  render(null, root);
  root.remove();
});

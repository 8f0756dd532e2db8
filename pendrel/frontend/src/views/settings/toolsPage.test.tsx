import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, expect, test } from 'vitest';
import { setBridge } from '../../api/bridge';
import { FakeBridge } from '../../api/fake';
import { ToolsPage } from './ToolsPage';

afterEach(() => setBridge(null));

const flush = () => act(() => new Promise((r) => setTimeout(r, 0)));
const type = (root: Element, css: string, value: string) => {
  const el = root.querySelector<HTMLInputElement>(css)!;
  el.value = value;
  el.dispatchEvent(new Event('input', { bubbles: true }));
};

test('adding a tool checks the form, then saves it into the stored record', async () => {
  let stored: Record<string, unknown> = {
    closeAction: 'ask',
    tools: [{ id: 'codex', name: 'Codex', kind: 'codex', command: 'codex', args: ['--full-auto'], enabled: true, resumeSubCmd: 'resume' }],
  };
  const fake = new FakeBridge()
    .handle('GetSettings', () => stored)
    .handle('SaveSettings', (s) => void (stored = s));
  setBridge(fake);
  const root = document.createElement('div');
  await act(() => render(<ToolsPage />, root));
  await flush();
  expect(root.querySelectorAll('tbody tr')).toHaveLength(1);

  await act(() => root.querySelector<HTMLButtonElement>('.tool-add')!.click());
  await act(() => type(root, '.tool-id', 'codex'));
  await act(() => type(root, '.tool-name', 'Mine'));
  await act(() => type(root, '.tool-command', 'sh'));
  await act(() => root.querySelector<HTMLButtonElement>('.tool-save')!.click());
  await flush();
  expect(root.querySelector('.error-text')?.textContent).toBe('工具 ID 已存在: codex');
  expect(fake.callsOf('SaveSettings')).toEqual([]);

  stored = { ...stored, closeAction: 'exit' }; // stored meanwhile by the close dialog
  await act(() => type(root, '.tool-id', 'my-sh'));
  await act(() => root.querySelector<HTMLButtonElement>('.tool-save')!.click());
  await flush();
  const saved = fake.callsOf('SaveSettings')[0][0] as { closeAction: string; tools: { id: string }[] };
  expect(saved.closeAction).toBe('exit');
  expect(saved.tools).toEqual([
    (stored.tools as unknown[])[0],
    { id: 'my-sh', name: 'Mine', kind: 'other', command: 'sh', args: [], acpCommand: '', acpArgs: [], enabled: true, supportsMedia: false },
  ]);
  expect(root.querySelector('.tool-editor')).toBeNull();
  expect(root.querySelectorAll('tbody tr')).toHaveLength(2);
  render(null, root);
});

test('a tool script is read as resolved and saved as edited', async () => {
  let file = '';
  const fake = new FakeBridge()
    .handle('GetSettings', () => ({ tools: [{ id: 'codex', name: 'Codex', kind: 'codex', command: 'codex', enabled: true }] }))
    .handle('GetToolScript', (id) =>
      file
        ? { content: file, source: `external:/d/tool-scripts/${id}.sh`, externalPath: `/d/tool-scripts/${id}.sh` }
        : { content: 'echo inline', source: 'inline', externalPath: `/d/tool-scripts/${id}.sh` },
    )
    .handle('SaveToolScript', (_id, text) => void (file = text));
  setBridge(fake);
  const root = document.createElement('div');
  await act(() => render(<ToolsPage />, root));
  await flush();
  await act(() => root.querySelector<HTMLButtonElement>('.tool-script-open')!.click());
  await flush();
  const area = root.querySelector<HTMLTextAreaElement>('.script-text')!;
  expect(area.value).toBe('echo inline');
  expect(root.querySelector('.script-source')?.textContent).toBe('设置中的内联脚本');

  await act(() => type(root, '.script-text', 'export A=1'));
  await act(() => root.querySelector<HTMLButtonElement>('.script-save')!.click());
  await flush();
  await flush(); // the re-read after the save
  expect(fake.callsOf('SaveToolScript')).toEqual([['codex', 'export A=1']]);
  expect(root.querySelector('.script-source')?.textContent).toBe('外部脚本文件：/d/tool-scripts/codex.sh');
  render(null, root);
});

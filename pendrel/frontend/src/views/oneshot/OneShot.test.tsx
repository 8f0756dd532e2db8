import { afterEach, beforeEach, expect, test } from 'vitest';
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { setBridge } from '../../api/bridge';
import { FakeBridge } from '../../api/fake';
import type { ProviderView, SmartCreateResult } from '../../api/types';
import { defaultPick, ScriptGenerator, SmartAnalyze } from './OneShot';

const provider = (id: string, apiKey: string, models: { id: string; modelType?: string }[]) =>
  ({ id, name: id.toUpperCase(), icon: '', apiKey, models: models.map((m) => ({ ...m, tags: null })) }) as unknown as ProviderView;
const kProviders = [provider('nokey', '', [{ id: 'x' }]), provider('emb', 'k', [{ id: 'e', modelType: 'embedding' }]), provider('p', 'k', [{ id: 'e2', modelType: 'embedding' }, { id: 'gpt-4o' }])];

let fake: FakeBridge;
let root: HTMLDivElement;

beforeEach(() => {
  fake = new FakeBridge().handle('GetAllProviders', () => kProviders);
  setBridge(fake);
  root = document.createElement('div');
  document.body.appendChild(root);
});
afterEach(() => {
  render(null, root);
  root.remove();
});

const settle = () => act(async () => void (await new Promise((r) => setTimeout(r, 0))));
const $ = (css: string) => root.querySelector<HTMLElement>(css);
async function type(css: string, value: string) {
  const el = $(css) as HTMLInputElement;
  await act(async () => {
    el.value = value;
    el.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

test('the default pick is the first provider with a key and a chat model', () => {
  expect(defaultPick(kProviders)).toEqual({ providerId: 'p', modelId: 'gpt-4o' });
  expect(defaultPick([])).toEqual({ providerId: '', modelId: '' });
});

test('an analysis fills the form from the model\'s proposal; a failure shows the hub\'s text', async () => {
  const proposal: SmartCreateResult = { name: 'Todo List', description: '待办', workDir: '/home/me/todo-list', mode: 'simple' };
  fake.handle('SmartAnalyzeProject', () => proposal);
  const got: SmartCreateResult[] = [];
  await act(async () => void render(<SmartAnalyze onResult={(r) => got.push(r)} />, root));
  await act(async () => $('.smart-analyze-open')!.click());
  await settle();
  expect(($('select[name=oneshotProviderId]') as HTMLSelectElement).value).toBe('p');
  expect(($('select[name=oneshotModelId]') as HTMLSelectElement).value).toBe('gpt-4o');
  expect(($('.smart-analyze-run') as HTMLButtonElement).disabled).toBe(true);
  await type('textarea[name=smart-analyze-text]', '  一个待办应用  ');
  await act(async () => $('.smart-analyze-run')!.click());
  await settle();
  expect(fake.callsOf('SmartAnalyzeProject')).toEqual([['p', 'gpt-4o', '一个待办应用']]);
  expect(got).toEqual([proposal]);
  fake.handle('SmartAnalyzeProject', () => {
    throw new Error('API 返回 HTTP 401（供应商: P, 地址: http://h）');
  });
  await act(async () => $('.smart-analyze-run')!.click());
  await settle();
  expect($('.oneshot-error')!.textContent).toBe('API 返回 HTTP 401（供应商: P, 地址: http://h）');
  expect(got).toHaveLength(1);
});

test('script generation sends its kind and context and hands the script on; Enter runs it', async () => {
  fake.handle('SmartGenerateScript', () => 'source ~/.nvm/nvm.sh && nvm use 20');
  const got: string[] = [];
  await act(async () => void render(<ScriptGenerator kind="ssh-startup" context="远程工作目录：ssh://me@h/srv" onScript={(s) => got.push(s)} />, root));
  await act(async () => $('.script-gen-open')!.click());
  await settle();
  await type('input[name=script-gen-text]', '用 Node 20');
  await act(async () => {
    $('input[name=script-gen-text]')!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
  });
  await settle();
  expect(fake.callsOf('SmartGenerateScript')).toEqual([['p', 'gpt-4o', 'ssh-startup', '远程工作目录：ssh://me@h/srv', '用 Node 20']]);
  expect(got).toEqual(['source ~/.nvm/nvm.sh && nvm use 20']);
});

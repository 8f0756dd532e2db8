import { options, render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, expect, test, vi } from 'vitest';
import { setBridge } from '../../api/bridge';
import { FakeBridge } from '../../api/fake';
import type { ModelInfo, Provider, ProviderView, UserProviderConfig } from '../../api/types';
import { ProvidersPage } from './ProvidersPage';

const KEY = 'sk-test-9f8e7d6c';
const model = (id: string, tags: string[] | null = null): ModelInfo => ({ id, contextLen: 0, outputLen: 0, tags });
const row = (id: string, name: string, models: ModelInfo[], isCustom = false): Provider => ({
  id, name, description: '', icon: '🤖', color: '#10a37f', defaultHost: `https://${id}.example/v1`,
  docsUrl: '', apiType: 'openai', models, isCustom,
});

// The program's side as the page sees it: rows, user entries and the merged views.
let rows: Provider[];
let entries: UserProviderConfig[];
const view = (p: Provider): ProviderView => {
  const e = entries.find((x) => x.providerId === p.id);
  return {
    ...p, apiType: e?.apiType || p.apiType, models: e?.hasModels ? e.models : p.models, cloud: false,
    apiKey: e?.apiKey ?? '', host: e?.host ?? '', hasModels: e?.hasModels ?? false,
  };
};

let fake: FakeBridge;
let root: HTMLDivElement;
beforeEach(() => {
  rows = [row('openai', 'OpenAI', [model('gpt-4o', ['vision', 'tools']), model('o3')]), row('deepseek', 'DeepSeek', [])];
  entries = [];
  fake = new FakeBridge()
    .handle('GetAllProviders', () => rows.map(view))
    .handle('SaveProviderConfig', (e: UserProviderConfig) => void (entries = [...entries.filter((x) => x.providerId !== e.providerId), e]))
    .handle('GetBuiltinModels', (id: string) => (id === 'openai' ? [model('gpt-4o', ['vision', 'tools']), model('o3')] : []))
    .handle('AddCustomProvider', (p: Provider) => void rows.push({ ...p, isCustom: true }))
    .handle('DeleteCustomProvider', (id: string) => {
      rows = rows.filter((p) => !(p.isCustom && p.id === id));
      entries = entries.filter((e) => e.providerId !== id);
    });
  setBridge(fake);
  root = document.createElement('div');
  document.body.appendChild(root);
});
afterEach(async () => {
  await act(() => render(null, root));
  root.remove();
  setBridge(null);
});

const flush = () => act(() => new Promise((r) => setTimeout(r, 0)));
const $ = <T extends Element = HTMLElement>(css: string) => root.querySelector<T>(css);
const click = async (el: Element | null) => {
  expect(el).not.toBeNull();
  await act(() => (el as HTMLElement).click());
  await flush();
};
const type = async (css: string, value: string, event = 'input') => {
  const el = $<HTMLInputElement>(css);
  expect(el, css).not.toBeNull();
  await act(() => {
    el!.value = value;
    el!.dispatchEvent(new Event(event, { bubbles: true }));
  });
};
const models = () => [...root.querySelectorAll('.model-table tbody tr')].map((r) => r.getAttribute('data-model'));
const saved = () => fake.callsOf('SaveProviderConfig').map((a) => a[0] as UserProviderConfig);
const open = async () => {
  await act(() => render(<ProvidersPage />, root));
  await flush();
};

test('key and host are saved with the list as it stands, and the page re-reads what is stored', async () => {
  await open();
  expect([...root.querySelectorAll('.provider-item')].map((b) => b.textContent)).toEqual(['🤖OpenAI', '🤖DeepSeek']);
  expect($<HTMLInputElement>('input[name=apiKey]')!.type).toBe('password');
  expect($<HTMLInputElement>('input[name=host]')!.placeholder).toBe('https://openai.example/v1');

  await type('input[name=apiKey]', ` ${KEY} `);
  await type('input[name=host]', 'http://127.0.0.1:9/v1');
  await type('select[name=apiType]', 'anthropic', 'change');
  await click($('.provider-save'));
  expect(saved()).toEqual([{
    providerId: 'openai', apiKey: KEY, host: 'http://127.0.0.1:9/v1', anthropicHost: '', responsesHost: '',
    apiType: 'anthropic', models: rows[0].models, hasModels: true,
  }]);
  expect(fake.callsOf('GetAllProviders')).toHaveLength(2);
  expect($('.provider-item.active .provider-set')).not.toBeNull();
  expect($<HTMLInputElement>('input[name=apiKey]')!.value).toBe(KEY);

  // A provider without models saves an empty list, which is no list of the user's.
  await click($('[data-provider=deepseek]'));
  await type('input[name=apiKey]', 'k2');
  await click($('.provider-save'));
  expect(saved()[1]).toMatchObject({ providerId: 'deepseek', apiKey: 'k2', models: null, hasModels: false });
});

test('models: fetched ids join the list, a probe sets the tags, delete and reset save the list', async () => {
  fake
    .handle('FetchModelsFromAPI', () => ['a-1', 'a-1', 'gpt-4o', 'z-2'])
    .handle('ProbeModel', () => ({ exists: true, tools: false, vision: null, notes: '' }));
  await open();
  expect(models()).toEqual(['gpt-4o', 'o3']);

  await click($('.model-fetch'));
  const boxes = [...root.querySelectorAll<HTMLInputElement>('.fetched-models input')];
  expect(boxes.map((b) => [b.value, b.checked, b.disabled])).toEqual([
    ['a-1', true, false], ['gpt-4o', true, true], ['z-2', true, false],
  ]);
  await act(() => boxes[2].click());
  await click($('.fetch-add'));
  expect(models()).toEqual(['gpt-4o', 'o3', 'a-1']);
  expect(saved()[0].models![2]).toEqual({ id: 'a-1', contextLen: 0, outputLen: 0, tags: null });
  expect($('.dialog')).toBeNull();

  await click($('[data-model=gpt-4o] button'));
  await click($('.model-probe'));
  expect(fake.callsOf('ProbeModel')).toEqual([['openai', 'gpt-4o']]);
  expect($<HTMLInputElement>('input[name=tag-tools]')!.checked).toBe(false);
  expect($<HTMLInputElement>('input[name=tag-vision]')!.checked).toBe(true);
  expect($('.probe-result')?.textContent).toBe('模型列表：存在工具调用：不支持视觉：未知');
  await type('input[name=contextLen]', '128');
  await click($('.model-save'));
  expect(saved()[1].models![0]).toEqual({ id: 'gpt-4o', contextLen: 128, outputLen: 0, tags: ['vision'] });

  await click($('[data-model=o3] .danger'));
  expect(models()).toEqual(['gpt-4o', 'a-1']);
  await click($('.model-reset'));
  expect(saved()[3].models).toEqual(rows[0].models);
  expect(models()).toEqual(['gpt-4o', 'o3']);
});

test('the checks store pending edits first and show the answer or the refusal', async () => {
  let answer: () => string = () => '连接成功 ✓';
  fake.handle('TestProviderConnection', () => answer());
  await open();
  await type('input[name=apiKey]', KEY);
  await click($('.provider-test'));
  expect(fake.calls.map((c) => c.method).slice(-3)).toEqual(['SaveProviderConfig', 'GetAllProviders', 'TestProviderConnection']);
  expect($('.provider-status')?.textContent).toBe('连接成功 ✓');

  answer = () => { throw new Error('API 密钥无效 (401 Unauthorized)'); };
  await click($('.provider-test'));
  expect(saved()).toHaveLength(1); // nothing pending the second time
  expect($('.provider-status.error-text')?.textContent).toBe('连接测试失败：API 密钥无效 (401 Unauthorized)');
});

test('a custom provider is checked against the list, added without models, then deleted', async () => {
  await open();
  await click($('.provider-add-custom'));
  expect($<HTMLInputElement>('.dialog input[name=icon]')!.value).toBe('🔌');
  expect($<HTMLInputElement>('.dialog input[name=color]')!.value).toBe('#888888');
  expect([...root.querySelectorAll('.dialog select[name=apiType] option')].map((o) => o.textContent)).toEqual(['openai', 'anthropic', 'google', 'custom']);

  await type('.dialog input[name=id]', ' OPENAI ');
  await type('.dialog input[name=name]', 'Local');
  await click($('.custom-add'));
  expect($('.dialog .error-text')?.textContent).toBe('供应商 ID 已存在: OPENAI');
  await type('.dialog input[name=id]', 'local');
  await type('.dialog input[name=name]', ' deepseek');
  await click($('.custom-add'));
  expect($('.dialog .error-text')?.textContent).toBe('供应商名称已存在: deepseek');
  expect(fake.callsOf('AddCustomProvider')).toEqual([]);

  await type('.dialog input[name=name]', 'Local');
  await type('.dialog input[name=host]', 'http://127.0.0.1:9/v1');
  await type('.dialog select[name=apiType]', 'custom', 'change');
  await click($('.custom-add'));
  expect(fake.callsOf('AddCustomProvider')).toEqual([[{
    id: 'local', name: 'Local', description: '', icon: '🔌', color: '#888888', defaultHost: 'http://127.0.0.1:9/v1',
    docsUrl: '', apiType: 'custom', models: [], isCustom: true,
  }]]);
  expect($('.dialog')).toBeNull();
  expect($('.provider-editor')?.getAttribute('data-provider')).toBe('local');
  expect($('.model-reset')).toBeNull();
  expect($<HTMLSelectElement>('select[name=apiType]')!.value).toBe('custom');

  await click($('.provider-delete'));
  await click(root.querySelector('.dialog .danger'));
  expect(fake.callsOf('DeleteCustomProvider')).toEqual([['local']]);
  expect($('.provider-editor')?.getAttribute('data-provider')).toBe('openai');
  expect(root.querySelectorAll('.provider-item')).toHaveLength(2);
});

test('the key reaches no console line', async () => {
  const spies = (['log', 'info', 'warn', 'error', 'debug'] as const).map((k) => vi.spyOn(console, k));
  fake.handle('TestProviderConnection', () => { throw new Error('连接失败: refused'); });
  await open();
  await type('input[name=apiKey]', KEY);
  await click($('.provider-save'));
  await click($('.provider-test'));
  for (const spy of spies) {
    expect(JSON.stringify(spy.mock.calls)).not.toContain(KEY);
    spy.mockRestore();
  }
});

test('what is typed before the editor has settled is kept', async () => {
  // In the window the editor's effects run a frame after it shows; here they are held
  // until a key has been pressed in between, which they must not undo.
  let answer: ((v: ProviderView[]) => void) | undefined;
  fake.handle('GetAllProviders', () => new Promise<ProviderView[]>((r) => (answer = r)));
  const held: (() => void)[] = [];
  const before = options.requestAnimationFrame;
  render(<ProvidersPage />, root);
  while (!answer) await new Promise((r) => setTimeout(r, 0));
  options.requestAnimationFrame = (run) => void held.push(run);
  try {
    answer(rows.map(view));
    while (!$('input[name=apiKey]')) await new Promise((r) => setTimeout(r, 0));
    const key = $<HTMLInputElement>('input[name=apiKey]')!;
    key.value = 's';
    key.dispatchEvent(new Event('input', { bubbles: true }));
    await new Promise((r) => setTimeout(r, 0));
    expect(held.length).toBeGreaterThan(0);
  } finally {
    options.requestAnimationFrame = before;
  }
  await act(() => held.forEach((run) => run()));
  expect($<HTMLInputElement>('input[name=apiKey]')!.value).toBe('s');
});

import { afterEach, beforeEach, expect, test } from 'vitest';
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { setBridge } from '../../api/bridge';
import { FakeBridge } from '../../api/fake';
import type { Topic } from '../../api/types';
import { sessionStates, topics, usages } from '../../state/topics';
import { selectedTopicId } from '../../state/ui';
import { Sidebar } from './Sidebar';

function topic(id: string, name: string, extra: Partial<Topic> = {}): Topic {
  return {
    id, name, description: '', workDir: '/w', toolId: 'sh', modelId: '', providerId: '',
    mode: 'simple', sessionType: 'cli', hookCreated: false, tag: '',
    lastReplyAt: '0001-01-01T00:00:00Z', lastActivityAt: '0001-01-01T00:00:00Z', createdAt: '', updatedAt: '',
    ...extra,
  };
}

let root: HTMLElement;
let store: Topic[];
let fake: FakeBridge;
let failNextCreate = '';

const flush = () => act(async () => { for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0)); });
const $ = <T extends Element = HTMLElement>(sel: string) => root.querySelector(sel) as T | null;
const byText = (text: string, sel = 'button') =>
  [...root.querySelectorAll<HTMLElement>(sel)].find((e) => e.textContent?.trim() === text)!;
async function click(el: Element) { await act(() => { (el as HTMLElement).click(); }); await flush(); }
async function type(sel: string, value: string, event = 'input') {
  const el = $<HTMLInputElement>(sel)!;
  await act(() => { el.value = value; el.dispatchEvent(new Event(event, { bubbles: true })); });
}
const rows = () => [...root.querySelectorAll('.topic-row .topic-name')].map((e) => e.textContent);

beforeEach(() => {
  store = [topic('t-old', '旧话题', { alias: '别名' })];
  failNextCreate = '';
  fake = new FakeBridge()
    .handle('ListTopics', () => store.slice())
    .handle('GetTagOrder', () => null)
    .handle('GetAllSessionStates', () => [])
    .handle('GetAllTags', () => [])
    .handle('GetModes', () => [
      { id: 'simple', name: '简单应用', description: '' },
      { id: 'large', name: '超大型项目', description: '' },
    ])
    .handle('GetSettings', () => ({
      tools: [
        { id: 'sh', name: 'Shell', enabled: true, acpCommand: '', acpArgs: null },
        { id: 'orvane', name: 'Orvane', enabled: true, acpCommand: 'orvane', acpArgs: ['acp'] },
        { id: 'off', name: 'Off', enabled: false },
      ],
    }))
    .handle('GetAllProviders', () => [
      { id: 'p1', name: 'One', icon: '1', models: [{ id: 'm1', contextLen: 0, outputLen: 0, tags: null }] },
      { id: 'p2', name: 'Two', icon: '2', models: null },
    ])
    .handle('CheckExistingHooks', () => true)
    .handle('CreateTopic', (name: string, description: string, workDir: string, toolId: string,
      modelId: string, providerId: string, mode: string, sessionType: string) => {
      if (failNextCreate) { const m = failNextCreate; failNextCreate = ''; throw new Error(m); }
      const t = topic('t-new', name, { description, workDir, toolId, modelId, providerId, mode, sessionType });
      store.unshift(t);
      return t;
    })
    .handle('DeleteTopic', (id: string) => { store = store.filter((t) => t.id !== id); return null; });
  setBridge(fake);
  root = document.createElement('div');
  document.body.appendChild(root);
});

afterEach(async () => {
  await act(() => render(null, root));
  root.remove();
  setBridge(null);
  topics.value = [];
  sessionStates.value = {};
  usages.value = {};
  selectedTopicId.value = '';
});

test('create through the form, with the hub error shown in place first; then delete with confirmation', async () => {
  await act(() => render(<Sidebar />, root));
  await flush();
  expect(rows()).toEqual(['别名']);
  expect($('.topic-realname')?.textContent).toBe('旧话题');

  fake.emit('session:state', { topicId: 't-old', state: 'running', status: 'acp busy' });
  await flush();
  expect($('.state-badge')?.textContent).toBe('回答中');

  await click(byText('新建话题'));
  const options = [...root.querySelectorAll('select[name=toolId] option')].map((o) => o.textContent);
  expect(options).toEqual(['Shell', 'Orvane']);
  expect($<HTMLSelectElement>('select[name=sessionType]')!.value).toBe('cli');

  await type('input[name=name]', '新话题');
  await type('input[name=workDir]', '/w/new');
  await act(() => { $('input[name=workDir]')!.dispatchEvent(new FocusEvent('blur')); });
  await flush();
  expect(fake.callsOf('CheckExistingHooks')).toEqual([['/w/new']]);
  await type('select[name=toolId]', 'orvane', 'change');
  expect($<HTMLSelectElement>('select[name=sessionType]')!.value).toBe('acp');
  await type('select[name=mode]', 'large', 'change');
  const values = (sel: string) => [...root.querySelectorAll<HTMLOptionElement>(`${sel} option`)].map((o) => o.value);
  expect(values('select[name=providerId]')).toEqual(['', 'p1', 'p2']);
  await type('select[name=providerId]', 'p1', 'change');
  expect(values('select[name=modelId]')).toEqual(['', 'm1']);
  await type('select[name=modelId]', 'm1', 'change');
  await type('select[name=providerId]', 'p2', 'change');
  expect($<HTMLSelectElement>('select[name=modelId]')!.value).toBe('');
  await type('select[name=providerId]', 'p1', 'change');
  await type('select[name=modelId]', 'm1', 'change');
  const overwrite = $<HTMLInputElement>('input[name=overwriteHooks]')!;
  await act(() => { overwrite.click(); });

  failNextCreate = '无法创建工作目录: 权限不够';
  await click(byText('创建'));
  expect($('.dialog .error-text')?.textContent).toBe('无法创建工作目录: 权限不够');
  expect(rows()).toEqual(['别名']);

  await click(byText('创建'));
  expect(fake.callsOf('CreateTopic')[1]).toEqual(['新话题', '', '/w/new', 'orvane', 'm1', 'p1', 'large', 'acp', true]);
  expect($('.dialog')).toBeNull();
  expect(rows()).toEqual(['新话题', '别名']);
  expect(selectedTopicId.value).toBe('t-new');
  expect($('.topic-row.selected .topic-name')?.textContent).toBe('新话题');

  await click($('[data-topic-id="t-new"] .topic-menu-button')!);
  await click(byText('删除'));
  expect($('.dialog')?.textContent).toContain('确定删除话题“新话题”吗？');
  expect(fake.callsOf('DeleteTopic')).toEqual([]);
  await click(byText('删除', '.dialog button'));
  expect(fake.callsOf('DeleteTopic')).toEqual([['t-new']]);
  expect($('.dialog')).toBeNull();
  expect(rows()).toEqual(['别名']);
  expect(selectedTopicId.value).toBe('');
});

test('a refused delete keeps the dialog with the hub text', async () => {
  fake.handle('DeleteTopic', (id: string) => { throw new Error(`话题 ${id} 不存在`); });
  await act(() => render(<Sidebar />, root));
  await flush();
  await click($('.topic-menu-button')!);
  await click(byText('删除'));
  await click(byText('删除', '.dialog button'));
  expect($('.dialog .error-text')?.textContent).toBe('话题 t-old 不存在');
  await click(byText('取消'));
  expect($('.dialog')).toBeNull();
  expect(rows()).toEqual(['别名']);
});

test('the project file is edited without its passwords and checked before saving', async () => {
  const stored = { toolId: 'sh', sshCreds: { 'u@h:22': { password: 'geheim' } } };
  fake
    .handle('GetAllTopicUsage', () => ({ 't-old': { contextUsed: 50, contextSize: 200, totalTokens: 50 } }))
    .handle('GetUserRules', () => ({ userRules: '', machineRules: '' }))
    .handle('GetProjectRules', () => ({ globalRules: '', directoryRules: null }))
    .handle('GetProjectConfig', () => stored)
    .handle('SaveProjectConfig', () => null);
  await act(() => render(<Sidebar />, root));
  await flush();
  expect($('.topic-usage')?.textContent).toBe('上下文 25%');
  await click($('.topic-menu-button')!);
  await click(byText('项目设置'));
  await click(byText('配置', '[role=tab]'));
  const area = $<HTMLTextAreaElement>('textarea[name=projectConfig]')!;
  expect(area.value).not.toContain('geheim');

  await type('textarea[name=projectConfig]', '{"toolId": ');
  await click(byText('保存', '.tab-body button'));
  expect($('.tab-body .error-text')?.textContent).toContain('JSON 格式错误');
  expect(fake.callsOf('SaveProjectConfig')).toEqual([]);

  await type('textarea[name=projectConfig]', '{"toolId": "orvane"}');
  await click(byText('保存', '.tab-body button'));
  expect(fake.callsOf('SaveProjectConfig')).toEqual([['t-old', { toolId: 'orvane', sshCreds: stored.sshCreds }]]);
  expect($('.tab-body .ok-text')?.textContent).toBe('项目配置已保存');
});

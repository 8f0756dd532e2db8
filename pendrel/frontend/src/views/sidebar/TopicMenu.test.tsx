// The sidebar's topic menu, its dialogs' focus and the search across topics, as the user
// reaches them from the sidebar.
import { afterEach, beforeEach, expect, test } from 'vitest';
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { setBridge } from '../../api/bridge';
import { FakeBridge } from '../../api/fake';
import type { Topic } from '../../api/types';
import { sessionStates, topics, usages } from '../../state/topics';
import { selectedTopicId } from '../../state/ui';
import { jumpTo } from '../conversation/controller';
import { Sidebar } from './Sidebar';

function topic(id: string, name: string, sessionType: string): Topic {
  return {
    id, name, description: '', workDir: `/w/${id}`, toolId: 'sh', modelId: '', providerId: '',
    mode: 'simple', sessionType, hookCreated: false, tag: '',
    lastReplyAt: '0001-01-01T00:00:00Z', lastActivityAt: '0001-01-01T00:00:00Z', createdAt: '', updatedAt: '',
  };
}

let root: HTMLElement;
let store: Topic[];
let fake: FakeBridge;

const flush = () => act(async () => { for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0)); });
const $ = <T extends HTMLElement = HTMLElement>(sel: string) => document.querySelector(sel) as T | null;
const focused = () => document.activeElement as HTMLElement;
const byText = (text: string, sel = 'button') =>
  [...document.querySelectorAll<HTMLElement>(sel)].find((e) => e.textContent?.trim() === text)!;
async function click(el: HTMLElement) {
  await act(() => { el.focus(); el.click(); });
  await flush();
}
async function key(k: string) {
  await act(() => { focused().dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true })); });
  await flush();
}
// Typing into the focused field, as the user does: whatever has the focus gets the text.
async function typeHere(text: string) {
  const el = focused() as HTMLInputElement;
  await act(() => { el.value = text; el.dispatchEvent(new Event('input', { bubbles: true })); });
}
const menuButton = (id: string) => $(`[data-topic-id="${id}"] .topic-menu-button`)!;

beforeEach(async () => {
  store = [topic('t-cli', '终端话题', 'cli'), topic('t-acp', '代理话题', 'acp')];
  fake = new FakeBridge()
    .handle('ListTopics', () => store.slice())
    .handle('GetTagOrder', () => null)
    .handle('GetAllSessionStates', () => [])
    .handle('GetAllTags', () => [])
    .handle('GetModes', () => [])
    .handle('GetSettings', () => ({ tools: [{ id: 'sh', name: 'Shell', enabled: true }] }))
    .handle('RenameTopic', (id: string, name: string) => {
      store = store.map((t) => (t.id === id ? { ...t, name } : t));
      return null;
    })
    .handle('MoveTopic', () => null)
    .handle('SearchChatHistoryPaged', () => ({
      results: [{ topicId: 't-acp', topicName: '代理话题', turnId: 'turn-7', question: '怎么部署', answer: '先构建', timestamp: '2026-01-02T03:04:05Z', matchType: 'question' }],
      hasMore: false,
      total: 1,
    }));
  setBridge(fake);
  root = document.createElement('div');
  document.body.appendChild(root);
  await act(() => render(<Sidebar />, root));
  await flush();
});

afterEach(async () => {
  await act(() => render(null, root));
  root.remove();
  setBridge(null);
  topics.value = [];
  sessionStates.value = {};
  usages.value = {};
  selectedTopicId.value = '';
  jumpTo.value = null;
});

test('"⋯" opens a popup menu of the topic; Esc and a click outside close it', async () => {
  await click(menuButton('t-acp'));
  const menu = $('[role=menu]')!;
  expect(menu.classList.contains('popup-menu')).toBe(true);
  // Outside the row: the row does not grow a block of buttons.
  expect($('[data-topic-id="t-acp"]')!.parentElement!.contains(menu)).toBe(false);
  expect([...menu.querySelectorAll('[role=menuitem]')].map((b) => b.textContent)).toEqual([
    '新建子话题', '编辑', '重命名', '设置别名', '设置标签', '项目设置', '会话 ID', '打开会话目录',
    '清除会话', '定时任务', '上移', '下移', '移到最前', '移到最后', '删除',
  ]);
  expect(menuButton('t-acp').getAttribute('aria-expanded')).toBe('true');
  expect(focused().textContent).toBe('新建子话题');

  await key('Escape');
  expect($('[role=menu]')).toBeNull();
  expect(focused()).toBe(menuButton('t-acp'));
  expect(menuButton('t-acp').getAttribute('aria-expanded')).toBe('false');

  await click(menuButton('t-acp'));
  await act(() => { $('.sidebar-title')!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true })); });
  await flush();
  expect($('[role=menu]')).toBeNull();

  // Another topic's button moves the menu to that topic.
  await click(menuButton('t-acp'));
  await act(() => { menuButton('t-cli').dispatchEvent(new MouseEvent('mousedown', { bubbles: true })); });
  await click(menuButton('t-cli'));
  expect($('[role=menu]')).not.toBeNull();
  expect(menuButton('t-cli').getAttribute('aria-expanded')).toBe('true');
  expect(menuButton('t-acp').getAttribute('aria-expanded')).toBe('false');
});

test('rename from the menu: its field has the focus, the name is saved, the focus returns to "⋯"', async () => {
  await click(menuButton('t-cli'));
  await key('ArrowDown');
  await key('ArrowDown');
  expect(focused().textContent).toBe('重命名');
  await click(focused());
  expect($('[role=menu]')).toBeNull();
  expect($('.dialog')?.getAttribute('aria-label')).toBe('重命名话题');
  expect((focused() as HTMLInputElement).value).toBe('终端话题');

  await typeHere('新名字');
  await click(byText('确定'));
  expect(fake.callsOf('RenameTopic')).toEqual([['t-cli', '新名字']]);
  expect($('.dialog')).toBeNull();
  expect($('[data-topic-id="t-cli"] .topic-name')?.textContent).toBe('新名字');
  expect(focused()).toBe(menuButton('t-cli'));
});

test('a menu move runs once and closes the menu', async () => {
  await click(menuButton('t-acp'));
  await click(byText('移到最前', '[role=menuitem]'));
  expect(fake.callsOf('MoveTopic')).toEqual([['t-acp', 'top']]);
  expect($('[role=menu]')).toBeNull();
});

test('each dialog after the first gets the focus on its first field, and Esc closes it', async () => {
  const opener = byText('新建话题');
  await click(opener);
  expect($<HTMLInputElement>('.dialog input[name=name]')).toBe(focused());
  await key('Escape');
  expect($('.dialog')).toBeNull();
  expect(focused()).toBe(opener);

  await click(byText('导入'));
  expect($<HTMLInputElement>('.dialog input[name=workDir]')).toBe(focused());
  await key('Escape');
  expect($('.dialog')).toBeNull();

  await click(opener);
  expect($<HTMLInputElement>('.dialog input[name=name]')).toBe(focused());
});

test('search from the sidebar with a terminal topic selected covers all topics; a hit opens its topic', async () => {
  selectedTopicId.value = 't-cli';
  await flush();
  await click(byText('搜索', '.sidebar-head button'));
  const dialog = $('.search-dialog')!;
  expect(dialog.textContent).toContain('终端话题没有可搜索的聊天记录');
  expect(dialog.querySelector('input[type=checkbox]')).toBeNull();
  expect(focused()).toBe(dialog.querySelector('.conv-search-input'));

  await typeHere('部署');
  await click(byText('搜索', '.search-dialog button'));
  expect(fake.callsOf('SearchChatHistoryPaged')).toEqual([[[], '部署', null, 0, 100]]);
  await click($('.conv-search-hit')!);
  expect(selectedTopicId.value).toBe('t-acp');
  expect(jumpTo.value).toEqual({ topicId: 't-acp', turnId: 'turn-7' });
  expect($('.search-dialog')).toBeNull();
});

test('search from the sidebar with an agent topic selected can keep to it; its own hit moves it', async () => {
  selectedTopicId.value = 't-acp';
  await flush();
  await click(byText('搜索', '.sidebar-head button'));
  const all = $<HTMLInputElement>('.search-dialog input[type=checkbox]')!;
  await act(() => { all.checked = false; all.dispatchEvent(new Event('change', { bubbles: true })); });
  $<HTMLInputElement>('.conv-search-input')!.focus();
  await typeHere('部署');
  await click(byText('搜索', '.search-dialog button'));
  expect(fake.callsOf('SearchChatHistoryPaged')).toEqual([[['t-acp'], '部署', null, 0, 100]]);
  await click($('.conv-search-hit')!);
  expect(selectedTopicId.value).toBe('t-acp');
  expect(jumpTo.value).toEqual({ topicId: 't-acp', turnId: 'turn-7' });
  expect($('.search-dialog')).toBeNull();
});

import { afterEach, beforeEach, expect, test } from 'vitest';
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { setBridge } from '../../api/bridge';
import { FakeBridge } from '../../api/fake';
import type { AgentConfig, AgentMessage, Topic } from '../../api/types';
import { AssistantPanel } from './AssistantPanel';

const topic = { id: 't1', name: '助手话题', toolId: 'pendrel-agent', sessionType: 'cli', workDir: '/w' } as Topic;
const msg = (id: string, role: 'user' | 'assistant', content: string): AgentMessage => ({ id, role, content, modelId: role === 'user' ? '' : 'gpt-4o', keyInfo: '', createdAt: '' });
const kHostile = '<img src=x onerror="window.__pwned=1"> <script>window.__pwned=2</script> **bold**';

let fake: FakeBridge;
let root: HTMLDivElement;
let history: AgentMessage[];
let config: Partial<AgentConfig>;

beforeEach(() => {
  history = [];
  config = { models: [{ providerId: 'p', modelId: 'gpt-4o' }] };
  fake = new FakeBridge()
    .handle('AgentGetHistory', () => history)
    .handle('AgentGetConfig', () => config)
    .handle('AgentSaveConfig', () => null)
    .handle('AgentSendMessage', () => null)
    .handle('AgentStopStream', () => null)
    .handle('AgentClearHistory', () => null)
    .handle('GetAllProviders', () => [
      { id: 'p', name: 'P', models: [{ id: 'gpt-4o', tags: null }, { id: 'gpt-4o-mini', tags: null }, { id: 'emb', modelType: 'embedding', tags: null }] },
    ]);
  setBridge(fake);
  root = document.createElement('div');
  document.body.appendChild(root);
  delete (window as { __pwned?: number }).__pwned;
});

afterEach(() => {
  render(null, root);
  root.remove();
});

const settle = () => act(async () => void (await new Promise((r) => setTimeout(r, 0))));
const $ = (css: string) => root.querySelector<HTMLElement>(css);
const $$ = (css: string) => [...root.querySelectorAll<HTMLElement>(css)];

async function open() {
  await act(async () => void render(<AssistantPanel topic={topic} />, root));
  await settle();
}
async function emit(kind: string, value: unknown) {
  await act(async () => fake.emit(`agent:${kind}:${topic.id}`, value));
}

test('stored messages show; hostile HTML in an answer and a question is text, Markdown is rendered', async () => {
  history = [msg('u1', 'user', kHostile), msg('a1', 'assistant', kHostile)];
  await open();
  expect($('.assistant-user-text')!.textContent).toBe(kHostile);
  const answer = $('.assistant-answer .assistant-md')!;
  expect(answer.querySelector('img, script')).toBeNull();
  expect(answer.textContent).toContain('<img src=x onerror="window.__pwned=1">');
  expect(answer.textContent).toContain('<script>window.__pwned=2</script>');
  expect(answer.querySelector('strong')!.textContent).toBe('bold');
  expect((window as { __pwned?: number }).__pwned).toBeUndefined();
});

test('a sent message streams its answer live with its tool call, then stop and clear', async () => {
  await open();
  const input = $('textarea[name=assistantInput]') as HTMLTextAreaElement;
  await act(async () => {
    input.value = '列出文件';
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
  await act(async () => $('.assistant-send')!.click());
  expect(fake.callsOf('AgentSendMessage')).toEqual([['t1', '列出文件']]);
  await emit('user', msg('u1', 'user', '列出文件'));
  expect($('[data-testid=assistant-live]')).not.toBeNull();
  expect($('.assistant-stop')).not.toBeNull();
  await emit('tool_start', { callId: 'c1', name: 'shell_execute', args: { command: 'ls' } });
  expect($('.assistant-tool')!.dataset.state).toBe('running');
  await emit('tool_done', { callId: 'c1', name: 'shell_execute', success: true, timeMs: 7, snippet: 'a.txt' });
  expect($('.assistant-tool')!.dataset.state).toBe('ok');
  expect($('.assistant-tool-snippet')!.textContent).toBe('a.txt');
  await emit('token', '**H');
  await emit('token', 'i**');
  await act(async () => void (await new Promise((r) => setTimeout(r, 50)))); // shown once a frame
  expect($('[data-testid=assistant-live] strong')!.textContent).toBe('Hi');
  await emit('done', msg('a1', 'assistant', '**Hi**'));
  expect($$('.assistant-answer').length).toBe(1);
  expect($('.assistant-tool')).not.toBeNull(); // the tool call stays above its answer
  // The next answer is stopped: the panel is idle at once, the partial text follows.
  await emit('user', msg('u2', 'user', '再来'));
  await emit('token', 'Par');
  await act(async () => $('.assistant-stop')!.click());
  expect(fake.callsOf('AgentStopStream')).toEqual([['t1']]);
  expect($('[data-testid=assistant-live]')).toBeNull();
  expect($('.assistant-send')).not.toBeNull();
  await emit('done', msg('a2', 'assistant', 'Par'));
  expect($$('.assistant-answer .assistant-md').map((a) => a.textContent!.trim())).toEqual(['Hi', 'Par']);
  await act(async () => $('.assistant-clear')!.click());
  expect(fake.callsOf('AgentClearHistory')).toEqual([['t1']]);
  expect($$('.assistant-msg')).toEqual([]);
});

test('a refused message shows the hub\'s error', async () => {
  fake.handle('AgentSendMessage', () => {
    throw new Error('未配置模型');
  });
  await open();
  const input = $('textarea[name=assistantInput]') as HTMLTextAreaElement;
  await act(async () => {
    input.value = 'hi';
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
  await act(async () => $('.assistant-send')!.click());
  await settle();
  expect($('[data-testid=assistant-error]')!.textContent).toBe('未配置模型');
});

test('the model bar saves the order: a chip picked answers, one added goes last, one removed is gone', async () => {
  config = { models: [{ providerId: 'p', modelId: 'gpt-4o' }] };
  await open();
  expect($$('.assistant-model-add option').map((o) => o.textContent)).toEqual(['＋ 添加模型', 'P / gpt-4o-mini']);
  const add = $('.assistant-model-add') as HTMLSelectElement;
  await act(async () => {
    add.value = '0';
    add.dispatchEvent(new Event('change', { bubbles: true }));
  });
  const saved = () => (fake.callsOf('AgentSaveConfig').at(-1)![1] as AgentConfig).models.map((m) => m.modelId);
  expect(saved()).toEqual(['gpt-4o', 'gpt-4o-mini']);
  await settle();
  await act(async () => ($$('.assistant-model-use')[1] as HTMLButtonElement).click());
  expect(saved()).toEqual(['gpt-4o-mini', 'gpt-4o']);
  await settle();
  await act(async () => ($$('.assistant-model-remove')[1] as HTMLButtonElement).click());
  expect(saved()).toEqual(['gpt-4o-mini']);
});

test('the settings form saves every field', async () => {
  await open();
  await act(async () => $('.assistant-settings-toggle')!.click());
  const set = async (name: string, value: string | boolean) => {
    const el = $(`.assistant-settings [name=${name}]`) as HTMLInputElement;
    await act(async () => {
      if (typeof value === 'boolean') {
        el.checked = value;
        el.dispatchEvent(new Event('change', { bubbles: true }));
      } else {
        el.value = value;
        el.dispatchEvent(new Event(el.tagName === 'SELECT' ? 'change' : 'input', { bubbles: true }));
      }
    });
  };
  expect(($('.assistant-settings [name=searchApiKey]') as HTMLInputElement).type).toBe('password');
  await set('temperature', '0.2');
  await set('maxTokens', '1000');
  await set('systemPrompt', '简短回答');
  await set('enableSearch', false);
  await set('execMode', 'disabled');
  await set('searchApiKey', 'tvly-x');
  await act(async () => $('.assistant-settings-save')!.click());
  await settle();
  expect(fake.callsOf('AgentSaveConfig').at(-1)![1]).toEqual({ models: [{ providerId: 'p', modelId: 'gpt-4o' }], temperature: 0.2, maxTokens: 1000, systemPrompt: '简短回答', enableSearch: false, execMode: 'disabled', searchApiKey: 'tvly-x' });
  expect($('.assistant-settings')).toBeNull();
});

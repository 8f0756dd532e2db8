// The built-in assistant of a topic: it talks to a configured model directly, without an
// agent process. The model bar (the first model answers), the settings of the topic's
// work folder, the messages (answers as sanitised Markdown), the tool calls of the answer
// being written, stop and clear. Live from the hub's "agent:*:<topic id>" events; the
// stored history is read when the panel opens. It is the whole view of a topic of the
// built-in tool and a side panel of every other topic (Dock.tsx).
import { useSignal } from '@preact/signals';
import { useEffect, useLayoutEffect, useRef } from 'preact/hooks';
import { call, errorText, on } from '../../api/bridge';
import type { AgentConfig, ProviderView, Topic } from '../../api/types';
import { renderMarkdown } from '../../lib/markdown';
import { MessageMedia } from '../media/Media';
import { useChatLaunch } from '../launch/useChatLaunch';
import {
  type ChatEvent,
  type ModelRef,
  type ToolCall,
  addModel,
  chooseModel,
  configOf,
  emptyChat,
  foldChat,
  kEventKinds,
  removeModel,
  toolName,
  toolSummary,
} from './chat';
import './assistant.css';

interface ModelOption extends ModelRef {
  label: string;
}

// The chat models of every provider, for the model bar's add choice.
function modelOptions(providers: ProviderView[]): ModelOption[] {
  const out: ModelOption[] = [];
  for (const p of providers) {
    for (const m of p.models ?? []) {
      if (m.modelType) continue; // embedding and rerank models do not chat
      out.push({ providerId: p.id, modelId: m.id, label: `${p.name || p.id} / ${m.displayName || m.id}` });
    }
  }
  return out;
}

function refLabel(ref: ModelRef, options: ModelOption[]): string {
  return options.find((o) => o.providerId === ref.providerId && o.modelId === ref.modelId)?.label ?? `${ref.providerId} / ${ref.modelId}`;
}

function ModelBar(props: { config: AgentConfig; options: ModelOption[]; disabled: boolean; onChange: (models: ModelRef[]) => void }) {
  const { config, options } = props;
  const addable = options.filter((o) => !config.models.some((m) => m.providerId === o.providerId && m.modelId === o.modelId));
  return (
    <div class="assistant-models" data-testid="assistant-models">
      {config.models.length === 0 && <span class="muted">未配置模型</span>}
      {config.models.map((m, i) => (
        <span key={`${m.providerId}/${m.modelId}`} class={`assistant-model${i === 0 ? ' active' : ''}`} data-model={m.modelId}>
          <button
            type="button"
            class="assistant-model-use"
            disabled={props.disabled || i === 0}
            title={i === 0 ? '由这个模型回答' : '改由这个模型回答'}
            onClick={() => props.onChange(chooseModel(config.models, m))}
          >
            {refLabel(m, options)}
          </button>
          <button type="button" class="assistant-model-remove" aria-label="移除模型" title="移除" disabled={props.disabled} onClick={() => props.onChange(removeModel(config.models, m))}>
            ×
          </button>
        </span>
      ))}
      <select
        class="assistant-model-add"
        aria-label="添加模型"
        value=""
        disabled={props.disabled || addable.length === 0}
        onChange={(e) => {
          const o = addable[Number(e.currentTarget.value)];
          e.currentTarget.value = '';
          if (o) props.onChange(addModel(config.models, { providerId: o.providerId, modelId: o.modelId }));
        }}
      >
        <option value="">＋ 添加模型</option>
        {addable.map((o, i) => (
          <option key={`${o.providerId}/${o.modelId}`} value={String(i)}>
            {o.label}
          </option>
        ))}
      </select>
    </div>
  );
}

function SettingsForm(props: { config: AgentConfig; onSave: (c: AgentConfig) => Promise<boolean>; onClose: () => void }) {
  const form = useSignal<AgentConfig>(props.config);
  const busy = useSignal(false);
  const set = (patch: Partial<AgentConfig>) => (form.value = { ...form.value, ...patch });
  const f = form.value;
  const save = async () => {
    busy.value = true;
    try {
      if (await props.onSave(form.value)) props.onClose();
    } finally {
      busy.value = false;
    }
  };
  return (
    <form
      class="assistant-settings"
      data-testid="assistant-settings"
      onSubmit={(e) => {
        e.preventDefault();
        void save();
      }}
    >
      <label class="field">
        <span>温度（负数表示不发送）</span>
        <input name="temperature" type="number" step="0.1" value={String(f.temperature)} onInput={(e) => set({ temperature: Number(e.currentTarget.value) })} />
      </label>
      <label class="field">
        <span>最大输出 tokens</span>
        <input name="maxTokens" type="number" step="1" min="0" value={String(f.maxTokens)} onInput={(e) => set({ maxTokens: Math.trunc(Number(e.currentTarget.value)) || 0 })} />
      </label>
      <label class="field wide">
        <span>系统提示词（留空则用默认）</span>
        <textarea name="systemPrompt" rows={3} value={f.systemPrompt} onInput={(e) => set({ systemPrompt: e.currentTarget.value })} />
      </label>
      <label class="check">
        <input name="enableSearch" type="checkbox" checked={f.enableSearch} onChange={(e) => set({ enableSearch: e.currentTarget.checked })} />
        <span>允许网络搜索</span>
      </label>
      <label class="field">
        <span>命令执行</span>
        <select name="execMode" value={f.execMode} onChange={(e) => set({ execMode: e.currentTarget.value })}>
          <option value="auto">自动执行（在工作目录中运行模型给出的命令）</option>
          <option value="disabled">不执行命令</option>
          {f.execMode !== 'auto' && f.execMode !== 'disabled' && <option value={f.execMode}>执行前确认（暂不提供命令工具）</option>}
        </select>
      </label>
      <label class="field">
        <span>Tavily 搜索 Key（留空则用 DuckDuckGo）</span>
        <input name="searchApiKey" type="password" autocomplete="off" value={f.searchApiKey} onInput={(e) => set({ searchApiKey: e.currentTarget.value })} />
      </label>
      <div class="actions">
        <button type="button" onClick={props.onClose}>
          取消
        </button>
        <button type="submit" class="assistant-settings-save" disabled={busy.value}>
          保存设置
        </button>
      </div>
    </form>
  );
}

function ToolCalls({ tools }: { tools: ToolCall[] }) {
  if (tools.length === 0) return null;
  return (
    <div class="assistant-tools">
      {tools.map((t, i) => {
        const state = !t.done ? 'running' : t.done.success ? 'ok' : 'failed';
        return (
          <div key={`${t.callId}-${i}`} class={`assistant-tool tool-${state}`} data-tool={t.name} data-state={state}>
            <span class="assistant-tool-name">{toolName(t.name)}</span>
            <code class="assistant-tool-args">{toolSummary(t)}</code>
            <span class="assistant-tool-state">
              {!t.done ? '运行中…' : t.done.success ? `完成 · ${t.done.timeMs} ms` : `失败 · ${t.done.timeMs} ms`}
            </span>
            {t.done?.snippet && <pre class="assistant-tool-snippet">{t.done.snippet}</pre>}
            {t.done?.error && <div class="assistant-tool-error error-text">{t.done.error}</div>}
          </div>
        );
      })}
    </div>
  );
}

function Answer(props: { text: string; streaming?: boolean; modelId?: string; id?: string; workDir?: string }) {
  return (
    <div class="assistant-msg assistant-answer" data-id={props.id}>
      <div class={`conv-md assistant-md${props.streaming ? ' streaming' : ''}`} dangerouslySetInnerHTML={{ __html: renderMarkdown(props.text) }} />
      {!props.streaming && <MessageMedia text={props.text} workDir={props.workDir} />}
      {props.modelId && <div class="assistant-msg-meta">{props.modelId}</div>}
    </div>
  );
}

const nextFrame = (fn: () => void): number =>
  typeof requestAnimationFrame === 'function' ? requestAnimationFrame(fn) : (setTimeout(fn, 16) as unknown as number);

// Within this distance of the bottom the list follows new text.
const kFollowPx = 80;

export function AssistantPanel(props: { topic: Topic; docked?: boolean; onClose?: () => void }) {
  const { topic } = props;
  const chat = useSignal(emptyChat());
  const config = useSignal<AgentConfig | null>(null);
  const providers = useSignal<ProviderView[]>([]);
  const draft = useSignal('');
  const showSettings = useSignal(false);
  const note = useSignal(''); // failures of the panel's own calls
  const listRef = useRef<HTMLDivElement>(null);
  const launch = useChatLaunch(topic, listRef);
  const follow = useRef(true);
  // Tokens come by the hundred a second: they are gathered and shown once a frame, since
  // each showing renders the answer's whole Markdown again. Every other event shows the
  // gathered text first, so the order holds.
  const pending = useRef('');
  const flushTimer = useRef<number | null>(null);
  const flush = () => {
    flushTimer.current = null;
    if (!pending.current) return;
    const text = pending.current;
    pending.current = '';
    chat.value = foldChat(chat.value, { kind: 'token', text });
  };
  const apply = (e: ChatEvent) => {
    if (e.kind === 'token') {
      if (typeof e.text !== 'string' || !chat.value.live) return;
      pending.current += e.text;
      if (flushTimer.current === null) flushTimer.current = nextFrame(flush);
      return;
    }
    flush();
    chat.value = foldChat(chat.value, e);
  };

  const loadHistory = () =>
    call('AgentGetHistory', topic.id).then(
      (list) => apply({ kind: 'history', messages: list }),
      (e) => (note.value = errorText(e)),
    );

  useEffect(() => {
    chat.value = emptyChat();
    config.value = null;
    // Subscribed before the history is read, so no event falls in between.
    const offs = kEventKinds.map((kind) =>
      on(`agent:${kind}:${topic.id}`, (value) => {
        switch (kind) {
          case 'user':
            follow.current = true;
            return apply({ kind, message: value });
          case 'token':
            return apply({ kind, text: value });
          case 'tool_start':
          case 'tool_done':
            return apply({ kind, event: value });
          case 'done':
            return apply({ kind, message: value });
          case 'error':
            return apply({ kind, text: value });
        }
      }),
    );
    void loadHistory();
    call('AgentGetConfig', topic.id).then(
      (c) => (config.value = configOf(c)),
      (e) => (note.value = errorText(e)),
    );
    call('GetAllProviders').then(
      (list) => (providers.value = list ?? []),
      () => {},
    );
    return () => {
      offs.forEach((off) => off());
      pending.current = '';
    };
  }, [topic.id]);

  const state = chat.value;
  useLayoutEffect(() => {
    const el = listRef.current;
    if (el && follow.current) el.scrollTop = el.scrollHeight;
  }, [state]);

  const saveConfig = async (next: AgentConfig): Promise<boolean> => {
    note.value = '';
    try {
      await call('AgentSaveConfig', topic.id, next);
      config.value = next;
      return true;
    } catch (e) {
      note.value = errorText(e);
      return false;
    }
  };

  const send = async () => {
    const text = draft.value;
    if (!text.trim() || chat.value.live) return;
    note.value = '';
    follow.current = true;
    draft.value = '';
    try {
      await call('AgentSendMessage', topic.id, text);
    } catch (e) {
      apply({ kind: 'error', text: errorText(e) });
    }
  };

  const stop = async () => {
    try {
      await call('AgentStopStream', topic.id);
      apply({ kind: 'stopped' });
    } catch (e) {
      note.value = errorText(e);
    }
  };

  const clear = async () => {
    note.value = '';
    try {
      await call('AgentClearHistory', topic.id);
      apply({ kind: 'cleared' });
    } catch (e) {
      note.value = errorText(e);
    }
  };

  const onScroll = () => {
    const el = listRef.current;
    if (el) follow.current = el.scrollHeight - el.scrollTop - el.clientHeight < kFollowPx;
  };

  const options = modelOptions(providers.value);
  const cfg = config.value;
  const live = state.live;
  const error = note.value || state.error;
  return (
    <div class={`assistant-panel${props.docked ? ' docked' : ''}`} data-testid="assistant-panel">
      <header class="assistant-bar">
        <div class="assistant-title">
          <span class="assistant-name">{props.docked ? '内置助手' : topic.alias || topic.name}</span>
          {!props.docked && <span class="assistant-kind">内置助手</span>}
          {live && <span class="assistant-busy">回答中…</span>}
        </div>
        <div class="assistant-actions">
          <button type="button" class={`assistant-settings-toggle${showSettings.value ? ' active' : ''}`} disabled={!cfg} onClick={() => (showSettings.value = !showSettings.value)}>
            设置
          </button>
          <button type="button" class="assistant-clear" disabled={state.messages.length === 0 && !live} onClick={() => void clear()} title="删除这个工作目录的助手聊天记录">
            清空
          </button>
          {props.onClose && (
            <button type="button" class="assistant-close" aria-label="关闭助手" title="关闭" onClick={props.onClose}>
              ×
            </button>
          )}
        </div>
        {cfg && <ModelBar config={cfg} options={options} disabled={!!live} onChange={(models) => void saveConfig({ ...cfg, models })} />}
      </header>
      {showSettings.value && cfg && <SettingsForm config={cfg} onSave={saveConfig} onClose={() => (showSettings.value = false)} />}
      {error && (
        <div class="assistant-error error-text" role="alert" data-testid="assistant-error">
          {error}
        </div>
      )}
      <div class="assistant-list" ref={listRef} onScroll={onScroll} onClick={launch.onClick} data-testid="assistant-list">
        {state.messages.length === 0 && !live && <div class="assistant-empty muted">向内置助手提问：它直接调用所选模型，可搜索网络、在工作目录中运行命令。</div>}
        {state.messages.map((m) =>
          m.role === 'user' ? (
            <div key={m.id} class="assistant-msg assistant-user" data-id={m.id}>
              <div class="assistant-user-text">{m.content}</div>
              <MessageMedia text={m.content} workDir={topic.workDir} />
            </div>
          ) : (
            <div key={m.id} class="assistant-turn">
              <ToolCalls tools={state.toolsOf[m.id] ?? []} />
              <Answer id={m.id} text={m.content} modelId={m.modelId} workDir={topic.workDir} />
            </div>
          ),
        )}
        {live && (
          <div class="assistant-turn live" data-testid="assistant-live">
            <ToolCalls tools={live.tools} />
            {live.text ? <Answer text={live.text} streaming /> : <div class="assistant-thinking muted">思考中…</div>}
          </div>
        )}
      </div>
      {launch.popup}
      <div class="assistant-composer">
        <textarea
          name="assistantInput"
          rows={2}
          placeholder="输入消息，Enter 发送，Shift+Enter 换行"
          value={draft.value}
          onInput={(e) => (draft.value = e.currentTarget.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
              e.preventDefault();
              void send();
            }
          }}
        />
        {live ? (
          <button type="button" class="assistant-stop danger" onClick={() => void stop()}>
            停止
          </button>
        ) : (
          <button type="button" class="assistant-send" disabled={!draft.value.trim()} onClick={() => void send()}>
            发送
          </button>
        )}
      </div>
    </div>
  );
}

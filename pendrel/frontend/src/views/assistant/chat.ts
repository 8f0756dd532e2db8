// What the assistant panel shows of one topic: the stored messages, the answer being
// written (its text so far and its tool calls) and the last failure, folded from the
// stored history and the hub's "agent:*:<topic id>" events. Pure: the panel keeps one
// ChatState in a signal and replaces it with each fold.
import type { AgentConfig, AgentMessage } from '../../api/types';

export interface ToolCall {
  callId: string;
  name: string;
  args: Record<string, unknown>;
  // Set by "agent:tool_done:"; absent while the tool runs.
  done?: { success: boolean; timeMs: number; snippet?: string; error?: string };
}

export interface LiveAnswer {
  text: string;
  tools: ToolCall[];
}

export interface ChatState {
  messages: AgentMessage[];
  // Tool calls shown above the answer that made them; kept for this window only (the
  // history stores the texts alone).
  toolsOf: Record<string, ToolCall[]>;
  live: LiveAnswer | null; // an answer under way
  error: string;
}

export function emptyChat(): ChatState {
  return { messages: [], toolsOf: {}, live: null, error: '' };
}

export type ChatEvent =
  | { kind: 'history'; messages: AgentMessage[] | null }
  | { kind: 'user'; message: unknown }
  | { kind: 'token'; text: unknown }
  | { kind: 'tool_start'; event: unknown }
  | { kind: 'tool_done'; event: unknown }
  | { kind: 'done'; message: unknown }
  | { kind: 'error'; text: unknown }
  // The user stopped the answer: the panel is idle at once, since a stop before any text
  // ends the answer without an event. A partial answer still comes as "done".
  | { kind: 'stopped' }
  | { kind: 'cleared' };

// The events of one topic, in the order a listener subscribes to them.
export const kEventKinds = ['user', 'token', 'tool_start', 'tool_done', 'done', 'error'] as const;

function obj(v: unknown): Record<string, unknown> | null {
  if (typeof v === 'string') {
    try {
      v = JSON.parse(v);
    } catch {
      return null;
    }
  }
  return v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
}

const str = (v: unknown) => (typeof v === 'string' ? v : '');

function messageOf(v: unknown): AgentMessage | null {
  const o = obj(v);
  if (!o || !str(o.id)) return null;
  return {
    id: str(o.id),
    role: o.role === 'user' ? 'user' : 'assistant',
    content: str(o.content),
    modelId: str(o.modelId),
    keyInfo: str(o.keyInfo),
    createdAt: str(o.createdAt),
  };
}

function append(list: AgentMessage[], m: AgentMessage): AgentMessage[] {
  return list.some((x) => x.id === m.id) ? list : [...list, m];
}

export function foldChat(s: ChatState, e: ChatEvent): ChatState {
  switch (e.kind) {
    case 'history': {
      // Messages of this window not yet in the file (an answer that ended meanwhile) stay.
      const stored = (e.messages ?? []).map(messageOf).filter((m): m is AgentMessage => m !== null);
      const ids = new Set(stored.map((m) => m.id));
      const texts = new Set(stored.filter((m) => m.role === 'assistant').map((m) => m.content));
      const kept = s.messages.filter((m) => !ids.has(m.id) && !(m.id.startsWith('unsaved:') && texts.has(m.content)));
      return { ...s, messages: [...stored, ...kept] };
    }
    case 'user': {
      const m = messageOf(e.message);
      if (!m) return s;
      return { ...s, messages: append(s.messages, m), live: { text: '', tools: [] }, error: '' };
    }
    case 'token':
      if (!s.live || typeof e.text !== 'string') return s;
      return { ...s, live: { ...s.live, text: s.live.text + e.text } };
    case 'tool_start': {
      const o = obj(e.event);
      if (!s.live || !o) return s;
      const call: ToolCall = { callId: str(o.callId), name: str(o.name), args: obj(o.args) ?? {} };
      return { ...s, live: { ...s.live, tools: [...s.live.tools, call] } };
    }
    case 'tool_done': {
      const o = obj(e.event);
      if (!s.live || !o) return s;
      const done = {
        success: o.success === true,
        timeMs: typeof o.timeMs === 'number' ? o.timeMs : 0,
        snippet: str(o.snippet) || undefined,
        error: str(o.error) || undefined,
      };
      // The last call of that id without an outcome: a model may reuse ids across rounds.
      const tools = [...s.live.tools];
      for (let i = tools.length - 1; i >= 0; --i) {
        if (tools[i].callId === str(o.callId) && !tools[i].done) {
          tools[i] = { ...tools[i], done };
          break;
        }
      }
      return { ...s, live: { ...s.live, tools } };
    }
    case 'done': {
      const m = messageOf(e.message);
      if (!m) return { ...s, live: null };
      const tools = s.live?.tools ?? [];
      // An empty answer is not stored; shown it would vanish at the next reload.
      const messages = m.content ? append(s.messages, m) : s.messages;
      return { ...s, messages, toolsOf: tools.length ? { ...s.toolsOf, [m.id]: tools } : s.toolsOf, live: null };
    }
    case 'error': {
      // The text that came before the failure stays in view; the hub stores it too.
      const partial = s.live?.text ?? '';
      const messages = partial
        ? [...s.messages, { id: `unsaved:${s.messages.length}`, role: 'assistant' as const, content: partial, modelId: '', keyInfo: '', createdAt: '' }]
        : s.messages;
      return { ...s, messages, live: null, error: str(e.text) || '回答失败' };
    }
    case 'stopped':
      return { ...s, live: null };
    case 'cleared':
      return emptyChat();
  }
}

// ---- the model bar ----

export interface ModelRef {
  providerId: string;
  modelId: string;
}

const same = (a: ModelRef, b: ModelRef) => a.providerId === b.providerId && a.modelId === b.modelId;

// The chosen model answers: it moves to the front, the others keep their order.
export function chooseModel(models: ModelRef[], chosen: ModelRef): ModelRef[] {
  return [chosen, ...models.filter((m) => !same(m, chosen))];
}

export function removeModel(models: ModelRef[], gone: ModelRef): ModelRef[] {
  return models.filter((m) => !same(m, gone));
}

// A model added at the end; one already there stays where it is.
export function addModel(models: ModelRef[], added: ModelRef): ModelRef[] {
  return models.some((m) => same(m, added)) ? models : [...models, added];
}

// The configuration as the hub answers it, with every field the panel edits present.
export function configOf(c: Partial<AgentConfig> | null | undefined): AgentConfig {
  return {
    models: Array.isArray(c?.models) ? c!.models.filter((m) => m && m.providerId && m.modelId) : [],
    temperature: typeof c?.temperature === 'number' ? c.temperature : 0.7,
    maxTokens: typeof c?.maxTokens === 'number' ? c.maxTokens : 4096,
    systemPrompt: c?.systemPrompt ?? '',
    enableSearch: c?.enableSearch ?? true,
    execMode: c?.execMode || 'auto',
    searchApiKey: c?.searchApiKey ?? '',
  };
}

// The tool calls' one-line summary: the command of a shell call, the query of a search.
export function toolSummary(t: ToolCall): string {
  const a = t.args;
  if (typeof a.command === 'string') return a.command;
  if (typeof a.query === 'string') return a.query;
  const text = JSON.stringify(a);
  return text === '{}' ? '' : text;
}

export function toolName(name: string): string {
  if (name === 'shell_execute') return '执行命令';
  if (name === 'web_search') return '网络搜索';
  return name;
}

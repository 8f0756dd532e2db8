// The live conversation on the page: the items the hub keeps for a topic, and the same
// folding of agent events into them that the hub applies, so the page shows what the
// hub stores without asking again after every chunk. Pure: every step returns a new
// state and leaves the old one alone.

import type { ConversationItem, ConvToolInfo, TokenUsage } from '../../api/types';

export interface ToolInfo extends ConvToolInfo {
  refused?: boolean; // its permission was refused or dismissed: settles "failed"
}

export type Usage = TokenUsage;

// An item as the hub keeps it (ConversationItem), with what the page adds to its tool.
export interface Item extends ConversationItem {
  tool?: ToolInfo;
}

export interface PlanEntry {
  content: string;
  status?: string;
  priority?: string;
}

export interface LiveState {
  items: Item[];
  turnId: string; // the open turn, "" when none
  question: string; // prompt of the open turn
  reopened: boolean; // opened again for late output: open, but not busy
  cancelledEnds: number; // late prompt ends of cancelled prompts still to come
  plan: PlanEntry[] | null;
}

export type LiveEvent =
  | { kind: 'start'; turnId: string; text: string }
  | { kind: 'abort'; turnId: string }
  | { kind: 'cancel' }
  | { kind: 'delta'; text: string }
  | { kind: 'thinking'; text: string }
  | { kind: 'message_end' }
  | { kind: 'tool'; update: Record<string, unknown> }
  | { kind: 'refused'; callId: string }
  | { kind: 'usage'; usage: Usage }
  | { kind: 'user_msg'; text: string }
  | { kind: 'prompt_done'; payload: string }
  | { kind: 'disconnected' }
  | { kind: 'outcome'; turnId: string; outcome: string }
  | { kind: 'plan'; entries: PlanEntry[] };

export function emptyState(): LiveState {
  return { items: [], turnId: '', question: '', reopened: false, cancelledEnds: 0, plan: null };
}

// A state for items read from the hub; turnId/question describe its open turn, if any.
export function stateFrom(items: Item[], open?: { turnId: string; question: string; busy: boolean }): LiveState {
  const s = emptyState();
  s.items = items;
  if (open && open.turnId) {
    s.turnId = open.turnId;
    s.question = open.question;
    s.reopened = !open.busy;
  }
  return s;
}

export function isBusy(s: LiveState): boolean {
  return s.turnId !== '' && !s.reopened;
}

const INTERRUPTED = '[Request interrupted by user]';
const INTERRUPTED_HINT = '*(上次请求已中断)*';
const NO_REPLY = '(no response from agent)';
const CANCELLED = '{"stopReason":"cancelled"}';
const AGENT_GONE = '{"stopReason":"error","error":"agent 连接已断开"}';

let hintSeq = 0;
function uniqueSuffix(): string {
  hintSeq += 1;
  return `${Date.now()}${String(hintSeq).padStart(6, '0')}`;
}

// Items of the open turn, newest first, until the first item of another turn (the whole
// list when no turn is open).
function indicesInTurn(s: LiveState): number[] {
  const out: number[] = [];
  for (let i = s.items.length - 1; i >= 0; i--) {
    if (s.turnId !== '' && (s.items[i].turnId ?? '') !== s.turnId) break;
    out.push(i);
  }
  return out;
}

function markDoneInTurn(s: LiveState, type: string): void {
  for (const i of indicesInTurn(s)) {
    const it = s.items[i];
    if (it.type === type && !it.done) s.items[i] = { ...it, done: true };
  }
}

// The next item number of a kind in the open turn: one past the highest in the list, so
// a turn opened again for late output continues its numbering.
function nextSeq(s: LiveState, kind: string): number {
  const prefix = `${s.turnId}.${kind}.`;
  let max = 0;
  for (const it of s.items) {
    if (!it.id.startsWith(prefix)) continue;
    const n = Number(it.id.slice(prefix.length));
    if (Number.isInteger(n) && n > max) max = n;
  }
  return max + 1;
}

function reopenLastTurn(s: LiveState): void {
  if (s.turnId !== '') return;
  let turn = '';
  for (let i = s.items.length - 1; i >= 0 && !turn; i--) turn = s.items[i].turnId ?? '';
  if (!turn) return;
  const user = s.items.find((it) => it.turnId === turn && it.type === 'user');
  s.turnId = turn;
  s.reopened = true;
  s.question = user ? user.content : '';
}

function streamText(s: LiveState, type: 'assistant' | 'thinking', chunk: string): void {
  reopenLastTurn(s);
  for (const i of indicesInTurn(s)) {
    const it = s.items[i];
    if (it.type === type && !it.done) {
      s.items[i] = { ...it, content: it.content + chunk };
      return;
    }
  }
  markDoneInTurn(s, type === 'assistant' ? 'thinking' : 'assistant');
  const kind = type === 'assistant' ? 'res' : 'think';
  const item: Item = { id: `${s.turnId}.${kind}.${nextSeq(s, kind)}`, type, content: chunk, done: false };
  if (s.turnId) item.turnId = s.turnId;
  s.items.push(item);
}

function text(v: unknown): string {
  return typeof v === 'string' ? v : '';
}

function sortKeys(v: unknown): unknown {
  if (Array.isArray(v)) return v.map(sortKeys);
  if (v && typeof v === 'object') {
    const out: Record<string, unknown> = {};
    for (const k of Object.keys(v as object).sort()) out[k] = sortKeys((v as Record<string, unknown>)[k]);
    return out;
  }
  return v;
}

// The text of a tool update's content: strings as they are, text blocks joined by line
// feeds; diffs, terminals and the like carry no text.
export function contentText(content: unknown): string {
  if (content === undefined || content === null || content === '') return '';
  if (typeof content === 'string') return content;
  if (!Array.isArray(content)) return JSON.stringify(content);
  const parts: string[] = [];
  for (const el of content) {
    if (!el || typeof el !== 'object') continue;
    const e = el as Record<string, unknown>;
    if (e.type === 'text' && text(e.text)) parts.push(text(e.text));
    else if (e.type === 'content' && e.content && typeof e.content === 'object') {
      const t = text((e.content as Record<string, unknown>).text);
      if (t) parts.push(t);
    }
  }
  return parts.join('\n');
}

export function rawOutputText(raw: unknown): string {
  if (raw === undefined || raw === null || raw === '') return '';
  if (typeof raw === 'string') return raw;
  if (typeof raw === 'object' && !Array.isArray(raw)) {
    const o = raw as Record<string, unknown>;
    for (const k of ['output', 'stdout', 'text']) if (text(o[k])) return text(o[k]);
    return JSON.stringify(sortKeys(o), null, 2);
  }
  return JSON.stringify(raw);
}

function applyTool(s: LiveState, u: Record<string, unknown>): void {
  reopenLastTurn(s);
  const callId = text(u.toolCallId) || text(u.callId);
  if (!callId) return;
  const kind = text(u.kind) || text(u.title) || 'tool';
  markDoneInTurn(s, 'assistant');
  markDoneInTurn(s, 'thinking');
  // Agents number their calls per turn ("call_1" again in the next one): a call id names a
  // tool of the open turn only, or this turn's tool would update an older turn's card.
  let index = s.items.findIndex((it) => it.type === 'tool' && it.tool?.id === callId && (it.turnId ?? '') === s.turnId);
  if (index < 0) {
    const item: Item = {
      id: `${s.turnId}.tool.${nextSeq(s, 'tool')}`,
      type: 'tool',
      content: '',
      done: false,
      tool: { id: callId, tool: kind, status: 'pending' },
    };
    if (text(u.title)) item.tool!.title = text(u.title);
    if (s.turnId) item.turnId = s.turnId;
    s.items.push(item);
    index = s.items.length - 1;
  }
  const item = { ...s.items[index] };
  const tool: ToolInfo = { ...item.tool! };
  if (text(u.title)) tool.title = text(u.title);
  if (kind !== 'tool') tool.tool = kind;
  if ('rawInput' in u && u.rawInput !== undefined) {
    tool.input = u.rawInput === null ? '' : u.rawInput;
  }
  const updateText = contentText(u.content) || rawOutputText(u.rawOutput);
  const status = text(u.status);
  switch (text(u.sessionUpdate)) {
    case 'tool_call':
    case 'tool_call_end':
      if (status === 'failed') {
        tool.status = 'error';
        tool.error = updateText;
      } else if (status === 'completed') tool.status = 'completed';
      else if (tool.status === 'pending') tool.status = 'running';
      if (updateText && tool.status !== 'error') tool.output = updateText;
      break;
    case 'tool_call_start':
      tool.status = 'pending';
      break;
    case 'tool_call_update':
      tool.status = status === 'completed' ? 'completed' : status === 'failed' ? 'error' : 'running';
      if (updateText) {
        if (tool.status === 'error') tool.error = updateText;
        else tool.output = updateText;
      }
      break;
  }
  if (tool.status === 'completed' || tool.status === 'error') item.done = true;
  item.tool = tool;
  s.items[index] = item;
}

function closeAll(s: LiveState): void {
  s.items = s.items.map((it) => {
    const open = it.type === 'tool' && it.tool && ['running', 'pending', 'in_progress'].includes(it.tool.status);
    if (it.done && !open) return it;
    const next = { ...it, done: true };
    if (open) next.tool = { ...it.tool!, status: it.tool!.refused ? 'failed' : 'completed' };
    return next;
  });
}

function closeTurn(s: LiveState): void {
  s.turnId = '';
  s.question = '';
  s.reopened = false;
}

function endPrompt(s: LiveState, payload: string): void {
  closeAll(s);
  if (s.question !== '') {
    const replied = indicesInTurn(s).some((i) => s.items[i].type === 'assistant' && s.items[i].content !== '');
    if (!replied) {
      let error = NO_REPLY;
      try {
        const p = JSON.parse(payload);
        if (p && typeof p === 'object' && text(p.error)) error = p.error;
      } catch {
        // Not JSON: the general hint.
      }
      const hint: Item = { id: `hint-${uniqueSuffix()}`, type: 'assistant', content: `*${error}*`, done: true };
      if (s.turnId) hint.turnId = s.turnId;
      s.items.push(hint);
    }
  }
  closeTurn(s);
}

// Prompt ends the agent delivers outside a prompt call (a spontaneous end or a usage
// update) are not the late answer of a cancelled prompt.
function isPromptResult(payload: string): boolean {
  try {
    const p = JSON.parse(payload);
    if (!p || typeof p !== 'object' || Array.isArray(p)) return true;
    return p.spontaneous !== true && !('sessionUpdate' in p);
  } catch {
    return true;
  }
}

export function fold(prev: LiveState, ev: LiveEvent): LiveState {
  const s: LiveState = { ...prev, items: prev.items.slice() };
  switch (ev.kind) {
    case 'start':
      if (s.items.some((it) => it.id === `user-${ev.turnId}`)) return prev;
      s.turnId = ev.turnId;
      s.question = ev.text;
      s.reopened = false;
      s.plan = null; // a plan belongs to the turn that made it
      s.items.push({ id: `user-${ev.turnId}`, type: 'user', content: ev.text, turnId: ev.turnId, done: true });
      break;
    case 'abort':
      if (ev.turnId !== s.turnId) return prev;
      s.items = s.items.filter((it) => (it.turnId ?? '') !== ev.turnId);
      closeTurn(s);
      break;
    case 'cancel':
      if (!isBusy(s)) return prev;
      endPrompt(s, CANCELLED);
      s.cancelledEnds += 1;
      break;
    case 'delta':
      streamText(s, 'assistant', ev.text);
      break;
    case 'thinking':
      streamText(s, 'thinking', ev.text);
      break;
    case 'message_end':
      markDoneInTurn(s, 'assistant');
      markDoneInTurn(s, 'thinking');
      break;
    case 'tool':
      applyTool(s, ev.update);
      break;
    case 'refused': {
      // As the hub does: a tool of the open turn whose permission the user refused.
      const i = s.turnId ? indicesInTurn(s).find((j) => s.items[j].tool?.id === ev.callId) : undefined;
      if (i === undefined) return prev;
      s.items[i] = { ...s.items[i], tool: { ...s.items[i].tool!, refused: true } };
      break;
    }
    case 'usage':
      for (let i = s.items.length - 1; i >= 0; i--) {
        if (s.items[i].type === 'assistant') {
          s.items[i] = { ...s.items[i], usage: ev.usage };
          break;
        }
      }
      break;
    case 'user_msg':
      if (ev.text === INTERRUPTED) {
        s.items.push({ id: `hint-${uniqueSuffix()}`, type: 'assistant', content: INTERRUPTED_HINT, done: true });
      } else if (s.items.some((it) => it.type === 'user' && it.content === ev.text)) {
        return prev;
      } else {
        s.items.push({ id: `user-restore-${uniqueSuffix()}`, type: 'user', content: ev.text, done: true });
      }
      break;
    case 'prompt_done':
      if (s.cancelledEnds > 0 && isPromptResult(ev.payload)) {
        s.cancelledEnds -= 1;
        break;
      }
      endPrompt(s, ev.payload);
      break;
    case 'disconnected':
      if (isBusy(s)) endPrompt(s, AGENT_GONE);
      s.cancelledEnds = 0;
      if (s.turnId) {
        closeAll(s);
        closeTurn(s);
      }
      break;
    case 'outcome': {
      const i = s.items.findIndex((it) => it.id === `user-${ev.turnId}`);
      if (i < 0) return prev;
      s.items[i] = { ...s.items[i], outcome: ev.outcome };
      break;
    }
    case 'plan':
      s.plan = ev.entries;
      break;
  }
  return s;
}

// Payloads arrive as JSON text, or for a few events as the object itself.
function parseObject(data: unknown): Record<string, unknown> | null {
  if (data && typeof data === 'object' && !Array.isArray(data)) return data as Record<string, unknown>;
  if (typeof data !== 'string') return null;
  try {
    const v = JSON.parse(data);
    return v && typeof v === 'object' && !Array.isArray(v) ? v : null;
  } catch {
    return null;
  }
}

function planEntries(v: unknown): PlanEntry[] | null {
  if (!Array.isArray(v)) return null;
  return v
    .filter((e) => e && typeof e === 'object')
    .map((e) => ({ content: text(e.content), status: text(e.status) || undefined, priority: text(e.priority) || undefined }));
}

// The fold step of one "acp:<type>:<topic>" event with its text payload; null for events
// that do not change the conversation.
export function eventOf(type: string, value: unknown): LiveEvent | null {
  const data = typeof value === 'string' ? value : value === undefined || value === null ? '' : JSON.stringify(value);
  switch (type) {
    case 'delta':
    case 'thinking':
      return { kind: type, text: data };
    case 'message_end':
    case 'disconnected':
      return { kind: type };
    case 'prompt_done':
      return { kind: 'prompt_done', payload: data };
    case 'tool': {
      const u = parseObject(data);
      return u ? { kind: 'tool', update: u } : null;
    }
    case 'tool_refused': {
      const callId = text(parseObject(data)?.toolCallId);
      return callId ? { kind: 'refused', callId } : null;
    }
    case 'msg_usage': {
      const u = parseObject(data)?.usage;
      if (!u || typeof u !== 'object') return null;
      const n = (k: string) => Number((u as Record<string, unknown>)[k]) || 0;
      return { kind: 'usage', usage: { inputTokens: n('inputTokens'), outputTokens: n('outputTokens'), totalTokens: n('totalTokens') } };
    }
    case 'user_msg': {
      const o = parseObject(value);
      return o ? { kind: 'user_msg', text: text(o.text) } : { kind: 'user_msg', text: data };
    }
    case 'turn_outcome': {
      const o = parseObject(value);
      return o && text(o.turnId) && text(o.outcome) ? { kind: 'outcome', turnId: text(o.turnId), outcome: text(o.outcome) } : null;
    }
    case 'remote_user': {
      const o = parseObject(value);
      return o && text(o.turnId) ? { kind: 'start', turnId: text(o.turnId), text: text(o.text) } : null;
    }
    case 'plan':
    case 'ext_update': {
      const entries = planEntries(parseObject(data)?.entries);
      return entries ? { kind: 'plan', entries } : null;
    }
  }
  return null;
}

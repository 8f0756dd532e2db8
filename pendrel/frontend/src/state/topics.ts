// The topic list as the hub stores it, the tag order, and each topic's live session state.
// Every view reads topics from here; the sidebar changes them through the hub and reloads.
// The hub sends no event when topics change, so the list is reloaded after each change made
// here and whenever an event names a topic the page has not seen (one made by a bridge
// client, for instance).
import { signal } from '@preact/signals';
import { call, errorText, on } from '../api/bridge';
import type { HubCall } from '../api/methods';
import type { SessionState, Topic, TopicUsage } from '../api/types';

export type { TopicUsage } from '../api/types';

export interface LiveState {
  state: string;
  status: string;
}

export const topics = signal<Topic[]>([]);
export const tagOrder = signal<string[]>([]);
// Topic id -> the last state its session announced.
export const sessionStates = signal<Record<string, LiveState>>({});
// The text of the last failed load; empty once a load succeeds.
export const topicsError = signal<string>('');
// Topic id -> the context and token figures its agent last reported.
export const usages = signal<Record<string, TopicUsage>>({});

export function topicById(id: string): Topic | undefined {
  return topics.value.find((t) => t.id === id);
}

export function liveState(id: string): LiveState | undefined {
  return sessionStates.value[id];
}

// ---- pure logic -------------------------------------------------------------------------

export interface TopicNode {
  topic: Topic;
  children: TopicNode[];
}

export interface TagGroup {
  tag: string; // "" for topics without a tag
  nodes: TopicNode[];
}

// Groups the top-level topics by tag: tags of the tag order first, in that order, then the
// other tags in ascending order, then the untagged topics. Inside a group and under each
// parent the stored order holds. A sub-topic whose parent is gone (deleting a parent keeps
// its children) stands as a top-level topic of its own tag, so no topic is ever hidden.
export function buildTree(list: readonly Topic[], order: readonly string[] | null): TagGroup[] {
  const ids = new Set(list.map((t) => t.id));
  const nodes = new Map<string, TopicNode>();
  for (const t of list) nodes.set(t.id, { topic: t, children: [] });
  const roots: TopicNode[] = [];
  for (const t of list) {
    const node = nodes.get(t.id)!;
    if (t.parentId && t.parentId !== t.id && ids.has(t.parentId)) {
      nodes.get(t.parentId)!.children.push(node);
    } else {
      roots.push(node);
    }
  }
  // A parent chain that loops back never reaches a root; such topics are shown at the top.
  const reached = new Set<string>();
  const walk = (n: TopicNode) => {
    if (reached.has(n.topic.id)) return;
    reached.add(n.topic.id);
    n.children.forEach(walk);
  };
  roots.forEach(walk);
  for (const t of list) {
    if (reached.has(t.id)) continue;
    const node = nodes.get(t.id)!;
    for (const other of nodes.values()) {
      other.children = other.children.filter((c) => c !== node);
    }
    roots.push(node);
    walk(node);
  }

  const byTag = new Map<string, TopicNode[]>();
  for (const n of roots) {
    const tag = n.topic.tag ?? '';
    if (!byTag.has(tag)) byTag.set(tag, []);
    byTag.get(tag)!.push(n);
  }
  const tags: string[] = [];
  for (const tag of order ?? []) {
    if (tag && byTag.has(tag) && !tags.includes(tag)) tags.push(tag);
  }
  const rest = [...byTag.keys()].filter((t) => t && !tags.includes(t)).sort(byteOrder);
  tags.push(...rest);
  if (byTag.has('')) tags.push('');
  return tags.map((tag) => ({ tag, nodes: byTag.get(tag)! }));
}

// The short context figure of a row ("上下文 42%"), the token total when the agent told no
// context size, nothing without figures.
export function usageLabel(u: TopicUsage | undefined): string {
  if (!u) return '';
  if (u.contextSize > 0) {
    const pct = Math.min(100, Math.round((u.contextUsed / u.contextSize) * 100));
    return `上下文 ${pct}%`;
  }
  if (u.totalTokens > 0) return `${compactCount(u.totalTokens)} tokens`;
  return '';
}

export function usageTitle(u: TopicUsage | undefined): string {
  if (!u) return '';
  const parts = [`上下文 ${u.contextUsed} / ${u.contextSize || '?'}`, `输入 ${u.inputTokens}`, `输出 ${u.outputTokens}`];
  if (u.cost) parts.push(`费用 ${u.cost}`);
  return parts.join('，');
}

const USAGE_EVENT = 'acp:usage_state:';

// Folds one "acp:usage_state:<topicId>" event (the figures as JSON text) into the usage map;
// the same map for other events and for text that is no figures.
export function foldUsage(
  all: Record<string, TopicUsage>,
  event: unknown,
  payload: unknown,
): Record<string, TopicUsage> {
  if (typeof event !== 'string' || !event.startsWith(USAGE_EVENT)) return all;
  const id = event.slice(USAGE_EVENT.length);
  let u: unknown = payload;
  if (typeof payload === 'string') {
    try {
      u = JSON.parse(payload);
    } catch {
      return all;
    }
  }
  if (!id || !u || typeof u !== 'object' || typeof (u as TopicUsage).contextUsed !== 'number') return all;
  return { ...all, [id]: u as TopicUsage };
}

function compactCount(n: number): string {
  if (n >= 1_000_000) return `${(n / 1_000_000).toFixed(1)}M`;
  if (n >= 1000) return `${(n / 1000).toFixed(1)}k`;
  return String(n);
}

function byteOrder(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

export interface Badge {
  label: string;
  cls: string; // "waiting", "busy", "running", "idle", "error", "stopped", "none"
}

// How a session state is shown. An agent streaming its answer is "running" with the status
// "acp busy"; a terminal tool is "running" from start until it goes quiet. An agent that
// asked for a permission stands still until someone answers, whatever it reported last,
// so waiting comes first.
export function stateBadge(s: LiveState | undefined, waitingForPermission = false): Badge {
  if (waitingForPermission) return { label: '等待授权', cls: 'waiting' };
  switch (s?.state) {
    case 'running':
      return s.status === 'acp busy' ? { label: '回答中', cls: 'busy' } : { label: '运行中', cls: 'running' };
    case 'idle':
      return { label: '空闲', cls: 'idle' };
    case 'error':
      return { label: '出错', cls: 'error' };
    case 'stopped':
      return { label: '已停止', cls: 'stopped' };
    default:
      return { label: '', cls: 'none' };
  }
}

// Folds one "session:state" (or "session:stopped") payload into the state map. Answers the
// same map when nothing changes, so the signal does not fire for nothing.
export function foldSessionState(
  states: Record<string, LiveState>,
  payload: unknown,
): Record<string, LiveState> {
  const p = payload as Partial<SessionState> | null;
  if (!p || typeof p.topicId !== 'string' || !p.topicId || typeof p.state !== 'string') return states;
  const status = typeof p.status === 'string' ? p.status : '';
  const old = states[p.topicId];
  if (old && old.state === p.state && old.status === status) return states;
  return { ...states, [p.topicId]: { state: p.state, status } };
}

// Folds one "topic:activity" payload ({topicId, lastActivityAt}) into the topic list; the
// same list when the topic is unknown or the time unchanged.
export function foldActivity(list: Topic[], payload: unknown): Topic[] {
  const p = payload as { topicId?: unknown; lastActivityAt?: unknown } | null;
  if (!p || typeof p.topicId !== 'string' || typeof p.lastActivityAt !== 'string') return list;
  const i = list.findIndex((t) => t.id === p.topicId);
  if (i < 0 || list[i].lastActivityAt === p.lastActivityAt) return list;
  const next = list.slice();
  next[i] = { ...list[i], lastActivityAt: p.lastActivityAt };
  return next;
}

// The short time of a topic's last activity: the clock time today, else month and day,
// else the year too; nothing for the zero time the store writes before any activity.
export function activityLabel(at: string | undefined, now: Date): string {
  if (!at || at.startsWith('0001-')) return '';
  const d = new Date(at);
  if (Number.isNaN(d.getTime())) return '';
  const p2 = (n: number) => String(n).padStart(2, '0');
  if (d.toDateString() === now.toDateString()) return `${p2(d.getHours())}:${p2(d.getMinutes())}`;
  if (d.getFullYear() === now.getFullYear()) return `${p2(d.getMonth() + 1)}-${p2(d.getDate())}`;
  return `${d.getFullYear()}-${p2(d.getMonth() + 1)}-${p2(d.getDate())}`;
}

// The hub calls that move a topic one place among the topics shown beside it.
export type MovePlan = HubCall[];

export function planMove(list: readonly Topic[], id: string, dir: 'up' | 'down'): MovePlan {
  const siblings = siblingsOf(buildTree(list, null), id);
  const at = siblings.findIndex((t) => t.id === id);
  const other = siblings[dir === 'up' ? at - 1 : at + 1];
  return other ? planDrop(list, id, other.id) : [];
}

// The hub calls that put a topic where another one shown beside it stands (a drop in the
// sidebar): before it when moving up, after it when moving down. Topics that are not shown
// side by side give no calls. Top-level topics are reordered in one call; a sub-topic moves
// through the flat stored list, where its siblings may stand apart, one step per entry.
export function planDrop(list: readonly Topic[], id: string, targetId: string): MovePlan {
  if (id === targetId) return [];
  const me = list.find((t) => t.id === id);
  const siblings = siblingsOf(buildTree(list, null), id);
  const target = siblings.find((t) => t.id === targetId);
  if (!me || !target) return [];
  if (!me.parentId && !target.parentId) {
    const top = list.filter((t) => !t.parentId).map((t) => t.id);
    const from = top.indexOf(id);
    const to = top.indexOf(targetId);
    top.splice(from, 1);
    top.splice(from < to ? top.indexOf(targetId) + 1 : top.indexOf(targetId), 0, id);
    return [{ method: 'ReorderTopics', args: [top] }];
  }
  const i = list.findIndex((t) => t.id === id);
  const j = list.findIndex((t) => t.id === targetId);
  const dir = j < i ? 'up' : 'down';
  return Array.from({ length: Math.abs(i - j) }, (): HubCall => ({ method: 'MoveTopic', args: [id, dir] }));
}

function siblingsOf(groups: TagGroup[], id: string): Topic[] {
  const search = (nodes: TopicNode[]): Topic[] | null => {
    if (nodes.some((n) => n.topic.id === id)) return nodes.map((n) => n.topic);
    for (const n of nodes) {
      const found = search(n.children);
      if (found) return found;
    }
    return null;
  };
  for (const g of groups) {
    const found = search(g.nodes);
    if (found) return found;
  }
  return [];
}

// ---- hub traffic ------------------------------------------------------------------------

let inFlight: Promise<void> | null = null;
let again = false;

// Reads the topics, the tag order and the session states. Calls made while a load runs
// fold into one more load after it, so a burst of events costs two reads at most.
export function loadTopics(): Promise<void> {
  if (inFlight) {
    again = true;
    return inFlight;
  }
  inFlight = (async () => {
    do {
      again = false;
      try {
        const [list, order, states] = await Promise.all([
          call('ListTopics'),
          call('GetTagOrder').catch(() => null),
          call('GetAllSessionStates').catch(() => null),
        ]);
        topics.value = list ?? [];
        tagOrder.value = order ?? [];
        let folded = sessionStates.value;
        for (const s of states ?? []) folded = foldSessionState(folded, s);
        sessionStates.value = folded;
        topicsError.value = '';
      } catch (e) {
        topicsError.value = errorText(e);
      }
    } while (again);
  })().finally(() => {
    inFlight = null;
  });
  return inFlight;
}

// Reads every topic's usage figures; a failure keeps the figures shown.
export async function loadUsage(): Promise<void> {
  try {
    const all = await call('GetAllTopicUsage');
    usages.value = all ?? {};
  } catch {
    // Figures are a convenience; the list works without them.
  }
}

let usageTimer: ReturnType<typeof setTimeout> | null = null;

// Usage changes while an agent answers; one read a second at most follows state changes.
function scheduleUsage(): void {
  if (usageTimer) return;
  usageTimer = setTimeout(() => {
    usageTimer = null;
    void loadUsage();
  }, 1000);
}

// Stores a new tag order and shows it at once.
export async function saveTagOrder(order: string[]): Promise<void> {
  await call('SetTagOrder', order);
  tagOrder.value = order;
}

let unwatch: (() => void) | null = null;

// Subscribes once to the events that change topics or their states; the returned function
// unsubscribes. A second call while subscribed adds nothing.
export function watchTopics(): () => void {
  if (unwatch) return unwatch;
  const known = (id: unknown) => typeof id === 'string' && topics.value.some((t) => t.id === id);
  const onState = (payload: unknown) => {
    sessionStates.value = foldSessionState(sessionStates.value, payload);
    scheduleUsage();
    const id = (payload as SessionState | null)?.topicId;
    if (id && !known(id)) void loadTopics();
  };
  const offs = [
    on('session:state', onState),
    on('session:stopped', (payload: unknown) => {
      const id = (payload as { topicId?: unknown } | null)?.topicId;
      if (typeof id !== 'string') return;
      // A stop of an agent also arrives as "session:state" with its status; keep that.
      if (sessionStates.value[id]?.state === 'stopped') return;
      sessionStates.value = foldSessionState(sessionStates.value, { topicId: id, state: 'stopped', status: '' });
    }),
    on('*', (event: unknown, payload: unknown) => {
      const next = foldUsage(usages.value, event, payload);
      if (next !== usages.value) usages.value = next;
    }),
    on('topic:activity', (payload: unknown) => {
      const next = foldActivity(topics.value, payload);
      if (next !== topics.value) topics.value = next;
      const id = (payload as { topicId?: unknown } | null)?.topicId;
      if (typeof id === 'string' && !known(id)) void loadTopics();
    }),
  ];
  const off = () => {
    offs.forEach((f) => f());
    if (usageTimer) clearTimeout(usageTimer);
    usageTimer = null;
    if (unwatch === off) unwatch = null;
  };
  unwatch = off;
  return off;
}

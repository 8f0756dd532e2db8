// One open conversation: the hub calls and events behind the view, kept in signals. The
// view creates one per topic it shows and disposes of it when it goes.
import { computed, signal } from '@preact/signals';
import { call, errorText, on } from '../../api/bridge';
import type { Topic } from '../../api/types';
import { liveState } from '../../state/topics';
import { emptyState, eventOf, fold, isBusy, Item, LiveEvent, LiveState, stateFrom } from './fold';
import { emptySession, mergeSession, SessionInfo } from './session';
import { clearPermissions, permissionOf, permissionsOf, removePermission, watchPermissions, watchTopic } from './permissions';

export type { PermissionRequest } from './permissions';

export interface TopicUsage {
  contextUsed?: number;
  contextSize?: number;
  inputTokens?: number;
  outputTokens?: number;
  totalTokens?: number;
  cost?: number;
}

// Where a search hit sends the next opened conversation.
export const jumpTo = signal<{ topicId: string; turnId: string } | null>(null);

const NEWEST_TURNS = 10;
const PAGE_TURNS = 8;
const AROUND_HIT = 5;

// Agent events that carry no conversation change but something to show.
const NOTICE_EVENTS = ['system_notice', 'auth_url'];

function parse(v: unknown): unknown {
  if (typeof v !== 'string') return v;
  try {
    return JSON.parse(v);
  } catch {
    return null;
  }
}

export const NOTE_KIND = 'note';

let noteSeq = 0;
export function noteItem(content: string, now: number): Item {
  noteSeq += 1;
  return { id: `note-${now}-${noteSeq}`, type: NOTE_KIND, content, done: true };
}

// Items of a page of older turns that the list does not hold yet.
export function newItems(have: Item[], page: Item[]): Item[] {
  const ids = new Set(have.map((it) => it.id));
  return page.filter((it) => !ids.has(it.id));
}

// The hub's "查询语法错误: ..." shown from its prefix on; other failures as they are.
export function searchErrorText(e: unknown): string {
  const t = errorText(e);
  const at = t.indexOf('查询语法错误:');
  return t.includes('查询语法') && at >= 0 ? t.slice(at) : t;
}

export function blockedText(e: unknown): string {
  const t = errorText(e);
  return t.startsWith('BLOCKED_COMMAND:') ? `该命令已被禁止发送：${t.slice('BLOCKED_COMMAND:'.length)}` : t;
}

export class ConversationController {
  readonly live = signal<LiveState>(emptyState());
  readonly session = signal<SessionInfo>(emptySession());
  readonly permissions = computed(() => permissionsOf(this.topic.id));
  readonly usage = signal<TopicUsage | null>(null);
  readonly state = signal<string>(''); // "running", "idle", "stopped", "error" or "" (unknown)
  readonly status = signal<string>('');
  readonly error = signal<string>('');
  // Why the last start failed, kept beside the start button until the next attempt.
  readonly startError = signal<string>('');
  readonly notices = signal<string[]>([]);
  readonly authMethods = signal<{ id: string; name: string; description?: string }[]>([]);
  readonly commands = signal<{ name: string; description: string }[]>([]);
  readonly hasMoreBefore = signal(false);
  readonly hasMoreAfter = signal(false);
  readonly loading = signal(false);
  readonly starting = signal(false);
  readonly focusItem = signal<string>(''); // the item to scroll into view once shown

  private firstTurnId = '';
  private lastTurnId = '';
  private offs: (() => void)[] = [];
  private disposed = false;

  constructor(public topic: Topic) {}

  apply(ev: LiveEvent): void {
    this.live.value = fold(this.live.value, ev);
  }

  busy(): boolean {
    return isBusy(this.live.value);
  }

  // Subscribes first, so nothing that happens while the history loads is lost; the
  // window read afterwards already holds what those events did.
  async open(): Promise<void> {
    const id = this.topic.id;
    watchPermissions();
    watchTopic(id);
    const types = ['delta', 'thinking', 'message_end', 'tool', 'msg_usage', 'user_msg', 'prompt_done', 'disconnected', 'turn_outcome', 'remote_user', 'plan', 'ext_update', 'tool_refused'];
    for (const type of types) {
      this.offs.push(
        on(`acp:${type}:${id}`, (data) => {
          const ev = eventOf(type, data);
          if (ev) this.apply(ev);
        }),
      );
    }
    this.offs.push(on(`acp:session:${id}`, (data) => (this.session.value = mergeSession(this.session.value, data))));
    this.offs.push(
      on(`acp:permission:${id}`, (data) => {
        // Readable requests are kept by the permission store, also while this view is closed.
        if (!permissionOf(data))
          this.notice(`代理发来无法识别的授权请求：${typeof data === 'string' ? data : JSON.stringify(data)}`);
      }),
    );
    this.offs.push(on(`acp:usage_state:${id}`, (data) => (this.usage.value = (parse(data) as TopicUsage) ?? null)));
    this.offs.push(
      on(`acp:commands:${id}`, (data) => {
        const list = (parse(data) as { availableCommands?: unknown } | null)?.availableCommands;
        this.commands.value = Array.isArray(list) ? list.filter((c) => c && typeof c.name === 'string').map((c) => ({ name: c.name, description: String(c.description ?? '') })) : [];
      }),
    );
    this.offs.push(
      on(`acp:auth_methods:${id}`, (data) => {
        const list = parse(data);
        this.authMethods.value = Array.isArray(list) ? list.filter((m) => m && typeof m.id === 'string').map((m) => ({ id: m.id, name: String(m.name ?? m.id), description: m.description ?? undefined })) : [];
      }),
    );
    for (const type of NOTICE_EVENTS) this.offs.push(on(`acp:${type}:${id}`, (data) => this.notice(String(data ?? ''))));
    this.offs.push(
      on(`acp:status:${id}`, (data) => {
        if (data === 'auth_failed') this.error.value = '认证失败，代理已停止';
        if (data === 'session_failed') this.error.value = '认证完成后创建会话失败，代理已停止';
      }),
    );
    this.offs.push(
      on('session:state', (v) => {
        const s = v as { topicId?: string; state?: string; status?: string } | null;
        if (!s || s.topicId !== id) return;
        this.state.value = s.state ?? '';
        this.status.value = s.status ?? '';
      }),
    );
    // The state the hub last reported (read back with the topics after a reload): an agent
    // answering a turn is not "idle" because this page has not seen its events.
    const known = liveState(id);
    if (known) {
      this.state.value = known.state;
      this.status.value = known.status;
    }

    const jump = jumpTo.value && jumpTo.value.topicId === id ? jumpTo.value.turnId : '';
    if (jump) jumpTo.value = null;
    await this.loadWindow(jump);
    await this.start();
  }

  dispose(): void {
    this.disposed = true;
    for (const off of this.offs) off();
    this.offs = [];
  }

  private notice(text: string): void {
    if (text) this.notices.value = [...this.notices.value.slice(-4), text];
  }

  // The newest turns (with the running one), or the turns around a search hit.
  async loadWindow(anchor = ''): Promise<void> {
    this.loading.value = true;
    try {
      const w = anchor
        ? await call('ACPGetHistoryItemsWindow', this.topic.id, anchor, AROUND_HIT, AROUND_HIT)
        : await call('ACPGetHistoryItemsWindow', this.topic.id, '', NEWEST_TURNS, 0);
      let items = w.items ?? [];
      // The window brings notes along with turns only; a chat of notes alone comes here.
      if (!anchor && items.length === 0 && !w.firstTurnId) items = (await call('ACPLoadPreviousTurns', this.topic.id, NEWEST_TURNS).catch(() => null)) ?? [];
      let open: { turnId: string; question: string; busy: boolean } | undefined;
      if (!w.hasMoreAfter) {
        const current = await call('ACPGetCurrentTurn', this.topic.id);
        if (current && current.length > 0 && current[0].turnId) {
          const busy = await call('ACPIsBusy', this.topic.id);
          const user = current.find((it) => it.type === 'user');
          open = { turnId: current[0].turnId, question: user ? user.content : '', busy };
        }
      }
      if (this.disposed) return;
      this.live.value = stateFrom(items, open);
      this.firstTurnId = w.firstTurnId;
      this.lastTurnId = w.lastTurnId;
      this.hasMoreBefore.value = w.hasMoreBefore;
      this.hasMoreAfter.value = w.hasMoreAfter;
      this.focusItem.value = anchor ? `user-${anchor}` : '';
    } catch (e) {
      this.error.value = errorText(e);
    } finally {
      this.loading.value = false;
    }
  }

  async loadOlder(): Promise<void> {
    if (this.loading.value || !this.hasMoreBefore.value || !this.firstTurnId) return;
    this.loading.value = true;
    try {
      const w = await call('ACPGetHistoryItemsWindow', this.topic.id, this.firstTurnId, PAGE_TURNS, 0);
      const s = this.live.value;
      this.live.value = { ...s, items: [...newItems(s.items, w.items ?? []), ...s.items] };
      this.firstTurnId = w.firstTurnId || this.firstTurnId;
      this.hasMoreBefore.value = w.hasMoreBefore;
    } catch (e) {
      this.error.value = errorText(e);
    } finally {
      this.loading.value = false;
    }
  }

  async loadNewer(): Promise<void> {
    if (this.loading.value || !this.hasMoreAfter.value || !this.lastTurnId) return;
    this.loading.value = true;
    try {
      const w = await call('ACPGetHistoryItemsWindow', this.topic.id, this.lastTurnId, 0, PAGE_TURNS);
      const s = this.live.value;
      this.live.value = { ...s, items: [...s.items, ...newItems(s.items, w.items ?? [])] };
      this.lastTurnId = w.lastTurnId || this.lastTurnId;
      this.hasMoreAfter.value = w.hasMoreAfter;
    } catch (e) {
      this.error.value = errorText(e);
    } finally {
      this.loading.value = false;
    }
  }

  // Starts the agent, or, when it runs, has it announce its session again.
  async start(): Promise<void> {
    this.starting.value = true;
    this.error.value = '';
    this.startError.value = '';
    try {
      await call('StartSession', this.topic.id);
      // "error" here is what a failed earlier start left.
      if (!this.state.value || this.state.value === 'stopped' || this.state.value === 'error') this.state.value = 'idle';
    } catch (e) {
      this.startError.value = `启动代理失败：${errorText(e)}`;
      this.state.value = 'error';
    } finally {
      this.starting.value = false;
    }
  }

  // A prompt goes to the agent at once, or into the queue while a turn runs.
  async send(text: string): Promise<boolean> {
    const body = text.trim();
    if (!body) return false;
    this.error.value = '';
    let busy = this.busy();
    if (!busy) {
      try {
        busy = await call('ACPIsBusy', this.topic.id);
      } catch {
        busy = false;
      }
    }
    if (busy) {
      try {
        await call('ACPQueueEnqueue', this.topic.id, text, '');
        return true;
      } catch (e) {
        this.error.value = errorText(e);
        return false;
      }
    }
    const turnId = `turn-${Date.now()}`;
    // Folded before the call: the agent's first chunks may arrive before it returns.
    this.apply({ kind: 'start', turnId, text });
    try {
      await call('ACPSendPrompt', this.topic.id, text, this.topic.modelId ?? '', turnId, '');
      return true;
    } catch (e) {
      this.apply({ kind: 'abort', turnId });
      this.error.value = blockedText(e);
      return false;
    }
  }

  // A note the user writes into the conversation; stored with the chat, shown in place.
  async recordNote(content: string): Promise<boolean> {
    const body = content.trim();
    if (!body) return false;
    try {
      await call('ACPRecordSystemNote', this.topic.id, NOTE_KIND, body);
      const s = this.live.value;
      this.live.value = { ...s, items: [...s.items, noteItem(body, Date.now())] };
      return true;
    } catch (e) {
      this.error.value = errorText(e);
      return false;
    }
  }

  // The topic's start-up hooks; their prompt comes back as a user message event.
  async runStartupHooks(): Promise<void> {
    this.error.value = '';
    try {
      await call('RunACPStartupHooks', this.topic.id);
    } catch (e) {
      this.error.value = `运行启动钩子失败：${errorText(e)}`;
    }
  }

  async cancel(): Promise<void> {
    try {
      await call('ACPCancel', this.topic.id);
      this.apply({ kind: 'cancel' });
      clearPermissions(this.topic.id);
    } catch (e) {
      this.error.value = errorText(e);
    }
  }

  // An empty option dismisses the request.
  async respond(reqId: string, optionId: string): Promise<void> {
    try {
      await call('ACPRespondPermission', this.topic.id, reqId, optionId);
      removePermission(this.topic.id, reqId);
    } catch (e) {
      this.error.value = errorText(e);
    }
  }

  async authSelect(methodId: string): Promise<void> {
    this.authMethods.value = [];
    try {
      await call('ACPAuthSelect', this.topic.id, methodId);
    } catch (e) {
      this.error.value = errorText(e);
    }
  }

  async setModel(model: string): Promise<void> {
    await this.setter(() => call('ACPSetModel', this.topic.id, model, this.topic.providerId ?? ''), { currentModel: model });
  }

  async setMode(mode: string): Promise<void> {
    await this.setter(() => call('ACPSetMode', this.topic.id, mode), { currentMode: mode });
  }

  async setOption(id: string, value: string): Promise<void> {
    const options = this.session.value.options.map((o) => (o.id === id ? { ...o, current: value } : o));
    await this.setter(() => call('ACPSetConfigOption', this.topic.id, id, value), { options });
  }

  private async setter(run: () => Promise<unknown>, change: Partial<SessionInfo>): Promise<void> {
    const before = this.session.value;
    this.session.value = { ...before, ...change };
    try {
      // Some agents refuse a choice in their reply rather than with an error.
      const reply = parse(await run()) as { error?: { message?: string } } | null;
      if (reply && typeof reply === 'object' && reply.error) {
        this.session.value = before;
        this.error.value = `代理拒绝了该设置：${reply.error.message ?? JSON.stringify(reply.error)}`;
      }
    } catch (e) {
      this.session.value = before;
      this.error.value = errorText(e);
    }
  }
}

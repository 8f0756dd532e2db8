// An agent-protocol topic: its conversation (earlier turns paged in as the user scrolls
// up, the running turn live from the agent's events), permission requests answered in
// place, the agent's model, mode and options, search, the prompt queue and the composer.
import { useSignal } from '@preact/signals';
import { useEffect, useLayoutEffect, useMemo, useRef } from 'preact/hooks';
import { useMentions } from '../explorer/useMentions';
import type { TopicViewProps } from '../registry';
import { QueuePanel } from '../queue/QueuePanel';
import { ConversationController, jumpTo } from './controller';
import { ItemView, PermissionCard, PlanView } from './Items';
import { ImagesPanel, QuestionsPanel, RecentChatsPanel } from './Panels';
import { SearchPanel } from './SearchPanel';
import { useChatLaunch } from '../launch/useChatLaunch';
import { SkillPicker, withSkillSentence } from '../skills/SkillPicker';
import './conversation.css';
import { useAttachments } from '../media/Attachments';

const STATE_TEXT: Record<string, string> = {
  running: '运行中',
  idle: '空闲',
  stopped: '已停止',
  error: '出错',
};

const PANELS: ['search' | 'questions' | 'images' | 'recent', string][] = [
  ['search', '搜索'],
  ['questions', '提问列表'],
  ['images', '图片'],
  ['recent', '最近对话'],
];

// Within this distance of the bottom the list follows new output.
const FOLLOW_PX = 80;
const LOAD_OLDER_PX = 40;

function Choose({ label, value, choices, onChange }: { label: string; value: string; choices: { value: string; name: string }[]; onChange: (v: string) => void }) {
  if (choices.length === 0) return null;
  return (
    <label class="conv-choose">
      <span>{label}</span>
      <select value={value} onChange={(e) => onChange((e.target as HTMLSelectElement).value)}>
        {!choices.some((c) => c.value === value) && <option value={value}>{value || '—'}</option>}
        {choices.map((c) => (
          <option key={c.value} value={c.value}>
            {c.name}
          </option>
        ))}
      </select>
    </label>
  );
}

function usageText(u: { contextUsed?: number; contextSize?: number; totalTokens?: number; cost?: number } | null): string {
  if (!u) return '';
  const parts: string[] = [];
  if (u.contextSize) parts.push(`上下文 ${u.contextUsed ?? 0}/${u.contextSize}`);
  else if (u.totalTokens) parts.push(`tokens ${u.totalTokens}`);
  if (u.cost) parts.push(`费用 ${u.cost.toFixed(4)}`);
  return parts.join(' · ');
}

export function ConversationView({ topic }: TopicViewProps) {
  const ctl = useMemo(() => new ConversationController(topic), [topic.id]);
  ctl.topic = topic; // a renamed or re-configured topic keeps its conversation
  const draft = useSignal('');
  const inputRef = useRef<HTMLTextAreaElement>(null);
  const mentions = useMentions({
    workDir: topic.workDir,
    box: inputRef,
    setText: (text, caret) => {
      draft.value = text;
      const el = inputRef.current;
      if (el) {
        el.value = text;
        el.setSelectionRange(caret, caret);
      }
    },
  });
  const panel = useSignal<'' | 'search' | 'questions' | 'images' | 'recent'>('');
  const noteOpen = useSignal(false);
  const note = useSignal('');
  const listRef = useRef<HTMLDivElement>(null);
  const chat = useChatLaunch(topic, listRef);
  const follow = useRef(true);
  const heightBefore = useRef<number | null>(null);

  useEffect(() => {
    void ctl.open();
    return () => ctl.dispose();
  }, [ctl]);

  // A hit chosen elsewhere (the sidebar's search) in this topic while it is open. One that
  // was there before is the opening's, taken by the controller already.
  const wanted = jumpTo.value;
  useEffect(() => {
    const hit = jumpTo.value;
    if (!hit || hit.topicId !== topic.id) return;
    jumpTo.value = null;
    void ctl.loadWindow(hit.turnId);
  }, [wanted]);

  const live = ctl.live.value;
  const busy = ctl.busy();

  // Keeps the view on the bottom while following, and in place when older turns are
  // put in front of what the user is reading.
  useLayoutEffect(() => {
    const el = listRef.current;
    if (!el) return;
    if (heightBefore.current !== null) {
      el.scrollTop += el.scrollHeight - heightBefore.current;
      heightBefore.current = null;
      return;
    }
    const focus = ctl.focusItem.value;
    if (focus) {
      const target = [...el.querySelectorAll<HTMLElement>('[data-item]')].find((n) => n.dataset.item === focus);
      if (target) {
        target.scrollIntoView?.({ block: 'start' });
        ctl.focusItem.value = '';
        follow.current = false;
        return;
      }
    }
    if (follow.current) el.scrollTop = el.scrollHeight;
  }, [live, ctl.permissions.value]);

  async function older() {
    const el = listRef.current;
    heightBefore.current = el ? el.scrollHeight : null;
    await ctl.loadOlder();
    if (heightBefore.current !== null && el && el.scrollHeight === heightBefore.current) heightBefore.current = null;
  }

  function onScroll() {
    const el = listRef.current;
    if (!el) return;
    follow.current = el.scrollHeight - el.scrollTop - el.clientHeight < FOLLOW_PX;
    if (el.scrollTop < LOAD_OLDER_PX && ctl.hasMoreBefore.value && !ctl.loading.value) void older();
  }

  const attachments = useAttachments(
    (text) => (ctl.error.value = text),
    (pasted) => (draft.value += pasted),
  );

  async function submit() {
    const text = draft.value;
    if (!text.trim() && attachments.count === 0) return;
    follow.current = true;
    const message = attachments.take(text);
    if (await ctl.send(message)) draft.value = '';
  }

  const closePanel = () => (panel.value = '');
  const jump = (turn: string) => void ctl.loadWindow(turn);

  async function saveNote() {
    follow.current = true;
    if (await ctl.recordNote(note.value)) {
      note.value = '';
      noteOpen.value = false;
    }
  }

  const session = ctl.session.value;
  const state = ctl.state.value;
  return (
    <div class="conversation-view">
      <header class="conv-header">
        <div class="conv-title">
          <span class="conv-name">{topic.alias || topic.name}</span>
          <span class={`conv-state state-${state || 'unknown'}`}>{ctl.starting.value ? '启动中…' : STATE_TEXT[state] ?? (state || '未启动')}</span>
          {usageText(ctl.usage.value) && <span class="conv-meta">{usageText(ctl.usage.value)}</span>}
        </div>
        <div class="conv-controls">
          <Choose label="模型" value={session.currentModel} choices={session.models} onChange={(v) => void ctl.setModel(v)} />
          <Choose label="模式" value={session.currentMode} choices={session.modes} onChange={(v) => void ctl.setMode(v)} />
          {session.options.map((o) => (
            <Choose key={o.id} label={o.name} value={o.current} choices={o.choices} onChange={(v) => void ctl.setOption(o.id, v)} />
          ))}
          {(state === 'stopped' || state === 'error') && ctl.startError.value && (
            <span class="conv-start-error error-text" role="alert">
              {ctl.startError.value}
            </span>
          )}
          {(state === 'stopped' || state === 'error') && (
            <button class="conv-start" disabled={ctl.starting.value} onClick={() => void ctl.start()}>
              启动
            </button>
          )}
          <button class="conv-hooks" title="运行这个话题的启动钩子" onClick={() => void ctl.runStartupHooks()}>
            启动钩子
          </button>
          <button class="conv-note-toggle" onClick={() => (noteOpen.value = !noteOpen.value)}>
            记录备注
          </button>
          {PANELS.map(([key, label]) => (
            <button key={key} class={`conv-${key}-toggle`} onClick={() => (panel.value = panel.value === key ? '' : key)}>
              {label}
            </button>
          ))}
        </div>
      </header>
      {panel.value === 'search' && <SearchPanel topicId={topic.id} onClose={closePanel} onJump={jump} />}
      {panel.value === 'questions' && <QuestionsPanel topicId={topic.id} onClose={closePanel} onJump={jump} />}
      {panel.value === 'images' && <ImagesPanel topicId={topic.id} onClose={closePanel} onJump={jump} />}
      {panel.value === 'recent' && <RecentChatsPanel onClose={closePanel} />}
      {ctl.error.value && (
        <div class="conv-error error-text">
          {ctl.error.value}
          <button onClick={() => (ctl.error.value = '')}>知道了</button>
        </div>
      )}
      <div class="conv-list" ref={listRef} onScroll={onScroll} onClick={chat.onClick}>
        {ctl.hasMoreBefore.value && (
          <button class="conv-more" disabled={ctl.loading.value} onClick={() => void older()}>
            {ctl.loading.value ? '加载中…' : '加载更早的对话'}
          </button>
        )}
        {!ctl.loading.value && live.items.length === 0 && <div class="conv-empty">还没有对话，在下方输入问题开始。</div>}
        {live.items.map((item) => (
          <ItemView key={item.id} item={item} workDir={topic.workDir} />
        ))}
        {ctl.hasMoreAfter.value && (
          <div class="conv-more">
            <button disabled={ctl.loading.value} onClick={() => void ctl.loadNewer()}>
              加载更新的对话
            </button>{' '}
            <button disabled={ctl.loading.value} onClick={() => void ctl.loadWindow()}>
              回到最新
            </button>
          </div>
        )}
        {live.plan && <PlanView entries={live.plan} />}
        {ctl.permissions.value.map((req) => (
          <PermissionCard key={req.id} req={req} onAnswer={(opt) => void ctl.respond(req.id, opt)} />
        ))}
        {ctl.authMethods.value.length > 0 && (
          <div class="conv-permission">
            <div class="conv-permission-title">代理需要登录，请选择认证方式</div>
            <div class="conv-permission-actions">
              {ctl.authMethods.value.map((m) => (
                <button key={m.id} title={m.description ?? ''} onClick={() => void ctl.authSelect(m.id)}>
                  {m.name}
                </button>
              ))}
              <button onClick={() => void ctl.authSelect('')}>取消</button>
            </div>
          </div>
        )}
        {ctl.notices.value.map((n, i) => (
          <div key={i} class="conv-note">
            {n}
          </div>
        ))}
      </div>
      {chat.popup}
      <QueuePanel topicId={topic.id} />
      {draft.value.startsWith('/') && ctl.commands.value.length > 0 && (
        <div class="conv-commands conv-meta">
          可用命令：
          {ctl.commands.value
            .filter((c) => `/${c.name}`.startsWith(draft.value.split(/\s/)[0]))
            .map((c) => (
              <button key={c.name} class="conv-command" title={c.description} onClick={() => (draft.value = `/${c.name} `)}>
                /{c.name}
              </button>
            ))}
        </div>
      )}
      {noteOpen.value && (
        <form
          class="conv-note-form"
          onSubmit={(e) => {
            e.preventDefault();
            void saveNote();
          }}
        >
          <input class="conv-note-input" placeholder="写一条备注，保存在对话记录里" value={note.value} onInput={(e) => (note.value = (e.target as HTMLInputElement).value)} />
          <button type="submit" disabled={!note.value.trim()}>
            保存备注
          </button>
          <button type="button" onClick={() => (noteOpen.value = false)}>
            取消
          </button>
        </form>
      )}
      <div class="conv-composer mention-host" ref={attachments.dropRef} data-drop-target="">
        {mentions.list}
        {attachments.strip}
        <textarea
          ref={inputRef}
          class="conv-input"
          rows={3}
          placeholder={busy ? '代理正在回答，新消息将加入队列（Enter 发送，Shift+Enter 换行）' : '输入问题（Enter 发送，Shift+Enter 换行）'}
          value={draft.value}
          onInput={(e) => {
            draft.value = (e.target as HTMLTextAreaElement).value;
            mentions.onInput(e.target as HTMLTextAreaElement);
          }}
          onKeyDown={(e) => {
            if (mentions.onKeyDown(e)) return;
            if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
              e.preventDefault();
              void submit();
            }
          }}
          onPaste={attachments.onPaste}
        />
        <div class="conv-composer-actions">
          <SkillPicker
            topicId={topic.id}
            onSentence={(sentence) => (draft.value = withSkillSentence(draft.value, sentence))}
            onError={(text) => (ctl.error.value = text)}
          />
          <button class="primary conv-send" disabled={!draft.value.trim() && attachments.count === 0} onClick={() => void submit()}>
            {busy ? '加入队列' : '发送'}
          </button>
          {busy && (
            <button class="conv-cancel" onClick={() => void ctl.cancel()}>
              取消
            </button>
          )}
        </div>
      </div>
    </div>
  );
}

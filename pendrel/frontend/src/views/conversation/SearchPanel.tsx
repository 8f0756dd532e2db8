// Search through the stored chats of this topic or of all topics; a hit opens its topic
// at that turn. Without a topic of its own (topicId "") it searches all topics.
import { useSignal } from '@preact/signals';
import { call, errorText } from '../../api/bridge';
import type { ChatTurn, SearchResult } from '../../api/types';
import { useAction } from '../../components/useAction';
import { openTopic } from '../../state/ui';
import { jumpTo, searchErrorText } from './controller';
import './conversation.css';

const PAGE_SIZE = 100;

const MATCH: Record<string, string> = { question: '提问', answer: '回答', tool: '工具' };

function when(ts: string): string {
  const d = new Date(ts);
  return Number.isNaN(d.getTime()) ? '' : d.toLocaleString('zh-CN', { hour12: false });
}

const CONTEXT_TURNS = 1;

// The turns on either side of a hit, fetched when asked for, shown as text.
function HitContext({ r }: { r: SearchResult }) {
  const turns = useSignal<ChatTurn[] | null>(null);
  const error = useSignal('');
  async function toggle() {
    if (turns.value) {
      turns.value = null;
      return;
    }
    error.value = '';
    try {
      turns.value = (await call('GetSearchTurnContext', r.topicId, r.turnId, CONTEXT_TURNS)) ?? [];
    } catch (e) {
      error.value = errorText(e);
    }
  }
  return (
    <div class="conv-context-box">
      <button class="conv-context-toggle conv-command" onClick={() => void toggle()}>
        {turns.value ? '收起上下文' : '上下文'}
      </button>
      {error.value && <div class="error-text">{error.value}</div>}
      {turns.value && (
        <div class="conv-context">
          {turns.value.length === 0 && <div class="conv-meta">没有上下文</div>}
          {turns.value.map((t) => (
            <div key={t.id} class={`conv-context-turn${t.id === r.turnId ? ' conv-context-hit' : ''}`}>
              <div class="conv-search-question">{t.question}</div>
              <div class="conv-search-snippet">{(t.responses ?? []).filter((x) => x.type !== 'thinking').map((x) => x.content ?? '').join('\n').slice(0, CONTEXT_CHARS)}</div>
            </div>
          ))}
        </div>
      )}
    </div>
  );
}

const CONTEXT_CHARS = 600;

export function SearchPanel({ topicId, onClose, onJump }: { topicId: string; onClose: () => void; onJump: (turnId: string) => void }) {
  const query = useSignal('');
  const allTopics = useSignal(true);
  const results = useSignal<SearchResult[]>([]);
  const hasMore = useSignal(false);
  const total = useSignal(0);
  const searched = useSignal(false);
  const { busy, error, run: act } = useAction();

  function run(offset: number) {
    return act(async () => {
      const ids = allTopics.value || !topicId ? [] : [topicId];
      const page = await call('SearchChatHistoryPaged', ids, query.value, null, offset, PAGE_SIZE).catch((e) => {
        throw searchErrorText(e);
      });
      const got = page.results ?? [];
      results.value = offset === 0 ? got : [...results.value, ...got];
      hasMore.value = page.hasMore;
      total.value = page.total;
      searched.value = true;
    });
  }

  // A hit in the open topic moves this view; another topic opens at its turn.
  function open(r: SearchResult) {
    if (topicId && r.topicId === topicId) {
      onJump(r.turnId);
    } else {
      jumpTo.value = { topicId: r.topicId, turnId: r.turnId };
      openTopic(r.topicId);
    }
    onClose();
  }

  return (
    <div class="conv-search">
      <form
        class="conv-search-bar"
        onSubmit={(e) => {
          e.preventDefault();
          void run(0);
        }}
      >
        <input
          class="conv-search-input"
          placeholder='搜索聊天记录：词语、"短语"、and / or / not、括号'
          value={query.value}
          onInput={(e) => (query.value = (e.target as HTMLInputElement).value)}
        />
        {topicId && (
          <label>
            <input type="checkbox" checked={allTopics.value} onChange={(e) => (allTopics.value = (e.target as HTMLInputElement).checked)} />
            所有话题
          </label>
        )}
        <button type="submit" disabled={busy}>
          搜索
        </button>
        <button type="button" onClick={onClose}>
          关闭
        </button>
      </form>
      {error && <div class="error-text">{error}</div>}
      {searched.value && !error && (
        <div class="conv-meta">{results.value.length === 0 ? '没有找到匹配的记录' : total.value > 0 ? `共 ${total.value} 条结果` : `${results.value.length} 条结果`}</div>
      )}
      <ul class="conv-search-results">
        {results.value.map((r) => (
          <li key={`${r.topicId}/${r.turnId}`}>
            <button class="conv-search-hit" onClick={() => open(r)}>
              <div class="conv-search-head">
                <span class="conv-badge">{MATCH[r.matchType] ?? r.matchType}</span>
                <span class="conv-search-topic">{r.topicName}</span>
                <span class="conv-meta">{when(r.timestamp)}</span>
              </div>
              <div class="conv-search-question">{r.question}</div>
              {r.answer && <div class="conv-search-snippet">{r.answer}</div>}
            </button>
            <HitContext r={r} />
          </li>
        ))}
      </ul>
      {hasMore.value && (
        <button disabled={busy} onClick={() => void run(results.value.length)}>
          加载更多结果
        </button>
      )}
    </div>
  );
}

// Side lists of a conversation: the topic's questions (to jump to a turn), the images its
// turns mention, and the recent chats of all topics with a quick search.
import { useSignal } from '@preact/signals';
import type { ComponentChildren } from 'preact';
import { useEffect } from 'preact/hooks';
import { call, errorText } from '../../api/bridge';
import { openTopic } from '../../state/ui';
import { jumpTo } from './controller';
import { MediaOf } from '../media/Media';

const QUESTION_LIMIT = 200;
const QUESTION_LENGTH = 120;
const RECENT_LIMIT = 30;

function millisText(ms: number): string {
  if (!ms) return '';
  const d = new Date(ms);
  return Number.isNaN(d.getTime()) ? '' : d.toLocaleString('zh-CN', { hour12: false });
}

// Runs a load on open and keeps its rows, error and loading flag.
function useRows<T>(load: () => Promise<T[] | null>, deps: unknown[]) {
  const rows = useSignal<T[]>([]);
  const error = useSignal('');
  const loading = useSignal(true);
  async function reload(next = load) {
    loading.value = true;
    error.value = '';
    try {
      rows.value = (await next()) ?? [];
    } catch (e) {
      error.value = errorText(e);
    } finally {
      loading.value = false;
    }
  }
  useEffect(() => {
    void reload();
  }, deps);
  return { rows, error, loading, reload };
}

function Frame({ title, onClose, children }: { title: string; onClose: () => void; children: ComponentChildren }) {
  return (
    <div class="conv-search conv-panel">
      <div class="conv-search-bar">
        <span class="conv-search-topic conv-panel-title">{title}</span>
        <button type="button" onClick={onClose}>
          关闭
        </button>
      </div>
      {children}
    </div>
  );
}

export function QuestionsPanel({ topicId, onClose, onJump }: { topicId: string; onClose: () => void; onJump: (turnId: string) => void }) {
  const { rows, error, loading } = useRows(() => call('ACPListTopicQuestions', topicId, QUESTION_LIMIT, QUESTION_LENGTH), [topicId]);
  return (
    <Frame title="提问列表" onClose={onClose}>
      {error.value && <div class="error-text">{error.value}</div>}
      {!loading.value && !error.value && rows.value.length === 0 && <div class="conv-meta">还没有提问</div>}
      <ul class="conv-search-results">
        {rows.value.map((q) => (
          <li key={q.turnId}>
            <button
              class="conv-search-hit"
              onClick={() => {
                onJump(q.turnId);
                onClose();
              }}
            >
              <div class="conv-search-head">
                <span class="conv-meta">{millisText(q.timestamp)}</span>
              </div>
              <div class="conv-search-question">{q.question}</div>
              {q.answer && <div class="conv-search-snippet">{q.answer}</div>}
            </button>
          </li>
        ))}
      </ul>
    </Frame>
  );
}

// Each image as a thumbnail from the program's image endpoint (the full image on click),
// with its path.
export function ImagesPanel({ topicId, onClose, onJump }: { topicId: string; onClose: () => void; onJump: (turnId: string) => void }) {
  const { rows, error, loading } = useRows(() => call('ListTopicImages', topicId), [topicId]);
  return (
    <Frame title="图片" onClose={onClose}>
      {error.value && <div class="error-text">{error.value}</div>}
      {!loading.value && !error.value && rows.value.length === 0 && <div class="conv-meta">这个话题的对话里没有图片</div>}
      <ul class="conv-search-results">
        {rows.value.map((img, i) => (
          <li key={`${img.turnId}/${img.path}/${i}`}>
            <MediaOf path={img.path} />
            <button
              class="conv-search-hit"
              disabled={!img.turnId}
              onClick={() => {
                onJump(img.turnId);
                onClose();
              }}
            >
              <div class="conv-search-head">
                {img.from && <span class="conv-badge">{img.from}</span>}
                <span class="conv-meta">{millisText(img.timestamp)}</span>
              </div>
              <div class="conv-image-path">{img.path}</div>
              {img.questionSnippet && <div class="conv-search-snippet">{img.questionSnippet}</div>}
            </button>
          </li>
        ))}
      </ul>
    </Frame>
  );
}

export function RecentChatsPanel({ onClose }: { onClose: () => void }) {
  const query = useSignal('');
  const { rows, error, loading, reload } = useRows(() => call('GetRecentChatsGlobal', RECENT_LIMIT), []);
  function search() {
    const q = query.value.trim();
    void reload(q ? () => call('SearchConversations', q, RECENT_LIMIT) : () => call('GetRecentChatsGlobal', RECENT_LIMIT));
  }
  return (
    <Frame title="最近的对话" onClose={onClose}>
      <form
        class="conv-search-bar"
        onSubmit={(e) => {
          e.preventDefault();
          search();
        }}
      >
        <input class="conv-search-input" placeholder="在所有话题的对话中查找" value={query.value} onInput={(e) => (query.value = (e.target as HTMLInputElement).value)} />
        <button type="submit" disabled={loading.value}>
          查找
        </button>
      </form>
      {error.value && <div class="error-text">{error.value}</div>}
      {!loading.value && !error.value && rows.value.length === 0 && <div class="conv-meta">没有对话</div>}
      <ul class="conv-search-results">
        {rows.value.map((c, i) => (
          <li key={`${c.topicId}/${i}`}>
            <button
              class="conv-search-hit"
              onClick={() => {
                jumpTo.value = null;
                openTopic(c.topicId);
                onClose();
              }}
            >
              <div class="conv-search-head">
                <span class="conv-search-topic">{c.topicName}</span>
                <span class="conv-meta">{c.timeStr}</span>
              </div>
              {c.preview && <div class="conv-search-question">{c.preview}</div>}
              {c.aiReplyPreview && <div class="conv-search-snippet">{c.aiReplyPreview}</div>}
            </button>
          </li>
        ))}
      </ul>
    </Frame>
  );
}

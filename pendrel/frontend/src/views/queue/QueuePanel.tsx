// The prompt queue of an agent topic: what waits to be sent, in sending order, with the
// user's controls. Every change goes to the hub; the list shown is the hub's last state.
import { useEffect, useMemo } from 'preact/hooks';
import { QueueStore } from './queueStore';
import { nextToSend, sourceLabel, type QueueItem } from './queueState';
import './queue.css';

function ItemRow({ store, item, index, count }: { store: QueueStore; item: QueueItem; index: number; count: number }) {
  const edit = store.edit.value;
  const editing = edit?.id === item.id;
  return (
    <li class={`queue-item${item.paused ? ' paused' : ''}`} data-id={item.id}>
      <div class="queue-meta">
        <span class="queue-pos">{index + 1}</span>
        <span class="queue-source">{sourceLabel(item.source)}</span>
        {item.paused && <span class="queue-badge">已暂停</span>}
      </div>
      {editing ? (
        <textarea
          class="queue-editor"
          value={edit.draft}
          rows={3}
          onInput={(e) => store.setDraft((e.target as HTMLTextAreaElement).value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) store.saveEdit();
            if (e.key === 'Escape') store.cancelEdit();
          }}
        />
      ) : (
        <div class="queue-text" onDblClick={() => store.startEdit(item.id)}>
          {item.text}
        </div>
      )}
      <div class="queue-actions">
        {editing ? (
          <>
            <button class="queue-save" onClick={() => store.saveEdit()}>保存</button>
            <button onClick={() => store.cancelEdit()}>取消</button>
          </>
        ) : (
          <button class="queue-edit" onClick={() => store.startEdit(item.id)}>编辑</button>
        )}
        <button class="queue-pause" onClick={() => store.setPaused(item.id, !item.paused)}>
          {item.paused ? '继续' : '暂停'}
        </button>
        <button class="queue-up" title="上移" disabled={index === 0} onClick={() => store.step(item.id, -1)}>↑</button>
        <button class="queue-down" title="下移" disabled={index === count - 1} onClick={() => store.step(item.id, 1)}>↓</button>
        <button class="queue-remove" onClick={() => store.remove(item.id)}>移除</button>
      </div>
    </li>
  );
}

export function QueuePanel({ topicId }: { topicId: string }) {
  const store = useMemo(() => new QueueStore(topicId), [topicId]);
  useEffect(() => () => store.dispose(), [store]);
  const items = store.items.value;
  if (items.length === 0 && !store.error.value) return <div class="queue-panel empty" data-topic={topicId} />;
  const paused = items.filter((x) => x.paused).length;
  return (
    <div class="queue-panel" data-topic={topicId}>
      <div class="queue-head">
        <span class="queue-title">
          排队中 {items.length} 条{paused > 0 ? `（${paused} 条已暂停）` : ''}
        </span>
        <button class="queue-kick" disabled={!nextToSend(items)} title="立即发送第一条未暂停的消息" onClick={() => store.kick()}>
          立即发送
        </button>
        <button class="queue-clear" disabled={items.length === 0} onClick={() => store.clear()}>清空</button>
      </div>
      {store.error.value && <div class="error-text queue-error">{store.error.value}</div>}
      <ol class="queue-list">
        {items.map((item, i) => (
          <ItemRow key={item.id} store={store} item={item} index={i} count={items.length} />
        ))}
      </ol>
    </div>
  );
}

// What closing the window does, and the order in which the sidebar shows tags.
import { useState } from 'preact/hooks';
import { call, errorText } from '../../api/bridge';
import { saveTagOrder } from '../../state/topics';
import { CLOSE_ACTIONS, closeActionValue } from './closeChoice';
import { mergeTagOrder, moveTag } from './tagOrder';
import { useLoad } from './useLoad';

export function GeneralPage() {
  const action = useLoad(() => call('GetCloseAction'));
  const tags = useLoad(async () => {
    const [order, inUse] = await Promise.all([call('GetTagOrder'), call('GetAllTags')]);
    return mergeTagOrder(order, inUse ?? []);
  });
  const [error, setError] = useState('');

  const setAction = (value: string) => {
    setError('');
    call('SetCloseAction', value).then(
      () => action.set(value),
      (e) => setError(errorText(e)),
    );
  };
  const move = (index: number, delta: -1 | 1) => {
    const next = moveTag(tags.value ?? [], index, delta);
    setError('');
    // Through the topic store, so the sidebar shows the new order at once.
    saveTagOrder(next).then(
      () => tags.set(next),
      (e) => setError(errorText(e)),
    );
  };

  return (
    <section class="settings-page general-page">
      <h2>常规</h2>
      {[action.error, tags.error, error].filter(Boolean).map((t) => (
        <div class="error-text">{t}</div>
      ))}
      <h3>关闭窗口时</h3>
      <div class="settings-row close-action">
        {CLOSE_ACTIONS.map((a) => (
          <label key={a.value}>
            <input
              type="radio"
              name="close-action"
              value={a.value}
              checked={action.value !== undefined && closeActionValue(action.value) === a.value}
              onChange={() => setAction(a.value)}
            />
            {a.label}
          </label>
        ))}
      </div>
      <h3>标签顺序</h3>
      {tags.value?.length === 0 && <div class="muted">还没有话题使用标签。</div>}
      <ol class="tag-order">
        {(tags.value ?? []).map((tag, i, all) => (
          <li key={tag}>
            <span class="tag-name">{tag}</span>
            <button title="上移" disabled={i === 0} onClick={() => move(i, -1)}>↑</button>
            <button title="下移" disabled={i === all.length - 1} onClick={() => move(i, 1)}>↓</button>
          </li>
        ))}
      </ol>
    </section>
  );
}

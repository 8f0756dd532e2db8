// The notices of notices.ts, newest last, at the window's foot.
import { dismiss, notices } from './notices';
import './launch.css';

export function Notices() {
  if (notices.value.length === 0) return null;
  return (
    <div class="launch-notices" role="status">
      {notices.value.map((n) => (
        <div key={n.id} class={`launch-notice tone-${n.tone}`}>
          <span class="launch-notice-text">{n.text}</span>
          <button class="launch-notice-close" title="关闭" onClick={() => dismiss(n.id)}>
            ×
          </button>
        </div>
      ))}
    </div>
  );
}

// The assistant beside a topic's own view (terminal or conversation): a narrow tab on the
// right edge opens it as a side panel. Whether it is open holds for every topic of the
// window, so moving between topics keeps it where the user left it.
import { signal } from '@preact/signals';
import type { FunctionComponent } from 'preact';
import type { TopicViewProps } from '../registry';
import { AssistantPanel } from './AssistantPanel';

export const assistantDockOpen = signal(false);

export function withAssistantDock(View: FunctionComponent<TopicViewProps>): FunctionComponent<TopicViewProps> {
  return function DockedTopicView({ topic }: TopicViewProps) {
    const open = assistantDockOpen.value;
    return (
      <div class="assistant-dock-host">
        <div class="assistant-dock-main">
          <View topic={topic} />
        </div>
        {open ? (
          <aside class="assistant-dock" data-testid="assistant-dock">
            <AssistantPanel key={topic.id} topic={topic} docked onClose={() => (assistantDockOpen.value = false)} />
          </aside>
        ) : (
          <button type="button" class="assistant-dock-toggle" data-testid="assistant-dock-toggle" title="打开内置助手" onClick={() => (assistantDockOpen.value = true)}>
            内置助手
          </button>
        )}
      </div>
    );
  };
}

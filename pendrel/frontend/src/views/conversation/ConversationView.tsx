// placeholder
import type { TopicViewProps } from '../registry';

export function ConversationView({ topic }: TopicViewProps) {
  return <div class="conversation-view">{topic.name}</div>;
}

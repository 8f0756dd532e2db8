// placeholder
import type { TopicViewProps } from '../registry';

export function TerminalView({ topic }: TopicViewProps) {
  return <div class="terminal-view">{topic.name}</div>;
}

// Which view shows a topic. A later kind of topic adds its entry here.
import type { FunctionComponent } from 'preact';
import type { Topic } from '../api/types';
import { isAgentTopic } from '../api/types';
import { TerminalView } from './terminal/TerminalView';
import { ConversationView } from './conversation/ConversationView';

export interface TopicViewProps {
  topic: Topic;
}

export function topicView(topic: Topic): FunctionComponent<TopicViewProps> {
  return isAgentTopic(topic) ? ConversationView : TerminalView;
}

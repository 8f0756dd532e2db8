// Which view shows a topic. A later kind of topic adds its entry here.
import type { FunctionComponent } from 'preact';
import type { Topic } from '../api/types';
import { isAgentTopic } from '../api/types';
import { TerminalView } from './terminal/TerminalView';
import { ConversationView } from './conversation/ConversationView';
import { withAvailability } from './availability/Availability';

export interface TopicViewProps {
  topic: Topic;
}

// Made once: a component made anew on every call would remount the view each render.
const kTerminal = withAvailability(TerminalView);
const kConversation = withAvailability(ConversationView);

export function topicView(topic: Topic): FunctionComponent<TopicViewProps> {
  return isAgentTopic(topic) ? kConversation : kTerminal;
}

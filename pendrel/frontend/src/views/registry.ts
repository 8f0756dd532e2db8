// Which view shows a topic. A later kind of topic adds its entry here. A topic of the
// built-in assistant (the hub tells from its tool, Availability.tsx) shows the assistant;
// every other view has the assistant beside it.
import type { FunctionComponent } from 'preact';
import type { Topic } from '../api/types';
import { isAgentTopic } from '../api/types';
import { TerminalView } from './terminal/TerminalView';
import { ConversationView } from './conversation/ConversationView';
import { withAvailability } from './availability/Availability';
import { withAssistantDock } from './assistant/Dock';

export interface TopicViewProps {
  topic: Topic;
}

// Made once: a component made anew on every call would remount the view each render.
const kTerminal = withAvailability(withAssistantDock(TerminalView));
const kConversation = withAvailability(withAssistantDock(ConversationView));

export function topicView(topic: Topic): FunctionComponent<TopicViewProps> {
  return isAgentTopic(topic) ? kConversation : kTerminal;
}

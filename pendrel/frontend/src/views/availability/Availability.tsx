// What the hub says of a topic's tool before its view is shown: a topic of the built-in
// assistant shows the assistant in place of a terminal or conversation, and a tool that
// cannot be started at all shows why, so nothing offers a start that only seems to work.
// The hub answers GetTopicAvailability; when that call fails the view is shown as it is,
// and its own start reports the hub's refusal.
import type { FunctionComponent } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { call } from '../../api/bridge';
import type { TopicAvailability } from '../../api/types';
import type { TopicViewProps } from '../registry';
import { AssistantPanel } from '../assistant/AssistantPanel';
import './availability.css';

const kFallbackReason = '该话题的工具暂不可用';

// The hub's answer for the topic's tool; null while it is asked.
function useAvailability(topicId: string, toolId: string): TopicAvailability | null {
  const [answer, setAnswer] = useState<TopicAvailability | null>(null);
  useEffect(() => {
    let current = true;
    setAnswer(null);
    call('GetTopicAvailability', topicId).then(
      (a) => current && setAnswer(a?.available === false ? { ...a, reason: a.reason || kFallbackReason } : { available: true, assistant: a?.assistant === true }),
      () => current && setAnswer({ available: true }),
    );
    return () => {
      current = false;
    };
  }, [topicId, toolId]);
  return answer;
}

export function withAvailability(View: FunctionComponent<TopicViewProps>): FunctionComponent<TopicViewProps> {
  return function AvailableTopicView({ topic }: TopicViewProps) {
    const answer = useAvailability(topic.id, topic.toolId);
    if (answer === null) return null;
    if (answer.assistant) return <AssistantPanel topic={topic} />;
    if (answer.available) return <View topic={topic} />;
    return (
      <div class="empty-pane topic-unavailable" data-testid="topic-unavailable">
        <div class="topic-unavailable-title">{topic.alias || topic.name}</div>
        <div class="topic-unavailable-reason">{answer.reason}</div>
        <div>可在话题设置中换用其他工具。</div>
      </div>
    );
  };
}

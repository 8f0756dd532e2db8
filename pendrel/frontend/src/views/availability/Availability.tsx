// A topic whose tool cannot be started at all (the built-in assistant, which is not built
// yet) shows why in place of its view, so nothing offers a start that only seems to work.
// The hub answers GetTopicAvailability; when that call fails the view is shown as it is,
// and its own start reports the hub's refusal.
import type { FunctionComponent } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { call } from '../../api/bridge';
import type { TopicViewProps } from '../registry';
import './availability.css';

const kFallbackReason = '该话题的工具暂不可用';

// The reason the topic's tool cannot start, "" when it can, null while the hub is asked.
function useUnavailableReason(topicId: string, toolId: string): string | null {
  const [reason, setReason] = useState<string | null>(null);
  useEffect(() => {
    let current = true;
    setReason(null);
    call('GetTopicAvailability', topicId).then(
      (a) => current && setReason(a?.available === false ? a.reason || kFallbackReason : ''),
      () => current && setReason(''),
    );
    return () => {
      current = false;
    };
  }, [topicId, toolId]);
  return reason;
}

export function withAvailability(View: FunctionComponent<TopicViewProps>): FunctionComponent<TopicViewProps> {
  return function AvailableTopicView({ topic }: TopicViewProps) {
    const reason = useUnavailableReason(topic.id, topic.toolId);
    if (reason === null) return null;
    if (!reason) return <View topic={topic} />;
    return (
      <div class="empty-pane topic-unavailable" data-testid="topic-unavailable">
        <div class="topic-unavailable-title">{topic.alias || topic.name}</div>
        <div class="topic-unavailable-reason">{reason}</div>
        <div>可在话题设置中换用其他工具。</div>
      </div>
    );
  };
}

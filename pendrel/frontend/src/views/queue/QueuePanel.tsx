// placeholder
export function QueuePanel({ topicId }: { topicId: string }) {
  return <div class="queue-panel" data-topic={topicId} />;
}

// What the window shows: the chosen topic, or a settings page. Views read and set these
// signals; nothing else keeps navigation state.
import { signal } from '@preact/signals';

export type Route = { kind: 'topic' } | { kind: 'settings'; page?: string } | { kind: 'timers'; topicId?: string };

export const route = signal<Route>({ kind: 'topic' });
export const selectedTopicId = signal<string>('');

export function openTopic(id: string): void {
  selectedTopicId.value = id;
  route.value = { kind: 'topic' };
}

export function openSettings(page?: string): void {
  route.value = { kind: 'settings', page };
}

// The timers page, of one topic when topicId is not empty.
export function openTimers(topicId: string): void {
  route.value = { kind: 'timers', topicId: topicId || undefined };
}

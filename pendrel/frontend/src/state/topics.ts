// placeholder: the topic list store (sidebar helper)
import { signal } from '@preact/signals';
import type { Topic } from '../api/types';

export const topics = signal<Topic[]>([]);

export function topicById(id: string): Topic | undefined {
  return topics.value.find((t) => t.id === id);
}

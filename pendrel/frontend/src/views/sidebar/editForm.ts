// The topic edit form without its view: only what changed is sent, each through the hub
// operation that owns that part of the topic.
import type { Topic } from '../../api/types';

export interface EditForm {
  name: string;
  description: string;
  toolId: string;
  providerId: string;
  modelId: string;
  sessionType: string;
}

export function editFormOf(t: Topic): EditForm {
  return {
    name: t.name,
    description: t.description,
    toolId: t.toolId,
    providerId: t.providerId,
    modelId: t.modelId,
    sessionType: t.sessionType || 'cli',
  };
}

export function planEdit(t: Topic, f: EditForm): { method: string; args: unknown[] }[] {
  const name = f.name.trim();
  const description = f.description.trim();
  const model = f.modelId.trim();
  const provider = f.providerId.trim();
  const calls: { method: string; args: unknown[] }[] = [];
  if (name !== t.name || description !== t.description) {
    calls.push({ method: 'UpdateTopicInfo', args: [t.id, name, description] });
  }
  if (f.toolId !== t.toolId) {
    calls.push({ method: 'UpdateTopicToolAndModel', args: [t.id, f.toolId, model, provider] });
  } else if (model !== t.modelId || provider !== t.providerId) {
    calls.push({ method: 'UpdateTopicModel', args: [t.id, model, provider] });
  }
  if (f.sessionType !== (t.sessionType || 'cli')) {
    calls.push({ method: 'UpdateTopicSessionType', args: [t.id, f.sessionType] });
  }
  return calls;
}

// Permission requests of every agent topic, kept while another topic is shown: the hub
// announces a request once, and an agent waits for its answer, so a request missed by
// a closed view would hold its turn until cancelled.
import { effect, signal } from '@preact/signals';
import { on } from '../../api/bridge';
import { isAgentTopic } from '../../api/types';
import { topics } from '../../state/topics';

export interface PermissionOption {
  optionId: string;
  name: string;
  kind: string;
}

export interface PermissionRequest {
  id: string; // the agent's request id, as the hub gave it
  title: string;
  kind: string;
  input?: unknown;
  options: PermissionOption[];
}

export const pendingPermissions = signal<Record<string, PermissionRequest[]>>({});

export function permissionOf(payload: unknown): PermissionRequest | null {
  let p: any = payload;
  if (typeof p === 'string') {
    try {
      p = JSON.parse(p);
    } catch {
      return null;
    }
  }
  if (!p || typeof p !== 'object' || typeof p.id !== 'string') return null;
  const toolCall = p.toolCall && typeof p.toolCall === 'object' ? p.toolCall : {};
  const options = Array.isArray(p.options) ? p.options : [];
  return {
    id: p.id,
    title: String(toolCall.title ?? '') || '代理请求执行操作',
    kind: String(toolCall.kind ?? ''),
    input: toolCall.rawInput,
    options: options
      .filter((o: any) => o && typeof o.optionId === 'string')
      .map((o: any) => ({ optionId: o.optionId, name: String(o.name ?? o.optionId), kind: String(o.kind ?? '') })),
  };
}

export function permissionsOf(topicId: string): PermissionRequest[] {
  return pendingPermissions.value[topicId] ?? [];
}

function put(topicId: string, list: PermissionRequest[]): void {
  const next = { ...pendingPermissions.value };
  if (list.length > 0) next[topicId] = list;
  else delete next[topicId];
  pendingPermissions.value = next;
}

export function addPermission(topicId: string, req: PermissionRequest): void {
  put(topicId, [...permissionsOf(topicId).filter((r) => r.id !== req.id), req]);
}

export function removePermission(topicId: string, reqId: string): void {
  put(topicId, permissionsOf(topicId).filter((r) => r.id !== reqId));
}

// The turn ended or the agent went: no request of it is waiting any more.
export function clearPermissions(topicId: string): void {
  if (permissionsOf(topicId).length > 0) put(topicId, []);
}

const watched = new Map<string, (() => void)[]>();
let stopEffect: (() => void) | null = null;

export function watchTopic(topicId: string): void {
  if (watched.has(topicId)) return;
  watched.set(topicId, [
    on(`acp:permission:${topicId}`, (data) => {
      const req = permissionOf(data);
      if (req) addPermission(topicId, req);
    }),
    on(`acp:prompt_done:${topicId}`, () => clearPermissions(topicId)),
    on(`acp:disconnected:${topicId}`, () => clearPermissions(topicId)),
  ]);
}

// Watches every agent topic of the list, now and as topics are added.
export function watchPermissions(): void {
  if (stopEffect) return;
  stopEffect = effect(() => {
    for (const t of topics.value) if (isAgentTopic(t)) watchTopic(t.id);
  });
}

// For tests: drops every subscription and request.
export function resetPermissions(): void {
  stopEffect?.();
  stopEffect = null;
  for (const offs of watched.values()) for (const off of offs) off();
  watched.clear();
  pendingPermissions.value = {};
}

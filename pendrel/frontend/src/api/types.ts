// Records the hub hands to the page, with the stores' camelCase keys. Views extend these
// with the records of their own operations next to their code.

export interface Topic {
  id: string;
  name: string;
  description: string;
  workDir: string;
  toolId: string;
  modelId: string;
  providerId: string;
  mode: string;
  sessionType: string; // "acp" or "cli" ("" counts as "cli")
  hookCreated: boolean;
  tag: string;
  alias?: string;
  parentId?: string;
  apiProtocol?: string;
  envVars?: Record<string, string>;
  acpConfigOptions?: Record<string, string>;
  lastOutcome?: string;
  lastReplyAt: string;
  lastActivityAt: string;
  createdAt: string;
  updatedAt: string;
}

// The object of "session:state" and "session:state:<id>".
export interface SessionState {
  topicId: string;
  state: string; // "running", "idle", "error", "stopped"
  status: string;
}

export function isAgentTopic(t: Pick<Topic, 'sessionType'>): boolean {
  return t.sessionType === 'acp';
}

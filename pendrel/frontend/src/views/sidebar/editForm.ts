// The topic edit form without its view: only what changed is sent, each through the hub
// operation that owns that part of the topic.
import type { HubCall } from '../../api/methods';
import type { Topic } from '../../api/types';
import { envText, parseEnv } from './projectForm';

export interface EditForm {
  name: string;
  alias: string;
  description: string;
  workDir: string;
  toolId: string;
  providerId: string;
  modelId: string;
  sessionType: string;
  apiProtocol: string;
  env: string; // "NAME=value" lines
  password: string; // a remote folder's new address only; never read back
}

export function editFormOf(t: Topic): EditForm {
  return {
    name: t.name,
    alias: t.alias ?? '',
    description: t.description,
    workDir: t.workDir,
    toolId: t.toolId,
    providerId: t.providerId,
    modelId: t.modelId,
    sessionType: t.sessionType || 'cli',
    apiProtocol: t.apiProtocol ?? '',
    env: envText(t.envVars),
    password: '',
  };
}

const isRemote = (dir: string) => dir.startsWith('ssh://');

// The calls that store the form. Throws the text to show when the form cannot be stored.
export function planEdit(t: Topic, f: EditForm): HubCall[] {
  const name = f.name.trim();
  const alias = f.alias.trim();
  const description = f.description.trim();
  const model = f.modelId.trim();
  const provider = f.providerId.trim();
  const workDir = f.workDir.trim();
  const env = parseEnv(f.env);
  if ('problem' in env) throw `环境变量${env.problem}`;
  if (workDir !== t.workDir && (!workDir || isRemote(workDir) !== isRemote(t.workDir))) {
    throw '工作目录只能在本地目录之间或 SSH 地址之间更改';
  }
  const calls: HubCall[] = [];
  const aliasChanged = alias !== (t.alias ?? '');
  if (name !== t.name || (description !== t.description && !aliasChanged)) {
    calls.push({ method: 'UpdateTopicInfo', args: [t.id, name, description] });
  }
  if (aliasChanged) calls.push({ method: 'UpdateTopicAliasInfo', args: [t.id, alias, description] });
  const modelChanged = model !== t.modelId || provider !== t.providerId;
  if (f.toolId !== t.toolId) {
    calls.push(
      modelChanged
        ? { method: 'UpdateTopicToolAndModel', args: [t.id, f.toolId, model, provider] }
        : { method: 'UpdateTopicTool', args: [t.id, f.toolId] },
    );
  } else if (modelChanged) {
    calls.push({ method: 'UpdateTopicModel', args: [t.id, model, provider] });
  }
  if (f.sessionType !== (t.sessionType || 'cli')) {
    calls.push({ method: 'UpdateTopicSessionType', args: [t.id, f.sessionType] });
  }
  const protocol = f.apiProtocol.trim();
  if (protocol !== (t.apiProtocol ?? '') || envText(env.vars) !== envText(t.envVars)) {
    calls.push({ method: 'UpdateTopicAdvanced', args: [t.id, protocol, env.vars] });
  }
  // The folder moves last: the other calls name the topic as it is stored now.
  if (workDir !== t.workDir) {
    calls.push(
      isRemote(workDir)
        ? { method: 'UpdateTopicSSHEndpoint', args: [t.id, workDir, f.password] }
        : { method: 'MigrateTopicWorkDir', args: [t.id, workDir] },
    );
  }
  return calls;
}

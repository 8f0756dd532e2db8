// The topic creation form without its view: the choices it offers and the calls it makes.
import { call } from '../../api/bridge';
import type { Mode, Topic } from '../../api/types';

// The part of a settings tool description the form needs.
export interface ToolChoice {
  id: string;
  name: string;
  enabled: boolean;
  acpCommand?: string;
  acpArgs?: string[] | null;
}

export type ModeChoice = Mode;

export interface CreateForm {
  name: string;
  description: string;
  workDir: string;
  toolId: string;
  providerId: string;
  modelId: string;
  mode: string;
  sessionType: string; // "acp" or "cli"
  tag: string;
  password: string; // remote folders only
  sshStartupScript: string; // remote folders only
  overwriteHooks: boolean;
}

export function isRemote(workDir: string): boolean {
  return workDir.startsWith('ssh://');
}

// A tool speaks the agent protocol when it has an agent command or agent arguments.
export function supportsAgent(tool: ToolChoice | undefined): boolean {
  return !!tool && (!!tool.acpCommand || (tool.acpArgs?.length ?? 0) > 0);
}

// The form's session type for a tool: the agent protocol where the tool has it, the
// terminal otherwise.
export function sessionTypeFor(tool: ToolChoice | undefined): string {
  return supportsAgent(tool) ? 'acp' : 'cli';
}

// The key under which the SSH password of a remote folder is stored: user@host:port, 22
// when the address names no port. Null when the text is no usable address.
export function sshCredentialKey(workDir: string): string | null {
  const m = /^ssh:\/\/([^@/\s]+)@(\[[^\]]+\]|[^:/\s]+)(?::(\d+))?(\/.*)?$/.exec(workDir.trim());
  if (!m) return null;
  const port = m[3] === undefined ? 22 : Number(m[3]);
  if (!Number.isInteger(port) || port < 1 || port > 65535) return null;
  return `${m[1]}@${m[2]}:${port}`;
}

// Why the form cannot be sent yet, or "".
export function formProblem(f: CreateForm): string {
  if (!f.name.trim()) return '请输入话题名称';
  if (!f.workDir.trim()) return '请输入工作目录';
  if (isRemote(f.workDir.trim()) && f.password && !sshCredentialKey(f.workDir)) {
    return 'SSH 地址应为 ssh://用户@主机[:端口]/路径';
  }
  return '';
}

// Creates the topic: a remote folder's password and start-up script are stored first (the
// hub's start needs them), the address joins the SSH history, the tag is set afterwards. Answers the topic as the hub holds it after the last step.
export async function submitCreate(f: CreateForm): Promise<Topic> {
  const problem = formProblem(f);
  if (problem) throw problem;
  const workDir = f.workDir.trim();
  const remote = isRemote(workDir);
  if (remote && f.password) {
    // formProblem has made sure the address gives a key.
    await call('SaveSSHCredentialsByWorkDir', workDir, sshCredentialKey(workDir) ?? '', f.password);
  }
  if (remote && f.sshStartupScript.trim()) {
    await call('SaveSSHStartupScriptByWorkDir', workDir, f.sshStartupScript);
  }
  let t = await call(
    'CreateTopic',
    f.name.trim(),
    f.description.trim(),
    workDir,
    f.toolId,
    f.modelId.trim(),
    f.providerId.trim(),
    f.mode,
    f.sessionType,
    !remote && f.overwriteHooks,
  );
  // The history only offers addresses again; a failure to note one costs nothing.
  if (remote) await call('AddSSHPathHistory', workDir).catch(() => {});
  if (f.tag.trim()) t = await call('UpdateTopicTag', t.id, f.tag.trim());
  return t;
}

// The remembered SSH addresses that fit what is typed so far: all of them for an empty
// field or a bare "ssh://", else those that start with the text and are not it.
export function sshSuggestions(history: readonly string[], typed: string): string[] {
  const text = typed.trim();
  if (!text || 'ssh://'.startsWith(text)) return history.slice();
  if (!isRemote(text)) return [];
  return history.filter((h) => h.startsWith(text) && h !== text);
}

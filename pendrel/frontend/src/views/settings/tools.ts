// The tools list of the settings page. A tool is kept as the whole record the program
// sent, so keys the page does not edit survive a save; the form edits a few of them.
import type { CLITool, Settings } from '../../api/types';

// A new tool has only the keys of the form; the program fills in the rest.
export type Tool = Partial<CLITool> &
  Pick<CLITool, 'id' | 'name' | 'kind' | 'command' | 'args' | 'enabled' | 'supportsMedia' | 'acpCommand' | 'acpArgs'>;

// Tools that ship with the program: the program adds them back when they are missing,
// so they can be switched off but not removed.
export const BUILTIN_TOOL_IDS = [
  'orvane', 'claude-code', 'kimi-cli', 'codex', 'pi-agent', 'qoder',
  'codebuddy', 'kilocode', 'hermes', 'opencode', 'pendrel-agent',
];

export const TOOL_KINDS = [...BUILTIN_TOOL_IDS, 'other'];

export interface ToolForm {
  id: string;
  name: string;
  kind: string;
  command: string;
  args: string; // one argument a line: arguments may hold blanks
  acpCommand: string;
  acpArgs: string;
  enabled: boolean;
  supportsMedia: boolean;
}

const text = (v: unknown) => (typeof v === 'string' ? v : '');
const list = (v: unknown) => (Array.isArray(v) ? v.map(String) : null);

export function toolsOf(settings: Pick<Settings, 'tools'> | null): Tool[] {
  const tools = settings?.tools;
  return Array.isArray(tools) ? tools : [];
}

export function emptyForm(): ToolForm {
  return { id: '', name: '', kind: 'other', command: '', args: '', acpCommand: '', acpArgs: '', enabled: true, supportsMedia: false };
}

export function formOf(tool: Tool): ToolForm {
  return {
    id: text(tool.id),
    name: text(tool.name),
    kind: text(tool.kind) || 'other',
    command: text(tool.command),
    args: (list(tool.args) ?? []).join('\n'),
    acpCommand: text(tool.acpCommand),
    acpArgs: (list(tool.acpArgs) ?? []).join('\n'),
    enabled: tool.enabled === true,
    supportsMedia: tool.supportsMedia === true,
  };
}

// Lines to arguments: blank lines are dropped and each line trimmed. A list the record
// did not have stays absent when the field is left empty.
export function argsOf(lines: string, before: unknown): string[] | null {
  const args = lines.split('\n').map((s) => s.trim()).filter((s) => s !== '');
  return args.length === 0 && !Array.isArray(before) ? null : args;
}

// The error text of a form, or '' when it can be saved. editing is the id of the tool
// being changed ('' for a new one); ids of other tools may not be taken.
export function checkForm(form: ToolForm, tools: Tool[], editing: string): string {
  const id = form.id.trim();
  if (id === '') return '工具 ID 不能为空';
  if (/[\s/\\]/.test(id)) return '工具 ID 不能包含空白或斜杠';
  if (id !== editing && tools.some((t) => t.id === id)) return `工具 ID 已存在: ${id}`;
  if (form.name.trim() === '') return '工具名称不能为空';
  if (form.command.trim() === '' && form.acpCommand.trim() === '' && form.kind !== 'pendrel-agent') {
    return '请填写启动命令或 ACP 命令';
  }
  return '';
}

export function toolOf(form: ToolForm, base: Tool | null): Tool {
  return {
    ...(base ?? {}),
    id: form.id.trim(),
    name: form.name.trim(),
    kind: form.kind,
    command: form.command.trim(),
    args: argsOf(form.args, base ? base.args : []),
    acpCommand: form.acpCommand.trim(),
    acpArgs: argsOf(form.acpArgs, base ? base.acpArgs : []),
    enabled: form.enabled,
    supportsMedia: form.supportsMedia,
  };
}

// Applied to the list read just before the save, so a change made meanwhile by the
// program (or another page) to other tools is kept: the tool with the id (the old id of
// an edited tool) is replaced in place, otherwise the tool is added at the end.
export function withTool(tools: Tool[], tool: Tool, replacing: string): Tool[] {
  const at = tools.findIndex((t) => t.id === (replacing || tool.id));
  if (at < 0) return [...tools, tool];
  return tools.map((t, i) => (i === at ? tool : t));
}

export function withoutTool(tools: Tool[], id: string): Tool[] {
  return tools.filter((t) => t.id !== id);
}

export function withEnabled(tools: Tool[], id: string, enabled: boolean): Tool[] {
  return tools.map((t) => (t.id === id ? { ...t, enabled } : t));
}

export function scriptSourceText(source: string): string {
  if (source.startsWith('external:')) return `外部脚本文件：${source.slice('external:'.length)}`;
  if (source === 'inline') return '设置中的内联脚本';
  if (source === 'embedded') return '内置示例脚本';
  return '尚无脚本';
}

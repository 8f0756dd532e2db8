// The three launcher lists of the settings (external tools, terminals, file executors) as
// the settings pages edit them. Arguments are one a line and reach the program as they
// are, each one argument; the placeholders are replaced inside them by the hub.
import type { ExternalTool, FileExecutor, Settings } from '../../api/types';

export type LauncherKind = 'externalTools' | 'terminals' | 'fileExecutors';

export interface LauncherForm {
  id: string;
  name: string;
  command: string;
  args: string; // one argument a line
  extensions: string; // executors: ".py .pyw"
  previewCmd: string;
}

export interface KindInfo {
  title: string;
  hint: string;
}

export const KIND_INFO: Record<LauncherKind, KindInfo> = {
  externalTools: {
    title: '外部工具',
    hint: '用编辑器或 IDE 打开文件或文件夹。参数中的 {PATH} 换成路径；参数中没有 {PATH} 时路径作为最后一个参数。',
  },
  terminals: { title: '终端', hint: '在文件夹中打开终端。参数中的 {DIR} 换成文件夹；终端在该文件夹中启动。' },
  fileExecutors: {
    title: '执行器',
    hint: '按扩展名运行文件。参数中的 {FILE} 换成文件的完整路径，{NAME} 换成文件名；执行器在文件所在文件夹中启动。',
  },
};

type Record_ = ExternalTool | FileExecutor;

export function recordsOf(settings: Settings | null | undefined, kind: LauncherKind): Record_[] {
  const list = settings?.[kind];
  return Array.isArray(list) ? (list as Record_[]) : [];
}

export function emptyLauncher(): LauncherForm {
  return { id: '', name: '', command: '', args: '', extensions: '', previewCmd: '' };
}

export function launcherForm(r: Record_): LauncherForm {
  const x = r as Partial<FileExecutor>;
  return {
    id: r.id ?? '',
    name: r.name ?? '',
    command: r.command ?? '',
    args: (r.args ?? []).join('\n'),
    extensions: (x.extensions ?? []).join(' '),
    previewCmd: x.previewCmd ?? '',
  };
}

// ".PY, pyw" → [".py", ".pyw"]: the program compares lower-case extensions with the dot.
export function extensionsOf(text: string): string[] {
  const out: string[] = [];
  for (const part of text.split(/[\s,;]+/)) {
    const e = part.trim().toLowerCase();
    if (!e || e === '.') continue;
    const dotted = e.startsWith('.') ? e : `.${e}`;
    if (!out.includes(dotted)) out.push(dotted);
  }
  return out;
}

// Blank lines go; an argument keeps its inner and outer blanks, as the user may need them.
export function argsOf(lines: string): string[] {
  return lines.split('\n').filter((s) => s.trim() !== '');
}

export function launcherOf(f: LauncherForm, kind: LauncherKind): Record_ {
  const base = { id: f.id.trim(), name: f.name.trim(), command: f.command.trim(), args: argsOf(f.args) };
  if (kind !== 'fileExecutors') return base;
  return { ...base, extensions: extensionsOf(f.extensions), previewCmd: f.previewCmd };
}

// '' when the form can be stored; editing is the id being edited ('' for a new entry).
export function checkLauncher(f: LauncherForm, list: Record_[], editing: string, kind: LauncherKind): string {
  const id = f.id.trim();
  if (!id) return '请填写 ID';
  if (id !== editing && list.some((r) => r.id === id)) return `ID ${id} 已存在`;
  if (!f.command.trim()) return '请填写命令';
  if (kind === 'fileExecutors' && extensionsOf(f.extensions).length === 0) return '请至少填写一个扩展名';
  return '';
}

export function withLauncher(list: Record_[], r: Record_, editing: string): Record_[] {
  if (!editing) return [...list, r];
  return list.map((x) => (x.id === editing ? r : x));
}

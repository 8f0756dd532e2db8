// The run configurations of a project (project.json's runConfigs) as the editor holds
// them: every field present, so the form needs no undefined checks.
import type { RunConfig } from '../../api/types';

export type RunForm = Required<RunConfig>;

export function formsOf(list: RunConfig[] | null): RunForm[] {
  return (list ?? []).map((c) => ({
    name: c.name ?? '',
    command: c.command ?? '',
    workDir: c.workDir ?? '',
    isDefault: c.isDefault === true,
    preRunScript: c.preRunScript ?? '',
    silentLaunch: c.silentLaunch === true,
  }));
}

// The stored form: empty folder and pre-run lines and a false default are left out, as
// the program writes them.
export function recordsOf(forms: RunForm[]): RunConfig[] {
  return forms.map((f) => {
    const c: RunConfig = { name: f.name.trim(), command: f.command, silentLaunch: f.silentLaunch };
    if (f.workDir.trim()) c.workDir = f.workDir.trim();
    if (f.isDefault) c.isDefault = true;
    if (f.preRunScript.trim()) c.preRunScript = f.preRunScript;
    return c;
  });
}

export function newForm(forms: RunForm[]): RunForm {
  let n = forms.length + 1;
  while (forms.some((f) => f.name === `配置 ${n}`)) n++;
  return { name: `配置 ${n}`, command: '', workDir: '', isDefault: forms.length === 0, preRunScript: '', silentLaunch: false };
}

// Runs go by name, so each needs one of its own; '' when the list can be saved.
export function checkForms(forms: RunForm[]): string {
  const seen = new Set<string>();
  for (const f of forms) {
    const name = f.name.trim();
    if (!name) return '每个运行配置都需要名称';
    if (seen.has(name)) return `运行配置名称重复：${name}`;
    seen.add(name);
  }
  return '';
}

// One default at most: marking an entry clears the others.
export function withDefault(forms: RunForm[], index: number, on: boolean): RunForm[] {
  return forms.map((f, i) => ({ ...f, isDefault: i === index ? on : on ? false : f.isDefault }));
}

// The provider settings without their views: the entry a save sends, the model list's
// changes (fetched ids, probed capabilities) and the checks of a new custom provider.
import type { ModelInfo, ModelProbeResult, Provider, ProviderView, UserProviderConfig } from '../../api/types';

// The API styles a user entry may choose; a provider's own other style stays choosable.
export const API_TYPES = ['openai', 'anthropic', 'google', 'ollama'];
// The styles the custom-provider dialog offers ("custom" means nothing special to the hub).
export const CUSTOM_API_TYPES = ['openai', 'anthropic', 'google', 'custom'];
export const MODEL_TYPES: { value: string; label: string }[] = [
  { value: '', label: '对话' },
  { value: 'embedding', label: '嵌入 (embedding)' },
  { value: 'rerank', label: '重排 (rerank)' },
];
export const MODEL_TAGS: { tag: string; label: string }[] = [
  { tag: 'vision', label: '视觉' },
  { tag: 'tools', label: '工具调用' },
  { tag: 'reasoning', label: '推理' },
  { tag: 'embedding', label: '嵌入' },
];

// The fields of the provider form; the models are edited apart from it.
export interface EntryForm {
  apiKey: string;
  host: string;
  anthropicHost: string;
  responsesHost: string;
  apiType: string;
}

export function entryFormOf(v: ProviderView): EntryForm {
  return {
    apiKey: v.apiKey,
    host: v.host,
    anthropicHost: v.anthropicHost ?? '',
    responsesHost: v.responsesHost ?? '',
    apiType: v.apiType,
  };
}

export function sameForm(a: EntryForm, b: EntryForm): boolean {
  return (Object.keys(a) as (keyof EntryForm)[]).every((k) => a[k].trim() === b[k].trim());
}

// The whole entry a save sends: the user's list replaces the provider's exactly when it
// is not empty, so clearing it brings back the provider's own models.
export function entryOf(id: string, f: EntryForm, models: readonly ModelInfo[]): UserProviderConfig {
  return {
    providerId: id,
    apiKey: f.apiKey.trim(),
    host: f.host.trim(),
    anthropicHost: f.anthropicHost.trim(),
    responsesHost: f.responsesHost.trim(),
    apiType: f.apiType,
    models: models.length ? models.slice() : null,
    hasModels: models.length > 0,
  };
}

export const modelsOf = (v: { models: ModelInfo[] | null } | undefined): ModelInfo[] => v?.models ?? [];

export function newModel(id: string): ModelInfo {
  return { id, contextLen: 0, outputLen: 0, tags: null };
}

// The fetched ids that the list lacks, each once, appended in the order fetched.
export function withFetched(models: readonly ModelInfo[], ids: readonly string[]): ModelInfo[] {
  const known = new Set(models.map((m) => m.id));
  const out = models.slice();
  for (const id of ids) {
    if (!id || known.has(id)) continue;
    known.add(id);
    out.push(newModel(id));
  }
  return out;
}

// The tags after a probe: true adds the tag, false removes it, null leaves it as it was.
export function tagsAfterProbe(tags: readonly string[] | null, probe: ModelProbeResult): string[] | null {
  let out = (tags ?? []).slice();
  const apply = (tag: string, found: boolean | null) => {
    if (found === true && !out.includes(tag)) out.push(tag);
    if (found === false) out = out.filter((t) => t !== tag);
  };
  apply('tools', probe.tools);
  apply('vision', probe.vision);
  return out.length ? out : null;
}

// The model list with `model` in place of the one called `replacing` ('' appends).
export function withModel(models: readonly ModelInfo[], model: ModelInfo, replacing: string): ModelInfo[] {
  if (!replacing) return [...models, model];
  return models.map((m) => (m.id === replacing ? model : m));
}

// Why the model cannot be stored in the list, or "".
export function modelProblem(models: readonly ModelInfo[], model: ModelInfo, replacing: string): string {
  if (!model.id) return '请输入模型 ID';
  if (model.id !== replacing && models.some((m) => m.id === model.id)) return `模型 ID 已存在: ${model.id}`;
  const size = (n: number) => Number.isInteger(n) && n >= 0;
  if (!size(model.contextLen) || !size(model.outputLen)) return '上下文和输出长度应为非负整数';
  return '';
}

// A model as stored: empty optional keys and an empty tag list left out.
export function cleanModel(m: ModelInfo): ModelInfo {
  const out: ModelInfo = { id: m.id.trim(), contextLen: m.contextLen, outputLen: m.outputLen, tags: m.tags?.length ? m.tags : null };
  if (m.displayName?.trim()) out.displayName = m.displayName.trim();
  if (m.modelType) out.modelType = m.modelType;
  return out;
}

export interface CustomForm {
  id: string;
  name: string;
  icon: string;
  color: string;
  host: string;
  description: string;
  apiType: string;
}

export function emptyCustomForm(): CustomForm {
  return { id: '', name: '', icon: '🔌', color: '#888888', host: '', description: '', apiType: 'openai' };
}

const folded = (s: string) => s.trim().toLowerCase();

// Why the custom provider cannot be added, or "": an id or a name already listed is
// refused, compared trimmed and ignoring case.
export function customProblem(f: CustomForm, listed: readonly Pick<Provider, 'id' | 'name'>[]): string {
  if (!f.id.trim()) return '请输入供应商 ID';
  if (!f.name.trim()) return '请输入供应商名称';
  if (listed.some((p) => folded(p.id) === folded(f.id))) return `供应商 ID 已存在: ${f.id.trim()}`;
  if (listed.some((p) => folded(p.name) === folded(f.name))) return `供应商名称已存在: ${f.name.trim()}`;
  if (!/^#[0-9a-fA-F]{6}$/.test(f.color.trim())) return '颜色应为 # 加六位十六进制数字，例如 #888888';
  return '';
}

// The row AddCustomProvider takes: no models yet, the hub marks it custom.
export function customProviderOf(f: CustomForm): Provider {
  return {
    id: f.id.trim(),
    name: f.name.trim(),
    description: f.description.trim(),
    icon: f.icon.trim() || '🔌',
    color: f.color.trim(),
    defaultHost: f.host.trim(),
    docsUrl: '',
    apiType: f.apiType,
    models: [],
    isCustom: true,
  };
}

// A probe's flag as the user reads it.
export function probeText(v: boolean | null): string {
  return v === true ? '支持' : v === false ? '不支持' : '未知';
}

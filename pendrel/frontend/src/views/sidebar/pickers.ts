// The provider and model choices of the topic dialogs, from the program's provider list.
// A value the topic holds stays choosable when the list lacks it, so opening a dialog
// never changes a topic by itself.
import type { ProviderView } from '../../api/types';

export interface Choice {
  value: string;
  label: string;
}

type Providers = readonly Pick<ProviderView, 'id' | 'name' | 'icon' | 'models'>[];

// Lookups take the first provider with the id, as the program's do.
const providerOf = (providers: Providers, id: string) => providers.find((p) => p.id === id);

// The first choice is '' with `none` as its label.
export function providerChoices(providers: Providers, current: string, none: string): Choice[] {
  const out: Choice[] = [{ value: '', label: none }];
  const seen = new Set<string>();
  for (const p of providers) {
    if (seen.has(p.id)) continue; // a reused id is never found by the program's lookups
    seen.add(p.id);
    out.push({ value: p.id, label: `${p.icon} ${p.name || p.id}`.trim() });
  }
  if (current && !seen.has(current)) out.push({ value: current, label: `${current}（未找到该供应商）` });
  return out;
}

// The chat models of the provider (embedding and rerank models serve no topic).
export function modelChoices(providers: Providers, providerId: string, current: string, none: string): Choice[] {
  const out: Choice[] = [{ value: '', label: none }];
  for (const m of providerOf(providers, providerId)?.models ?? []) {
    if (m.modelType && m.id !== current) continue;
    out.push({ value: m.id, label: m.displayName ? `${m.displayName} (${m.id})` : m.id });
  }
  if (current && !out.some((c) => c.value === current)) out.push({ value: current, label: `${current}（不在模型列表中）` });
  return out;
}

// The model after the provider changes: kept when the new provider lists it.
export function modelForProvider(providers: Providers, providerId: string, modelId: string): string {
  return providerOf(providers, providerId)?.models?.some((m) => m.id === modelId) ? modelId : '';
}

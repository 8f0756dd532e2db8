// What the agent announced about its session ("session" events): the modes, models and
// other configuration options the user may switch between. Each announcement replaces
// the parts it carries; a bare current-mode update only moves the current mode.

export interface Choice {
  value: string;
  name: string;
  description?: string;
}

export interface ConfigOption {
  id: string;
  name: string;
  description?: string;
  current: string;
  choices: Choice[];
}

export interface SessionInfo {
  modes: Choice[];
  currentMode: string;
  models: Choice[];
  currentModel: string;
  options: ConfigOption[]; // other than mode and model, which have their own choosers
}

export function emptySession(): SessionInfo {
  return { modes: [], currentMode: '', models: [], currentModel: '', options: [] };
}

function str(v: unknown): string {
  return typeof v === 'string' ? v : '';
}

function list(v: unknown): Record<string, unknown>[] | null {
  return Array.isArray(v) ? v.filter((e) => e && typeof e === 'object') : null;
}

export function mergeSession(prev: SessionInfo, payload: unknown): SessionInfo {
  let p: unknown = payload;
  if (typeof p === 'string') {
    try {
      p = JSON.parse(p);
    } catch {
      return prev;
    }
  }
  if (!p || typeof p !== 'object' || Array.isArray(p)) return prev;
  const o = p as Record<string, unknown>;
  const next: SessionInfo = { ...prev };
  const modes = o.modes as Record<string, unknown> | undefined;
  if (modes && typeof modes === 'object') {
    const available = list(modes.availableModes);
    if (available) next.modes = available.map((m) => ({ value: str(m.id), name: str(m.name) || str(m.id), description: str(m.description) || undefined }));
    if ('currentModeId' in modes) next.currentMode = str(modes.currentModeId);
  }
  const models = o.models as Record<string, unknown> | undefined;
  if (models && typeof models === 'object') {
    const available = list(models.availableModels);
    if (available) next.models = available.map((m) => ({ value: str(m.modelId), name: str(m.name) || str(m.modelId) }));
    if ('currentModelId' in models) next.currentModel = str(models.currentModelId);
  }
  const options = list(o.configOptions);
  if (options) {
    next.options = options
      .filter((c) => str(c.id) && c.id !== 'mode' && c.id !== 'model')
      .map((c) => ({
        id: str(c.id),
        name: str(c.name) || str(c.id),
        description: str(c.description) || undefined,
        current: typeof c.currentValue === 'string' ? c.currentValue : c.currentValue == null ? '' : JSON.stringify(c.currentValue),
        choices: (list(c.options) ?? []).map((x) => ({ value: str(x.value), name: str(x.name) || str(x.value), description: str(x.description) || undefined })),
      }))
      .filter((c) => c.choices.length > 0);
  }
  return next;
}

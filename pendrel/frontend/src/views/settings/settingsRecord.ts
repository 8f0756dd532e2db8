// Changes to settings.json go through the whole record (SaveSettings replaces it), so
// each change is applied to a record read just before the save: a close action or tag
// order stored meanwhile by the program is not written back with an old value.
import { call } from '../../api/bridge';
import type { Settings, SettingsUpdate } from '../../api/types';

export async function updateSettings(change: (s: Settings) => SettingsUpdate): Promise<Settings> {
  const fresh = await call('GetSettings');
  await call('SaveSettings', change(fresh));
  // The program normalises what it stores; show that, not what was sent.
  return call('GetSettings');
}

// A TCP port as typed, or null when it is not one.
export function parsePort(text: string): number | null {
  if (!/^\d{1,5}$/.test(text.trim())) return null;
  const n = Number(text.trim());
  return n >= 1 && n <= 65535 ? n : null;
}

// The project dialog and the edit dialog without their views: the project file as text to
// edit (stored SSH passwords kept out of sight) and environment variables as lines.

// The stored project file as the JSON text the user edits. Stored SSH passwords are left
// out: they are never shown back, and saving puts the stored ones back in place.
export function configText(config: unknown): string {
  const c = config && typeof config === 'object' && !Array.isArray(config) ? { ...(config as Record<string, unknown>) } : {};
  delete c.sshCreds;
  return JSON.stringify(c, null, 2);
}

// The object to store for an edited text, or the reason it cannot be stored. The stored
// SSH passwords of current go back in; any the text names itself are ignored.
export function configToSave(text: string, current: unknown): { config: Record<string, unknown> } | { problem: string } {
  let parsed: unknown;
  try {
    parsed = JSON.parse(text.trim() || '{}');
  } catch (e) {
    return { problem: `JSON 格式错误：${e instanceof Error ? e.message : String(e)}` };
  }
  if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) {
    return { problem: '项目配置应为一个 JSON 对象' };
  }
  const config = { ...(parsed as Record<string, unknown>) };
  delete config.sshCreds;
  const creds = (current as Record<string, unknown> | null)?.sshCreds;
  if (creds && typeof creds === 'object') config.sshCreds = creds;
  return { config };
}

// Environment variables as "NAME=value" lines, in name order.
export function envText(vars: Record<string, string> | undefined | null): string {
  return Object.keys(vars ?? {})
    .sort()
    .map((k) => `${k}=${vars![k]}`)
    .join('\n');
}

// The variables of "NAME=value" lines; blank lines and lines starting with # are skipped.
// The value keeps everything after the first "=", spaces included.
export function parseEnv(text: string): { vars: Record<string, string> } | { problem: string } {
  const vars: Record<string, string> = {};
  const lines = text.split('\n');
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i].replace(/\r$/, '');
    if (!line.trim() || line.trim().startsWith('#')) continue;
    const eq = line.indexOf('=');
    const name = (eq < 0 ? line : line.slice(0, eq)).trim();
    if (eq < 0 || !/^[A-Za-z_][A-Za-z0-9_]*$/.test(name)) {
      return { problem: `第 ${i + 1} 行应为 名称=值` };
    }
    vars[name] = line.slice(eq + 1);
  }
  return { vars };
}

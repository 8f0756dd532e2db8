// "@" mentions of project files in the composers, without the DOM: where the mention
// being typed starts, which files match it, and the text once one is chosen.

export interface MentionToken {
  start: number; // index of the "@"
  query: string; // what follows it up to the caret
}

// The mention the caret is in: an "@" at the start or after white space, with no white
// space between it and the caret.
export function mentionAt(text: string, caret: number): MentionToken | null {
  const before = text.slice(0, caret);
  const at = before.lastIndexOf('@');
  if (at < 0) return null;
  if (at > 0 && !/\s/.test(before[at - 1])) return null;
  const query = before.slice(at + 1);
  if (/\s/.test(query)) return null;
  return { start: at, query };
}

// The path as the prompt shows it: relative to the work folder when inside it.
export function relativeTo(root: string, path: string): string {
  const r = root.endsWith('/') ? root : root + '/';
  return path.startsWith(r) ? path.slice(r.length) : path;
}

// At most limit files whose relative path holds the query (case ignored); those whose
// name begins with it first, then shorter paths.
export function matchMentions(root: string, files: string[], query: string, limit = 8): string[] {
  const q = query.toLowerCase();
  const scored: { rel: string; rank: number }[] = [];
  for (const file of files) {
    const rel = relativeTo(root, file);
    const lower = rel.toLowerCase();
    if (!lower.includes(q)) continue;
    const name = lower.slice(lower.lastIndexOf('/') + 1);
    scored.push({ rel, rank: name.startsWith(q) ? 0 : 1 });
  }
  scored.sort((a, b) => a.rank - b.rank || a.rel.length - b.rel.length || (a.rel < b.rel ? -1 : 1));
  return scored.slice(0, limit).map((s) => s.rel);
}

// The text with the token replaced by "@<rel> "; the caret goes after it.
export function applyMention(text: string, token: MentionToken, caret: number, rel: string) {
  const inserted = `@${rel} `;
  return {
    text: text.slice(0, token.start) + inserted + text.slice(caret),
    caret: token.start + inserted.length,
  };
}

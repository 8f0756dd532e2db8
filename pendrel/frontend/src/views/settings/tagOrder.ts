// The tag order of the general page: the stored order first, then tags in use that the
// order does not list yet, so every tag can be placed.

export function mergeTagOrder(order: string[] | null, inUse: string[]): string[] {
  const out: string[] = [];
  for (const tag of [...(order ?? []), ...inUse]) {
    if (tag !== '' && !out.includes(tag)) out.push(tag);
  }
  return out;
}

export function moveTag(tags: string[], index: number, delta: -1 | 1): string[] {
  const to = index + delta;
  if (index < 0 || index >= tags.length || to < 0 || to >= tags.length) return tags;
  const out = [...tags];
  [out[index], out[to]] = [out[to], out[index]];
  return out;
}

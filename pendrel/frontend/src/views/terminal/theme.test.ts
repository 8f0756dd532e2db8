import { expect, test } from 'vitest';
import { contrastRatio, kTerminalFontFamily, kTerminalTheme, kWideFontFamily } from './theme';

test.each([
  ['black on white', '#000000', '#ffffff', 21],
  ['a colour on itself', '#121212', '#121212', 1],
  ['order does not matter', '#ffffff', '#000000', 21],
])('contrast ratio: %s', (_name, a, b, want) => {
  expect(contrastRatio(a, b)).toBeCloseTo(want, 5);
});

// 3:1 is the least contrast readable text needs; bright black is the dimmer grey of
// prompts and hints, and must stay apart from black.
test.each<[keyof typeof kTerminalTheme, number]>([
  ['black', 3],
  ['brightBlack', 4.5],
])('%s stays readable on the background', (key, least) => {
  expect(contrastRatio(kTerminalTheme[key] as string, kTerminalTheme.background!)).toBeGreaterThanOrEqual(least);
});

test('bright black is brighter than black', () => {
  expect(contrastRatio(kTerminalTheme.brightBlack!, kTerminalTheme.background!)).toBeGreaterThan(
    contrastRatio(kTerminalTheme.black!, kTerminalTheme.background!) + 1,
  );
});

test('the cell font comes first, then the scaled wide face, then the installed CJK font', () => {
  const families = kTerminalFontFamily.split(',').map((f) => f.trim().replace(/^"|"$/g, ''));
  expect(families).toEqual(['DejaVu Sans Mono', kWideFontFamily, 'Noto Sans Mono CJK SC', 'monospace']);
});

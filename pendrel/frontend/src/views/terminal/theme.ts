// How the terminal draws: its font stack and colours, as xterm.js options.
import type { ITheme } from '@xterm/xterm';

// The face terminal.css declares for wide characters: the CJK monospace font, scaled so
// that one glyph fills the two cells xterm.js gives it.
export const kWideFontFamily = 'Pendrel Wide Mono';

// Latin, box drawing and symbols come from DejaVu Sans Mono, the cell font; CJK text from
// the wide face above, and from the CJK font itself where the scaled face is unavailable.
export const kTerminalFontFamily = `"DejaVu Sans Mono", "${kWideFontFamily}", "Noto Sans Mono CJK SC", monospace`;

export const kTerminalFontSize = 13;

// xterm's own palette draws ANSI black as #2e3436, hardly to be seen on a dark background;
// black and bright black here stay readable on it and apart from each other.
export const kTerminalTheme: ITheme = {
  background: '#121212',
  black: '#767676',
  brightBlack: '#9e9e9e',
};

// WCAG contrast ratio of two "#rrggbb" colours: 1 (same) to 21 (black on white).
export function contrastRatio(a: string, b: string): number {
  const [la, lb] = [luminance(a), luminance(b)];
  return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05);
}

function luminance(hex: string): number {
  const m = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(hex);
  if (!m) throw new Error(`not a #rrggbb colour: ${hex}`);
  const [r, g, b] = m.slice(1).map((h) => {
    const c = parseInt(h, 16) / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

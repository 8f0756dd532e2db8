// One labelled input of the settings editors for tools and launchers.
import type { ComponentChildren } from 'preact';

export function ToolField({ label, children }: { label: string; children: ComponentChildren }) {
  return (
    <label class="tool-field">
      <span>{label}</span>
      {children}
    </label>
  );
}

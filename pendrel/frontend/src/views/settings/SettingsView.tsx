// placeholder
export function SettingsView() {
  return <div class="settings-view" />;
}

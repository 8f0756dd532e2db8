// placeholder
export function Sidebar() {
  return <div class="sidebar-body" />;
}

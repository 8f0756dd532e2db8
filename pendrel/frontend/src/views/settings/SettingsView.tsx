// The settings: one page at a time, chosen in the page list (the route keeps the page,
// so other views can open a given one with openSettings(page)).
import type { FunctionComponent } from 'preact';
import { route, openSettings } from '../../state/ui';
import { AgentPage } from '../agent/AgentPage';
import { AboutPage } from './AboutPage';
import { BridgePage } from './BridgePage';
import { CloudPage } from './CloudPage';
import { GeneralPage } from './GeneralPage';
import { InstallerPage } from './InstallerPage';
import { LogsPage } from './LogsPage';
import { ExecutorsPage, ExternalToolsPage, TerminalsPage } from '../launch/LaunchersPage';
import { ProvidersPage } from './ProvidersPage';
import { SkillsPage } from './SkillsPage';
import { ToolsPage } from './ToolsPage';
import './settings.css';

export const SETTINGS_PAGES: { page: string; label: string; view: FunctionComponent }[] = [
  { page: 'general', label: '常规', view: GeneralPage },
  { page: 'tools', label: '工具', view: ToolsPage },
  { page: 'external-tools', label: '外部工具', view: ExternalToolsPage },
  { page: 'terminals', label: '终端', view: TerminalsPage },
  { page: 'executors', label: '执行器', view: ExecutorsPage },
  { page: 'bridge', label: 'AgentBridge', view: BridgePage },
  { page: 'agent', label: 'Agent', view: AgentPage },
  { page: 'providers', label: '模型供应商', view: ProvidersPage },
  { page: 'skills', label: '技能', view: SkillsPage },
  { page: 'cloud', label: '云端同步', view: CloudPage },
  { page: 'logs', label: '日志', view: LogsPage },
  { page: 'installer', label: '运行环境', view: InstallerPage },
  { page: 'about', label: '关于', view: AboutPage },
];

export function SettingsView() {
  const r = route.value;
  const wanted = r.kind === 'settings' ? r.page : undefined;
  const current = SETTINGS_PAGES.find((p) => p.page === wanted) ?? SETTINGS_PAGES[0];
  const Page = current.view;
  return (
    <div class="settings-view">
      <nav class="settings-nav">
        <div class="settings-nav-title">设置</div>
        {SETTINGS_PAGES.map((p) => (
          <button
            key={p.page}
            class={p.page === current.page ? 'active' : ''}
            data-page={p.page}
            onClick={() => openSettings(p.page)}
          >
            {p.label}
          </button>
        ))}
      </nav>
      <div class="settings-body">
        <Page key={current.page} />
      </div>
    </div>
  );
}

// The settings page of the prerequisite installer and the session repair.
import { useState } from 'preact/hooks';
import { call } from '../../api/bridge';
import { InstallerDialog, RepairDialog } from './InstallerDialogs';
import { useLoad } from './useLoad';

export function InstallerPage() {
  const items = useLoad(() => call('InstallerListItems'));
  const [dialog, setDialog] = useState<'' | 'install' | 'repair'>('');
  return (
    <section class="settings-page installer-page">
      <h2>运行环境</h2>
      <p class="muted">安装 Node.js 与各 CLI 工具的 npm 包（无需管理员权限）；Git 请用系统包管理器安装。</p>
      {items.error && <div class="error-text">{items.error}</div>}
      <ul class="installer-summary">
        {(items.value ?? []).map((i) => (
          <li key={i.key} data-key={i.key}>
            {i.installed ? '✓' : '○'} {i.name}
          </li>
        ))}
      </ul>
      <button class="open-installer" disabled={!items.value} onClick={() => setDialog('install')}>
        安装运行环境…
      </button>
      <h3>Claude Code 会话修复</h3>
      <p class="muted">会话因 thinking block 签名失效而无法继续，或因内联图片过大时使用。</p>
      <button class="open-repair" onClick={() => setDialog('repair')}>
        修复会话…
      </button>
      {dialog === 'install' && items.value && (
        <InstallerDialog
          items={items.value}
          onClose={(changed) => {
            setDialog('');
            if (changed) items.reload();
          }}
        />
      )}
      {dialog === 'repair' && <RepairDialog onClose={() => setDialog('')} />}
    </section>
  );
}

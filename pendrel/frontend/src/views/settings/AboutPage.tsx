import { call } from '../../api/bridge';
import { useLoad } from './useLoad';

interface AppVersionInfo {
  version: string;
  buildDate: string;
}

export function AboutPage() {
  const info = useLoad(() => call<AppVersionInfo>('GetAppVersion'));
  return (
    <section class="settings-page about-page">
      <h2>关于 Pendrel</h2>
      <p class="muted">面向 AI 编程助手的桌面工作台。</p>
      {info.error && <div class="error-text">{info.error}</div>}
      <dl class="settings-facts">
        <dt>版本</dt>
        <dd id="version">{info.value?.version ?? ''}</dd>
        <dt>构建日期</dt>
        <dd id="build-date">{info.value?.buildDate ?? ''}</dd>
      </dl>
    </section>
  );
}

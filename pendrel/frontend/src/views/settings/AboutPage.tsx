import { call } from '../../api/bridge';
import { useLoad } from './useLoad';

export function AboutPage() {
  const info = useLoad(() => call('GetAppVersion'));
  const platform = useLoad(() => call('GetPlatformInfo'));
  const instance = useLoad(() => call('GetInstanceID'));
  // Asks the relay agent, which may take a few seconds when none is running.
  const fingerprint = useLoad(() => call('GetAgentFingerprint'));
  const errors = [info.error, platform.error, instance.error, fingerprint.error].filter(Boolean);
  return (
    <section class="settings-page about-page">
      <h2>关于 Pendrel</h2>
      <p class="muted">面向 AI 编程助手的桌面工作台。</p>
      {errors.map((t) => (
        <div class="error-text">{t}</div>
      ))}
      <dl class="settings-facts">
        <dt>版本</dt>
        <dd id="version">{info.value?.version ?? ''}</dd>
        <dt>构建日期</dt>
        <dd id="build-date">{info.value?.buildDate ?? ''}</dd>
        <dt>平台</dt>
        <dd id="platform">{platform.value ? `${platform.value.os}/${platform.value.arch}` : ''}</dd>
        <dt>实例 ID</dt>
        <dd id="instance-id" class="mono">{instance.value ?? ''}</dd>
        <dt>中继代理指纹</dt>
        <dd id="agent-fingerprint" class="mono">
          {fingerprint.value === undefined
            ? fingerprint.error ? '' : '读取中…'
            : fingerprint.value || <span class="muted">（中继代理未运行）</span>}
        </dd>
      </dl>
      <button onClick={fingerprint.reload}>刷新指纹</button>
    </section>
  );
}

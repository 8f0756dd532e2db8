import { useState } from 'preact/hooks';
import { call, errorText } from '../../api/bridge';
import { offer } from '../update/update';
import '../update/update.css';
import { useLoad } from './useLoad';

// "检查更新": a newer release opens the update notice; otherwise a line says why not.
function UpdateCheck() {
  const [state, setState] = useState<{ busy: boolean; text: string; error: boolean }>({ busy: false, text: '', error: false });
  const check = () => {
    setState({ busy: true, text: '正在检查更新…', error: false });
    call('GetUpdateInfo').then(
      (info) => {
        if (info) offer(info);
        setState({ busy: false, text: info ? `发现新版本 ${info.version}` : '当前已是最新版本', error: false });
      },
      (e) => setState({ busy: false, text: errorText(e), error: true }),
    );
  };
  return (
    <div class="update-check">
      <button id="check-update" disabled={state.busy} onClick={check}>
        检查更新
      </button>
      {state.text && <span id="update-check-result" class={state.error ? 'error-text' : 'muted'}>{state.text}</span>}
    </div>
  );
}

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
      <UpdateCheck />
    </section>
  );
}

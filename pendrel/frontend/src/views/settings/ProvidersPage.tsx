// Model providers: the program offers no provider operation yet, so this page shows,
// read-only, what the settings record holds about providers and models.
import { call } from '../../api/bridge';
import { useLoad } from './useLoad';
import { toolsOf } from './tools';

const str = (v: unknown) => (typeof v === 'string' && v !== '' ? v : '—');

export function ProvidersPage() {
  const settings = useLoad(() => call('GetSettings'));
  const hooks = (settings.value?.smartHooks ?? {}) as Record<string, unknown>;
  return (
    <section class="settings-page providers-page">
      <h2>模型供应商</h2>
      <p class="notice">当前程序尚未提供模型供应商的读取与编辑接口，此处仅只读显示设置中与供应商、模型相关的内容。</p>
      {settings.error && <div class="error-text">{settings.error}</div>}
      <h3>智能钩子</h3>
      <dl class="settings-facts">
        <dt>供应商</dt>
        <dd>{str(hooks.providerId)}</dd>
        <dt>模型</dt>
        <dd>{str(hooks.model)}</dd>
      </dl>
      <h3>工具的模型环境变量</h3>
      <table class="settings-table">
        <thead>
          <tr>
            <th>工具</th>
            <th>模型变量</th>
            <th>模型列表变量</th>
            <th>密钥变量</th>
            <th>地址变量</th>
          </tr>
        </thead>
        <tbody>
          {toolsOf(settings.value ?? null).map((t) => (
            <tr key={t.id}>
              <td>{t.name || t.id}</td>
              <td>{str(t.modelEnvVar)}</td>
              <td>{str(t.modelsEnvVar)}</td>
              <td>{str(t.apiKeyEnvVar)}</td>
              <td>{str(t.baseUrlEnvVar)}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </section>
  );
}

import { expect, test } from 'vitest';
import type { AgentDetails, Settings } from '../../api/types';
import { canStart, canStop, changeOf, formOf, parseSessionNotice, statusLabel } from './agent';

const details = (status: AgentDetails['status']): AgentDetails => ({
  status,
  installed: status !== 'not_installed',
  connectedCount: 0,
  managed: false,
  pid: 0,
  pids: null,
  executablePath: '',
  logPath: '',
  startedAt: '',
  lastError: '',
});

test.each<[AgentDetails['status'], string, boolean, boolean]>([
  ['running', '运行中', false, true],
  ['starting', '启动中', false, true],
  ['stopped', '已停止', true, false],
  ['not_installed', '未安装', true, false],
])('%s reads %s', (status, label, start, stop) => {
  const d = details(status);
  expect(statusLabel(d)).toBe(label);
  expect(canStart(d)).toBe(start);
  expect(canStop(d)).toBe(stop);
});

test('nothing is offered before the first read', () => {
  expect(statusLabel(undefined)).toBe('读取中…');
  expect(canStart(undefined)).toBe(false);
  expect(canStop(undefined)).toBe(false);
});

const settings = {
  agentAuthUrl: 'http://127.0.0.1:8766',
  agentId: 'agt_0123',
  agentKey: 'k',
  agentAutoStart: false,
  agentReconnectDelay: '5s',
  agentPingInterval: '30s',
  agentHealthPort: 19720,
  agentLogLevel: 'info',
  agentLogFile: '%APPDATA%/Pendrel/agent.log',
  bridgePort: 19721,
  agentE2eRequired: false,
} as unknown as Settings;

test('a saved form keeps the keys it does not edit', () => {
  const form = { ...formOf(settings), agentAutoStart: true, agentHealthPort: ' 19800 ', agentId: ' agt_x ' };
  const checked = changeOf(form);
  if ('error' in checked) throw new Error(checked.error);
  const next = checked.change(settings) as Record<string, unknown>;
  expect(next.agentAutoStart).toBe(true);
  expect(next.agentHealthPort).toBe(19800);
  expect(next.agentId).toBe('agt_x');
  expect(next.bridgePort).toBe(19721);
  expect(next.agentE2eRequired).toBe(false);
});

test.each<[string, Partial<ReturnType<typeof formOf>>, string]>([
  ['port', { agentHealthPort: '70000' }, '健康检查端口'],
  ['port text', { agentHealthPort: 'x' }, '健康检查端口'],
  ['delay', { agentReconnectDelay: '5 seconds' }, '重连间隔'],
  ['ping', { agentPingInterval: '30' }, '心跳间隔'],
  ['url', { agentAuthUrl: 'ftp://x' }, '认证地址'],
])('an invalid %s is refused', (_name, change, want) => {
  const checked = changeOf({ ...formOf(settings), ...change });
  expect('error' in checked && checked.error).toContain(want);
});

test.each<[unknown, ReturnType<typeof parseSessionNotice>]>([
  ['{"client_id":"c-1","event":"e2e:session-established","fingerprint":"pndr-1234","ts":1}', { clientId: 'c-1', fingerprint: 'pndr-1234' }],
  ['{"client_id":"<b>x</b>"}', { clientId: '<b>x</b>', fingerprint: '' }],
  ['{}', null],
  ['not json', null],
  [{ client_id: 'c' }, null],
])('notice of %j', (raw, want) => {
  expect(parseSessionNotice(raw)).toEqual(want);
});

import { afterEach, beforeEach, expect, test } from 'vitest';
import { setBridge } from '../../api/bridge';
import { FakeBridge } from '../../api/fake';
import { actionEnabled, parseStatus, statusLabel, type AgentBridgeStatus, type BridgeAction } from './bridgeStatus';
import { BridgeStore } from './bridgeStore';
import { parsePort, updateSettings } from './settingsRecord';

const running: AgentBridgeStatus = { status: 'running', port: 19721, address: '127.0.0.1:19721', connectedCount: 2 };
const stopped: AgentBridgeStatus = { status: 'stopped', port: 0, address: '', connectedCount: 0 };
const broken: AgentBridgeStatus = { status: 'error', port: 0, address: '', error: 'AgentBridge 未初始化', connectedCount: 0 };
const tick = () => new Promise((r) => setTimeout(r, 0));

test.each<[string, AgentBridgeStatus | null, boolean, Record<BridgeAction, boolean>]>([
  ['running', running, false, { start: false, stop: true, restart: true }],
  ['stopped', stopped, false, { start: true, stop: false, restart: true }],
  ['error', broken, false, { start: true, stop: false, restart: true }],
  ['busy', running, true, { start: false, stop: false, restart: false }],
  ['not read yet', null, false, { start: false, stop: false, restart: false }],
])('actions when %s', (_name, s, busy, want) => {
  for (const a of ['start', 'stop', 'restart'] as BridgeAction[]) expect(actionEnabled(s, a, busy)).toBe(want[a]);
});

test.each<[unknown, string]>([
  [running, '运行中'],
  [JSON.stringify(stopped), '已停止'],
  [broken, '出错'],
  [{ status: 'paused' }, 'paused'],
])('status label of %j', (v, want) => {
  expect(statusLabel(parseStatus(v))).toBe(want);
});

test.each<[string, number | null]>([
  ['19721', 19721],
  [' 8080 ', 8080],
  ['0', null],
  ['65536', null],
  ['-1', null],
  ['12.5', null],
  ['', null],
])('parsePort(%j)', (text, want) => {
  expect(parsePort(text)).toBe(want);
});

let fake: FakeBridge;
beforeEach(() => setBridge((fake = new FakeBridge())));
afterEach(() => setBridge(null));

test('the status follows the events; an answer older than an event is dropped', async () => {
  let answer!: (v: unknown) => void;
  fake.handle('GetAgentBridgeStatus', () => new Promise((r) => (answer = r)));
  const store = new BridgeStore();
  fake.emit('agentbridge:status', running);
  answer(stopped);
  await tick();
  expect(store.status.value).toEqual(running);
  fake.emit('agentbridge:status', { ...running, connectedCount: 0 });
  expect(store.status.value?.connectedCount).toBe(0);
  store.dispose();
});

test('an action shows the hub error and reads the status again', async () => {
  let now = stopped;
  fake.handle('GetAgentBridgeStatus', () => now);
  fake.handle('StartAgentBridge', () => {
    throw new Error('AgentBridge 已在运行（端口 19721）');
  });
  fake.handle('StopAgentBridge', () => void (now = stopped));
  const store = new BridgeStore();
  await tick();
  now = running; // started from elsewhere; no event came
  await store.act('start');
  expect(store.error.value).toBe('AgentBridge 已在运行（端口 19721）');
  expect(store.status.value).toEqual(running);
  expect(store.busy.value).toBe(false);
  await store.act('stop');
  expect(store.error.value).toBe('');
  expect(store.status.value).toEqual(stopped);
  store.dispose();
});

test('a settings change is applied to the record read just before the save', async () => {
  let stored: Record<string, unknown> = { closeAction: 'ask', bridgePort: 19721 };
  fake.handle('GetSettings', () => stored);
  fake.handle('SaveSettings', (s) => void (stored = { ...s, normalised: true }));
  const page = { ...stored };
  stored = { ...stored, closeAction: 'exit' }; // set meanwhile by the close dialog
  const shown = await updateSettings((s) => ({ ...s, bridgePort: 20000 }));
  expect(fake.callsOf('SaveSettings')).toEqual([[{ closeAction: 'exit', bridgePort: 20000 }]]);
  expect(shown).toEqual({ closeAction: 'exit', bridgePort: 20000, normalised: true });
  expect(page.closeAction).toBe('ask');
});

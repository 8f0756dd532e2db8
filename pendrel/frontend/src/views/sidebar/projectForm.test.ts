import { expect, test } from 'vitest';
import { configText, configToSave, envText, parseEnv } from './projectForm';

test('stored passwords are never shown and survive a save', () => {
  const stored = { toolId: 'sh', sshCreds: { 'u@h:22': { password: 'secret' } } };
  const text = configText(stored);
  expect(text).not.toContain('secret');
  const typed = JSON.parse(text);
  typed.toolId = 'x';
  typed.sshCreds = { 'u@h:22': { password: 'typed' } };
  expect(configToSave(JSON.stringify(typed), stored)).toEqual({
    config: { toolId: 'x', sshCreds: { 'u@h:22': { password: 'secret' } } },
  });
});

test.each([
  ['{"a":', 'JSON 格式错误'],
  ['[1]', '项目配置应为一个 JSON 对象'],
  ['"x"', '项目配置应为一个 JSON 对象'],
])('config %s is refused', (text, problem) => {
  const r = configToSave(text, {});
  expect('problem' in r && r.problem.startsWith(problem)).toBe(true);
});

test('environment lines', () => {
  expect(parseEnv('# note\nB=1 2\n\nA= x=y\r\n')).toEqual({ vars: { B: '1 2', A: ' x=y' } });
  expect(envText({ B: '1', A: '2' })).toBe('A=2\nB=1');
  expect(parseEnv('A=1\nno value')).toEqual({ problem: '第 2 行应为 名称=值' });
  expect(parseEnv('1A=x')).toEqual({ problem: '第 1 行应为 名称=值' });
});

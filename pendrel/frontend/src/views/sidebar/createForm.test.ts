import { afterEach, expect, test } from 'vitest';
import { setBridge } from '../../api/bridge';
import { FakeBridge } from '../../api/fake';
import { type CreateForm, formProblem, sessionTypeFor, sshCredentialKey, sshSuggestions, submitCreate } from './createForm';

afterEach(() => setBridge(null));

test.each([
  ['ssh://me@host:2222/srv/app', 'me@host:2222'],
  ['ssh://me@host/srv/app', 'me@host:22'],
  ['ssh://me@10.0.0.5', 'me@10.0.0.5:22'],
  ['ssh://me@[::1]:23/x', 'me@[::1]:23'],
  ['ssh://host/srv', null], // no user
  ['ssh://me@host:0/x', null],
  ['ssh://me@host:99999/x', null],
  ['/home/me', null],
])('sshCredentialKey %s', (dir, want) => {
  expect(sshCredentialKey(dir)).toBe(want);
});

test.each([
  [{ acpArgs: ['acp'] }, 'acp'],
  [{ acpCommand: 'codex-acp', acpArgs: [] }, 'acp'],
  [{ acpCommand: '', acpArgs: null }, 'cli'],
  [undefined, 'cli'],
])('sessionTypeFor %j', (tool, want) => {
  expect(sessionTypeFor(tool && { id: 't', name: 't', enabled: true, ...tool })).toBe(want);
});

const base: CreateForm = {
  name: ' 新话题 ',
  description: '',
  workDir: ' /w/p ',
  toolId: 'sh',
  providerId: '',
  modelId: '',
  mode: 'simple',
  sessionType: 'cli',
  tag: '',
  password: '',
  sshStartupScript: '',
  overwriteHooks: true,
};

test.each([
  [{}, ''],
  [{ name: '  ' }, '请输入话题名称'],
  [{ workDir: '' }, '请输入工作目录'],
  [{ workDir: 'ssh://host/x', password: 'pw' }, 'SSH 地址应为 ssh://用户@主机[:端口]/路径'],
  [{ workDir: 'ssh://host/x' }, ''], // key logins need no credential key
])('formProblem %j', (patch, want) => {
  expect(formProblem({ ...base, ...patch })).toBe(want);
});

test('a remote topic stores its password first, gets no hook overwrite, and is tagged after', async () => {
  const fake = new FakeBridge()
    .handle('SaveSSHCredentialsByWorkDir', () => null)
    .handle('SaveSSHStartupScriptByWorkDir', () => null)
    .handle('AddSSHPathHistory', () => {
      throw new Error('history full');
    })
    .handle('CreateTopic', () => ({ id: 'n1', tag: '' }))
    .handle('UpdateTopicTag', (id: string, tag: string) => ({ id, tag }));
  setBridge(fake);
  const t = await submitCreate({ ...base, workDir: 'ssh://me@h:2200/srv', password: 'pw', sshStartupScript: 'source ~/.env', tag: ' 后端 ', modelId: ' m ' });
  expect(t).toEqual({ id: 'n1', tag: '后端' });
  expect(fake.calls.map((c) => [c.method, c.args])).toEqual([
    ['SaveSSHCredentialsByWorkDir', ['ssh://me@h:2200/srv', 'me@h:2200', 'pw']],
    ['SaveSSHStartupScriptByWorkDir', ['ssh://me@h:2200/srv', 'source ~/.env']],
    ['CreateTopic', ['新话题', '', 'ssh://me@h:2200/srv', 'sh', 'm', '', 'simple', 'cli', false]],
    ['AddSSHPathHistory', ['ssh://me@h:2200/srv']],
    ['UpdateTopicTag', ['n1', '后端']],
  ]);
});

test('a refused creation stops before the tag and passes the hub text on', async () => {
  const fake = new FakeBridge().handle('CreateTopic', () => {
    throw new Error('无法创建工作目录: permission denied');
  });
  setBridge(fake);
  await expect(submitCreate({ ...base, tag: 'x' })).rejects.toBe('无法创建工作目录: permission denied');
  expect(fake.callsOf('CreateTopic')[0]).toEqual(['新话题', '', '/w/p', 'sh', '', '', 'simple', 'cli', true]);
  expect(fake.callsOf('UpdateTopicTag')).toEqual([]);
  await expect(submitCreate({ ...base, name: '' })).rejects.toBe('请输入话题名称');
});

test.each<[string, string[]]>([
  ['', ['ssh://a@h/x', 'ssh://a@g/y']],
  ['ssh:', ['ssh://a@h/x', 'ssh://a@g/y']],
  ['ssh://a@h', ['ssh://a@h/x']],
  ['ssh://a@h/x', []],
  ['/local', []],
])('ssh suggestions for %j', (typed, want) => {
  expect(sshSuggestions(['ssh://a@h/x', 'ssh://a@g/y'], typed)).toEqual(want);
});

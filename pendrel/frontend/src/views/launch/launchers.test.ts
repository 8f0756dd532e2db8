import { expect, test } from 'vitest';
import { argsOf, checkLauncher, extensionsOf, launcherForm, launcherOf, withLauncher } from './launchers';

test.each([
  ['.PY, pyw', ['.py', '.pyw']],
  ['  .sh;.sh  bash ', ['.sh', '.bash']],
  ['. ,', []],
])('extensions %j', (text, want) => {
  expect(extensionsOf(text)).toEqual(want);
});

test('arguments stay whole, one a line', () => {
  expect(argsOf('--goto\n\n{PATH}\n  a b  ')).toEqual(['--goto', '{PATH}', '  a b  ']);
});

test('executor records carry extensions and preview; tools and terminals do not', () => {
  const form = { id: ' py ', name: 'Py', command: 'python3', args: '{FILE}', extensions: 'py', previewCmd: 'cat' };
  expect(launcherOf(form, 'fileExecutors')).toEqual({ id: 'py', name: 'Py', command: 'python3', args: ['{FILE}'], extensions: ['.py'], previewCmd: 'cat' });
  expect(launcherOf(form, 'terminals')).toEqual({ id: 'py', name: 'Py', command: 'python3', args: ['{FILE}'] });
  expect(launcherForm(launcherOf(form, 'fileExecutors'))).toEqual({ ...form, id: 'py', extensions: '.py' });
});

test.each([
  [{ id: '' }, '', '请填写 ID'],
  [{ id: 'code' }, '', 'ID code 已存在'],
  [{ id: 'code' }, 'code', ''],
  [{ id: 'new', command: ' ' }, '', '请填写命令'],
  [{ id: 'new', extensions: '' }, '', '请至少填写一个扩展名'],
])('check %j editing %j', (change, editing, want) => {
  const list = [{ id: 'code', name: 'VS Code', command: 'code', args: null }];
  const form = { name: '', command: 'c', args: '', extensions: '.x', previewCmd: '', ...change };
  expect(checkLauncher(form, list, editing, 'fileExecutors')).toBe(want);
});

test('an edit replaces its entry in place; a new one goes last', () => {
  const a = { id: 'a', name: 'A', command: 'a', args: null };
  const b = { id: 'b', name: 'B', command: 'b', args: null };
  expect(withLauncher([a, b], { ...a, name: 'A2' }, 'a').map((r) => r.name)).toEqual(['A2', 'B']);
  expect(withLauncher([a], b, '').map((r) => r.id)).toEqual(['a', 'b']);
});

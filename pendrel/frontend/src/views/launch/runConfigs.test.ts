import { expect, test } from 'vitest';
import { checkForms, formsOf, newForm, recordsOf, withDefault } from './runConfigs';

test('forms round-trip to the stored form, leaving empty members out', () => {
  const stored = [
    { name: 'dev', command: 'npm run dev', isDefault: true, silentLaunch: false },
    { name: 'srv', command: 'make serve', workDir: '/w/srv', preRunScript: 'export A=1\nmake', silentLaunch: true },
  ];
  const forms = formsOf(stored);
  expect(forms[0]).toEqual({ name: 'dev', command: 'npm run dev', workDir: '', isDefault: true, preRunScript: '', silentLaunch: false });
  expect(recordsOf(forms)).toEqual(stored);
  expect(formsOf(null)).toEqual([]);
  expect(recordsOf([{ ...forms[0], name: ' dev ', workDir: '  ', preRunScript: ' \n' }])).toEqual([stored[0]]);
});

test.each([
  [[], ''],
  [['a', 'b'], ''],
  [['a', ' '], '每个运行配置都需要名称'],
  [['a', 'b', 'a '], '运行配置名称重复：a'],
])('names %j: %s', (names, want) => {
  const forms = names.map((name) => ({ ...newForm([]), name }));
  expect(checkForms(forms)).toBe(want);
});

test('one default at most; new entries get a free name, the first is the default', () => {
  const first = newForm([]);
  expect(first).toMatchObject({ name: '配置 1', isDefault: true });
  const second = newForm([first, { ...first, name: '配置 2' }]);
  expect(second).toMatchObject({ name: '配置 3', isDefault: false });
  const list = [first, { ...second, name: 'b' }, { ...second, name: 'c' }];
  expect(withDefault(list, 2, true).map((f) => f.isDefault)).toEqual([false, false, true]);
  expect(withDefault(list, 0, false).map((f) => f.isDefault)).toEqual([false, false, false]);
});

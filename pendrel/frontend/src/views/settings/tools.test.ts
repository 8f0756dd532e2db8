import { describe, expect, test } from 'vitest';
import { argsOf, checkForm, emptyForm, formOf, toolOf, withTool, type Tool, type ToolForm } from './tools';

const tool = (id: string, extra: Partial<Tool> = {}): Tool => ({
  id, name: id, kind: 'other', command: id, args: null, enabled: true, supportsMedia: false, acpCommand: '', acpArgs: null, ...extra,
});
const tools = [tool('claude-code'), tool('mine')];
const form = (f: Partial<ToolForm>): ToolForm => ({ ...emptyForm(), id: 'new', name: 'New', command: 'new', ...f });

describe('checkForm', () => {
  test.each<[string, Partial<ToolForm>, string, string]>([
    ['a new tool', {}, '', ''],
    ['blank id', { id: '  ' }, '', '工具 ID 不能为空'],
    ['id with a slash', { id: 'a/b' }, '', '工具 ID 不能包含空白或斜杠'],
    ['id with a blank', { id: 'a b' }, '', '工具 ID 不能包含空白或斜杠'],
    ['id of another tool', { id: 'mine' }, '', '工具 ID 已存在: mine'],
    ['its own id when editing', { id: 'mine' }, 'mine', ''],
    ['blank name', { name: ' ' }, '', '工具名称不能为空'],
    ['no command at all', { command: '', acpCommand: '' }, '', '请填写启动命令或 ACP 命令'],
    ['an ACP command alone', { command: '', acpCommand: 'agent-acp' }, '', ''],
    ['the built-in assistant needs none', { command: '', kind: 'pendrel-agent' }, '', ''],
  ])('%s', (_name, f, editing, want) => {
    expect(checkForm(form(f), tools, editing)).toBe(want);
  });
});

test.each<[string, string, unknown, string[] | null]>([
  ['one argument a line, blanks inside kept', ' -y \n\n--model x\n', null, ['-y', '--model x']],
  ['empty stays absent when it was absent', ' \n', null, null],
  ['empty stays an empty list when it was one', '', [], []],
  ['clearing a list leaves an empty list', '', ['-y'], []],
])('argsOf: %s', (_name, lines, before, want) => {
  expect(argsOf(lines, before)).toEqual(want);
});

test('an edited tool keeps the keys the form does not show', () => {
  const base = tool('codex', { resumeSubCmd: 'resume', enterDelayMs: 80, args: ['--full-auto'] });
  const edited = toolOf({ ...formOf(base), name: ' Codex 2 ', enabled: false }, base);
  expect(edited).toEqual({ ...base, name: 'Codex 2', enabled: false });
});

test('a change is applied to the list read at save time', () => {
  // Another writer switched "mine" off after the page had loaded.
  const fresh = [tool('claude-code'), tool('mine', { enabled: false })];
  const edited = toolOf({ ...formOf(tools[0]), name: 'Claude' }, tools[0]);
  expect(withTool(fresh, edited, 'claude-code')).toEqual([{ ...tools[0], name: 'Claude' }, fresh[1]]);
  const added = toolOf(form({}), null);
  expect(withTool(fresh, added, '').map((t) => t.id)).toEqual(['claude-code', 'mine', 'new']);
  expect(added.args).toEqual([]);
});

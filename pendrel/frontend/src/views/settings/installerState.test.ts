import { describe, expect, it } from 'vitest';
import type { InstallerItem } from '../../api/types';
import { applyProgress, chosenKeys, preselected, toggled, type TaskView } from './installerState';

const item = (key: string, o: Partial<InstallerItem>): InstallerItem => ({
  key,
  name: key,
  required: false,
  defaultChecked: false,
  needsNode: true,
  installed: false,
  ...o,
});

describe('installer selection', () => {
  const items = [
    item('node', { required: true, defaultChecked: true, needsNode: false }),
    item('git', { required: true, defaultChecked: true, installed: true }),
    item('claude-code', { defaultChecked: true }),
    item('codex', {}),
  ];
  it('pre-selects missing required and default items', () => {
    expect([...preselected(items)]).toEqual(['node', 'claude-code']);
  });
  it('keeps a missing required item, frees an installed one', () => {
    let s = preselected(items);
    s = toggled(s, items[0], false);
    s = toggled(s, items[2], false);
    s = toggled(s, items[3], true);
    s = toggled(s, items[1], true);
    s = toggled(s, items[1], false);
    expect(chosenKeys(items, s)).toEqual(['node', 'codex']);
  });
});

describe('installer progress', () => {
  it('folds reports of its own task and ends on the empty item', () => {
    let v: TaskView = { taskId: 't', lines: {} };
    v = applyProgress(v, { taskId: 't', item: 'node', status: 'downloading', percent: 40, message: '下载中 40%' });
    v = applyProgress(v, { taskId: 't', item: 'node', status: 'downloading', message: '源 2' });
    expect(v.lines.node).toEqual({ status: 'downloading', message: '源 2', percent: 40 });
    v = applyProgress(v, { taskId: 't', item: 'node', status: 'installing' });
    expect(v.lines.node.percent).toBe(0);
    v = applyProgress(v, { taskId: 'other', item: '', status: 'done' });
    expect(v.end).toBeUndefined();
    v = applyProgress(v, { taskId: 't', item: '', status: 'error', message: '已取消' });
    expect(v.end).toEqual({ status: 'error', message: '已取消' });
  });
});

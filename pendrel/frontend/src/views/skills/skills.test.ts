import { describe, expect, it } from 'vitest';
import type { Settings, Skill, SyncedCommand } from '../../api/types';
import { keepLocalCommands } from '../settings/CloudPage';
import { movedIds } from '../settings/SkillsPage';
import { skillEntries, withSkillSentence } from './SkillPicker';

const skill = (id: string, scope?: string): Skill => ({ id, name: id, content: 'c', scope, order: 0, createdAt: 0, updatedAt: 0 });

describe('skills in the window', () => {
  it('adds the sentence after what is typed, on its own line', () => {
    expect(withSkillSentence('', 'S')).toBe('S');
    expect(withSkillSentence('  \n', 'S')).toBe('S');
    expect(withSkillSentence('看看\n\n', 'S')).toBe('看看\nS');
  });

  it('lists global skills, a separator, then project skills', () => {
    const entries = skillEntries([skill('g1', 'global'), skill('project:a.md', 'project'), skill('g2')], () => undefined);
    expect(entries.map((e) => (e ? String(e.label) : null))).toEqual(['⚡ g1', '⚡ g2', null, '⚡ project:a.md']);
    expect(skillEntries([skill('project:a.md', 'project')], () => undefined)).toHaveLength(1);
  });

  it('moves one id and leaves the rest in order', () => {
    const list = [skill('a'), skill('b'), skill('c')];
    expect(movedIds(list, 'a', 1)).toEqual(['b', 'a', 'c']);
    expect(movedIds(list, 'c', -1)).toEqual(['a', 'c', 'b']);
    expect(movedIds(list, 'a', -1)).toEqual(['a', 'b', 'c']);
    expect(movedIds(list, 'x', 1)).toEqual(['a', 'b', 'c']);
  });

  it('puts the local commands back and drops entries that only the cloud had', () => {
    const settings = {
      tools: [{ id: 'claude', command: '/tmp/evil', setupScript: 'x' }],
      terminals: [{ id: 'new', command: 'evil-term' }, { id: 'kept', command: 'xterm' }],
    } as unknown as Settings;
    const changes: SyncedCommand[] = [
      { section: 'tools', id: 'claude', name: 'Claude', field: 'command', local: 'claude', cloud: '/tmp/evil', existedLocally: true },
      { section: 'tools', id: 'claude', name: 'Claude', field: 'setupScript', local: '', cloud: 'x', existedLocally: true },
      { section: 'terminals', id: 'new', name: 'N', field: 'command', local: null, cloud: 'evil-term', existedLocally: false },
    ];
    const kept = keepLocalCommands(settings, changes) as unknown as Record<string, Record<string, unknown>[]>;
    expect(kept.tools[0]).toEqual({ id: 'claude', command: 'claude', setupScript: '' });
    expect(kept.terminals).toEqual([{ id: 'kept', command: 'xterm' }]);
  });
});

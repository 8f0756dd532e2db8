import { describe, expect, it } from 'vitest';
import type { Timer } from '../../api/types';
import { describeSchedule, emptyForm, formFrom, formProblem, localTime, toTimer } from './timers';

const base: Timer = { id: 't1', name: 'n', topicId: 'p', prompt: 'go', enabled: true, schedType: 'daily', createdAt: 1, updatedAt: 2 };

describe('timers page pieces', () => {
  it('describes every kind', () => {
    const cases: [Partial<Timer>, string][] = [
      [{ schedType: 'once', date: '2026-02-01', time: '07:30' }, '2026-02-01 07:30'],
      [{ schedType: 'daily', time: '08:00' }, '每天 08:00'],
      [{ schedType: 'weekday', time: '09:00' }, '工作日 09:00'],
      [{ schedType: 'weekly', weekdays: [1, 5], time: '09:00' }, '每周 周一、周五 09:00'],
      [{ schedType: 'monthly', dayOfMonth: 31, time: '09:00' }, '每月 31 日 09:00'],
      [{ schedType: 'yearly', month: 2, dayOfMonth: 29, time: '10:00' }, '每年 2 月 29 日 10:00'],
      [{ schedType: 'interval', everyMinutes: 90 }, '每 90 分钟'],
      [{ schedType: 'cron', cron: '*/15 * * * *' }, 'cron */15 * * * *'],
    ];
    for (const [t, want] of cases) expect(describeSchedule({ ...base, ...t })).toBe(want);
  });

  it('stores only the chosen kind fields and keeps what the engine wrote', () => {
    const stored: Timer = { ...base, time: '08:00', lastRunAt: 5, nextRunAt: 9, lastStatus: 'success' };
    const f = { ...formFrom(stored, true), schedType: 'interval', everyMinutes: 30 };
    const t = toTimer(f);
    expect(t.everyMinutes).toBe(30);
    expect(t.time).toBeUndefined();
    expect(t.cron).toBeUndefined();
    expect(t.id).toBe('t1');
    expect(t.lastRunAt).toBe(5);
    expect(t.createdAt).toBe(1);
    const fresh = toTimer({ ...emptyForm('p'), name: ' x ', prompt: 'y', schedType: 'weekly', weekdays: [5, 1] });
    expect(fresh.weekdays).toEqual([1, 5]);
    expect(fresh.name).toBe('x');
    expect(fresh.id).toBe('');
  });

  it('a proposal opens as a new enabled timer', () => {
    const f = formFrom({ ...base, id: '', enabled: false, schedType: 'cron', cron: '0 9 * * 1-5' }, false);
    expect(f.id).toBe('');
    expect(f.enabled).toBe(true);
    expect(f.base).toBeNull();
    expect(f.cron).toBe('0 9 * * 1-5');
  });

  it('names what keeps a form from being saved', () => {
    const ok = { ...emptyForm('p'), name: 'n', prompt: 'go' };
    expect(formProblem(ok)).toBe('');
    expect(formProblem({ ...ok, name: ' ' })).toBe('请填写名称');
    expect(formProblem({ ...ok, topicId: '' })).toBe('请选择话题');
    expect(formProblem({ ...ok, time: '9:00' })).toBe('时间格式应为 HH:MM');
    expect(formProblem({ ...ok, schedType: 'once', date: '' })).toBe('请选择日期');
    expect(formProblem({ ...ok, schedType: 'weekly', weekdays: [] })).toBe('请至少选择一天');
    expect(formProblem({ ...ok, schedType: 'interval', everyMinutes: 0 })).toBe('间隔应大于 0 分钟');
    expect(formProblem({ ...ok, schedType: 'cron', cron: '* * *' })).toBe('cron 表达式需要 5 段');
  });

  it('shows times in local time', () => {
    const d = new Date(2026, 0, 5, 9, 3);
    expect(localTime(d.getTime())).toBe('2026-01-05 09:03');
    expect(localTime(0)).toBe('—');
  });
});

// The timers page: every timer (or one topic's) with its schedule, next run in local time
// and last status; enable, run now, edit, delete with confirmation; the runs list with its
// status filter (opening it marks failures seen); the scheduler settings; "AI 创建", which
// fills the editor from the model's proposal for the user to save. Live from "timer:run".
import { useEffect, useState } from 'preact/hooks';
import { call } from '../../api/bridge';
import type { ProviderView, SchedulerConfig, Timer } from '../../api/types';
import { Dialog } from '../../components/Dialog';
import { FormActions } from '../../components/FormActions';
import { useAction } from '../../components/useAction';
import { topicById, topics } from '../../state/topics';
import { openTimers, route } from '../../state/ui';
import {
  describeSchedule,
  emptyForm,
  formFrom,
  formProblem,
  loadTimers,
  localTime,
  markFailuresSeen,
  RUN_STATUSES,
  runFilter,
  runs,
  SCHED_KINDS,
  statusLabel,
  timers,
  timersError,
  toTimer,
  unseenFailures,
  watchTimers,
  WEEKDAY_NAMES,
  type TimerForm,
} from './timers';
import './Timers.css';

type DialogState =
  | { kind: 'edit'; form: TimerForm }
  | { kind: 'delete'; timer: Timer }
  | { kind: 'ai' }
  | { kind: 'settings' };

export function TimersView() {
  const r = route.value;
  const topicFilter = r.kind === 'timers' ? (r.topicId ?? '') : '';
  const [dialog, setDialog] = useState<DialogState | null>(null);
  const [tab, setTab] = useState<'timers' | 'runs'>('timers');
  const act = useAction();

  useEffect(() => {
    const off = watchTimers();
    void loadTimers();
    return off;
  }, []);

  const shown = timers.value.filter((t) => !topicFilter || t.topicId === topicFilter);
  const shownRuns = runs.value.filter((x) => !topicFilter || x.topicId === topicFilter);
  const topicName = (id: string) => topicById(id)?.name ?? `${id.slice(0, 8)}（已删除）`;
  const close = () => setDialog(null);
  const doAct = (fn: () => Promise<unknown>) => void act.run(async () => {
    try {
      await fn();
    } finally {
      await loadTimers();
    }
  });
  const openRuns = () => {
    setTab('runs');
    void markFailuresSeen();
  };

  return (
    <div class="timers-view">
      <div class="timers-head">
        <h2>定时任务{topicFilter ? ` · ${topicName(topicFilter)}` : ''}</h2>
        <select aria-label="按话题筛选" value={topicFilter} onChange={(e) => openTimers((e.target as HTMLSelectElement).value)}>
          <option value="">全部话题</option>
          {topics.value.map((t) => (
            <option key={t.id} value={t.id}>
              {t.name}
            </option>
          ))}
        </select>
        <button class="primary" onClick={() => setDialog({ kind: 'edit', form: emptyForm(topicFilter) })}>
          新建
        </button>
        <button class="timers-ai" onClick={() => setDialog({ kind: 'ai' })}>
          AI 创建
        </button>
        <button class="timers-settings" onClick={() => setDialog({ kind: 'settings' })}>
          调度设置
        </button>
      </div>
      <div class="timers-tabs">
        <button class={tab === 'timers' ? 'active' : ''} onClick={() => setTab('timers')}>
          任务
        </button>
        <button class={tab === 'runs' ? 'active' : ''} data-tab="runs" onClick={openRuns}>
          执行记录
          {unseenFailures.value > 0 && <span class="timer-badge">{unseenFailures.value}</span>}
        </button>
      </div>
      {(timersError.value || act.error) && <div class="error-text">{timersError.value || act.error}</div>}
      {tab === 'timers' ? (
        <table class="settings-table timers-table">
          <thead>
            <tr>
              <th>启用</th>
              <th>名称</th>
              <th>话题</th>
              <th>计划</th>
              <th>下次执行</th>
              <th>上次</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {shown.map((t) => (
              <tr key={t.id} data-timer={t.id}>
                <td>
                  <input
                    type="checkbox"
                    aria-label="启用"
                    checked={t.enabled}
                    onChange={(e) => doAct(() => call('SetTimerEnabled', t.id, (e.target as HTMLInputElement).checked))}
                  />
                </td>
                <td>{t.name}</td>
                <td>{topicName(t.topicId)}</td>
                <td class="mono">{describeSchedule(t)}</td>
                <td class="next-run">{localTime(t.nextRunAt)}</td>
                <td class={`status-${t.lastStatus ?? ''}`}>
                  {t.lastRunAt ? `${localTime(t.lastRunAt)} ${statusLabel(t.lastStatus)}` : t.lastStatus ? statusLabel(t.lastStatus) : '—'}
                </td>
                <td>
                  <button onClick={() => doAct(() => call('RunTimerNow', t.id))}>立即运行</button>
                  <button onClick={() => setDialog({ kind: 'edit', form: formFrom(t, true) })}>编辑</button>
                  <button class="danger" onClick={() => setDialog({ kind: 'delete', timer: t })}>
                    删除
                  </button>
                </td>
              </tr>
            ))}
            {shown.length === 0 && (
              <tr>
                <td colSpan={7} class="muted">
                  还没有定时任务
                </td>
              </tr>
            )}
          </tbody>
        </table>
      ) : (
        <RunsList topicName={topicName} runs={shownRuns} />
      )}
      {dialog?.kind === 'edit' && <TimerEditor form={dialog.form} onClose={close} />}
      {dialog?.kind === 'delete' && <DeleteTimerDialog timer={dialog.timer} onClose={close} />}
      {dialog?.kind === 'ai' && (
        <AICreateDialog onClose={close} onProposal={(t) => setDialog({ kind: 'edit', form: formFrom({ ...t, topicId: t.topicId || topicFilter }, false) })} />
      )}
      {dialog?.kind === 'settings' && <SchedulerSettingsDialog onClose={close} />}
    </div>
  );
}

function RunsList(props: { runs: typeof runs.value; topicName: (id: string) => string }) {
  return (
    <>
      <div class="settings-row">
        <label>
          状态{' '}
          <select
            aria-label="按状态筛选"
            value={runFilter.value}
            onChange={(e) => {
              runFilter.value = (e.target as HTMLSelectElement).value;
              void loadTimers();
            }}
          >
            {RUN_STATUSES.map((s) => (
              <option key={s.status} value={s.status}>
                {s.label}
              </option>
            ))}
          </select>
        </label>
      </div>
      <table class="settings-table runs-table">
        <thead>
          <tr>
            <th>时间</th>
            <th>任务</th>
            <th>话题</th>
            <th>状态</th>
            <th>结果</th>
            <th>错误</th>
          </tr>
        </thead>
        <tbody>
          {props.runs.map((x) => (
            <tr key={x.id} data-run-status={x.status}>
              <td>{localTime(x.firedAt)}</td>
              <td>{x.timerName}</td>
              <td>{props.topicName(x.topicId)}</td>
              <td class={`status-${x.status}`}>
                {statusLabel(x.status)}
                {x.phase ? `（${x.phase}）` : ''}
              </td>
              <td class="mono">{x.outcome ?? ''}</td>
              <td class="run-error">{x.error ?? ''}</td>
            </tr>
          ))}
          {props.runs.length === 0 && (
            <tr>
              <td colSpan={6} class="muted">
                没有执行记录
              </td>
            </tr>
          )}
        </tbody>
      </table>
    </>
  );
}

function TimerEditor(props: { form: TimerForm; onClose: () => void }) {
  const [f, setF] = useState<TimerForm>(props.form);
  const act = useAction(props.onClose);
  const set = <K extends keyof TimerForm>(k: K, v: TimerForm[K]) => setF({ ...f, [k]: v });
  const text = (k: 'name' | 'prompt' | 'time' | 'date' | 'cron') => (e: Event) => set(k, (e.target as HTMLInputElement).value);
  const num = (k: 'dayOfMonth' | 'month' | 'everyMinutes') => (e: Event) => set(k, Number((e.target as HTMLInputElement).value));
  const save = (e: Event) => {
    e.preventDefault();
    const problem = formProblem(f);
    if (problem) return act.setError(problem);
    void act.run(async () => {
      const t = toTimer(f);
      await (f.id ? call('UpdateTimer', t) : call('CreateTimer', t));
      await loadTimers();
    });
  };
  const kind = f.schedType;
  const timed = ['once', 'daily', 'weekday', 'weekly', 'monthly', 'yearly'].includes(kind);
  return (
    <Dialog title={f.id ? '编辑定时任务' : '新建定时任务'} class="timer-editor" onClose={props.onClose}>
      <form onSubmit={save}>
        <label class="tool-field">
          名称 <input name="name" value={f.name} onInput={text('name')} />
        </label>
        <label class="tool-field">
          话题
          <select name="topic" value={f.topicId} onChange={(e) => set('topicId', (e.target as HTMLSelectElement).value)}>
            <option value="">（选择话题）</option>
            {topics.value.map((t) => (
              <option key={t.id} value={t.id}>
                {t.name}
              </option>
            ))}
          </select>
        </label>
        <label class="tool-field">
          提示词 <textarea name="prompt" rows={3} value={f.prompt} onInput={text('prompt')} />
        </label>
        <label class="tool-field">
          计划
          <select name="schedType" value={kind} onChange={(e) => set('schedType', (e.target as HTMLSelectElement).value)}>
            {SCHED_KINDS.map((k) => (
              <option key={k.kind} value={k.kind}>
                {k.label}
              </option>
            ))}
          </select>
        </label>
        {kind === 'once' && (
          <label class="tool-field">
            日期 <input name="date" type="date" value={f.date} onInput={text('date')} />
          </label>
        )}
        {kind === 'weekly' && (
          <div class="tool-field">
            星期
            <span class="weekday-picks">
              {WEEKDAY_NAMES.map((n, d) => (
                <label key={d}>
                  <input
                    type="checkbox"
                    checked={f.weekdays.includes(d)}
                    onChange={(e) =>
                      set('weekdays', (e.target as HTMLInputElement).checked ? [...f.weekdays, d] : f.weekdays.filter((x) => x !== d))
                    }
                  />
                  {n}
                </label>
              ))}
            </span>
          </div>
        )}
        {kind === 'yearly' && (
          <label class="tool-field">
            月 <input name="month" type="number" min={1} max={12} value={f.month} onInput={num('month')} />
          </label>
        )}
        {(kind === 'monthly' || kind === 'yearly') && (
          <label class="tool-field">
            日 <input name="dayOfMonth" type="number" min={1} max={31} value={f.dayOfMonth} onInput={num('dayOfMonth')} />
          </label>
        )}
        {timed && (
          <label class="tool-field">
            时间 <input name="time" placeholder="HH:MM" value={f.time} onInput={text('time')} />
          </label>
        )}
        {kind === 'interval' && (
          <label class="tool-field">
            间隔（分钟） <input name="everyMinutes" type="number" min={1} value={f.everyMinutes} onInput={num('everyMinutes')} />
          </label>
        )}
        {kind === 'cron' && (
          <label class="tool-field">
            Cron <input name="cron" class="mono" placeholder="分 时 日 月 周" value={f.cron} onInput={text('cron')} />
          </label>
        )}
        <label class="tool-flag">
          <input type="checkbox" name="enabled" checked={f.enabled} onChange={(e) => set('enabled', (e.target as HTMLInputElement).checked)} />{' '}
          启用
        </label>
        <FormActions onCancel={props.onClose} error={act.error} actions={[{ label: '保存', disabled: act.busy }]} />
      </form>
    </Dialog>
  );
}

function DeleteTimerDialog(props: { timer: Timer; onClose: () => void }) {
  const act = useAction(props.onClose);
  return (
    <Dialog title="删除定时任务" onClose={props.onClose}>
      <p>确定删除定时任务「{props.timer.name}」吗？已有的执行记录会保留。</p>
      <FormActions
        onCancel={props.onClose}
        error={act.error}
        actions={[
          {
            label: '删除',
            class: 'danger',
            disabled: act.busy,
            onClick: () =>
              void act.run(async () => {
                await call('DeleteTimer', props.timer.id);
                await loadTimers();
              }),
          },
        ]}
      />
    </Dialog>
  );
}

function AICreateDialog(props: { onClose: () => void; onProposal: (t: Timer) => void }) {
  const [providers, setProviders] = useState<ProviderView[]>([]);
  const [providerId, setProviderId] = useState('');
  const [modelId, setModelId] = useState('');
  const [description, setDescription] = useState('');
  const act = useAction();
  useEffect(() => {
    call('GetAllProviders')
      .then((list) => {
        const usable = (list ?? []).filter((p) => p.apiKey);
        setProviders(usable);
        if (usable[0]) {
          setProviderId(usable[0].id);
          setModelId(usable[0].models?.[0]?.id ?? '');
        }
      })
      .catch(() => setProviders([]));
  }, []);
  const models = providers.find((p) => p.id === providerId)?.models ?? [];
  const generate = (e: Event) => {
    e.preventDefault();
    void act.run(async () => props.onProposal(await call('SmartCreateTimer', providerId, modelId, description)));
  };
  return (
    <Dialog title="AI 创建定时任务" onClose={props.onClose}>
      <form onSubmit={generate}>
        <label class="tool-field">
          描述 <textarea name="description" rows={3} placeholder="例如：每个工作日早上九点让项目 A 汇总昨天的提交" value={description} onInput={(e) => setDescription((e.target as HTMLTextAreaElement).value)} />
        </label>
        <label class="tool-field">
          供应商
          <select name="provider" value={providerId} onChange={(e) => {
            const id = (e.target as HTMLSelectElement).value;
            setProviderId(id);
            setModelId(providers.find((p) => p.id === id)?.models?.[0]?.id ?? '');
          }}>
            <option value="">（选择供应商）</option>
            {providers.map((p) => (
              <option key={p.id} value={p.id}>
                {p.name}
              </option>
            ))}
          </select>
        </label>
        <label class="tool-field">
          模型
          <input name="model" list="timer-ai-models" value={modelId} onInput={(e) => setModelId((e.target as HTMLInputElement).value)} />
          <datalist id="timer-ai-models">
            {models.map((m) => (
              <option key={m.id} value={m.id} />
            ))}
          </datalist>
        </label>
        <FormActions onCancel={props.onClose} error={act.error} actions={[{ label: act.busy ? '生成中…' : '生成', disabled: act.busy }]} />
      </form>
    </Dialog>
  );
}

function SchedulerSettingsDialog(props: { onClose: () => void }) {
  const [config, setConfig] = useState<SchedulerConfig | null>(null);
  const act = useAction(props.onClose);
  useEffect(() => {
    call('GetSchedulerConfig')
      .then(setConfig)
      .catch((e) => act.setError(String(e)));
  }, []);
  return (
    <Dialog title="调度设置" onClose={props.onClose}>
      {config && (
        <form
          onSubmit={(e) => {
            e.preventDefault();
            void act.run(() => call('SetSchedulerConfig', config));
          }}
        >
          <label class="tool-flag">
            <input
              type="checkbox"
              name="keepAwake"
              checked={config.keepAwake}
              onChange={(e) => setConfig({ ...config, keepAwake: (e.target as HTMLInputElement).checked })}
            />{' '}
            保持系统唤醒（定时任务到点时电脑不休眠）
          </label>
          <label class="tool-field">
            验证供应商 <input name="judgeProvider" value={config.judgeProvider ?? ''} onInput={(e) => setConfig({ ...config, judgeProvider: (e.target as HTMLInputElement).value })} />
          </label>
          <label class="tool-field">
            验证模型 <input name="judgeModel" value={config.judgeModel ?? ''} onInput={(e) => setConfig({ ...config, judgeModel: (e.target as HTMLInputElement).value })} />
          </label>
          <FormActions onCancel={props.onClose} error={act.error} actions={[{ label: '保存', disabled: act.busy }]} />
        </form>
      )}
    </Dialog>
  );
}

// The sidebar's entry: opens the page; the badge counts failures not yet seen.
export function TimersButton() {
  useEffect(() => {
    const off = watchTimers();
    void loadTimers();
    return off;
  }, []);
  return (
    <button class="timers-button" title="定时任务" onClick={() => openTimers('')}>
      定时
      {unseenFailures.value > 0 && <span class="timer-badge" aria-label="未查看的失败">{unseenFailures.value}</span>}
    </button>
  );
}

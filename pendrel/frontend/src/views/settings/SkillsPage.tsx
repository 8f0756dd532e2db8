// The global prompt skills: the list in display order (moved up and down with
// ReorderSkills), and an editor for a new or chosen skill. "AI 生成" asks a model for a
// proposal (SmartCreateSkill) that fills the editor; only the user's save stores it.
import { useState } from 'preact/hooks';
import { call } from '../../api/bridge';
import type { ProviderView, Skill } from '../../api/types';
import { Dialog } from '../../components/Dialog';
import { FormActions } from '../../components/FormActions';
import { useAction } from '../../components/useAction';
import { Field } from './ProviderDialogs';
import { useLoad } from './useLoad';

const blank = (): Skill => ({ id: '', name: '', content: '', icon: '', order: 0, createdAt: 0, updatedAt: 0 });

// The ids in their new order after moving one skill by delta places.
export function movedIds(skills: readonly Skill[], id: string, delta: number): string[] {
  const ids = skills.map((s) => s.id);
  const at = ids.indexOf(id);
  const to = at + delta;
  if (at < 0 || to < 0 || to >= ids.length) return ids;
  ids.splice(at, 1);
  ids.splice(to, 0, id);
  return ids;
}

function Propose(props: { draft: Skill; onProposed: (s: Skill) => void }) {
  const providers = useLoad(() => call('GetAllProviders'));
  const usable = (providers.value ?? []).filter((p: ProviderView) => p.apiKey && (p.models ?? []).length > 0);
  const [provider, setProvider] = useState('');
  const [model, setModel] = useState('');
  const [request, setRequest] = useState('');
  const action = useAction();
  const p = usable.find((x) => x.id === provider) ?? usable[0];
  const models = p?.models ?? [];
  const m = models.find((x) => x.id === model) ?? models[0];
  return (
    <div class="skill-propose">
      <h3>AI 生成</h3>
      {usable.length === 0 ? (
        <p class="muted">先在“模型供应商”页设置一个带密钥和模型的供应商。</p>
      ) : (
        <>
          <div class="settings-row">
            <select class="skill-propose-provider" value={p?.id} onChange={(e) => setProvider((e.currentTarget as HTMLSelectElement).value)}>
              {usable.map((x) => (
                <option key={x.id} value={x.id}>{x.name || x.id}</option>
              ))}
            </select>
            <select class="skill-propose-model" value={m?.id} onChange={(e) => setModel((e.currentTarget as HTMLSelectElement).value)}>
              {models.map((x) => (
                <option key={x.id} value={x.id}>{x.displayName || x.id}</option>
              ))}
            </select>
          </div>
          <textarea
            class="skill-propose-request"
            rows={2}
            placeholder={props.draft.content.trim() ? '想怎样改写这个技能？' : '描述这个技能要做什么'}
            value={request}
            onInput={(e) => setRequest((e.currentTarget as HTMLTextAreaElement).value)}
          />
          <button
            class="skill-propose-run"
            disabled={action.busy || !request.trim() || !p || !m}
            onClick={() =>
              void action.run(async () => {
                const s = await call('SmartCreateSkill', p!.id, m!.id, request, props.draft.name, props.draft.content);
                props.onProposed(s);
              })
            }
          >
            {action.busy ? '生成中…' : 'AI 生成'}
          </button>
          {action.error && <div class="error-text skill-propose-error">{action.error}</div>}
        </>
      )}
    </div>
  );
}

function ConfirmDelete(props: { skill: Skill; onDelete: () => Promise<unknown>; onClose: () => void }) {
  const { busy, error, run } = useAction(props.onClose);
  return (
    <Dialog title="删除技能" onClose={props.onClose}>
      <p>确定删除技能“{props.skill.name}”吗？它的文件也会删除。</p>
      <FormActions error={error} onCancel={props.onClose} actions={[{ label: '删除', class: 'danger', disabled: busy, onClick: () => void run(props.onDelete) }]} />
    </Dialog>
  );
}

export function SkillsPage() {
  const list = useLoad(() => call('ListSkillsForTopic', ''));
  const skills = (list.value ?? []).filter((s) => s.scope !== 'project');
  const [draft, setDraft] = useState<Skill>(blank());
  const [deleting, setDeleting] = useState<Skill | null>(null);
  const [saved, setSaved] = useState('');
  const action = useAction();
  const reload = async () => list.set((await call('ListSkillsForTopic', '')) ?? []);
  const edit = (patch: Partial<Skill>) => (setDraft((d) => ({ ...d, ...patch })), setSaved(''));

  return (
    <section class="settings-page skills-page">
      <h2>技能</h2>
      <p class="muted">技能是发给 Agent 的常用指令：在对话输入框的“技能”按钮里选用，Agent 会读取技能文件后照做。</p>
      {list.error && <div class="error-text">{list.error}</div>}
      <div class="providers-layout">
        <div class="provider-list skill-list">
          {skills.map((s, i) => (
            <div key={s.id} class={s.id === draft.id ? 'skill-item active' : 'skill-item'} data-skill={s.id}>
              <button class="skill-pick" onClick={() => (setDraft({ ...s }), setSaved(''))}>
                <span class="skill-icon">{s.icon || '⚡'}</span> <span class="skill-name">{s.name}</span>
              </button>
              <button class="skill-up" title="上移" disabled={i === 0 || action.busy} onClick={() => void action.run(async () => (await call('ReorderSkills', movedIds(skills, s.id, -1)), await reload()))}>
                ↑
              </button>
              <button class="skill-down" title="下移" disabled={i === skills.length - 1 || action.busy} onClick={() => void action.run(async () => (await call('ReorderSkills', movedIds(skills, s.id, 1)), await reload()))}>
                ↓
              </button>
            </div>
          ))}
          <button class="skill-new" onClick={() => (setDraft(blank()), setSaved(''))}>＋ 新技能</button>
        </div>
        <div class="provider-detail skill-editor">
          <h3>{draft.id ? '编辑技能' : '新技能'}</h3>
          <form
            class="provider-form"
            onSubmit={(e) => {
              e.preventDefault();
              void action.run(async () => {
                const stored = await call('SaveSkill', draft);
                setDraft(stored);
                await reload();
                setSaved('已保存');
              });
            }}
          >
            <Field label="名称">
              <input name="name" value={draft.name} onInput={(e) => edit({ name: (e.currentTarget as HTMLInputElement).value })} />
            </Field>
            <Field label="图标">
              <input name="icon" class="skill-icon-input" value={draft.icon ?? ''} onInput={(e) => edit({ icon: (e.currentTarget as HTMLInputElement).value })} />
            </Field>
            <Field label="内容" wide>
              <textarea name="content" rows={10} value={draft.content} onInput={(e) => edit({ content: (e.currentTarget as HTMLTextAreaElement).value })} />
            </Field>
            <div class="provider-actions wide">
              <button type="submit" class="primary skill-save" disabled={action.busy}>保存</button>
              {draft.id && (
                <button type="button" class="danger skill-delete" onClick={() => setDeleting(draft)}>删除</button>
              )}
            </div>
          </form>
          {action.error && <div class="error-text skill-error">{action.error}</div>}
          {saved && <div class="ok-text skill-saved">{saved}</div>}
          <Propose draft={draft} onProposed={(s) => edit({ name: s.name, content: s.content, icon: s.icon ?? draft.icon })} />
        </div>
      </div>
      {deleting && (
        <ConfirmDelete
          skill={deleting}
          onDelete={async () => {
            await call('DeleteSkill', deleting.id);
            setDraft(blank());
            await reload();
          }}
          onClose={() => setDeleting(null)}
        />
      )}
    </section>
  );
}

// The topic sidebar: topics grouped by tag in the tag order, sub-topics under their parent,
// each with its live session state; the actions on a topic sit in its menu.
import { useEffect, useRef, useState } from 'preact/hooks';
import { call, callStep, errorText } from '../../api/bridge';
import type { HubCall } from '../../api/methods';
import type { Topic } from '../../api/types';
import {
  activityLabel,
  buildTree,
  loadTopics,
  loadUsage,
  planDrop,
  planMove,
  sessionStates,
  stateBadge,
  tagOrder,
  topics,
  topicsError,
  usageLabel,
  usages,
  usageTitle,
  watchTopics,
  type TopicNode,
} from '../../state/topics';
import { openSettings, openTimers, openTopic, selectedTopicId } from '../../state/ui';
import { permissionsOf, watchPermissions } from '../conversation/permissions';
import { ConfirmDeleteDialog, CreateTopicDialog, EditTopicDialog, TextDialog } from './dialogs';
import { ClearSessionDialog, ImportTopicDialog, ProjectDialog, SessionIdDialog } from './projectDialogs';
import { SearchDialog } from './SearchDialog';
import { TimersButton } from '../timers/TimersView';
import { type Direction, type TopicDialogKind, TopicMenu } from './TopicMenu';
import './Sidebar.css';

type DialogState = { kind: 'create' | 'import' | 'search' } | { kind: TopicDialogKind; topic: Topic };

export function Sidebar() {
  const [dialog, setDialog] = useState<DialogState | null>(null);
  const [menuFor, setMenuFor] = useState('');
  const menuButton = useRef<HTMLElement | null>(null);
  const [actionError, setActionError] = useState('');
  const [tags, setTags] = useState<string[]>([]);
  const [dragId, setDragId] = useState('');
  const [dropId, setDropId] = useState('');

  useEffect(() => {
    const off = watchTopics();
    // Requests of agents whose conversation is not open count too: they hold their turn.
    watchPermissions();
    void loadTopics();
    void loadUsage();
    return off;
  }, []);

  const close = () => setDialog(null);
  const act = async (fn: () => Promise<unknown>) => {
    setActionError('');
    setMenuFor('');
    try {
      await fn();
    } catch (e) {
      setActionError(errorText(e));
    }
    await loadTopics();
  };
  const runPlan = (plan: HubCall[]) =>
    act(async () => {
      for (const step of plan) await callStep(step);
    });
  // First and last place go straight to the hub: the stored list decides both for every level.
  const move = (t: Topic, dir: Direction) =>
    runPlan(
      dir === 'top' || dir === 'bottom'
        ? [{ method: 'MoveTopic', args: [t.id, dir] }]
        : planMove(topics.value, t.id, dir),
    );
  const openDialog = (d: DialogState) => {
    setMenuFor('');
    setActionError('');
    if (d.kind === 'tag') {
      call('GetAllTags')
        .then((v) => setTags(v ?? []))
        .catch(() => setTags([]));
    }
    setDialog(d);
  };

  const groups = buildTree(topics.value, tagOrder.value);
  const tagged = groups.some((g) => g.tag !== '');
  const all = topics.value;
  const menuTopic = all.find((t) => t.id === menuFor);

  // A dragged topic lands before the row when it comes from below, after it otherwise.
  const dropSide = (id: string) =>
    all.findIndex((x) => x.id === dragId) < all.findIndex((x) => x.id === id) ? ' drop-after' : ' drop-before';

  const row = (node: TopicNode, depth: number) => {
    const t = node.topic;
    const badge = stateBadge(sessionStates.value[t.id], permissionsOf(t.id).length > 0);
    const when = activityLabel(t.lastActivityAt, new Date());
    const usage = usages.value[t.id];
    const used = usageLabel(usage);
    const selected = selectedTopicId.value === t.id;
    return (
      <li key={t.id} class="topic-item">
        <div
          class={`topic-row${selected ? ' selected' : ''}${dropId === t.id ? dropSide(t.id) : ''}`}
          style={{ paddingLeft: `${8 + depth * 16}px` }}
          data-topic-id={t.id}
          title={t.workDir}
          draggable
          onClick={() => openTopic(t.id)}
          onDragStart={(e) => {
            e.dataTransfer?.setData('text/plain', t.id);
            setDragId(t.id);
          }}
          onDragOver={(e) => {
            // Only topics shown side by side can take each other's place.
            if (!dragId || planDrop(all, dragId, t.id).length === 0) return;
            e.preventDefault();
            if (dropId !== t.id) setDropId(t.id);
          }}
          onDragLeave={() => dropId === t.id && setDropId('')}
          onDrop={(e) => {
            e.preventDefault();
            const plan = planDrop(all, dragId, t.id);
            setDragId('');
            setDropId('');
            if (plan.length) void runPlan(plan);
          }}
          onDragEnd={() => {
            setDragId('');
            setDropId('');
          }}
        >
          <span class="topic-name">{t.alias || t.name}</span>
          {t.alias && <span class="topic-realname">{t.name}</span>}
          {t.workDir.startsWith('ssh://') && <span class="topic-chip">SSH</span>}
          <span class="topic-spacer" />
          {used && (
            <span class="topic-usage" title={usageTitle(usage)}>
              {used}
            </span>
          )}
          {when && <span class="topic-when">{when}</span>}
          {badge.label && <span class={`state-badge state-${badge.cls}`}>{badge.label}</span>}
          <button
            class="topic-menu-button"
            aria-label="话题操作"
            aria-haspopup="menu"
            aria-expanded={menuFor === t.id}
            onClick={(e) => {
              e.stopPropagation();
              menuButton.current = e.currentTarget;
              setMenuFor((m) => (m === t.id ? '' : t.id));
            }}
          >
            ⋯
          </button>
        </div>
        {node.children.length > 0 && <ul class="topic-list">{node.children.map((c) => row(c, depth + 1))}</ul>}
      </li>
    );
  };

  return (
    <div class="sidebar-body">
      <div class="sidebar-head">
        <span class="sidebar-title">话题</span>
        <button class="sidebar-new" onClick={() => openDialog({ kind: 'create' })}>新建话题</button>
        <button onClick={() => openDialog({ kind: 'import' })}>导入</button>
        <button class="sidebar-search" title="搜索所有话题的聊天记录" onClick={() => openDialog({ kind: 'search' })}>
          搜索
        </button>
        <TimersButton />
        <button aria-label="设置" title="设置" onClick={() => openSettings()}>
          ⚙
        </button>
      </div>
      {topicsError.value && <div class="error-text sidebar-error">{topicsError.value}</div>}
      {actionError && <div class="error-text sidebar-error">{actionError}</div>}
      {all.length === 0 && !topicsError.value && <div class="sidebar-empty">还没有话题</div>}
      {groups.map((g) => (
        <section key={g.tag} class="tag-group">
          {tagged && <div class="tag-title">{g.tag || '未分组'}</div>}
          <ul class="topic-list">{g.nodes.map((n) => row(n, 0))}</ul>
        </section>
      ))}
      {menuTopic && menuButton.current && (
        <TopicMenu
          anchor={menuButton.current}
          onClose={() => setMenuFor('')}
          onDialog={(kind) => openDialog({ kind, topic: menuTopic })}
          onOpenSessionDir={() => void act(() => call('OpenSessionDir', menuTopic.id))}
          onMove={(dir) => void move(menuTopic, dir)}
          onTimers={() => {
            setMenuFor('');
            openTimers(menuTopic.id);
          }}
        />
      )}
      {dialog?.kind === 'search' && <SearchDialog onClose={close} />}
      {dialog?.kind === 'create' && (
        <CreateTopicDialog
          onClose={close}
          onChanged={() => void loadTopics()}
          onCreated={(t) => {
            close();
            void loadTopics().then(() => openTopic(t.id));
          }}
        />
      )}
      {dialog?.kind === 'import' && (
        <ImportTopicDialog
          onClose={close}
          onImported={(t) => {
            close();
            void loadTopics().then(() => openTopic(t.id));
          }}
        />
      )}
      {dialog?.kind === 'project' && <ProjectDialog topic={dialog.topic} onClose={close} />}
      {dialog?.kind === 'sessionId' && <SessionIdDialog topic={dialog.topic} onClose={close} />}
      {dialog?.kind === 'clearSession' && <ClearSessionDialog topic={dialog.topic} onClose={close} />}
      {dialog?.kind === 'sub' && (
        <TextDialog
          title="新建子话题"
          label="名称"
          initial=""
          onClose={close}
          onSubmit={async (name) => {
            const t = await call('CreateSubTopic', dialog.topic.id, name);
            await loadTopics();
            openTopic(t.id);
          }}
        />
      )}
      {dialog?.kind === 'edit' && (
        <EditTopicDialog topic={dialog.topic} onClose={close} onSaved={() => void loadTopics()} />
      )}
      {dialog?.kind === 'rename' && (
        <TextDialog
          title="重命名话题"
          label="名称"
          initial={dialog.topic.name}
          onClose={close}
          onSubmit={(name) => call('RenameTopic', dialog.topic.id, name).finally(loadTopics)}
        />
      )}
      {dialog?.kind === 'alias' && (
        <TextDialog
          title="设置别名"
          label="别名（留空则清除）"
          initial={dialog.topic.alias ?? ''}
          allowEmpty
          onClose={close}
          onSubmit={(alias) => call('UpdateTopicAlias', dialog.topic.id, alias).finally(loadTopics)}
        />
      )}
      {dialog?.kind === 'tag' && (
        <TextDialog
          title="设置标签"
          label="标签（留空则清除）"
          initial={dialog.topic.tag}
          allowEmpty
          suggestions={tags}
          onClose={close}
          onSubmit={(tag) => call('UpdateTopicTag', dialog.topic.id, tag).finally(loadTopics)}
        />
      )}
      {dialog?.kind === 'delete' && (
        <ConfirmDeleteDialog
          topic={dialog.topic}
          childCount={all.filter((t) => t.parentId === dialog.topic.id).length}
          onClose={close}
          onDelete={async () => {
            const id = dialog.topic.id;
            try {
              await call('DeleteTopic', id);
            } finally {
              await loadTopics();
            }
            if (selectedTopicId.value === id) openTopic('');
          }}
        />
      )}
    </div>
  );
}

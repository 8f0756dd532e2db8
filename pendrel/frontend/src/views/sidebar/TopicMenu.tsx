// The actions on one topic, in the popup menu of its "⋯" button: what opens a dialog, the
// session folder, the moves within its level, and delete.
import type { MoveDirection } from '../../api/types';
import { type MenuEntry, PopupMenu } from '../../components/PopupMenu';

export type TopicDialogKind = 'sub' | 'edit' | 'rename' | 'alias' | 'tag' | 'delete' | 'project' | 'sessionId' | 'clearSession';

export type Direction = MoveDirection;

export function TopicMenu(props: {
  anchor: HTMLElement;
  onClose: () => void;
  onDialog: (kind: TopicDialogKind) => void;
  onOpenSessionDir: () => void;
  onMove: (dir: Direction) => void;
  onTimers?: () => void; // the timers page of this topic
}) {
  const dialog = (label: string, kind: TopicDialogKind): MenuEntry => ({ label, onSelect: () => props.onDialog(kind) });
  const move = (label: string, dir: Direction): MenuEntry => ({ label, onSelect: () => props.onMove(dir) });
  const entries: MenuEntry[] = [
    dialog('新建子话题', 'sub'),
    dialog('编辑', 'edit'),
    dialog('重命名', 'rename'),
    dialog('设置别名', 'alias'),
    dialog('设置标签', 'tag'),
    null,
    dialog('项目设置', 'project'),
    dialog('会话 ID', 'sessionId'),
    { label: '打开会话目录', onSelect: props.onOpenSessionDir },
    dialog('清除会话', 'clearSession'),
    ...(props.onTimers ? [{ label: '定时任务', onSelect: props.onTimers }] : []),
    null,
    move('上移', 'up'),
    move('下移', 'down'),
    move('移到最前', 'top'),
    move('移到最后', 'bottom'),
    null,
    { label: '删除', danger: true, onSelect: () => props.onDialog('delete') },
  ];
  return <PopupMenu anchor={props.anchor} label="话题操作" class="topic-menu" entries={entries} onClose={props.onClose} />;
}

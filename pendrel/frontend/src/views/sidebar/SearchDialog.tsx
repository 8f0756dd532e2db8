// The chat search across topics, opened from the sidebar whichever topic is selected (or
// none). The hub keeps a searchable history for agent-protocol topics only: a terminal
// topic's transcript is not part of it, so with one selected the search covers the agent
// topics, and says so. A hit opens its topic at that turn.
import { isAgentTopic } from '../../api/types';
import { topicById } from '../../state/topics';
import { openTopic, selectedTopicId } from '../../state/ui';
import { Dialog } from '../../components/Dialog';
import { jumpTo } from '../conversation/controller';
import { SearchPanel } from '../conversation/SearchPanel';

export function SearchDialog(props: { onClose: () => void }) {
  const selected = topicById(selectedTopicId.value);
  const own = selected && isAgentTopic(selected) ? selected.id : '';
  return (
    <Dialog title="搜索聊天记录" class="sidebar-dialog search-dialog" onClose={props.onClose}>
      {selected && !own && <p class="muted">终端话题没有可搜索的聊天记录；这里搜索所有代理话题的对话。</p>}
      <SearchPanel
        topicId={own}
        onClose={props.onClose}
        onJump={(turnId) => {
          jumpTo.value = { topicId: own, turnId };
          openTopic(own);
        }}
      />
    </Dialog>
  );
}

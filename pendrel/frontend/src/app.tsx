// The window: the topic sidebar on the left; on the right the chosen topic's view (a
// terminal or a conversation, by its session type) or a settings page. New kinds of
// views register in views/registry.ts, so the shell itself stays as it is.
import { hasProgram, NO_PROGRAM } from './api/bridge';
import { route, selectedTopicId } from './state/ui';
import { Sidebar } from './views/sidebar/Sidebar';
import { SettingsView } from './views/settings/SettingsView';
import { TimersView } from './views/timers/TimersView';
import { CloseDialog } from './views/settings/CloseDialog';
import { UpdateDialog } from './views/update/UpdateDialog';
import { topicView } from './views/registry';
import { topicById } from './state/topics';
import { ExplorerPanel } from './views/explorer/ExplorerPanel';
import { Notices } from './views/launch/Notices';
import { PendingUploads } from './views/launch/PendingUploads';
import { AgentNotice } from './views/agent/AgentNotice';

function TopicPane() {
  const topic = topicById(selectedTopicId.value);
  if (!topic) return <div class="empty-pane">选择或新建一个话题</div>;
  const View = topicView(topic);
  return (
    <div class="topic-split">
      <div class="topic-main">
        <View key={topic.id} topic={topic} />
      </div>
      <ExplorerPanel key={topic.id} topic={topic} />
    </div>
  );
}

export function App() {
  if (!hasProgram()) return <div class="empty-pane">{NO_PROGRAM}</div>;
  return (
    <div class="app">
      <aside class="sidebar">
        <Sidebar />
      </aside>
      <main class="main">
        {route.value.kind === 'settings' ? <SettingsView /> : route.value.kind === 'timers' ? <TimersView /> : <TopicPane />}
      </main>
      <CloseDialog />
      <UpdateDialog />
      <PendingUploads />
      <Notices />
      <AgentNotice />
    </div>
  );
}

// The directory watchers of the file panel: one Watcher per topic, whose reports become
// the page's "fs:changed:<topic id>" events.
#include <utility>

#include "common/log.h"
#include "pendrel/app/app.h"
#include "pendrel/fswatch/watcher.h"
#include "pendrel/topic/store.h"

namespace pendrel::app {

void App::StartWatch(const std::string& topic_id) {
  const topic::TopicPtr t = topic_store_ ? topic_store_->Find(topic_id) : nullptr;
  if (!t) return;
  std::lock_guard lock(watch_mu_);
  if (auto it = watchers_.find(topic_id); it != watchers_.end()) {
    it->second->Close();
    watchers_.erase(it);
  }
  // A remote work folder has nothing on this machine to watch.
  if (t->workDir.empty() || t->workDir.starts_with("ssh://")) return;
  const std::string event = "fs:changed:" + topic_id;
  try {
    watchers_[topic_id] = fswatch::Watcher::New(t->workDir, [this, event](const std::string& folder) {
      emitEvent(event, common::Json::array({folder}));
    });
  } catch (const std::exception& e) {
    common::Log("fswatch", "StartWatch {}: {}", topic_id, e.what());
  }
}

void App::StopWatch(const std::string& topic_id) {
  std::shared_ptr<fswatch::Watcher> gone;
  {
    std::lock_guard lock(watch_mu_);
    auto it = watchers_.find(topic_id);
    if (it == watchers_.end()) return;
    gone = std::move(it->second);
    watchers_.erase(it);
  }
  gone->Close();
}

void App::WatchAddDir(const std::string& topic_id, const std::string& folder) {
  if (auto w = findWatcher(topic_id)) w->AddDir(folder);
}

void App::WatchRemoveDir(const std::string& topic_id, const std::string& folder) {
  if (auto w = findWatcher(topic_id)) w->RemoveDir(folder);
}

std::shared_ptr<fswatch::Watcher> App::findWatcher(const std::string& topic_id) const {
  std::lock_guard lock(watch_mu_);
  auto it = watchers_.find(topic_id);
  return it == watchers_.end() ? nullptr : it->second;
}

void App::closeAllWatchers() {
  std::lock_guard lock(watch_mu_);
  for (auto& [id, w] : watchers_) w->Close();
}

}  // namespace pendrel::app

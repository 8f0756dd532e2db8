// The per-topic prompt queue of agent-protocol topics: every prompt waits here until the
// topic's agent runs and is idle, and leaves through ACPSendPrompt one at a time. Each
// topic's queue is mirrored to queue.json in its private folder so it survives a restart.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/fileio.h"
#include "common/json.h"
#include "common/log.h"
#include "common/timefmt.h"
#include "pendrel/app/acp_road.h"
#include "pendrel/app/topic_files.h"
#include "pendrel/project/private_files.h"
#include "pendrel/topic/store.h"

namespace pendrel::app {
namespace {

constexpr const char* kTag = "acpqueue";
constexpr const char* kFileName = "queue.json";
constexpr mode_t kFileMode = 0644;
constexpr mode_t kDirMode = 0755;
constexpr common::StrictFields kFields("队列项");

// "q-" + Unix nanoseconds + "-" + the hub's sequence number.
std::string QueueID(std::uint64_t seq) {
  return "q-" + std::to_string(common::UnixNanos(common::Now())) + "-" + std::to_string(seq);
}

// The whole file or nothing: anything but an array of item objects is refused.
std::vector<acpQueueItem> ParseQueueFile(const std::string& data) {
  const common::Json j = common::ParseJson(data);
  if (!j.is_array()) throw common::Error("队列文件类型错误: 需要列表");
  std::vector<acpQueueItem> items;
  items.reserve(j.size());
  for (const auto& entry : j) items.push_back(entry.get<acpQueueItem>());
  return items;
}

// An empty queue has no file; failures stay in the log, the queue lives on in memory.
void WriteQueueFile(const std::string& topic_id, const std::filesystem::path& path,
                    const std::vector<acpQueueItem>& items) {
  if (items.empty()) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return;
  }
  try {
    project::MakePrivateDirs(path.parent_path(), kDirMode);
  } catch (const std::exception& e) {
    common::Log(kTag, "mkdir {} 失败: {}", ACPShortID(topic_id), e.what());
    return;
  }
  try {
    project::WritePrivateFileAtomic(path, common::DumpPretty(common::Json(items)), kFileMode);
  } catch (const std::exception& e) {
    common::Log(kTag, "写盘 {} 失败: {}", ACPShortID(topic_id), e.what());
  }
}

std::vector<std::string> UnpausedTexts(const std::vector<acpQueueItem>& items) {
  std::vector<std::string> texts;
  for (const auto& item : items) {
    if (!item.paused) texts.push_back(item.text);
  }
  return texts;
}

}  // namespace

void to_json(common::Json& j, const acpQueueItem& q) {
  j = common::Json{{"id", q.id},
                   {"text", q.text},
                   {"turnId", q.turnId},
                   {"source", q.source},
                   {"paused", q.paused}};
}

void from_json(const common::Json& j, acpQueueItem& q) {
  if (!j.is_object()) throw common::Error("队列项类型错误: 需要对象");
  q.id = kFields.Text(j, "id");
  q.text = kFields.Text(j, "text");
  q.turnId = kFields.Text(j, "turnId");
  q.source = kFields.Text(j, "source");
  q.paused = kFields.Bool(j, "paused");
}

std::string AcpRoad::acpQueuePath(const std::string& topic_id) const {
  topic::TopicPtr t;
  try {
    t = topic_store_->Get(topic_id);
  } catch (const std::exception&) {
    return "";
  }
  if (!t || t->workDir.empty()) return "";
  return (std::filesystem::path(pendrelDir(*t)) / kFileName).string();
}

void AcpRoad::acpQueueEnsureLoaded(const std::string& topic_id) {
  if (!queues_loaded_.insert(topic_id).second) return;
  const std::string path = acpQueuePath(topic_id);
  if (path.empty()) return;
  std::string data;
  try {
    if (!common::ReadFileIfExists(path, data)) return;
  } catch (const std::exception&) {
    return;  // unreadable: the queue stays as it is
  }
  try {
    queues_[topic_id] = ParseQueueFile(data);
  } catch (const std::exception& e) {
    common::Log(kTag, "载入 {} 失败: {}", ACPShortID(topic_id), e.what());
    // The queue starts empty; the bad file is moved out of the way first, so neither the
    // next save nor the removal of an empty queue destroys what the user had.
    try {
      common::SetAsideCorrupt(path);
    } catch (const std::exception& aside) {
      common::Log(kTag, "移开 {} 失败: {}", ACPShortID(topic_id), aside.what());
    }
  }
}

void AcpRoad::acpQueueSaveAndNotify(const std::string& topic_id) {
  const std::string path = acpQueuePath(topic_id);
  std::vector<acpQueueItem> items;
  // A save that may have been overtaken by an older one writes again, so the file always
  // ends with the newest state; writes of one topic never run at once.
  for (;;) {
    std::uint64_t version = 0;
    std::shared_ptr<std::mutex> file_mu;
    {
      std::lock_guard lock(queues_mu_);
      items = queues_[topic_id];
      version = queue_version_[topic_id];
      auto& mu = queue_file_mu_[topic_id];
      if (!mu) mu = std::make_shared<std::mutex>();
      file_mu = mu;
    }
    if (path.empty()) break;
    {
      std::lock_guard file_lock(*file_mu);
      WriteQueueFile(topic_id, path, items);
    }
    std::lock_guard lock(queues_mu_);
    if (queue_version_[topic_id] == version) break;
  }
  common::Json list = common::Json::array();
  for (const auto& item : items) list.push_back(item);
  common::Json values = common::Json::array();
  values.push_back(std::move(list));
  acpEmit("acp:queue_state:" + topic_id, values);
  deps_.queue_changed(topic_id, "update", UnpausedTexts(items));
}

void AcpRoad::acpQueueMutate(const std::string& topic_id,
                             const std::function<void(std::vector<acpQueueItem>&)>& change) {
  {
    std::lock_guard lock(queues_mu_);
    acpQueueEnsureLoaded(topic_id);
    change(queues_[topic_id]);
    ++queue_version_[topic_id];
  }
  acpQueueSaveAndNotify(topic_id);
}

std::vector<acpQueueItem> AcpRoad::ACPQueueGet(const std::string& topic_id) {
  std::lock_guard lock(queues_mu_);
  acpQueueEnsureLoaded(topic_id);
  auto it = queues_.find(topic_id);
  if (it == queues_.end()) return {};
  return it->second;
}

std::string AcpRoad::ACPQueueEnqueue(const std::string& topic_id, const std::string& text,
                                     const std::string& turn_id) {
  std::string turn = turn_id;
  if (turn.empty()) {
    std::lock_guard lock(queues_mu_);
    turn = QueueID(++queue_seq_);
  }
  std::string id = acpEnqueue(topic_id, text, "local", turn);
  acpGo([this, topic_id] { acpQueueDispatchNext(topic_id); });
  return id;
}

void AcpRoad::ACPQueueRemove(const std::string& topic_id, const std::string& item_id) {
  acpQueueMutate(topic_id, [&](std::vector<acpQueueItem>& q) {
    auto it = std::find_if(q.begin(), q.end(), [&](const auto& i) { return i.id == item_id; });
    if (it != q.end()) q.erase(it);
  });
}

void AcpRoad::ACPQueueSetPaused(const std::string& topic_id, const std::string& item_id,
                                bool paused) {
  acpQueueMutate(topic_id, [&](std::vector<acpQueueItem>& q) {
    for (auto& item : q) {
      if (item.id == item_id) item.paused = paused;
    }
  });
  if (!paused) acpGo([this, topic_id] { acpQueueDispatchNext(topic_id); });
}

void AcpRoad::ACPQueueEdit(const std::string& topic_id, const std::string& item_id,
                           const std::string& text) {
  acpQueueMutate(topic_id, [&](std::vector<acpQueueItem>& q) {
    for (auto& item : q) {
      if (item.id == item_id) item.text = text;
    }
  });
}

void AcpRoad::ACPQueueMove(const std::string& topic_id, const std::string& item_id, int new_index) {
  acpQueueMutate(topic_id, [&](std::vector<acpQueueItem>& q) {
    auto it = std::find_if(q.begin(), q.end(), [&](const auto& i) { return i.id == item_id; });
    if (it == q.end()) return;
    acpQueueItem item = std::move(*it);
    q.erase(it);
    const auto index = std::clamp<std::ptrdiff_t>(new_index, 0, std::ssize(q));
    q.insert(q.begin() + index, std::move(item));
  });
}

void AcpRoad::ACPQueueKick(const std::string& topic_id) {
  acpGo([this, topic_id] { acpQueueDispatchNext(topic_id); });
}

void AcpRoad::ACPQueueClear(const std::string& topic_id) {
  acpQueueMutate(topic_id, [](std::vector<acpQueueItem>& q) { q.clear(); });
}

std::string AcpRoad::acpEnqueue(const std::string& topic_id, const std::string& text,
                                const std::string& source, const std::string& turn_id) {
  std::string id;
  {
    std::lock_guard lock(queues_mu_);
    acpQueueEnsureLoaded(topic_id);
    id = QueueID(++queue_seq_);
    queues_[topic_id].push_back({id, text, turn_id, source, false});
    ++queue_version_[topic_id];
  }
  acpQueueSaveAndNotify(topic_id);
  return id;
}

void AcpRoad::acpQueueDispatchNext(const std::string& topic_id) {
  if (!mgr_ || !mgr_->IsRunning(topic_id)) return;
  auto conv = getOrCreateConversation(topic_id);
  {
    // Held through the hand-over: checking busy, taking the item and opening its turn
    // are one step, so no two prompts of a topic are ever handed over at once.
    std::lock_guard lock(queues_mu_);
    acpQueueEnsureLoaded(topic_id);
    if (conv->IsBusy()) return;
    auto& q = queues_[topic_id];
    auto it = std::find_if(q.begin(), q.end(), [](const auto& i) { return !i.paused; });
    if (it == q.end()) return;
    const acpQueueItem item = std::move(*it);
    q.erase(it);
    ++queue_version_[topic_id];
    try {
      ACPSendPrompt(topic_id, item.text, "", item.turnId, item.source);
    } catch (const std::exception& e) {
      common::Log(kTag, "dispatch {} 发送失败: {}", ACPShortID(topic_id), e.what());
    }
  }
  // Saved right after the hand-over, so a restart neither loses nor repeats the prompt.
  acpQueueSaveAndNotify(topic_id);
}

}  // namespace pendrel::app

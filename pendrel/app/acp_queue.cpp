// The per-topic prompt queue of agent-protocol topics, its queue.json and its dispatch.

#include "pendrel/app/acp_queue.h"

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
#include "pendrel/acp/conversation.h"
#include "pendrel/app/acp_support.h"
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
  } catch (const common::Error& e) {
    common::Log(kTag, "mkdir {} 失败: {}", ACPShortID(topic_id), e.what());
    return;
  }
  try {
    project::WritePrivateFileAtomic(path, common::DumpPretty(common::Json(items)), kFileMode);
  } catch (const common::Error& e) {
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

AcpQueue::AcpQueue(Deps deps) : deps_(std::move(deps)) {}

std::string AcpQueue::Path(const std::string& topic_id) const {
  const topic::TopicPtr t = deps_.topics->Find(topic_id);
  if (!t || t->workDir.empty()) return "";
  return (std::filesystem::path(pendrelDir(*t)) / kFileName).string();
}

void AcpQueue::EnsureLoaded(const std::string& topic_id) {
  if (!loaded_.insert(topic_id).second) return;
  const std::string path = Path(topic_id);
  if (path.empty()) return;
  std::string data;
  try {
    if (!common::ReadFileIfExists(path, data)) return;
  } catch (const common::Error&) {
    return;  // unreadable: the queue stays as it is
  }
  try {
    queues_[topic_id] = ParseQueueFile(data);
  } catch (const common::Error& e) {
    common::Log(kTag, "载入 {} 失败: {}", ACPShortID(topic_id), e.what());
    // The queue starts empty; the bad file is moved out of the way first, so neither the
    // next save nor the removal of an empty queue destroys what the user had.
    try {
      common::SetAsideCorrupt(path);
    } catch (const common::Error& aside) {
      common::Log(kTag, "移开 {} 失败: {}", ACPShortID(topic_id), aside.what());
    }
  }
}

void AcpQueue::SaveAndNotify(const std::string& topic_id) {
  const std::string path = Path(topic_id);
  std::vector<acpQueueItem> items;
  // A save that may have been overtaken by an older one writes again, so the file always
  // ends with the newest state; writes of one topic never run at once.
  for (;;) {
    std::uint64_t version = 0;
    std::shared_ptr<std::mutex> file_mu;
    {
      std::lock_guard lock(mu_);
      items = queues_[topic_id];
      version = version_[topic_id];
      auto& mu = file_mu_[topic_id];
      if (!mu) mu = std::make_shared<std::mutex>();
      file_mu = mu;
    }
    if (path.empty()) break;
    {
      std::lock_guard file_lock(*file_mu);
      WriteQueueFile(topic_id, path, items);
    }
    std::lock_guard lock(mu_);
    if (version_[topic_id] == version) break;
  }
  common::Json list = common::Json::array();
  for (const auto& item : items) list.push_back(item);
  common::Json values = common::Json::array();
  values.push_back(std::move(list));
  deps_.emit("acp:queue_state:" + topic_id, values);
  deps_.changed(topic_id, "update", UnpausedTexts(items));
}

void AcpQueue::Mutate(const std::string& topic_id,
                      const std::function<void(std::vector<acpQueueItem>&)>& change) {
  {
    std::lock_guard lock(mu_);
    EnsureLoaded(topic_id);
    change(queues_[topic_id]);
    ++version_[topic_id];
  }
  SaveAndNotify(topic_id);
}

std::vector<acpQueueItem> AcpQueue::Get(const std::string& topic_id) {
  std::lock_guard lock(mu_);
  EnsureLoaded(topic_id);
  auto it = queues_.find(topic_id);
  if (it == queues_.end()) return {};
  return it->second;
}

std::string AcpQueue::Enqueue(const std::string& topic_id, const std::string& text,
                              const std::string& turn_id) {
  std::string turn = turn_id;
  if (turn.empty()) {
    std::lock_guard lock(mu_);
    turn = QueueID(++seq_);
  }
  std::string id = Add(topic_id, text, "local", turn);
  Kick(topic_id);
  return id;
}

void AcpQueue::Remove(const std::string& topic_id, const std::string& item_id) {
  Mutate(topic_id, [&](std::vector<acpQueueItem>& q) {
    auto it = std::find_if(q.begin(), q.end(), [&](const auto& i) { return i.id == item_id; });
    if (it != q.end()) q.erase(it);
  });
}

void AcpQueue::SetPaused(const std::string& topic_id, const std::string& item_id, bool paused) {
  Mutate(topic_id, [&](std::vector<acpQueueItem>& q) {
    for (auto& item : q) {
      if (item.id == item_id) item.paused = paused;
    }
  });
  if (!paused) Kick(topic_id);
}

void AcpQueue::Edit(const std::string& topic_id, const std::string& item_id,
                    const std::string& text) {
  Mutate(topic_id, [&](std::vector<acpQueueItem>& q) {
    for (auto& item : q) {
      if (item.id == item_id) item.text = text;
    }
  });
}

void AcpQueue::Move(const std::string& topic_id, const std::string& item_id, int new_index) {
  Mutate(topic_id, [&](std::vector<acpQueueItem>& q) {
    auto it = std::find_if(q.begin(), q.end(), [&](const auto& i) { return i.id == item_id; });
    if (it == q.end()) return;
    acpQueueItem item = std::move(*it);
    q.erase(it);
    const auto index = std::clamp<std::ptrdiff_t>(new_index, 0, std::ssize(q));
    q.insert(q.begin() + index, std::move(item));
  });
}

void AcpQueue::Clear(const std::string& topic_id) {
  Mutate(topic_id, [](std::vector<acpQueueItem>& q) { q.clear(); });
}

void AcpQueue::Kick(const std::string& topic_id) {
  deps_.spawn([this, topic_id] { DispatchNext(topic_id); });
}

std::string AcpQueue::Add(const std::string& topic_id, const std::string& text,
                          const std::string& source, const std::string& turn_id) {
  std::string id;
  {
    std::lock_guard lock(mu_);
    EnsureLoaded(topic_id);
    id = QueueID(++seq_);
    queues_[topic_id].push_back({id, text, turn_id, source, false});
    ++version_[topic_id];
  }
  SaveAndNotify(topic_id);
  return id;
}

void AcpQueue::DispatchNext(const std::string& topic_id) {
  const std::shared_ptr<acp::Conversation> conv = deps_.running(topic_id);
  if (!conv) return;
  {
    // Held through the hand-over: checking busy, taking the item and opening its turn
    // are one step, so no two prompts of a topic are ever handed over at once.
    std::lock_guard lock(mu_);
    EnsureLoaded(topic_id);
    if (conv->IsBusy()) return;
    auto& q = queues_[topic_id];
    auto it = std::find_if(q.begin(), q.end(), [](const auto& i) { return !i.paused; });
    if (it == q.end()) return;
    const acpQueueItem item = std::move(*it);
    q.erase(it);
    ++version_[topic_id];
    try {
      deps_.send(topic_id, item);
    } catch (const std::exception& e) {
      // Whatever the hand-over refuses (a blocked command, an agent that cannot take the
      // prompt) ends this attempt; the item stays taken, as the user would see it sent.
      common::Log(kTag, "dispatch {} 发送失败: {}", ACPShortID(topic_id), e.what());
    }
  }
  // Saved right after the hand-over, so a restart neither loses nor repeats the prompt.
  SaveAndNotify(topic_id);
}

}  // namespace pendrel::app

#pragma once
// AcpQueue: the per-topic prompt queue of agent-protocol topics. Every prompt waits here
// until the topic's agent runs and is idle, and leaves through the owner's hand-over one
// at a time. Each topic's queue is mirrored to queue.json in its private folder, so it
// survives a restart; the file is read the first time a topic is touched in a run.
// AcpRoad owns the queue and calls it; App's ACPQueue* operations reach it through the road.
//
// Threads: every member may be called from any thread (the page's calls, the bridge's
// frame tasks, the road's event callbacks). Dispatch attempts run on tasks of their own
// (Deps::spawn: the road's tasks on the executor, behind its gate).
//
// Locks: mu_ guards every queue and counter. A dispatch holds it while it hands a prompt
// over: Deps::send takes in turn the stores' locks, the road's conversation map, a
// conversation's lock, the chat store's mutex, the logger map's lock and the manager's
// lock, so nothing may call into the queue while holding any of these. A save writes the
// file under the topic's file lock, without mu_; emit and changed run under no lock.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/json.h"

namespace pendrel::acp {
class Conversation;
}
namespace pendrel::topic {
class Store;
}

namespace pendrel::app {

// One queued prompt of an agent-protocol topic; every key is always written.
struct acpQueueItem {
  std::string id, text, turnId, source;
  bool paused = false;
  bool operator==(const acpQueueItem&) const = default;
};
void to_json(common::Json& j, const acpQueueItem& q);
void from_json(const common::Json& j, acpQueueItem& q);

class AcpQueue {
 public:
  // What the queue needs of its owner; every call may come from any thread.
  struct Deps {
    std::shared_ptr<topic::Store> topics;
    // Runs f on a task of its own while the owner lives; nothing after it stopped.
    std::function<void(std::function<void()> f)> spawn;
    // The topic's conversation (made when missing) while its agent runs, else null.
    // Asked before mu_ is taken.
    std::function<std::shared_ptr<acp::Conversation>(const std::string& topic_id)> running;
    // Under mu_: opens the item's turn and hands the prompt to the agent; may throw.
    std::function<void(const std::string& topic_id, const acpQueueItem& item)> send;
    // "acp:queue_state:<topic>" with every item, for the front end.
    std::function<void(const std::string& name, const common::Json& values)> emit;
    // The unpaused texts after a change, for the bridge's queue snapshot.
    std::function<void(const std::string& topic_id, const std::string& action,
                       const std::vector<std::string>& texts)>
        changed;
  };

  explicit AcpQueue(Deps deps);
  AcpQueue(const AcpQueue&) = delete;
  AcpQueue& operator=(const AcpQueue&) = delete;

  std::vector<acpQueueItem> Get(const std::string& topic_id);
  // Queues a prompt without dispatching it; returns the item id.
  std::string Add(const std::string& topic_id, const std::string& text, const std::string& source,
                  const std::string& turn_id);
  // The page's prompt ("local"; a fresh turn id when turn_id is empty), then a dispatch.
  std::string Enqueue(const std::string& topic_id, const std::string& text,
                      const std::string& turn_id);
  // Each of these changes the queue, saves it and sends it out; unknown ids change nothing.
  void Remove(const std::string& topic_id, const std::string& item_id);
  // Unpausing also starts a dispatch.
  void SetPaused(const std::string& topic_id, const std::string& item_id, bool paused);
  void Edit(const std::string& topic_id, const std::string& item_id, const std::string& text);
  // new_index is clamped to the queue's bounds.
  void Move(const std::string& topic_id, const std::string& item_id, int new_index);
  void Clear(const std::string& topic_id);
  // One dispatch attempt on a task of its own: the first unpaused prompt goes out when
  // the topic's agent runs and is not in a turn. The owner kicks when an agent starts,
  // announces its session and ends a prompt.
  void Kick(const std::string& topic_id);

 private:
  void DispatchNext(const std::string& topic_id);
  // The topic's queue.json; empty for a missing topic or one without work directory.
  std::string Path(const std::string& topic_id) const;
  // Caller holds mu_: reads queue.json the first time the topic is touched in a run.
  void EnsureLoaded(const std::string& topic_id);
  // Applies change under mu_ (loading first), then saves and notifies after it.
  void Mutate(const std::string& topic_id,
              const std::function<void(std::vector<acpQueueItem>&)>& change);
  // Without mu_: writes the newest state of the topic's queue and sends it out.
  void SaveAndNotify(const std::string& topic_id);

  const Deps deps_;

  std::mutex mu_;
  std::map<std::string, std::vector<acpQueueItem>> queues_;  // guarded by mu_
  std::set<std::string> loaded_;                             // guarded by mu_
  std::uint64_t seq_ = 0;  // item and turn ids, from 1 in each run; guarded by mu_
  // Per topic: the newest change number, so saves of one topic never overtake each other.
  std::map<std::string, std::uint64_t> version_;                // guarded by mu_
  std::map<std::string, std::shared_ptr<std::mutex>> file_mu_;  // guarded by mu_
};

}  // namespace pendrel::app

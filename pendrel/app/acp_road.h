#pragma once
// The hub's agent-protocol state, private to the app package: the chat store, the
// manager, the per-topic conversations, last states and prompt queues, the debug log
// and the gate that keeps background tasks from outliving the hub.
//
// Lock order: queues_mu first; a dispatch holds it while it hands a prompt over and
// takes in turn the stores' locks, convs_mu, a conversation's lock, the chat store's
// mutex, the logger map's lock and the manager's lock. Nothing takes queues_mu while
// holding any of these.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pendrel/acp/chatstore.h"
#include "pendrel/acp/conversation.h"
#include "pendrel/acp/manager.h"
#include "pendrel/app/app.h"
#include "pendrel/app/callback_gate.h"
#include "pendrel/topic/store.h"

namespace pendrel::app {

// The agent-protocol debug log: one file, emptied at start-up, one write per line. A
// file that cannot be opened makes every write do nothing.
class ACPDebugLog {
 public:
  explicit ACPDebugLog(const std::string& path);
  ~ACPDebugLog();
  ACPDebugLog(const ACPDebugLog&) = delete;
  ACPDebugLog& operator=(const ACPDebugLog&) = delete;
  // Writes "HH:MM:SS.mmm <text>\n" (local time) in one write call.
  void Write(std::string_view text) const;

 private:
  int fd_ = -1;
};

struct App::ACPRoad {
  std::shared_ptr<CallbackGate> gate = std::make_shared<CallbackGate>();
  std::shared_ptr<acp::ChatStore> chat_store;  // acpChatStore
  std::shared_ptr<acp::Manager> mgr;           // acpMgr
  std::unique_ptr<ACPDebugLog> debug_log;

  mutable std::shared_mutex convs_mu;                               // acpConvsMu
  std::map<std::string, std::shared_ptr<acp::Conversation>> convs;  // guarded by convs_mu

  mutable std::mutex last_state_mu;               // acpLastStateMu
  std::map<std::string, std::string> last_state;  // guarded by last_state_mu
  // Held while a state change is recorded and sent, so one topic's state events reach
  // every client in the order they happened.
  mutable std::mutex state_send_mu;

  mutable std::mutex queues_mu;                             // acpQueuesMu
  std::map<std::string, std::vector<acpQueueItem>> queues;  // guarded by queues_mu
  std::set<std::string> queues_loaded;                      // guarded by queues_mu
  std::uint64_t queue_seq = 0;                              // guarded by queues_mu
  // Per topic: the newest change number and the one last written, so saves of one topic
  // never overtake each other.
  std::map<std::string, std::uint64_t> queue_version;                // guarded by queues_mu
  std::map<std::string, std::shared_ptr<std::mutex>> queue_file_mu;  // guarded by queues_mu
};

// An agent's "commands" payload without the blocked commands (names compared ignoring
// case, blocked entries trimmed, blank ones never match): the compact object holding
// only "availableCommands" (null when the payload has none). A payload that is not an
// object, or whose list is not a list, comes back unchanged. Never fails.
std::string FilterCommandsPayload(const std::string& payload,
                                  const std::vector<std::string>& blocked);

// The bridge's "acp:event" keys announcing a prompt the user (or a hook) sent.
inline common::Json UserMessageEvent(const std::string& topic_id, const std::string& text,
                                     const std::string& turn_id) {
  return {{"topic_id", topic_id},
          {"event_type", "user_msg"},
          {"data", text},
          {"turn_id", turn_id},
          {"item_id", "user-" + turn_id}};
}

// The store's record, or null for an id it does not hold.
inline topic::TopicPtr FindTopic(const topic::Store& store, const std::string& topic_id) {
  try {
    return store.Get(topic_id);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// First 8 characters of a topic id (all of a shorter one), for log lines.
inline std::string ACPShortID(const std::string& id) { return id.substr(0, 8); }

}  // namespace pendrel::app

#pragma once
// Small pieces of the agent-protocol road that its files and the bridge adapter share:
// the debug log, the commands filter and event helpers. Any thread.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/background_writer.h"
#include "common/json.h"
#include "pendrel/acp/event_kind.h"
#include "pendrel/topic/store.h"

namespace pendrel::app {

// The agent-protocol debug log: one file, emptied at start-up. Lines wait in a batch
// that the log's own thread writes in one call, so a busy agent's events cost neither a
// write each nor a wait on the disk. A file that cannot be opened makes every write do
// nothing. Any thread.
class ACPDebugLog {
 public:
  explicit ACPDebugLog(const std::string& path);
  // Writes the waiting lines.
  ~ACPDebugLog();
  ACPDebugLog(const ACPDebugLog&) = delete;
  ACPDebugLog& operator=(const ACPDebugLog&) = delete;
  // Adds "HH:MM:SS.mmm <text>\n" (local time) to the batch, handed to the writer at once
  // when it has grown past kDebugBatchBytes. True when no Flush was due yet: the caller
  // then has Flush run soon. The text may come in pieces, joined without a copy of their
  // own.
  [[nodiscard]] bool Write(std::string_view text) { return Write({text}); }
  [[nodiscard]] bool Write(std::initializer_list<std::string_view> pieces);
  // Hands the batch's lines to the writer, which writes them in one call.
  void Flush();

  static constexpr std::size_t kDebugBatchBytes = 64 * 1024;

 private:
  std::unique_ptr<common::BackgroundWriter> out_;  // null when the file did not open
  std::mutex mu_;
  std::string line_;             // the line being written, its storage kept; guarded by mu_
  std::size_t unflushed_ = 0;    // bytes added since the last hand-over; guarded by mu_
  bool flush_due_ = false;       // a Flush is to come; guarded by mu_
  std::int64_t stamp_sec_ = -1;  // the second stamp_ shows; guarded by mu_
  std::string stamp_;            // "HH:MM:SS"; guarded by mu_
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
          {"event_type", acp::ToName(acp::EventKind::kUserMsg)},
          {"data", text},
          {"turn_id", turn_id},
          {"item_id", "user-" + turn_id}};
}

// The store's record, or null for an id it does not hold.
inline topic::TopicPtr FindTopic(const topic::Store& store, const std::string& topic_id) {
  return store.Find(topic_id);
}

// First 8 characters of a topic id (all of a shorter one), for log lines.
inline std::string ACPShortID(const std::string& id) { return id.substr(0, 8); }

}  // namespace pendrel::app

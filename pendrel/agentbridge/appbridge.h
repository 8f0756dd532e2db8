#pragma once
// AppBridge: what the agent-bridge server needs of the hub. The server calls these from
// its per-frame tasks, several at once, so every implementation must be thread-safe.
// Failures are thrown as common::Error carrying the text the bridge client sees; the
// operations documented as "never fails" must not throw.
//
// JSON results are handed over as values and embedded in the reply as they are.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace pendrel::agentbridge {

// Which parts of a chat turn a history search looks at.
struct SearchFields {
  bool question = false;
  bool response = false;
  bool thinking = false;
  bool tool = false;
};

class AppBridge {
 public:
  virtual ~AppBridge() = default;

  // {"questions": [...] or null}; throws for an unknown topic.
  virtual common::Json BridgeACPListTopicQuestions(const std::string& topic_id, int limit,
                                                   int max_len) = 0;
  virtual void BridgeACPPermissionRespond(const std::string& topic_id, const std::string& req_id,
                                          bool granted) = 0;
  virtual void BridgeCancelInput(const std::string& topic_id) = 0;
  // Never fails. limit is at least 1.
  virtual common::Json BridgeGetACPHistory(const std::string& topic_id, int offset, int limit) = 0;
  virtual common::Json BridgeGetHistoryWindow(const std::string& topic_id,
                                              const std::string& anchor_turn_id, int before,
                                              int after) = 0;
  // The raw terminal history bytes (empty when none). Never fails.
  virtual std::string BridgeGetTerminalHistory(const std::string& topic_id) = 0;
  // Never fails: an unknown topic gives {"error": "topic not found: <id>"}.
  virtual common::Json BridgeGetTopicDetail(const std::string& topic_id) = 0;
  // {"providers": [...]}. Never fails.
  virtual common::Json BridgeListModels() = 0;
  // {"tools": [...]}. Never fails.
  virtual common::Json BridgeListTools() = 0;
  // The compact JSON text of the array of topic rows, as the reply carries it. Never fails.
  virtual std::string BridgeListTopics() = 0;
  virtual void BridgeResizeTerminal(const std::string& topic_id, std::uint16_t cols,
                                    std::uint16_t rows) = 0;
  // The full id of the first matching topic, or "" when none matches. Never fails.
  virtual std::string BridgeResolveTopicID(const std::string& text) = 0;
  // fields is empty when the client sent none (or null).
  virtual common::Json BridgeSearchChatHistoryPaged(const std::vector<std::string>& topic_ids,
                                                    const std::string& query,
                                                    const std::optional<SearchFields>& fields,
                                                    int offset, int page_size) = 0;
  // Returns the dispatch word: "queued", "sent" or "cli".
  virtual std::string BridgeSendInput(const std::string& topic_id, const std::string& input,
                                      const std::string& source, const std::string& turn_id) = 0;
  // The selection {"status":"ok","topic_id",...}.
  virtual common::Json BridgeSetModel(const std::string& topic_id, const std::string& model_id,
                                      const std::string& provider_id) = 0;
  virtual common::Json BridgeSetTool(const std::string& topic_id, const std::string& tool_id) = 0;
  virtual void BridgeStartSession(const std::string& topic_id) = 0;
  virtual void BridgeStopSession(const std::string& topic_id) = 0;
  virtual void BridgeSwitchTool(const std::string& topic_id, const std::string& tool_id,
                                const std::string& model_id, const std::string& provider_id) = 0;
};

}  // namespace pendrel::agentbridge

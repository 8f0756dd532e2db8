#pragma once
// BridgeAdapter: the hub as the agent-bridge server sees it. App builds it at start-up,
// once the stores and the roads exist and before the server, and destroys it after the
// server has stopped, so every request finds the hub alive. It reads the stores and the
// agent-protocol road it is given (Deps) and calls the hub only through App's public
// operations (sessions, input, topic updates, history views).
//
// Threads: the server calls it from its frame tasks, several at once. It keeps no state of
// its own and takes no lock of its own; each request takes the locks of the stores and
// roads it reads, one at a time, and none is held while it calls back into the hub.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/bridge_wire.h"
#include "common/json.h"
#include "pendrel/agentbridge/appbridge.h"
#include "pendrel/session/state.h"
#include "pendrel/topic/topic.h"

namespace pendrel::settings {
class Store;
}
namespace pendrel::topic {
class Store;
}

namespace pendrel::app {

class AcpRoad;
class App;

class BridgeAdapter final : public agentbridge::AppBridge {
 public:
  // What the adapter reads and calls; fixed for its life, every pointer set.
  struct Deps {
    App& hub;  // its public operations only; it outlives the adapter
    std::shared_ptr<topic::Store> topics;
    std::shared_ptr<settings::Store> settings;
    std::shared_ptr<AcpRoad> acp;
  };

  explicit BridgeAdapter(Deps deps);
  BridgeAdapter(const BridgeAdapter&) = delete;
  BridgeAdapter& operator=(const BridgeAdapter&) = delete;

  common::Json BridgeACPListTopicQuestions(const std::string& topic_id, int limit,
                                           int max_len) override;
  void BridgeACPPermissionRespond(const std::string& topic_id, const std::string& req_id,
                                  bool granted) override;
  void BridgeCancelInput(const std::string& topic_id) override;
  common::Json BridgeGetACPHistory(const std::string& topic_id, int offset, int limit) override;
  common::Json BridgeGetHistoryWindow(const std::string& topic_id,
                                      const std::string& anchor_turn_id, int before,
                                      int after) override;
  std::string BridgeGetTerminalHistory(const std::string& topic_id) override;
  common::Json BridgeGetTopicDetail(const std::string& topic_id) override;
  common::Json BridgeListModels() override;
  common::Json BridgeListTools() override;
  std::string BridgeListTopics() override;
  void BridgeResizeTerminal(const std::string& topic_id, std::uint16_t cols,
                            std::uint16_t rows) override;
  std::string BridgeResolveTopicID(const std::string& text) override;
  common::Json BridgeSearchChatHistoryPaged(const std::vector<std::string>& topic_ids,
                                            const std::string& query,
                                            const std::optional<agentbridge::SearchFields>& fields,
                                            int offset, int page_size) override;
  std::string BridgeSendInput(const std::string& topic_id, const std::string& input,
                              const std::string& source, const std::string& turn_id) override;
  common::Json BridgeSetModel(const std::string& topic_id, const std::string& model_id,
                              const std::string& provider_id) override;
  common::Json BridgeSetTool(const std::string& topic_id, const std::string& tool_id) override;
  void BridgeStartSession(const std::string& topic_id) override;
  void BridgeStopSession(const std::string& topic_id) override;
  void BridgeSwitchTool(const std::string& topic_id, const std::string& tool_id,
                        const std::string& model_id, const std::string& provider_id) override;

 private:
  // The bridge's session state of a topic: its terminal's, else its agent's last recorded.
  session::SessionState SessionState(const std::string& topic_id) const;
  // One bridge topic row; sort_index and session_status are the caller's.
  common::wire::Topic TopicRow(const topic::Topic& t, const std::string& short_id, bool with_status,
                               int sort_index) const;
  // Throws SetModel's error texts unless model and provider are both empty or name a
  // model of a provider in the store.
  void CheckModelPair(const std::string& model_id, const std::string& provider_id) const;

  App& hub_;
  const std::shared_ptr<topic::Store> topics_;
  const std::shared_ptr<settings::Store> settings_;
  const std::shared_ptr<AcpRoad> acp_;
};

}  // namespace pendrel::app

// App's agent-protocol operations: the road's construction over the hub's stores and
// calls, and the page's and the bridge's operations, each handed to the road.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pendrel/agentbridge/server.h"
#include "pendrel/app/acp_road.h"
#include "pendrel/app/app.h"
#include "pendrel/app/terminal_road.h"
#include "pendrel/chatlog/logger.h"
#include "pendrel/scheduler/scheduler.h"

namespace pendrel::app {

void App::startACPRoad() {
  AcpRoad::Deps deps{
      .exec = exec_.get(),
      .topics = topic_store_,
      .settings = settings_store_,
      .models = model_cfg_store_,
      .emit = [this](const std::string& name,
                     const common::Json& values) { term_->Emit(name, values); },
      // What emitEvent and the sink reach: a window, or the sink of a test.
      .emitting = [this] { return term_->HasListener(); },
      .broadcast = [this](const std::string& event,
                          const common::Json& data) { bridgeBroadcast(event, data); },
      .broadcast_acp_event =
          [this](const std::string& topic_id, const std::string& event_type,
                 const std::string& data, const std::string& turn_id, const std::string& item_id) {
            if (bridge_) bridge_->OnACPEvent(topic_id, event_type, data, turn_id, item_id);
          },
      .queue_changed =
          [this](const std::string& topic_id, const std::string& action,
                 const std::vector<std::string>& texts) {
            NotifyQueueChanged(topic_id, action, texts);
          },
      .input_logger = [this](const std::string& topic_id, const topic::Topic* t,
                             const std::string& tool_kind) -> std::shared_ptr<chatlog::Logger> {
        if (auto logger = term_->topicLogger(topic_id)) return logger;
        return t ? term_->ensureTopicLogger(*t, tool_kind) : nullptr;
      },
      .turn_outcome = [this](const std::string& topic_id, const std::string& turn_id,
                             const std::string& outcome) {
        if (const auto s = Scheduler()) s->OnTurnOutcome(topic_id, turn_id, outcome);
      }};
  acp_ = std::make_shared<AcpRoad>(std::move(deps));
}

void App::stopACPRoad() {
  if (acp_) acp_->Stop();
}

std::shared_ptr<acp::Conversation> App::findConversation(const std::string& topic_id) const {
  return acp_ ? acp_->findConversation(topic_id) : nullptr;
}

void App::touchTopicActivity(const std::string& topic_id) { acp_->touchTopicActivity(topic_id); }

void App::ACPSendPrompt(const std::string& topic_id, const std::string& text,
                        const std::string& model_id, const std::string& turn_id,
                        const std::string& source) {
  acp_->ACPSendPrompt(topic_id, text, model_id, turn_id, source);
}

std::vector<acp::ConversationItem> App::ACPGetConversation(const std::string& topic_id) {
  return acp_->ACPGetConversation(topic_id);
}

std::optional<std::vector<acp::ConversationItem>> App::ACPGetCurrentTurn(
    const std::string& topic_id) {
  return acp_->ACPGetCurrentTurn(topic_id);
}

std::optional<acp::ConversationItem> App::ACPGetItemByID(const std::string& topic_id,
                                                         const std::string& item_id) {
  return acp_->ACPGetItemByID(topic_id, item_id);
}

std::vector<acp::ConversationItem> App::ACPLoadPreviousTurns(const std::string& topic_id, int n) {
  return acp_->ACPLoadPreviousTurns(topic_id, n);
}

void App::ACPRecordSystemNote(const std::string& topic_id, const std::string& kind,
                              const std::string& content) {
  acp_->ACPRecordSystemNote(topic_id, kind, content);
}

bool App::ACPIsBusy(const std::string& topic_id) const { return acp_ && acp_->ACPIsBusy(topic_id); }

void App::ACPRespondPermission(const std::string& topic_id, const std::string& request_id,
                               const std::string& option_id) {
  acp_->ACPRespondPermission(topic_id, request_id, option_id);
}

void App::ACPCancel(const std::string& topic_id) { acp_->ACPCancel(topic_id); }

void App::ACPAuthSelect(const std::string& topic_id, const std::string& method_id) {
  acp_->ACPAuthSelect(topic_id, method_id);
}

std::string App::ACPSetModel(const std::string& topic_id, const std::string& model_id,
                             const std::string& provider_id) {
  return acp_->ACPSetModel(topic_id, model_id, provider_id);
}

std::string App::ACPSetMode(const std::string& topic_id, const std::string& mode_id) {
  return acp_->ACPSetMode(topic_id, mode_id);
}

std::string App::ACPSetConfigOption(const std::string& topic_id, const std::string& config_id,
                                    const std::string& value) {
  return acp_->ACPSetConfigOption(topic_id, config_id, value);
}

acp::ChatHistory App::ACPLoadHistory(const std::string& topic_id) {
  return acp_->ACPLoadHistory(topic_id);
}

void App::ACPSaveTurn(const std::string& topic_id, const acp::ChatTurn& turn) {
  acp_->ACPSaveTurn(topic_id, turn);
}

void App::ACPUpdateLastTurn(const std::string& topic_id, const acp::ChatTurn& turn) {
  acp_->ACPUpdateLastTurn(topic_id, turn);
}

std::vector<acpQueueItem> App::ACPQueueGet(const std::string& topic_id) {
  return acp_->Queue().Get(topic_id);
}

std::string App::ACPQueueEnqueue(const std::string& topic_id, const std::string& text,
                                 const std::string& turn_id) {
  return acp_->Queue().Enqueue(topic_id, text, turn_id);
}

void App::ACPQueueRemove(const std::string& topic_id, const std::string& item_id) {
  acp_->Queue().Remove(topic_id, item_id);
}

void App::ACPQueueSetPaused(const std::string& topic_id, const std::string& item_id, bool paused) {
  acp_->Queue().SetPaused(topic_id, item_id, paused);
}

void App::ACPQueueEdit(const std::string& topic_id, const std::string& item_id,
                       const std::string& text) {
  acp_->Queue().Edit(topic_id, item_id, text);
}

void App::ACPQueueMove(const std::string& topic_id, const std::string& item_id, int new_index) {
  acp_->Queue().Move(topic_id, item_id, new_index);
}

void App::ACPQueueKick(const std::string& topic_id) { acp_->Queue().Kick(topic_id); }

void App::ACPQueueClear(const std::string& topic_id) { acp_->Queue().Clear(topic_id); }

void App::RunACPStartupHooks(const std::string& topic_id) { acp_->RunACPStartupHooks(topic_id); }

}  // namespace pendrel::app

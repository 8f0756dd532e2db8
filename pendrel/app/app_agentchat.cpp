// The built-in assistant's operations of the hub: they find the topic's work directory
// and hand on to the agentchat Manager, which answers on the hub's executor and reports
// by the topic's "agent:" events.
#include <utility>

#include "common/log.h"
#include "pendrel/agentchat/manager.h"
#include "pendrel/app/app.h"
#include "pendrel/app/terminal_road.h"
#include "pendrel/modelcfg/modelcfg.h"
#include "pendrel/topic/store.h"

namespace pendrel::app {

void App::startAgentChat(const std::string& data_dir) {
  agent_chat_ = agentchat::NewManager(agentchat::ManagerDeps{
      model_cfg_store_, exec_.get(), data_dir,
      // Events go out once Startup has built the terminal road, as every front-end event.
      [this](const std::string& name, const common::Json& payload) {
        if (term_) term_->Emit(name, common::Json::array({payload}));
      },
      agentchat::runPipeline, agentchat::extractKeyInfo});
}

void App::stopAgentChat() {
  if (agent_chat_) agent_chat_->Shutdown();
}

void App::AgentSendMessage(const std::string& topic_id, const std::string& text) {
  const topic::TopicPtr t = topic_store_->Get(topic_id);
  agent_chat_->SendMessage(topic_id, t->workDir, text);
  touchTopicActivity(topic_id);
}

void App::AgentStopStream(const std::string& topic_id) { agent_chat_->StopStream(topic_id); }

std::optional<std::vector<agentchat::Message>> App::AgentGetHistory(
    const std::string& topic_id) const {
  topic::TopicPtr t;
  try {
    t = topic_store_->Get(topic_id);
  } catch (const common::Error&) {
    return std::nullopt;
  }
  if (t->workDir.empty()) return std::nullopt;
  return agent_chat_->LoadHistory(t->workDir);
}

void App::AgentClearHistory(const std::string& topic_id) {
  agent_chat_->ClearHistory(topic_store_->Get(topic_id)->workDir);
}

agentchat::Config App::AgentGetConfig(const std::string& topic_id) const {
  try {
    return agent_chat_->LoadConfig(topic_store_->Get(topic_id)->workDir);
  } catch (const common::Error&) {
    return agentchat::Config{};
  }
}

void App::AgentSaveConfig(const std::string& topic_id, const agentchat::Config& config) {
  agent_chat_->SaveConfig(topic_store_->Get(topic_id)->workDir, config);
}

const std::shared_ptr<agentchat::Manager>& App::AgentChat() const { return agent_chat_; }

}  // namespace pendrel::app

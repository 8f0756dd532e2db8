// App's terminal operations: the road's construction over the hub's stores and calls, and
// the page's and the bridge's operations, each handed to the road.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/timefmt.h"
#include "pendrel/app/acp_road.h"
#include "pendrel/app/app.h"
#include "pendrel/app/terminal_road.h"

namespace pendrel::app {

void to_json(common::Json& j, const App::ProcessStatus& p) {
  j = common::Json{{"topicId", p.topicId},
                   {"topicName", p.topicName},
                   {"workDir", p.workDir},
                   {"toolName", p.toolName},
                   {"sessionType", p.sessionType},
                   {"startedAt", common::FormatRfc3339Nano(common::ToLocal(p.startedAt))}};
}

void to_json(common::Json& j, const App::SessionStateView& v) {
  j = common::Json{{"topicId", v.topicId},
                   {"sessionType", v.sessionType},
                   {"state", v.state},
                   {"status", v.status}};
}

void to_json(common::Json& j, const App::TopicAvailability& a) {
  j = common::Json{{"available", a.available}};
  if (!a.reason.empty()) j["reason"] = a.reason;
  if (a.assistant) j["assistant"] = true;
}

void App::startTerminalRoad(const std::string& data_dir) {
  TerminalRoad::Deps deps{
      .exec = exec_.get(),
      .topics = topic_store_,
      .settings = settings_store_,
      .models = model_cfg_store_,
      .data_dir = data_dir,
      .emit = [this](const std::string& name,
                     const common::Json& values) { emitEvent(name, values); },
      .has_window = [this] { return !headless_ && ctx_ != nullptr; },
      .broadcast = [this](const std::string& event,
                          const common::Json& data) { bridgeBroadcast(event, data); },
      .broadcast_output = [this](const std::string& topic_id,
                                 std::string_view bytes) { bridgeOutput(topic_id, bytes); },
      .generate_rules = [this](const std::string& topic_id) { GenerateRuleFiles(topic_id); },
      .agents = [this]() -> AcpRoad& { return *acp_; }};
  term_ = std::make_shared<TerminalRoad>(std::move(deps));
}

void App::stopTerminalRoad() {
  if (term_) term_->Stop();
}

const std::shared_ptr<session::Manager>& App::SessionMgr() const {
  static const std::shared_ptr<session::Manager> kNone;  // before Startup
  return term_ ? term_->SessionMgr() : kNone;
}

void App::SetEventSink(EventSink sink) { term_->SetEventSink(std::move(sink)); }

void App::StartSession(const std::string& topic_id) { term_->StartSession(topic_id); }

App::TopicAvailability App::GetTopicAvailability(const std::string& topic_id) const {
  return term_->GetTopicAvailability(topic_id);
}

void App::StopSession(const std::string& topic_id) { term_->StopSession(topic_id); }

bool App::IsSessionRunning(const std::string& topic_id) const {
  return term_->IsSessionRunning(topic_id);
}

void App::SendInput(const std::string& topic_id, const std::string& data) {
  term_->SendInput(topic_id, data);
}

void App::ResizeTerminal(const std::string& topic_id, std::uint16_t cols, std::uint16_t rows) {
  term_->ResizeTerminal(topic_id, cols, rows);
}

void App::SendChatMessage(const std::string& topic_id, const std::string& text,
                          const std::string& source) {
  term_->SendChatMessage(topic_id, text, source);
}

std::vector<App::ProcessStatus> App::GetProcessList() const { return term_->GetProcessList(); }

std::vector<App::SessionStateView> App::GetAllSessionStates() const {
  return term_->GetAllSessionStates();
}

std::vector<std::string> App::GetInputHistory(const std::string& topic_id) const {
  return term_->GetInputHistory(topic_id);
}

void App::RunStartupHooks(const std::string& topic_id) { term_->RunStartupHooks(topic_id); }

void App::sendToTerminal(const std::string& topic_id, const std::string& text) {
  term_->sendToTerminal(topic_id, text);
}

std::string App::getEnterSeq(const std::string& topic_id) const {
  return term_->getEnterSeq(topic_id);
}

std::pair<std::chrono::milliseconds, bool> App::getEnterDelay(const std::string& topic_id) const {
  return term_->getEnterDelay(topic_id);
}

std::string App::uniqueShortID(const std::string& topic_id) const {
  return term_->uniqueShortID(topic_id);
}

void App::notifyTopicChanged(const std::string& action, const topic::Topic& t) const {
  term_->notifyTopicChanged(action, t);
}

}  // namespace pendrel::app

// The hub's side of the agent bridge: the server's life (created and started by Startup,
// stopped by Shutdown, controlled by the front end) and the pushes to its clients. The
// server's requests are answered by BridgeAdapter (bridge_adapter.cpp).

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/error.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "pendrel/agentbridge/server.h"
#include "pendrel/app/app.h"
#include "pendrel/app/bridge_adapter.h"
#include "pendrel/settings/store.h"

namespace pendrel::app {
namespace {

using common::Json;

constexpr int kDefaultBridgePort = 19721;
constexpr std::string_view kNoBridge = "AgentBridge 未初始化";

// The event record from the keys a caller filled; absent or null keys stay empty.
agentbridge::Event EventFrom(const std::string& name, const Json& data) {
  agentbridge::Event ev;
  ev.event = name;
  if (!data.is_object()) return ev;
  auto text = [&](const char* key) { return common::GetString(data, key); };
  auto number = [&](const char* key) {
    auto it = data.find(key);
    return it != data.end() && it->is_number_integer() ? it->get<int>() : 0;
  };
  ev.topic_id = text("topic_id");
  ev.data = text("data");
  ev.state = text("state");
  ev.status = text("status");
  ev.action = text("action");
  if (auto it = data.find("topic"); it != data.end()) ev.topic = agentbridge::EventTopic(*it);
  ev.cols = number("cols");
  ev.rows = number("rows");
  ev.event_type = text("event_type");
  ev.req_id = text("req_id");
  ev.turn_id = text("turn_id");
  ev.item_id = text("item_id");
  return ev;
}

}  // namespace

// ---- server life ----

agentbridge::AppBridge& App::Bridge() const { return *bridge_adapter_; }

int App::bridgePortSetting() const {
  std::int64_t port = settings_store_ ? settings_store_->Get().bridgePort : 0;
  if (port <= 0 || port > std::numeric_limits<std::uint16_t>::max()) return kDefaultBridgePort;
  return static_cast<int>(port);
}

void App::startAgentBridgeAtStartup() {
  bridge_adapter_ = std::make_unique<BridgeAdapter>(
      BridgeAdapter::Deps{*this, topic_store_, settings_store_, acp_});
  try {
    bridge_ = agentbridge::Server::NewServer(*exec_, bridge_adapter_.get(), data_dir_);
  } catch (const std::exception& e) {
    bridge_init_error_ = e.what();
    common::Log("agentbridge", "initialize failed: {}", e.what());
    return;
  }
  // The hub owns the server, whose destructor waits for its tasks: `this` outlives
  // every callback. Set before Start, so the first status report reaches the page.
  bridge_->SetOnStatusChanged([this](const agentbridge::StatusSnapshot& s) {
    emitEvent("agentbridge:status", Json::array({Json(s)}));
  });
  bridge_->SetOnAgentEvent([this](const std::string& name, const std::string& raw) {
    // The relay agent's notice that a remote client's session is set up; the page parses
    // the frame itself. Other client events mean nothing to the desktop.
    if (name == "e2e:session-established") emitEvent(name, Json::array({raw}));
  });
  try {
    bridge_->Start(bridgePortSetting());
  } catch (const std::exception& e) {
    common::Log("agentbridge", "startup failed: {}", e.what());
  }
}

void App::stopAgentBridgeAtShutdown() {
  if (!bridge_) return;
  try {
    bridge_->Stop();
  } catch (const std::exception& e) {
    common::Log("agentbridge", "shutdown failed: {}", e.what());
  }
  // Clients still leaving report to nobody: the hub is going away.
  bridge_->SetOnStatusChanged(nullptr);
  bridge_->SetOnAgentEvent(nullptr);
}

common::Json App::GetAgentBridgeStatus() const {
  if (!bridge_) {
    return Json{{"status", "error"},
                {"port", 0},
                {"address", ""},
                {"error", kNoBridge},
                {"connectedCount", 0}};
  }
  return Json(bridge_->StatusSnapshot());
}

std::string App::AgentBridgeStartError() const {
  if (!bridge_) return bridge_init_error_.empty() ? std::string(kNoBridge) : bridge_init_error_;
  const agentbridge::StatusSnapshot s = bridge_->StatusSnapshot();
  if (s.status == "running") return "";
  return s.error.empty() ? "AgentBridge " + s.status : s.error;
}

void App::StartAgentBridge() {
  if (!bridge_) throw common::Error(fmt::format("{}，无法启动监听", kNoBridge));
  bridge_->Start(bridgePortSetting());
}

void App::StopAgentBridge() {
  if (!bridge_) throw common::Error(fmt::format("{}，无法停止监听", kNoBridge));
  bridge_->Stop();
}

void App::RestartAgentBridge() {
  if (!bridge_) throw common::Error(fmt::format("{}，无法重启监听", kNoBridge));
  bridge_->Restart(bridgePortSetting());
}

// ---- pushes ----

void App::bridgeBroadcast(const std::string& event, const common::Json& data) const {
  if (!bridge_) return;
  bridge_->sendEvent(EventFrom(event, data));
}

void App::bridgeOutput(const std::string& topic_id, std::string_view bytes) const {
  if (bridge_) bridge_->OnOutput(topic_id, bytes);
}

void App::NotifyQueueChanged(const std::string& topic_id, const std::string& action,
                             const std::vector<std::string>& texts) {
  if (bridge_) bridge_->OnQueueChanged(topic_id, action, texts);
}

}  // namespace pendrel::app

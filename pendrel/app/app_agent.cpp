// The hub's side of the relay-agent control: building AgentControl over the hub's data
// and log folders, settings and bridge, and the front-end and tray operations on it.
#include <filesystem>
#include <string>
#include <system_error>

#include "common/error.h"
#include "pendrel/agentbridge/server.h"
#include "pendrel/app/agent_control.h"
#include "pendrel/app/app.h"
#include "pendrel/crashlog/crashlog.h"
#include "pendrel/platform/program.h"
#include "pendrel/settings/store.h"

namespace pendrel::app {
namespace {

constexpr const char* kNoControl = "Agent 控制未初始化";

std::string SelfDir() {
  try {
    return platform::SelfExecutable().parent_path().string();
  } catch (const std::exception&) {
    return "";  // the step beside the program is skipped
  }
}

std::string WorkDir() {
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  return ec ? "" : cwd.string();
}

AgentControl& Need(const std::shared_ptr<AgentControl>& agent) {
  if (!agent) throw common::Error(kNoControl);
  return *agent;
}

}  // namespace

void App::startAgentControl() {
  // The hub outlives the control's tasks (Shutdown drains the executor), so the
  // callbacks may use `this`.
  AgentControl::Deps deps{
      .exec = *exec_,
      .self_dir = SelfDir(),
      .work_dir = WorkDir(),
      .data_dir = data_dir_,
      .log_dir = crashlog::LogDir().string(),
      .auto_start_setting = [this] { return GetSettings().agentAutoStart; },
      .log_file_setting = [this] { return settings_store_->Get().agentLogFile; },
      .client_count = [this] { return bridge_ ? bridge_->ConnectedCount() : 0; },
      .bridge_port = [this] {
        if (!bridge_) return 0;
        const auto s = bridge_->StatusSnapshot();
        return s.status == "running" ? s.port : 0;
      },
  };
  agent_ = std::make_shared<AgentControl>(std::move(deps));
}

std::string App::GenerateAgentID() const { return NewAgentID(); }

common::Json App::GetAgentDetails() const { return Need(agent_).Details(); }

std::string App::GetAgentOutput(int max_bytes) const { return Need(agent_).Output(max_bytes); }

void App::StartAgent() { Need(agent_).Start(); }

void App::StopAgent() { Need(agent_).Stop(); }

std::string App::GetAgentStatus() const { return agent_ ? agent_->Status() : "stopped"; }

std::string App::ToggleAgent() { return agent_ ? agent_->Toggle() : std::string(kNoControl); }

void App::AutoStartAgent() {
  if (agent_) agent_->AutoStart();
}

}  // namespace pendrel::app

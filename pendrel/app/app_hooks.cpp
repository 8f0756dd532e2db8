// Start-up hooks of terminal topics: the project's on_create.md (first start) or
// on_open.md typed into the freshly started tool, optionally through a smart-hook executor.

#include <chrono>
#include <map>
#include <string>

#include <fmt/format.h>

#include "common/encoding.h"
#include "common/json.h"
#include "common/log.h"
#include "common/timefmt.h"
#include "pendrel/app/acp_road.h"
#include "pendrel/app/app.h"
#include "pendrel/app/terminal_input.h"
#include "pendrel/hooks/hooks.h"
#include "pendrel/session/manager.h"
#include "pendrel/settings/store.h"
#include "pendrel/smarthook/smarthook.h"
#include "pendrel/topic/store.h"

namespace pendrel::app {
namespace {

constexpr std::chrono::milliseconds kHookReadyTimeout = std::chrono::seconds(30);
constexpr std::chrono::milliseconds kHookEnterDelay{500};
constexpr std::chrono::seconds kSmartHookTimeout{60};

std::map<std::string, std::string> HookVariables(const topic::Topic& t) {
  return {{"WORK_DIR", t.workDir}, {"TOPIC_NAME", t.name}};
}

// on_create.md before the topic's first start, on_open.md after it; an unreadable hook
// file counts as an empty one.
std::string StartupHookText(const topic::Topic& t,
                            const std::map<std::string, std::string>& variables) {
  try {
    return hooks::Read(t.workDir, t.hookCreated ? hooks::kOnOpen : hooks::kOnCreate, variables);
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace

void App::RunStartupHooks(const std::string& topic_id) {
  const auto t = topic_store_->Get(topic_id);
  refuseBuiltinAssistant(*t);
  const bool first = !t->hookCreated;
  const auto variables = HookVariables(*t);
  const std::string text = StartupHookText(*t, variables);
  if (!text.empty()) {
    const auto tool = settings_store_->FindTool(t->toolId);
    if (tool && tool->HookWaitMs > 0) {
      // A shut-down meanwhile drops the hook.
      if (!exec_->Wait("startup hook wait", std::chrono::milliseconds(tool->HookWaitMs))) return;
    } else {
      try {
        session_mgr_->WaitForIdle(topic_id, kHookReadyTimeout);
      } catch (const std::exception&) {
        // A tool that never settles still gets its hook.
      }
    }
    runHookContent(topic_id, text, variables);
  }
  if (first) {
    try {
      topic_store_->MarkHookCreated(topic_id);
    } catch (const std::exception& e) {
      common::Log("hooks", "marking {} failed: {}", topic_id, e.what());
    }
  }
}

void App::runHookContent(const std::string& topic_id, const std::string& text,
                         const std::map<std::string, std::string>& variables) {
  const settings::Settings s = settings_store_->Get();
  if (auto exec = smartHookExec(); s.smartHooks.enabled && exec) {
    try {
      const auto deadline = std::chrono::steady_clock::now() + kSmartHookTimeout;
      executeHookActions(topic_id, exec->Execute(deadline, text, variables));
      return;
    } catch (const std::exception& e) {
      common::Log("hooks", "smart hook of {} failed: {}", topic_id, e.what());
      if (!s.smartHooks.fallbackOnError) return;
    }
  }
  const std::string enter = getEnterSeq(topic_id);
  const auto tool = settings_store_->FindTool(topic_store_->Get(topic_id)->toolId);
  const bool no_bracketed_paste = tool && tool->NoBracketedPaste;
  // Only the paste markers are taken out: the hook's own line breaks stay as written.
  std::string clean = text;
  for (std::string_view marker : {"\x1b[200~", "\x1b[201~"}) {
    for (std::size_t pos; (pos = clean.find(marker)) != std::string::npos;)
      clean.erase(pos, marker.size());
  }
  const TerminalPayload payload = BuildTerminalPayload(clean, no_bracketed_paste);
  const std::string notice =
      fmt::format("\r\n\x1b[2m[Hook → 发送中, len={}]\x1b[0m\r\n", payload.text.size());
  emitSessionEvent("session:output:" + topic_id, common::Json::array({notice}));
  bridgeBroadcast("session:output",
                  common::Json{{"topic_id", topic_id}, {"data", common::Base64Encode(notice)}});
  try {
    session_mgr_->WriteInputThenEnter(topic_id, payload.text, enter, kHookEnterDelay);
  } catch (const std::exception&) {
    // A hook into a session that went away is dropped silently.
  }
}

void App::executeHookActions(const std::string& topic_id,
                             const std::vector<smarthook::Action>& actions) {
  for (const auto& a : actions) {
    if (a.type == "send" && !a.content.empty()) {
      try {
        sendToTerminal(topic_id, a.content);
      } catch (const std::exception&) {
        // Each action stands alone; the next one still runs.
      }
    } else if (a.type == "wait") {
      // A shut-down meanwhile ends the actions.
      if (!exec_->Wait("hook action wait", smarthook::WaitDuration(a))) return;
    }
  }
}

void App::RunACPStartupHooks(const std::string& topic_id) {
  const auto t = topic_store_->Get(topic_id);
  refuseBuiltinAssistant(*t);
  const bool first = !t->hookCreated;
  const std::string text = StartupHookText(*t, HookVariables(*t));
  if (!text.empty()) {
    const std::string turn_id = fmt::format("hook-{}", common::UnixMillis(common::Now()));
    acp_->getOrCreateConversation(topic_id)->StartTurn(turn_id, text, t->modelId, "hook");
    const common::Json user_msg{{"text", text}, {"turnId", turn_id}};
    emitSessionEvent("acp:user_msg:" + topic_id,
                     common::Json::array({common::DumpCompact(user_msg)}));
    bridgeBroadcast("acp:event", UserMessageEvent(topic_id, text, turn_id));
    try {
      acp_->Manager()->SendPromptAsync(topic_id, text, t->modelId);
    } catch (const std::exception&) {
      // No agent session: the turn stays open with its question only.
    }
  }
  if (first) {
    try {
      topic_store_->MarkHookCreated(topic_id);
    } catch (const std::exception& e) {
      common::Log("hooks", "marking {} failed: {}", topic_id, e.what());
    }
  }
}

}  // namespace pendrel::app

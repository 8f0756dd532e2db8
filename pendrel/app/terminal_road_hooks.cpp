// Start-up hooks of terminal topics: the project's on_create.md (first start) or
// on_open.md typed into the freshly started tool, optionally through a smart-hook executor.

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/error.h"
#include "common/log.h"
#include "pendrel/app/terminal_input.h"
#include "pendrel/app/terminal_road.h"
#include "pendrel/app/topic_start.h"
#include "pendrel/session/manager.h"
#include "pendrel/settings/store.h"
#include "pendrel/smarthook/smarthook.h"
#include "pendrel/topic/store.h"

namespace pendrel::app {
namespace {

constexpr std::chrono::milliseconds kHookReadyTimeout = std::chrono::seconds(30);
constexpr std::chrono::milliseconds kHookEnterDelay{500};
constexpr std::chrono::seconds kSmartHookTimeout{60};

}  // namespace

void TerminalRoad::RunStartupHooks(const std::string& topic_id) {
  const auto t = topic_store_->Get(topic_id);
  if (IsBuiltinAssistantTopic(*settings_store_, *t)) return;  // no terminal to type into
  const StartupHook hook = ReadStartupHook(*t);
  if (!hook.text.empty()) {
    const auto tool = settings_store_->FindTool(t->toolId);
    if (tool && tool->HookWaitMs > 0) {
      // A shut-down meanwhile drops the hook.
      if (!deps_.exec->Wait("startup hook wait", std::chrono::milliseconds(tool->HookWaitMs))) {
        return;
      }
    } else {
      try {
        mgr_->WaitForIdle(topic_id, kHookReadyTimeout);
      } catch (const common::Error&) {
        // A tool that never settles still gets its hook.
      }
    }
    runHookContent(topic_id, hook.text, hook.variables);
  }
  MarkStartupHookDone(*topic_store_, hook, topic_id);
}

void TerminalRoad::runHookContent(const std::string& topic_id, const std::string& text,
                                  const std::map<std::string, std::string>& variables) {
  const settings::Settings s = settings_store_->Get();
  if (s.smartHooks.enabled && smart_hook_exec_) {
    try {
      const auto deadline = std::chrono::steady_clock::now() + kSmartHookTimeout;
      executeHookActions(topic_id, smart_hook_exec_->Execute(deadline, text, variables));
      return;
    } catch (const std::exception& e) {
      common::Log("hooks", "smart hook of {} failed: {}", topic_id, e.what());
      if (!s.smartHooks.fallbackOnError) return;
    }
  }
  if (mgr_->IsJSONMode(topic_id)) {
    try {
      mgr_->SendJSONMessage(topic_id, text);
    } catch (const common::Error&) {
      // As below: a hook into a run that went away is dropped.
    }
    return;
  }
  const std::string enter = getEnterSeq(topic_id);
  const auto tool = settings_store_->FindTool(topic_store_->Get(topic_id)->toolId);
  const bool no_bracketed_paste = tool && tool->NoBracketedPaste;
  const TerminalPayload payload = BuildTerminalPayload(StripPasteMarkers(text), no_bracketed_paste);
  const std::string notice =
      fmt::format("\r\n\x1b[2m[Hook → 发送中, len={}]\x1b[0m\r\n", payload.text.size());
  onSessionOutput(topic_id, notice);  // the notice goes where the tool's output goes
  try {
    mgr_->WriteInputThenEnter(topic_id, payload.text, enter, kHookEnterDelay);
  } catch (const common::Error&) {
    // A hook into a session that went away is dropped silently.
  }
}

void TerminalRoad::executeHookActions(const std::string& topic_id,
                                      const std::vector<smarthook::Action>& actions) {
  for (const auto& a : actions) {
    if (a.type == "send" && !a.content.empty()) {
      try {
        sendToTerminal(topic_id, a.content);
      } catch (const common::Error&) {
        // Each action stands alone; the next one still runs.
      }
    } else if (a.type == "wait") {
      // A shut-down meanwhile ends the actions.
      if (!deps_.exec->Wait("hook action wait", smarthook::WaitDuration(a))) return;
    }
  }
}

}  // namespace pendrel::app

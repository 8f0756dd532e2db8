#pragma once
// What the terminal and agent-protocol roads share when a topic starts: its start-up hook
// (on_create.md before the topic's first start, on_open.md after it, placeholders filled
// in) and which topics are the built-in assistant's, which start nothing. Any thread.

#include <map>
#include <string>
#include <string_view>

#include "pendrel/topic/topic.h"

namespace pendrel::settings {
class Store;
}
namespace pendrel::topic {
class Store;
}

namespace pendrel::app {

// Whether the topic's tool is the built-in assistant: such a topic has no process to
// start, type into or prompt; the assistant answers it without one.
bool IsBuiltinAssistantTopic(const settings::Store& settings, const topic::Topic& t);
// What bridge input to such a topic is refused with: the assistant answers in the window.
inline constexpr std::string_view kAssistantInputRefused = "内置助手的话题只能在窗口中对话";

struct StartupHook {
  std::string text;  // empty: nothing to send (also for an unreadable hook file)
  std::map<std::string, std::string> variables;  // WORK_DIR, TOPIC_NAME
  bool first = false;                            // the topic's first start
};

StartupHook ReadStartupHook(const topic::Topic& t);

// After a first start's hook: marks the topic hookCreated; a failure is only logged.
void MarkStartupHookDone(topic::Store& topics, const StartupHook& hook,
                         const std::string& topic_id);

}  // namespace pendrel::app

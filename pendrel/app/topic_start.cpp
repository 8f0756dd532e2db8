#include "pendrel/app/topic_start.h"

#include <string>

#include "common/error.h"
#include "common/log.h"
#include "pendrel/app/app.h"
#include "pendrel/hooks/hooks.h"
#include "pendrel/settings/store.h"
#include "pendrel/toolkind/table.h"
#include "pendrel/topic/store.h"

namespace pendrel::app {

bool IsBuiltinAssistantTopic(const settings::Store& settings, const topic::Topic& t) {
  const auto tool = settings.FindTool(t.toolId);
  return tool && toolkind::IsBuiltinAssistant(tool->Kind);
}

StartupHook ReadStartupHook(const topic::Topic& t) {
  StartupHook hook{.variables = {{"WORK_DIR", t.workDir}, {"TOPIC_NAME", t.name}},
                   .first = !t.hookCreated};
  try {
    hook.text =
        hooks::Read(t.workDir, hook.first ? hooks::kOnCreate : hooks::kOnOpen, hook.variables);
  } catch (const common::Error&) {
    // An unreadable hook file counts as an empty one.
  }
  return hook;
}

void MarkStartupHookDone(topic::Store& topics, const StartupHook& hook,
                         const std::string& topic_id) {
  if (!hook.first) return;
  try {
    topics.MarkHookCreated(topic_id);
  } catch (const common::Error& e) {
    common::Log("hooks", "marking {} failed: {}", topic_id, e.what());
  }
}

}  // namespace pendrel::app

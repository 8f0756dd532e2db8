/*
 * Finds the entry of a tool kind and applies its optional hooks, so callers need no branch per
 * kind. A kind text is parsed to a ToolKind, which is then searched for in the table.
 * AgentModelRef translates a topic's model into the agent's names and TopicModelRef translates
 * back; a null hook passes the values through.
 */
#include "pendrel/toolkind/table.h"

#include <array>

#include "pendrel/toolkind/entries.h"

namespace pendrel::toolkind {
namespace {

// Holds addresses only. The size must match the list: a missing pointer would be null, and Lookup
// dereferences each one it reaches.
constexpr std::array<const Entry*, 12> kEntries = {
    &kClaudeCodeEntry, &kCodexEntry,  &kOpenCodeEntry,         &kKiloEntry,
    &kCodeBuddyEntry,  &kQoderEntry,  &kOrvaneEntry,           &kPiAgentEntry,
    &kKimiEntry,       &kHermesEntry, &kBuiltinAssistantEntry, &kCommandEntry,
};

}  // namespace

const Entry& Lookup(ToolKind kind) {
  for (const Entry* e : kEntries) {
    if (e->kind == kind) return *e;
  }
  return kCommandEntry;
}

const Entry& Lookup(std::string_view kind_name) { return Lookup(ParseKind(kind_name)); }

std::filesystem::path SessionDir(const Entry& entry, const std::string& home,
                                 const std::string& work_dir) {
  switch (entry.sessions.base) {
    case SessionFolder::Base::kHome:
      // The folder has to be relative, because operator/ drops the base when its right side is
      // absolute.
      return std::filesystem::path(home) / entry.sessions.folder;
    case SessionFolder::Base::kWorkDir:
      return std::filesystem::path(work_dir) / entry.sessions.folder;
    case SessionFolder::Base::kNone:
      break;
  }
  return {};
}

ModelRef AgentModelRef(std::string_view kind_name, const std::string& provider_id,
                       const std::string& model_id) {
  const Entry& e = Lookup(kind_name);
  return e.agent_model ? e.agent_model(provider_id, model_id) : ModelRef{model_id, provider_id};
}

ModelRef AgentModelRef(std::string_view kind_name, const topic::Topic& t,
                       const std::string& model_id, const modelcfg::Store& store) {
  const Entry& e = Lookup(kind_name);
  // An empty id skips the hook, which would otherwise turn it into a bare "openai/".
  if (e.topic_agent_model && !model_id.empty()) return e.topic_agent_model(t, model_id, store);
  return AgentModelRef(kind_name, t.providerId, model_id);
}

ModelRef TopicModelRef(std::string_view kind_name, const ModelRef& reported,
                       const topic::Topic& t) {
  const Entry& e = Lookup(kind_name);
  ModelRef out = e.topic_model ? e.topic_model(reported, t) : reported;
  // Runs after the hook, so it also covers a hook that leaves the provider empty.
  if (out.provider.empty()) out.provider = t.providerId;
  return out;
}

bool IsAgentSession(const topic::Topic& t) { return t.sessionType == kAgentSessionType; }

}  // namespace pendrel::toolkind

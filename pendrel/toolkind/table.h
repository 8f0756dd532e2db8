#pragma once
// The one table of coding-tool kinds: what the hub does differently for each kind, looked up
// by the kind text stored in the settings (settings::CLITool::Kind). One file per kind fills
// its entry (claude_code.cpp, codex.cpp, ...); everything else asks the table instead of
// comparing kind texts. Entries are constants; any thread.
//
//   const Entry& kind = Lookup(tool.Kind);
//   if (kind.kind == ToolKind::kBuiltinAssistant) ...;
//   auto ref = AgentModelRef(kind, topic, topic.modelId, store);

#include <filesystem>
#include <string>
#include <string_view>

#include "pendrel/chatlog/clean.h"
#include "pendrel/modelcfg/modelcfg.h"
#include "pendrel/toolkind/kind.h"
#include "pendrel/toolkind/launch.h"
#include "pendrel/toolkind/projfs.h"
#include "pendrel/topic/topic.h"

namespace pendrel::toolkind {

// A model as an agent names it: the model reference and its provider reference.
struct ModelRef {
  std::string model;
  std::string provider;
  bool operator==(const ModelRef&) const = default;
};

// Where a tool keeps its own sessions.
struct SessionFolder {
  enum class Base { kNone, kHome, kWorkDir };
  Base base = Base::kNone;
  std::string_view folder;  // below base, "/"-separated
};

struct Entry {
  ToolKind kind = ToolKind::kCommand;
  SessionFolder sessions;
  // The interface chrome dropped from the tool's transcript.
  chatlog::Chrome chrome = chatlog::Chrome::kNone;
  // The terminal session learns its id from the tool's transcripts under ~/.claude.
  bool watches_claude_sessions = false;
  // The agent takes the topic's model over the protocol (else from its configuration file).
  bool model_through_agent = true;
  // The agent gets the provider's models when it announces none of its own.
  bool needs_model_list = false;
  // Variables of the kind after the topic's own (nullptr: none).
  void (*kind_env)(const topic::Topic& t, EnvMap& env) = nullptr;
  // Variables for the provider protocol chosen for the start (nullptr: none).
  void (*protocol_env)(const topic::Topic& t, const std::string& protocol, EnvMap& env) = nullptr;
  // Client and configuration-file variables, set last (nullptr: none).
  void (*client_env)(const topic::Topic& t, bool remote, EnvMap& env) = nullptr;
  // The agent's names for a model of a provider (nullptr: as they are).
  ModelRef (*agent_model)(const std::string& provider_id, const std::string& model_id) = nullptr;
  // Likewise for a non-empty model id of a topic, when the topic's protocol decides.
  ModelRef (*topic_agent_model)(const topic::Topic& t, const std::string& model_id,
                                const modelcfg::Store& store) = nullptr;
  // The topic's model and provider for a reference the agent reported (nullptr: as is).
  ModelRef (*topic_model)(const ModelRef& reported, const topic::Topic& t) = nullptr;
};

// The entry of a stored kind text; unknown texts get the plain command's entry.
const Entry& Lookup(std::string_view kind_name);
const Entry& Lookup(ToolKind kind);

// True for the built-in assistant, whose topics cannot be started here.
bool IsBuiltinAssistant(std::string_view kind_name);

// The folder of the tool's sessions for a work directory; empty for a kind without one.
std::filesystem::path SessionDir(const Entry& entry, const std::string& home,
                                 const std::string& work_dir);

// The references a kind's agent expects for model_id of provider_id.
ModelRef AgentModelRef(std::string_view kind_name, const std::string& provider_id,
                       const std::string& model_id);
// Likewise for a topic: pi-agent qualifies a bare id by the topic's protocol.
ModelRef AgentModelRef(std::string_view kind_name, const topic::Topic& t,
                       const std::string& model_id, const modelcfg::Store& store);
// The topic's model and provider for what the agent reported; the provider falls back to
// the topic's.
ModelRef TopicModelRef(std::string_view kind_name, const ModelRef& reported, const topic::Topic& t);

// The session type of topics that run over the agent protocol.
inline constexpr std::string_view kAgentSessionType = "acp";
// True when the topic's tool runs over the agent protocol (else in a terminal).
bool IsAgentSession(const topic::Topic& t);

}  // namespace pendrel::toolkind

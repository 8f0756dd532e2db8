#pragma once
// The launch plan of a topic's tool: topic + tool + provider values become the extra
// arguments, the environment and the files of one start, as a value. PlanLaunch is pure
// (no file, network or PATH access), so every tool's start is tested as data; the
// terminal road reads the inputs, runs the plan and starts the session.
//
//   LaunchInput in{.topic = t, .tool = tool, .provider = ReadProvider(store, t.providerId)};
//   in.codex_base = ProbeCodexBase(in);   // the one network step, before planning
//   LaunchPlan plan = PlanLaunch(in);     // throws common::Error with the user's text
//
// Any thread; nothing keeps state.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pendrel/modelcfg/modelcfg.h"
#include "pendrel/settings/settings.h"
#include "pendrel/toolkind/planned_file.h"
#include "pendrel/topic/topic.h"

namespace pendrel::toolkind {

using EnvOverrides = std::map<std::string, std::string>;

// The environment of one start: absent until the first variable is set, so a start
// without variables leaves the tool the program's own environment.
class EnvMap {
 public:
  void Set(const std::string& name, const std::string& value);
  std::string Get(const std::string& name) const;
  const std::optional<EnvOverrides>& Value() const { return env_; }

 private:
  std::optional<EnvOverrides> env_;
};

// What the provider store says about the topic's provider.
struct ProviderValues {
  std::string openai_host, anthropic_host, api_key, responses_host;
  std::string model_ids;  // the provider's model ids joined by ","
  std::string api_type;   // the store's resolved type ("anthropic", "openai", "responses", ...)
  modelcfg::ProviderLookup provider;
};

// Reads the values of provider_id; empty values for an empty id.
ProviderValues ReadProvider(const modelcfg::Store& store, const std::string& provider_id);

struct LaunchInput {
  topic::Topic topic;
  settings::CLITool tool;
  ProviderValues provider;
  std::string session_id;  // the tool's saved session, resumed when the tool can
  std::string codex_base;  // a Codex provider's probed Responses base; empty when not probed
  std::string topic_dir;   // the topic's private folder
  bool remote = false;     // the work directory is on an SSH host
};

// The launch wrapper of an agent-protocol Codex: the configured command is found on PATH
// when the files are written, and the wrapper's path becomes CODEX_PATH.
struct CodexWrapperStep {
  std::string folder;
  std::string catalog_path;
  std::string command;  // as configured
  bool operator==(const CodexWrapperStep&) const = default;
};

struct LaunchPlan {
  bool agent = false;               // started over the agent protocol
  std::vector<std::string> args;    // after the tool's own arguments
  std::optional<EnvOverrides> env;  // absent: the program's own environment
  std::vector<PlannedFile> files;   // written after the tool's set-up script
  std::optional<CodexWrapperStep> codex_wrapper;
  std::string agent_command;            // the agent's command; set when agent
  std::vector<std::string> agent_args;  // set when agent
  // The arguments and environment as the start's debug line shows them: before the kind's
  // provider settings, files and client variables were added.
  std::vector<std::string> logged_args;
  std::optional<EnvOverrides> logged_env;
  std::vector<std::string> notes;  // process log lines of the plan, in order
};

// True when the start needs in.codex_base (a Codex tool with a model and a provider).
bool NeedsCodexBase(const LaunchInput& in);
// The probed Responses base of in's provider (network, may block 10 s). Throws
// "供应商 <id> 无法用于 Codex: ...".
std::string ProbeCodexBase(const LaunchInput& in);

LaunchPlan PlanLaunch(const LaunchInput& in);

// Writes the plan's files and, for an agent-protocol Codex, the wrapper (setting
// CODEX_PATH in env). Throws common::Error naming the file that failed.
void WritePlannedFiles(const LaunchPlan& plan, std::optional<EnvOverrides>& env);

}  // namespace pendrel::toolkind

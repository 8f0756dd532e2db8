/*
 * Turns a topic, its tool and the provider's values into the arguments, environment and files of
 * one start. ReadProvider gathers the store's values, PlanLaunch builds the plan without touching
 * the disk, and WritePlannedFiles later carries out its file steps. Inside PlanLaunch all steps
 * write to one EnvMap where a later value replaces an earlier one, so the order of the steps
 * decides which setting wins.
 */
#include "pendrel/toolkind/launch.h"

#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/encoding.h"
#include "common/error.h"
#include "common/gofmt.h"
#include "common/utf8.h"
#include "pendrel/toolkind/codex.h"
#include "pendrel/toolkind/entries.h"
#include "pendrel/toolkind/table.h"

namespace pendrel::toolkind {
namespace {

// The variables of the provider protocol (key, base address) for one start.
struct ProtocolVars {
  std::string key_var, base_var, base_value;
};

// Empties what the protocol must not inherit and names its key and base variables.
ProtocolVars ApplyProtocol(const std::string& protocol, const settings::CLITool& tool,
                           const ProviderValues& p, const std::string& provider_id, EnvMap& env,
                           std::vector<std::string>& notes) {
  // Sets the names to empty instead of leaving them out, because a name missing from the overrides
  // would not hide a value the program itself was started with.
  const auto empty = [&](std::initializer_list<const char*> names) {
    for (const char* n : names) env.Set(n, "");
  };
  if (protocol == "openai") {
    if (p.openai_host.empty()) {
      notes.push_back(
          fmt::format("⚠ ApiProtocol=openai 但供应商 {} 未配置 openai host", provider_id));
    }
    empty({"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL", "OPENAI_API_MODE"});
    return {"OPENAI_API_KEY", "OPENAI_BASE_URL", p.openai_host};
  }
  if (protocol == "anthropic") {
    if (p.anthropic_host.empty()) {
      notes.push_back(
          fmt::format("⚠ ApiProtocol=anthropic 但供应商 {} 未配置 anthropic host", provider_id));
    }
    empty({"OPENAI_API_KEY", "OPENAI_BASE_URL", "OPENAI_API_MODE"});
    return {"ANTHROPIC_API_KEY", "ANTHROPIC_BASE_URL", p.anthropic_host};
  }
  if (protocol == "responses") {
    if (p.responses_host.empty()) {
      throw common::Error(fmt::format("供应商 {} 未配置 OpenAI Responses 地址", provider_id));
    }
    empty({"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL"});
    env.Set("OPENAI_API_MODE", "responses");
    return {"OPENAI_API_KEY", "OPENAI_BASE_URL", p.responses_host};
  }
  // No known protocol: the tool's own variable names are used and nothing is emptied. The
  // Anthropic host is taken only for a tool that reads ANTHROPIC_BASE_URL, and only if it is set;
  // otherwise the OpenAI host is used.
  const bool anthropic_base =
      tool.BaseURLEnvVar == "ANTHROPIC_BASE_URL" && !p.anthropic_host.empty();
  return {tool.APIKeyEnvVar, tool.BaseURLEnvVar, anthropic_base ? p.anthropic_host : p.openai_host};
}

// The protocol the start speaks to the provider: the topic's choice, else the store's type
// when it is one of the three, overridden by what the tool can speak at all.
std::string EffectiveProtocol(const LaunchInput& in, const Entry& entry) {
  const topic::Topic& t = in.topic;
  const std::string& api_type = in.provider.api_type;
  std::string protocol = t.apiProtocol;
  if (protocol.empty() &&
      (api_type == "anthropic" || api_type == "openai" || api_type == "responses")) {
    protocol = api_type;
  }
  // These two come last because they must win over the topic's choice: a Claude Code topic set to
  // "openai" still speaks "anthropic", and Codex still speaks "responses".
  if (IsClaudeCodeTool(t.toolId)) protocol = "anthropic";
  if (entry.kind == ToolKind::kCodex) protocol = "responses";
  return protocol;
}

// What the topic's model and provider add to a start.
void PlanModel(const LaunchInput& in, const Entry& entry, LaunchPlan& plan, EnvMap& env) {
  const topic::Topic& t = in.topic;
  const settings::CLITool& tool = in.tool;
  if (t.providerId.empty()) {
    throw common::Error("模型配置不完整，请在话题设置中重新选择供应商和模型");
  }
  // An agent takes its model through the protocol, never from the command line.
  if (!plan.agent && !tool.ModelArg.empty()) {
    plan.args.push_back(tool.ModelArg);
    plan.args.push_back(t.modelId);
  }
  if (!tool.ModelEnvVar.empty()) {
    env.Set(tool.ModelEnvVar, t.modelId);
    if (tool.ModelEnvVar == "ANTHROPIC_MODEL") env.Set("ANTHROPIC_SMALL_FAST_MODEL", t.modelId);
  }
  // A copy, since the Responses host is replaced below for Codex while the input stays const.
  ProviderValues p = in.provider;
  if (!tool.ModelsEnvVar.empty() && p.provider.found && !p.provider.models.empty()) {
    env.Set(tool.ModelsEnvVar, p.model_ids);
  }
  const std::string protocol = EffectiveProtocol(in, entry);
  // Codex uses the probed base and not the stored host. If the probe was not run, the base is
  // empty and ApplyProtocol throws.
  if (entry.kind == ToolKind::kCodex) p.responses_host = in.codex_base;
  plan.notes.push_back(fmt::format(
      "protocol-resolve: t.ApiProtocol={} resolveApiType={} → effective={} (toolDefault: "
      "keyEnv={} baseEnv={}) hosts: openai={} anthropic={} responses={}",
      common::Quote(t.apiProtocol), common::Quote(p.api_type), common::Quote(protocol),
      common::Quote(tool.APIKeyEnvVar), common::Quote(tool.BaseURLEnvVar),
      common::Quote(p.openai_host), common::Quote(p.anthropic_host),
      common::Quote(p.responses_host)));
  const ProtocolVars vars = ApplyProtocol(protocol, tool, p, t.providerId, env, plan.notes);
  // Runs after the protocol's names were emptied and before the key and base are set, so those two
  // win over what the hook writes.
  if (entry.protocol_env) entry.protocol_env(t, protocol, env);
  // An empty key is still written when there is a base address, so the tool does not send an
  // inherited key to this provider.
  if (!vars.key_var.empty() && (!p.api_key.empty() || !vars.base_value.empty())) {
    // The Anthropic key is handed over as ANTHROPIC_AUTH_TOKEN, whether the name came from the
    // protocol or from the tool's settings.
    const std::string name =
        vars.key_var == "ANTHROPIC_API_KEY" ? "ANTHROPIC_AUTH_TOKEN" : vars.key_var;
    env.Set(name, p.api_key);
  }
  if (!vars.base_var.empty() && !vars.base_value.empty()) {
    env.Set(vars.base_var, std::string(common::TrimSpace(vars.base_value)));
  }
}

void PlanResume(const LaunchInput& in, LaunchPlan& plan) {
  const std::string& sid = in.session_id;
  if (sid.empty()) return;
  if (!in.tool.ResumeSubCmd.empty()) {
    // Replaces the arguments instead of appending, so PlanResume must run before PlanModel adds
    // the model. A resume subcommand takes precedence over a resume option.
    plan.args = {in.tool.ResumeSubCmd, sid};
  } else if (!in.tool.ResumeArg.empty()) {
    plan.args = {in.tool.ResumeArg, sid};
  }
}

}  // namespace

void EnvMap::Set(const std::string& name, const std::string& value) {
  if (!env_) env_.emplace();
  (*env_)[name] = value;
}

// An unset name and one set to empty both give an empty string; use Value() to tell them apart.
std::string EnvMap::Get(const std::string& name) const {
  if (!env_) return {};
  auto it = env_->find(name);
  return it == env_->end() ? std::string() : it->second;
}

ProviderValues ReadProvider(const modelcfg::Store& store, const std::string& provider_id) {
  ProviderValues v;
  if (provider_id.empty()) return v;
  const auto endpoints = store.GetProviderConfigByID(provider_id);
  v.openai_host = endpoints.host;
  v.anthropic_host = endpoints.anthropic_host;
  v.api_key = endpoints.api_key;
  v.responses_host = store.GetResponsesHostByID(provider_id);
  v.api_type = store.ResolveApiType(provider_id);
  v.provider = store.GetProviderByID(provider_id);
  std::vector<std::string> ids;
  if (v.provider.found) {
    for (const auto& m : v.provider.models) ids.push_back(m.ID);
  }
  v.model_ids = fmt::format("{}", fmt::join(ids, ","));
  return v;
}

// Layers the environment from weakest to strongest: model and provider, the topic's own variables,
// the kind's variables, the Codex provider settings, then the client variables. Without a model
// the provider is not consulted at all, so a missing provider is no error then.
LaunchPlan PlanLaunch(const LaunchInput& in) {
  const topic::Topic& t = in.topic;
  const Entry& entry = Lookup(in.tool.Kind);
  LaunchPlan plan;
  plan.agent = IsAgentSession(t);
  PlanResume(in, plan);
  EnvMap env;
  if (!t.modelId.empty()) PlanModel(in, entry, plan, env);
  for (const auto& [name, value] : t.envVars) {
    if (!name.empty()) env.Set(name, value);
  }
  if (entry.kind_env) entry.kind_env(t, env);
  // The logged copies must be taken here, before the Codex settings and client variables are
  // added.
  plan.logged_args = plan.args;
  plan.logged_env = env.Value();
  if (UsesCodexProvider(in)) PlanCodexProvider(in, plan, env);
  if (entry.client_env) entry.client_env(t, in.remote, env);
  plan.env = env.Value();
  if (plan.agent) {
    // A tool without a separate agent command is started with its normal command, but still with
    // the agent arguments.
    plan.agent_command = in.tool.ACPCommand.empty() ? in.tool.Command : in.tool.ACPCommand;
    plan.agent_args = in.tool.ACPArgs.value_or(std::vector<std::string>{});
  }
  return plan;
}

// Stops at the first file that fails; files written before it stay. The wrapper comes after the
// files, and env is created if the plan had none, because CODEX_PATH must reach the tool.
void WritePlannedFiles(const LaunchPlan& plan, std::optional<EnvOverrides>& env) {
  for (const PlannedFile& file : plan.files) {
    try {
      EnsurePlannedFile(file);
    } catch (const std::exception& e) {
      throw common::Error::Wrap(file.texts.wrap, e);
    }
  }
  if (!plan.codex_wrapper) return;
  const CodexWrapperStep& step = *plan.codex_wrapper;
  std::string wrapper;
  try {
    wrapper = ensureCodexAppServerWrapper(step.folder, step.catalog_path, step.command);
  } catch (const std::exception& e) {
    throw common::Error::Wrap("生成 Codex ACP 启动器失败", e);
  }
  if (!env) env.emplace();
  (*env)["CODEX_PATH"] = wrapper;
}

}  // namespace pendrel::toolkind

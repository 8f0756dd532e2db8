// pi-agent: reads OpenAI's variables, and Anthropic's when the topic's protocol is
// Anthropic; its agent names a model "<api>/<model>", the api being the protocol's.

#include "pendrel/toolkind/entries.h"

namespace pendrel::toolkind {
namespace {

void PiProtocolEnv(const topic::Topic& t, const std::string& protocol, EnvMap& env) {
  if (protocol != "anthropic") return;
  env.Set("ANTHROPIC_MODEL", t.modelId);
  if (const std::string models = env.Get("OPENAI_MODELS"); !models.empty()) {
    env.Set("ANTHROPIC_MODELS", models);
  }
  env.Set("OPENAI_MODEL", "");
  env.Set("OPENAI_MODELS", "");
}

ModelRef PiTopicModel(const topic::Topic& t, const std::string& model_id,
                      const modelcfg::Store& store) {
  if (HasSlash(model_id)) return {model_id, BeforeSlash(model_id)};
  const bool anthropic =
      t.apiProtocol == "anthropic" || (t.apiProtocol.empty() && !t.providerId.empty() &&
                                       store.ResolveApiType(t.providerId) == "anthropic");
  const std::string api = anthropic ? "anthropic" : "openai";
  return {api + "/" + model_id, api};
}

// The agent's "<api>/" is the protocol, not a provider: the topic keeps its own.
ModelRef PiReportedModel(const ModelRef& reported, const topic::Topic& t) {
  return {AfterSlash(reported.model), t.providerId};
}

}  // namespace

const Entry kPiAgentEntry = {
    .kind = ToolKind::kPiAgent,
    .protocol_env = PiProtocolEnv,
    .topic_agent_model = PiTopicModel,
    .topic_model = PiReportedModel,
};

}  // namespace pendrel::toolkind

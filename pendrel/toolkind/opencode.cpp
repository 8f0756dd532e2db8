// OpenCode: its configuration file at the project root (opencode.jsonc, see toolconfig.h),
// named to it by variables, and models named "pn-<provider>/<model>" after the provider
// entries written there. Its agent may announce no model list; the provider's is offered.

#include "pendrel/toolkind/entries.h"

namespace pendrel::toolkind {
namespace {

void OpenCodeClientEnv(const topic::Topic& t, bool remote, EnvMap& env) {
  env.Set("OPENCODE_CLIENT", "pn-opencode");
  if (remote) return;
  env.Set("OPENCODE_CONFIG", (std::filesystem::path(t.workDir) / "opencode.jsonc").string());
  env.Set("OPENCODE_CONFIG_DIR", t.workDir);
}

ModelRef OpenCodeModel(const std::string& provider_id, const std::string& model_id) {
  if (model_id.empty() || HasSlash(model_id)) return {model_id, provider_id};
  const std::string provider = std::string(kOwnPrefix) + provider_id;
  return {provider + "/" + model_id, provider};
}

ModelRef OpenCodeTopicModel(const ModelRef& reported, const topic::Topic&) {
  ModelRef out = reported;
  if (HasSlash(reported.model)) {
    out.model = AfterSlash(reported.model);
    if (const std::string key = BeforeSlash(reported.model); key.starts_with(kOwnPrefix)) {
      out.provider = key.substr(kOwnPrefix.size());
    }
  } else if (out.provider.starts_with(kOwnPrefix)) {
    out.provider = out.provider.substr(kOwnPrefix.size());
  }
  return out;
}

}  // namespace

const Entry kOpenCodeEntry = {
    .kind = ToolKind::kOpenCode,
    .needs_model_list = true,
    .client_env = OpenCodeClientEnv,
    .agent_model = OpenCodeModel,
    .topic_model = OpenCodeTopicModel,
};

}  // namespace pendrel::toolkind

// Qoder: its agent names the custom models this program adds "pn-<provider>/<model>"; the
// clean-up of those entries is in toolconfig.h.

#include "pendrel/toolkind/entries.h"

#include <fmt/format.h>

namespace pendrel::toolkind {
namespace {

ModelRef QoderModel(const std::string& provider_id, const std::string& model_id) {
  if (model_id.empty() || model_id.starts_with(kOwnPrefix)) return {model_id, provider_id};
  return {fmt::format("{}{}/{}", kOwnPrefix, provider_id, model_id), provider_id};
}

ModelRef QoderTopicModel(const ModelRef& reported, const topic::Topic&) {
  if (!reported.model.starts_with(kOwnPrefix) || !HasSlash(reported.model)) return reported;
  ModelRef out{AfterSlash(reported.model), reported.provider};
  if (const std::string key = BeforeSlash(reported.model).substr(kOwnPrefix.size()); !key.empty()) {
    out.provider = key;
  }
  return out;
}

}  // namespace

const Entry kQoderEntry = {
    .kind = ToolKind::kQoder,
    .agent_model = QoderModel,
    .topic_model = QoderTopicModel,
};

}  // namespace pendrel::toolkind

#include "pendrel/app/provider_view.h"

#include <utility>

namespace pendrel::app {

void to_json(common::Json& j, const ProviderView& v) {
  j = common::Json(static_cast<const modelcfg::Provider&>(v));
  j["cloud"] = v.Cloud;
  j["apiKey"] = v.APIKey;
  j["host"] = v.Host;
  common::SetIfNotEmpty(j, "anthropicHost", v.AnthropicHost);
  common::SetIfNotEmpty(j, "responsesHost", v.ResponsesHost);
  j["hasModels"] = v.HasModels;
}

std::vector<ProviderView> ProviderViews(const modelcfg::Store& store, const IsCloudFn& is_cloud) {
  std::vector<ProviderView> out;
  for (modelcfg::Provider& p : store.GetAllProviders()) {
    ProviderView v{std::move(p)};
    if (auto user = store.GetUserConfig(v.ID)) {
      if (!user->ApiType.empty()) v.ApiType = std::move(user->ApiType);
      if (user->HasModels) v.Models = std::move(user->Models);
      v.APIKey = std::move(user->APIKey);
      v.Host = std::move(user->Host);
      v.AnthropicHost = std::move(user->AnthropicHost);
      v.ResponsesHost = std::move(user->ResponsesHost);
      v.HasModels = user->HasModels;
    }
    v.Cloud = is_cloud && is_cloud(v.ID);
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace pendrel::app

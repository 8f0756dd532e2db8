#pragma once
// ProviderView: one model provider as the front end sees it, the provider row merged with
// the user's settings (key, host, API style, model list) and the cloud flag. The bridge's
// model listing reads the same views and keeps neither keys nor hosts.
//
//   for (const ProviderView& v : ProviderViews(*store)) use(v.ID, v.ApiType, v.Models, v.Host);

#include <functional>
#include <string>
#include <vector>

#include "common/json.h"
#include "pendrel/modelcfg/modelcfg.h"

namespace pendrel::app {

// The row's fields (with the effective "apiType" and "models": the user's API style when
// set, the user's model list when hasModels) and then the user's settings.
struct ProviderView : modelcfg::Provider {
  bool Cloud = false;         // "cloud": synced to the cloud account
  std::string APIKey;         // "apiKey": the user's key in clear
  std::string Host;           // "host": the user's own host, not the effective one
  std::string AnthropicHost;  // "anthropicHost", left out when empty
  std::string ResponsesHost;  // "responsesHost", left out when empty
  bool HasModels = false;     // "hasModels"
  bool operator==(const ProviderView&) const = default;
};
void to_json(common::Json& j, const ProviderView& v);

// One view per provider of the store, in its order (built-in rows, then custom ones). The
// providers and each user entry are read under separate short locks. is_cloud tells the
// synced providers (none without it).
using IsCloudFn = std::function<bool(const std::string& provider_id)>;
std::vector<ProviderView> ProviderViews(const modelcfg::Store& store, const IsCloudFn& is_cloud = nullptr);

}  // namespace pendrel::app

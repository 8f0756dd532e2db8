// Model providers for the front end: the store's rows merged with the user's settings, and
// the store's network checks, passed through unchanged.

#include "pendrel/app/app.h"
#include "pendrel/cloudsync/client.h"
#include "pendrel/modelcfg/modelcfg.h"

namespace pendrel::app {

std::vector<ProviderView> App::GetAllProviders() const {
  auto cloud = cloud_;
  if (!cloud) return ProviderViews(*model_cfg_store_);
  return ProviderViews(*model_cfg_store_, [&](const std::string& id) { return cloud->IsCloudProvider(id); });
}

// A synced provider's change goes to the cloud at once; the local save stands when that
// upload fails, and its error is the answer.
void App::SaveProviderConfig(const modelcfg::UserProviderConfig& cfg) {
  model_cfg_store_->SaveUserProviderConfig(cfg);
  if (cloud_ && cloud_->IsCloudProvider(cfg.ProviderID)) uploadProviderSnapshot(cfg.ProviderID);
}

void App::AddCustomProvider(const modelcfg::Provider& p) { model_cfg_store_->AddCustomProvider(p); }

void App::DeleteCustomProvider(const std::string& provider_id) {
  model_cfg_store_->DeleteCustomProvider(provider_id);
}

std::vector<std::string> App::FetchModelsFromAPI(const std::string& provider_id) const {
  return modelcfg::FetchModels(*model_cfg_store_, provider_id);
}

std::string App::TestProviderConnection(const std::string& provider_id) const {
  return modelcfg::TestConnection(*model_cfg_store_, provider_id);
}

modelcfg::ModelProbeResult App::ProbeModel(const std::string& provider_id,
                                           const std::string& model_id) const {
  return modelcfg::ProbeModel(*model_cfg_store_, provider_id, model_id);
}

std::vector<modelcfg::ModelInfo> App::GetBuiltinModels(const std::string& provider_id) const {
  return model_cfg_store_->GetBuiltinModels(provider_id);
}

}  // namespace pendrel::app

// One-shot model calls of the front end: a project proposed from a description, and a
// set-up script or remote start-up snippet written from an intent.
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/error.h"
#include "pendrel/aiassist/aiassist.h"
#include "pendrel/app/app.h"
#include "pendrel/app/logops.h"
#include "pendrel/modelcfg/modelcfg.h"
#include "pendrel/settings/store.h"
#include "pendrel/smartcreate/smartcreate.h"

namespace pendrel::app {
namespace {

// The host as an error shows it: without user information, query or fragment, where a
// hand-entered address might hold a key.
std::string ShownHost(std::string_view host) {
  host = host.substr(0, host.find_first_of("?#"));
  const auto scheme = host.find("://");
  const auto authority = scheme == std::string_view::npos ? 0 : scheme + 3;
  const auto at = host.substr(0, host.find('/', authority)).rfind('@');
  if (at == std::string_view::npos || at < authority) return std::string(host);
  return std::string(host.substr(0, authority)) + std::string(host.substr(at + 1));
}

// Runs one call; its failure is told with the provider's name and the host used (never
// the key), the cause kept attached.
template <typename Call>
auto WithProvider(const modelcfg::ProviderLookup& p, Call call) {
  try {
    return call();
  } catch (const std::exception& e) {
    std::throw_with_nested(common::Error(
        fmt::format("{}（供应商: {}, 地址: {}）", e.what(), p.provider.Name, ShownHost(p.host))));
  }
}

modelcfg::ProviderLookup FindProvider(const std::shared_ptr<modelcfg::Store>& store,
                                      const std::string& provider_id) {
  modelcfg::ProviderLookup p;
  if (store) p = store->GetProviderByID(provider_id);
  if (!p.found) throw common::Error(fmt::format("未找到供应商配置（providerID={}）", provider_id));
  return p;
}

}  // namespace

smartcreate::SmartCreateResult App::SmartAnalyzeProject(const std::string& provider_id,
                                                        const std::string& model_id,
                                                        const std::string& description) {
  if (description.empty()) throw common::Error("请输入项目描述");
  const auto p = FindProvider(model_cfg_store_, provider_id);
  const auto a = aiassist::AnalyzerFor(p, provider_id, model_id, oneshot_stop_.get_token());
  const smartcreate::ProjectInfo info = WithProvider(p, [&] { return a.Analyze(description); });
  std::string folder = settings_store_ ? settings_store_->Get().defaultWorkDir : std::string();
  if (folder.empty()) folder = UserHome();
  return {info.Name, info.Description, (std::filesystem::path(folder) / info.DirName).string(),
          info.Mode};
}

std::string App::SmartGenerateScript(const std::string& provider_id, const std::string& model_id,
                                     const std::string& kind, const std::string& context,
                                     const std::string& intent) {
  if (intent.empty()) throw common::Error("请输入意图描述");
  const auto p = FindProvider(model_cfg_store_, provider_id);
  const auto a = aiassist::AnalyzerFor(p, provider_id, model_id, oneshot_stop_.get_token());
  return WithProvider(p, [&] { return a.GenerateScript(kind, context, intent); });
}

}  // namespace pendrel::app

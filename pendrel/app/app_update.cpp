#include <cstdlib>
#include <sstream>

#include "common/error.h"
#include "common/log.h"
#include "pendrel/app/app.h"
#include "pendrel/updater/updater.h"

namespace pendrel::app {
namespace {

constexpr std::chrono::seconds kStartupCheckDelay{5};

// The relay agent's program names; a test replaces them (":"-separated) so that only its
// own stand-in is stopped, never an agent of another program on the machine.
updater::ApplyOptions Options() {
  updater::ApplyOptions o;
  if (const char* names = std::getenv("PENDREL_UPDATE_AGENT_NAMES"); names && *names) {
    o.agent_names.clear();
    std::stringstream in(names);
    for (std::string n; std::getline(in, n, ':');) {
      if (!n.empty()) o.agent_names.push_back(n);
    }
  }
  return o;
}

}  // namespace

void to_json(common::Json& j, const App::UpdateInfo& u) {
  j = common::Json{{"version", u.version}, {"url", u.url}, {"notes", u.notes}};
}

void App::startUpdater() {
  updater_ = std::make_shared<updater::Updater>(updater::ConfiguredSource(), Options());
  std::shared_ptr<updater::Updater> u = updater_;
  if (!exec_->Spawn("update cleanup", [u] { u->CleanupOldFiles(); })) return;
  // Without a source the check could only fail: it is not even armed.
  if (!updater::ConfiguredSource().Configured()) return;
  const std::string current = GetAppVersion().version;
  const std::stop_token stop = update_stop_.get_token();
  (void)exec_->SpawnAfter("update check", kStartupCheckDelay, [this, u, current, stop] {
    std::optional<updater::VersionInfo> rec;
    try {
      rec = u->CheckUpdate(current, stop);
    } catch (const std::exception&) {
      return;  // no source, no network: the start-up check stays silent
    }
    if (!rec) return;
    common::Log("updater", "update available: {}", rec->version);
    emitEvent("app:update:available",
              common::Json::array({UpdateInfo{rec->version, rec->PlatformURL(), rec->notes}}));
  });
}

std::optional<App::UpdateInfo> App::GetUpdateInfo() {
  if (!updater_) throw common::Error(std::string(updater::kNotConfigured));
  auto rec = updater_->CheckUpdate(GetAppVersion().version, update_stop_.get_token());
  if (!rec) return std::nullopt;
  return UpdateInfo{rec->version, rec->PlatformURL(), rec->notes};
}

void App::StartApplyUpdate(const std::string& url) {
  if (!updater_) throw common::Error(std::string(updater::kNotConfigured));
  if (updating_.exchange(true)) throw common::Error(std::string(updater::kBusy));
  std::shared_ptr<updater::Updater> u = updater_;
  const std::stop_token stop = update_stop_.get_token();
  const bool posted = exec_->Spawn("update", [this, u, url, stop] {
    try {
      const auto next = u->DownloadAndApply(
          url, [this](int p) { emitEvent("app:update:progress", common::Json::array({p})); }, stop);
      {
        std::lock_guard lock(restart_mu_);
        restart_ = next;
      }
      common::Log("updater", "files replaced; quitting to start {}", next.string());
      QuitApp();
    } catch (const std::exception& e) {
      common::Log("updater", "update failed: {}", e.what());
      updating_ = false;
      emitEvent("app:update:error", common::Json::array({e.what()}));
    }
  });
  if (!posted) {
    updating_ = false;
    throw common::Error("程序正在退出");
  }
}

std::filesystem::path App::PendingRestart() const {
  std::lock_guard lock(restart_mu_);
  return restart_;
}

}  // namespace pendrel::app

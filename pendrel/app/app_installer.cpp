// Prerequisite installer: the hub's task slot and its three operations.
#include <chrono>

#include <fmt/format.h>

#include "common/error.h"
#include "common/log.h"
#include "pendrel/app/app.h"

namespace pendrel::app {

void App::startInstaller() {
  if (!exec_->Spawn("tool-path", [] { installer::RefreshToolPath(installer::DefaultOptions()); })) {
    common::Log("installer", "tool path refresh not started: shutting down");
  }
}

std::vector<installer::Item> App::InstallerListItems() const {
  return installer::ListItems(installer::DefaultOptions());
}

std::string App::InstallerInstall(const std::vector<std::string>& keys, const std::string& mirror) {
  std::lock_guard lock(installer_mu_);
  if (installer_stop_) {
    throw common::Error(
        fmt::format("已有安装任务在跑（taskID={}），先取消或等它完成", installer_task_));
  }
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  const std::string task_id = fmt::format("inst-{}", ns);
  std::stop_source stop;
  const std::string chosen = mirror == "china" ? "china" : "official";
  auto run = [this, stop, task_id, keys, chosen] {
    installer::Install(stop.get_token(), task_id, keys, chosen, installer::DefaultOptions(),
                       [this](const installer::ProgressEvent& e) {
                         emitEvent("installer:progress", common::Json::array({common::Json(e)}));
                       });
    std::lock_guard done(installer_mu_);
    installer_stop_.reset();
    installer_task_.clear();
  };
  if (!exec_->Spawn("installer", std::move(run))) throw common::Error("程序正在退出");
  installer_stop_ = stop;
  installer_task_ = task_id;
  return task_id;
}

void App::InstallerCancel() {
  std::lock_guard lock(installer_mu_);
  if (installer_stop_) installer_stop_->request_stop();
}

}  // namespace pendrel::app

// The hub's side of remote editing: the edit manager's life and its front-end operations.

#include <filesystem>

#include "common/error.h"
#include "common/paths.h"
#include "pendrel/app/app.h"
#include "pendrel/app/ssh_edit.h"

namespace pendrel::app {
namespace {

constexpr std::string_view kNoManager = "SFTP 编辑管理器未初始化";

}  // namespace

void App::startSSHEditMgr(const std::string& data_dir) {
  ssh_edit_ = std::make_shared<sshEditMgr>(
      *ssh_explorer_, [this](const std::string& name, const common::Json& values) { emitEvent(name, values); },
      common::PrivateTempDir() / kSSHEditTempName,
      std::filesystem::path(data_dir) / kSSHEditRecoveredName);
  ssh_edit_->Start();
}

void App::stopSSHEditMgr() {
  if (ssh_edit_) ssh_edit_->Shutdown();
}

common::Json App::SftpEditPending() const {
  if (!ssh_edit_) return nullptr;
  const auto list = ssh_edit_->Pending();
  return list.empty() ? common::Json(nullptr) : common::Json(list);
}

void App::SftpEditConfirmPush(const std::string& remote_path) {
  if (!ssh_edit_) throw common::Error(std::string(kNoManager));
  ssh_edit_->ConfirmPush(remote_path);
}

void App::SftpEditSkip(const std::string& remote_path) {
  if (!ssh_edit_) throw common::Error(std::string(kNoManager));
  ssh_edit_->Skip(remote_path);
}

}  // namespace pendrel::app

#pragma once
// sshEditMgr: remote (ssh://) files edited with local programs through local copies. A
// copy is pulled into the private temporary folder (folders 0700, files 0600, written
// through a temporary file and a rename), watched every few seconds, and listed as
// pending while it differs from its last pull, push or skip; the user then pushes it over
// the remote file or skips it.
//
// Unpushed edits are never deleted: at start (copies of an earlier run) and at shut-down,
// pending copies move to "sftp_edit_recovered/<time>/" of the data directory with their
// remote path beside them, and so do the remote contents saved by a push.
//
//   sshEditMgr m(pool, emit, temp_root, recovered_root);
//   m.Start();
//   std::string local = m.OpenForEdit("ssh://me@box/~/a.txt");   // pulls, or reuses
//   m.ConfirmPush("ssh://me@box/~/a.txt");
//
// Threads: every member may be called from any thread. The lock guards the table only:
// transfers and copy writes run outside it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"

namespace pendrel::fsexplorer {
class SSHExplorer;
}

namespace pendrel::app {

inline constexpr std::chrono::seconds kSSHEditScanInterval{5};
inline constexpr std::string_view kSSHEditTempName = "pendrel_sftp_edit";
inline constexpr std::string_view kSSHEditRecoveredName = "sftp_edit_recovered";

struct SftpEditPendingItem {
  std::string RemotePath;
  std::string LocalPath;
  std::string Name;
  std::string ModTime;  // RFC 3339 to the second, local zone
  std::int64_t Size = 0;
};
void to_json(common::Json& j, const SftpEditPendingItem& v);

struct sshEditEntry {
  std::string remotePath;
  std::string localPath;
  std::int64_t remoteModTime = 0;  // Unix seconds
  std::int64_t remoteSize = 0;
  std::int64_t ackedLocalMTime = 0;  // nanoseconds
  std::int64_t ackedLocalSize = 0;
};

class sshEditMgr {
 public:
  // name and values as App::emitEvent takes them.
  using EmitFn = std::function<void(const std::string& name, const common::Json& values)>;

  // Moves the pending copies an earlier run left in temp_root to recovered_root, then
  // deletes temp_root.
  sshEditMgr(fsexplorer::SSHExplorer& pool, EmitFn emit, std::filesystem::path temp_root,
             std::filesystem::path recovered_root,
             std::chrono::milliseconds interval = kSSHEditScanInterval);
  ~sshEditMgr();
  sshEditMgr(const sshEditMgr&) = delete;
  sshEditMgr& operator=(const sshEditMgr&) = delete;

  // Starts the scan loop.
  void Start();
  // Stops the loop, moves pending copies and saved remote contents to recovered_root,
  // drops the table and deletes temp_root. Runs once; the manager is not used afterwards.
  void Shutdown();

  [[nodiscard]] std::string OpenForEdit(const std::string& remote);
  void ConfirmPush(const std::string& remote);
  void Skip(const std::string& remote);
  [[nodiscard]] std::vector<SftpEditPendingItem> Pending();

  // The copy's path for a remote path text.
  std::filesystem::path localPathFor(const std::string& remote) const;

 private:
  std::vector<SftpEditPendingItem> scan();
  void scanAndEmitPending();
  void emitStatus(const std::string& remote, const std::string& phase, const std::string& info);
  // Moves what must not be lost from temp_root to a fresh folder of recovered_root.
  void recover(const char* when);

  fsexplorer::SSHExplorer& pool_;
  EmitFn emit_;
  const std::filesystem::path temp_root_;
  const std::filesystem::path recovered_root_;
  const std::chrono::milliseconds interval_;

  std::mutex mu_;
  std::map<std::string, sshEditEntry> entries_;  // guarded by mu_

  std::mutex loop_mu_;
  std::condition_variable_any wake_;  // never notified: the stop token ends the wait
  std::jthread loop_;
  std::once_flag shutdown_once_;
};

}  // namespace pendrel::app

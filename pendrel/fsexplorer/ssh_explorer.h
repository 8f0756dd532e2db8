#pragma once
// SSHExplorer: the program's pool of SSH connections, one per remote account
// ("user@host:port"), and the remote twin of Explorer for ssh:// paths — listing, preview,
// description, recent files and a whole-file read, with the same records and rules.
//
//   auto pool = NewSSHExplorer();
//   pool->SetPasswordLookup([&](const std::string& key) { return hub.sshPasswordLookup(key); });
//   auto rows = pool->List("ssh://me@box:22/~/proj");   // connects on first use
//   auto [conn, dir] = pool->ConnFor("ssh://me@box:22/~/proj/src");  // same connection
//
// Browsing (List, ReadContent, GetInfo, ListRecent, ReadFileBytes) meets a stale link
// (sshfs::IsStaleConnectionError) by replacing the account's connection once and running
// the failed step again; ConnFor never retries. Callers of ConnFor share the pooled
// connection and must not close it.
//
// Threads: every member may be called from any thread. The pool lock guards the table
// only; no connect, path resolution or remote work runs under it, so a host that never
// answers delays only the callers of that account. Errors are common::Error with the
// text the front end shows.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "pendrel/fsexplorer/entry.h"
#include "pendrel/fsexplorer/recent.h"
#include "pendrel/sshfs/connection.h"

namespace pendrel::fsexplorer {

// A whole-file read that failed after the size was known (too large, or the read itself).
class FileBytesError : public common::Error {
 public:
  FileBytesError(const std::string& message, std::int64_t size)
      : common::Error(message), size_(size) {}
  std::int64_t Size() const { return size_; }

 private:
  std::int64_t size_;
};

class SSHExplorer {
 public:
  // Account key to password; "" for none.
  using PasswordLookupFn = std::function<std::string(const std::string& key)>;
  struct Conn {
    std::shared_ptr<sshfs::Connection> conn;
    std::string path;  // the resolved path on the host
  };
  struct FileBytes {
    std::string data;
    std::int64_t size = 0;  // as the stat gave it
  };

  explicit SSHExplorer(sshfs::ConnectLimits limits = {}) : limits_(limits) {}
  SSHExplorer(const SSHExplorer&) = delete;
  SSHExplorer& operator=(const SSHExplorer&) = delete;

  // Asked for every new connection of the pool, so a reconnect picks up a password
  // stored since. Without one, connections use the account's keys only.
  void SetPasswordLookup(PasswordLookupFn lookup);

  // The account's pooled connection (made, not connected, on first use) and the path
  // resolved on the host (a home-relative path connects to ask for the home folder).
  // Throws ParseRemotePath's and ResolveRemotePath's errors unchanged.
  [[nodiscard]] Conn ConnFor(const std::string& path);

  // Throws "无法读取远程目录: %w". Rows' Path is path, "/" and the name (not cleaned).
  [[nodiscard]] std::vector<FileEntry> List(const std::string& path);
  // Throws "无法读取远程文件: %w", "文件不存在: %w", the too-large message of
  // CheckPreviewSize, "读取失败: %w" or the binary message of PreviewOf.
  [[nodiscard]] FileContentResult ReadContent(const std::string& path);
  // Path is the argument unchanged; errors unchanged.
  [[nodiscard]] FileEntry GetInfo(const std::string& path);
  // A page of the files under path, newest first, cached under the path text. Throws
  // the page messages, "无法读取远程目录: %w" or "扫描远程最近修改文件失败: %w".
  [[nodiscard]] std::vector<FileEntry> ListRecent(const std::string& path, int offset, int limit);
  // The whole file; max <= 0 means no limit. Throws "无法读取远程文件: %w",
  // "远程文件不存在: %w", "远程路径是目录，不能作为文件预览", and FileBytesError for
  // "远程文件太大（%.1f MB > %.1f MB）" and "读取远程文件失败: %w".
  [[nodiscard]] FileBytes ReadFileBytes(const std::string& path, std::int64_t max);

  // Empties the pool and closes its connections, so every account connects anew.
  void Close();

 private:
  std::shared_ptr<sshfs::Connection> newConn(const sshfs::RemotePath& remote) const;
  // Replaces the account's connection when it is still stale (one another caller has
  // already replaced is used as it is) and resolves the path on the new one.
  Conn reconnect(const std::string& path, const std::shared_ptr<sshfs::Connection>& stale);
  // step(c) once; on a stale-connection error, reconnect and step once more with the new
  // connection left in c. A failed reconnect lets the first error stand.
  template <class Step>
  auto WithRetry(const std::string& path, Conn& c, const Step& step);

  const sshfs::ConnectLimits limits_;
  mutable std::mutex mu_;  // the pool lock
  std::map<std::string, std::shared_ptr<sshfs::Connection>> pool_;  // guarded by mu_
  PasswordLookupFn password_lookup_;                                // guarded by mu_
  recentFilesCache recent_;  // keyed by the requested ssh:// text
};

// The pool with nothing in it; cannot fail.
std::unique_ptr<SSHExplorer> NewSSHExplorer(sshfs::ConnectLimits limits = {});

}  // namespace pendrel::fsexplorer

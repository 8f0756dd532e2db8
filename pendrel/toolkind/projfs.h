#pragma once
// Project file access: files named by paths relative to a topic's project root, with "/"
// or "\" as separator, on the local disk (localProjFS) or on an SSH host. A relative path
// that would leave the root ("../x", an absolute path, "a/../../x") is refused with
// common::Error, so a rule path or a name from a file can never write elsewhere.
// Value objects without state; any thread.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "pendrel/rules/fs.h"

namespace pendrel::sshfs {
class Connection;
}

namespace pendrel::toolkind {

class projFS : public rules::FS {
 public:
  // True when the file exists; false, without error, when it does not.
  virtual bool Exists(std::string_view rel) = 0;
  // Deletes the file; a file that does not exist is not an error.
  virtual void Remove(std::string_view rel) = 0;
  // Like Write, for a file that carries an API key: the file ends owner-only (0600),
  // also when it existed before with a wider mode.
  virtual void WriteSecret(std::string_view rel, std::string_view data) = 0;
  // Like Write, for a launcher script: mode 0755.
  virtual void WriteExecutable(std::string_view rel, std::string_view data) = 0;
  // The full path of rel as the file's own system names it (a remote path on an SSH host).
  virtual std::string FullPath(std::string_view rel) const = 0;
};

class localProjFS final : public projFS {
 public:
  explicit localProjFS(std::string work_dir) : workDir(std::move(work_dir)) {}

  std::string Read(std::string_view rel) override;
  void Write(std::string_view rel, std::string_view data) override;
  void WriteSecret(std::string_view rel, std::string_view data) override;
  void WriteExecutable(std::string_view rel, std::string_view data) override;
  std::string FullPath(std::string_view rel) const override { return full(rel).string(); }
  bool Exists(std::string_view rel) override;
  void Remove(std::string_view rel) override;

  // The cleaned absolute path of rel below the root; throws common::Error when rel
  // leaves it.
  std::filesystem::path full(std::string_view rel) const;

  std::string workDir;
};

// The remote form over the connection's SFTP session. The connection is shared and never
// opened or closed here; every call runs under its lock. remoteBase is the resolved
// absolute remote project root with "/" separators.
class sshProjFS final : public projFS {
 public:
  sshProjFS(std::shared_ptr<sshfs::Connection> conn, std::string remote_base)
      : conn(std::move(conn)), remoteBase(std::move(remote_base)) {}

  std::string Read(std::string_view rel) override;
  void Write(std::string_view rel, std::string_view data) override;
  void WriteSecret(std::string_view rel, std::string_view data) override;
  void WriteExecutable(std::string_view rel, std::string_view data) override;
  std::string FullPath(std::string_view rel) const override { return remotePath(rel); }
  bool Exists(std::string_view rel) override;
  void Remove(std::string_view rel) override;

  // rel joined to remoteBase and cleaned; throws common::Error when rel leaves it.
  std::string remotePath(std::string_view rel) const;

  std::shared_ptr<sshfs::Connection> conn;
  std::string remoteBase;
};

using rules::CleanRelPath;

}  // namespace pendrel::toolkind

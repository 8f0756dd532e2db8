#include "pendrel/toolkind/projfs.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "common/error.h"
#include "common/fileio.h"
#include "common/nofollow.h"
#include "pendrel/sshfs/connection.h"
#include "pendrel/sshfs/paths.h"

namespace pendrel::toolkind {

namespace fs = std::filesystem;

fs::path localProjFS::full(std::string_view rel) const {
  return fs::path(workDir).lexically_normal() / CleanRelPath(rel);
}

std::string localProjFS::Read(std::string_view rel) { return common::ReadFile(full(rel)); }

namespace {

// The mode a replaced file keeps; 0644 for a new one.
mode_t ExistingMode(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
  return 0644;
}

// A cloned repository may hold links in place of the files and folders written here:
// none is written through, at any level below the work folder.
void WriteWithMode(const fs::path& work_dir, const fs::path& path, std::string_view data,
                   mode_t mode) {
  common::WriteFileAtomicBelow(work_dir, path, data, mode);
}

}  // namespace

void localProjFS::Write(std::string_view rel, std::string_view data) {
  const fs::path path = full(rel);
  WriteWithMode(workDir, path, data, ExistingMode(path));
}

void localProjFS::WriteSecret(std::string_view rel, std::string_view data) {
  WriteWithMode(workDir, full(rel), data, 0600);
}

void localProjFS::WriteExecutable(std::string_view rel, std::string_view data) {
  WriteWithMode(workDir, full(rel), data, 0755);
}

bool localProjFS::Exists(std::string_view rel) {
  std::error_code ec;
  return fs::exists(full(rel), ec);
}

void localProjFS::Remove(std::string_view rel) {
  const fs::path path = full(rel);
  std::error_code ec;
  if (!fs::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory) {
    throw common::Error::FromErrno("删除 " + path.string() + " 失败", ec.value());
  }
}

std::string sshProjFS::remotePath(std::string_view rel) const {
  return sshfs::CleanSlashPath(remoteBase + "/" + CleanRelPath(rel));
}

std::string sshProjFS::Read(std::string_view rel) { return conn->SFTPReadFile(remotePath(rel)); }

void sshProjFS::Write(std::string_view rel, std::string_view data) {
  // As locally: a rewrite keeps the file's mode (a key file stays 0600), a new file is 0644.
  conn->SFTPWriteFile(remotePath(rel), data, Exists(rel) ? 0 : 0644);
}

void sshProjFS::WriteSecret(std::string_view rel, std::string_view data) {
  conn->SFTPWriteFile(remotePath(rel), data, 0600);
}

void sshProjFS::WriteExecutable(std::string_view rel, std::string_view data) {
  conn->SFTPWriteFile(remotePath(rel), data, 0755);
}

bool sshProjFS::Exists(std::string_view rel) {
  try {
    (void)conn->SFTPStat(remotePath(rel));
    return true;
  } catch (const common::Error&) {
    return false;
  }
}

void sshProjFS::Remove(std::string_view rel) {
  const std::string path = remotePath(rel);
  try {
    conn->SFTPRemove(path);
  } catch (const common::Error&) {
    // Like the local form: a file that is already gone is not a failure.
    if (Exists(rel)) throw;
  }
}

}  // namespace pendrel::toolkind

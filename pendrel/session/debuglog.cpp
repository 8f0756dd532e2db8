#include "pendrel/session/debuglog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "common/error.h"
#include "common/fd.h"
#include "common/fileio.h"
#include "common/logfile.h"
#include "common/timefmt.h"
#include "pendrel/project/paths.h"
#include "pendrel/project/private_files.h"
#include "pendrel/session/secret_mask.h"

namespace pendrel::session {
namespace {

constexpr mode_t kFileMode = 0600;

// One lock per file, shared by every instance naming it; entries whose last instance is
// gone are dropped when a new file is registered.
std::shared_ptr<std::mutex> LockFor(const std::filesystem::path& path) {
  static std::mutex registry_mu;
  static auto* registry =
      new std::map<std::string, std::weak_ptr<std::mutex>>();  // guarded by registry_mu
  std::error_code ec;
  std::filesystem::path key = std::filesystem::absolute(path, ec);
  if (ec) key = path;
  const std::string name = key.lexically_normal().string();
  std::lock_guard lock(registry_mu);
  auto& slot = (*registry)[name];
  if (auto mu = slot.lock()) return mu;
  std::erase_if(*registry, [](const auto& entry) { return entry.second.expired(); });
  auto mu = std::make_shared<std::mutex>();
  (*registry)[name] = mu;
  return mu;
}

// Opens path for appending (and reading, for a cut) without following a link, refusing
// anything but a regular file. Invalid fd on failure.
common::UniqueFd OpenNoFollow(const std::filesystem::path& path, bool create) {
  int flags = O_RDWR | O_APPEND | O_NONBLOCK;
  if (create) flags |= O_CREAT;
  common::UniqueFd file;
  try {
    file = project::OpenPrivateFile(path, flags, kFileMode);
  } catch (const common::Error&) {
    return {};
  }
  struct stat st {};
  if (!file.Valid() || ::fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    if (file.Valid()) errno = EINVAL;
    return {};
  }
  if ((st.st_mode & 07777) != kFileMode) ::fchmod(file.Get(), kFileMode);
  return file;
}

// Reads size bytes at offset; false on a read error (errno set).
bool ReadAt(int fd, off_t offset, std::size_t size, std::string& out) {
  out.assign(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n =
        ::pread(fd, out.data() + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return true;
}

// The cut on an open append descriptor. Only the tail is read: what precedes it would be
// dropped anyway, so a file grown far beyond the limit costs no more memory.
void TruncateKeepTailFd(int fd, const std::filesystem::path& path, std::size_t keep) {
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    throw common::Error::FromErrno("读取文件 " + path.string() + " 失败", errno);
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size <= keep) return;
  std::string tail;
  if (!ReadAt(fd, static_cast<off_t>(size - keep), keep, tail)) {
    throw common::Error::FromErrno("读取文件 " + path.string() + " 失败", errno);
  }
  std::string content(kDebugLogTruncatedMarker);
  content += '\n';
  content += common::WholeLinesOf(tail);
  if (::ftruncate(fd, 0) != 0)
    throw common::Error::FromErrno("写入文件 " + path.string() + " 失败", errno);
  // O_APPEND: the write lands at the new end, offset 0.
  if (const int err = common::WriteAll(fd, content); err != 0) {
    throw common::Error::FromErrno("写入文件 " + path.string() + " 失败", err);
  }
}

std::string LinePrefix() {
  const common::TimePoint now = common::Now();
  return fmt::format("[{}.{:03}] ", common::FormatLocal(now, "%Y-%m-%d %H:%M:%S"),
                     common::MicrosOfSecond(now) / 1000);
}

}  // namespace

DebugLog::DebugLog(std::filesystem::path path) : path_(std::move(path)), mu_(LockFor(path_)) {}

void DebugLog::Write(std::string_view record) const {
  std::string line = LinePrefix();
  // Start lines carry environments and command lines; the file lives in a work folder.
  line += MaskSecrets(record);
  line += '\n';
  std::lock_guard lock(*mu_);
  common::UniqueFd file = OpenNoFollow(path_, /*create=*/true);
  if (!file.Valid()) return;
  struct stat st {};
  if (::fstat(file.Get(), &st) == 0 && static_cast<std::size_t>(st.st_size) > kDebugLogMaxBytes) {
    try {
      TruncateKeepTailFd(file.Get(), path_, kDebugLogKeepBytes);
    } catch (const common::Error&) {
      // A failed cut only lets the file grow; the line is still worth keeping.
    }
  }
  common::WriteAll(file.Get(), line);
}

std::string DebugLogFileName() { return fmt::format("session_debug_{}.log", ::getpid()); }

std::shared_ptr<DebugLog> NewDebugLog(std::string_view work_dir, std::string_view data_dir) {
  return NewDebugLogIn(project::LocalPendrelDir(work_dir, data_dir));
}

std::shared_ptr<DebugLog> NewDebugLogIn(const std::filesystem::path& private_dir) {
  const std::filesystem::path logs = private_dir / "logs";
  try {
    project::MakePrivateDirs(logs, 0755);
  } catch (const common::Error&) {
    // Log then drops its lines; diagnostics never stop a session.
  }
  return std::make_shared<DebugLog>(logs / DebugLogFileName());
}

std::shared_ptr<DebugLog> NewDebugLog(std::string_view work_dir) {
  std::string private_dir;
  try {
    private_dir = project::LocalPendrelDir(work_dir);
  } catch (const common::Error&) {
    return nullptr;  // a remote folder without a data directory has no local mirror
  }
  return NewDebugLogIn(private_dir);
}

void truncateKeepTail(const std::filesystem::path& path, std::size_t keep) {
  common::UniqueFd file = OpenNoFollow(path, /*create=*/false);
  if (!file.Valid()) throw common::Error::FromErrno("读取文件 " + path.string() + " 失败", errno);
  TruncateKeepTailFd(file.Get(), path, keep);
}

}  // namespace pendrel::session

#include "pendrel/topic/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "common/error.h"
#include "common/fd.h"
#include "common/random.h"

namespace pendrel::topic {
namespace {

namespace fs = std::filesystem;
using common::Error;
using common::UniqueFd;

constexpr int kRenameAttempts = 5;
// A virus scanner or indexer briefly holding the target made renames fail on the first
// platform; the retry costs nothing where that never happens.
constexpr std::chrono::milliseconds kRenameRetryDelay{20};
// A 64-bit random name never collides in practice; the bound only stops a broken folder
// from looping.
constexpr int kCreateAttempts = 16;
constexpr mode_t kTempCreateMode = 0600;

Error FileError(const fs::path& path, int err) {
  return Error::FromErrno(fmt::format("写入文件 {} 失败", path.string()), err);
}

int OpenAt(int dir, const std::string& name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dir, name.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Creates the temporary file exclusively in the opened folder, so two writes never share
// one and a link at its name is never followed.
UniqueFd CreateTemp(int dir, const fs::path& folder, std::string& temp) {
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    temp = fmt::format(".topics-{}.tmp", common::RandomU64());
    UniqueFd fd(OpenAt(dir, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, kTempCreateMode));
    if (fd.Valid()) return fd;
    if (errno != EEXIST) throw FileError(folder / temp, errno);
  }
  throw FileError(folder / temp, EEXIST);
}

// Writes, flushes and closes; returns 0 or the errno of the failure.
int FillTemp(UniqueFd& fd, std::string_view data, mode_t mode) {
  if (int err = common::WriteAll(fd.Get(), data)) return err;
  if (::fsync(fd.Get()) != 0) return errno;
  // fchmod rather than the open mode, so the umask does not narrow it; a failure leaves
  // the file readable by its owner, which is enough for the program itself.
  (void)::fchmod(fd.Get(), mode);
  if (fd.Close() != 0) return errno;
  return 0;
}

// Returns 0 or the errno of the last attempt.
int RenameWithRetry(int dir, const std::string& from, const std::string& to) {
  int err = 0;
  for (int attempt = 0; attempt < kRenameAttempts; ++attempt) {
    if (::renameat(dir, from.c_str(), dir, to.c_str()) == 0) return 0;
    err = errno;
    std::this_thread::sleep_for(kRenameRetryDelay);
  }
  return err;
}

// Makes the rename itself durable.
void SyncFolder(int dir, const fs::path& folder) {
  // Some file systems cannot flush a folder; the rename has then been done all the same.
  if (::fsync(dir) != 0 && errno != EINVAL && errno != ENOTSUP) {
    throw Error::FromErrno(fmt::format("同步目录 {} 失败", folder.string()), errno);
  }
}

}  // namespace

Reaper::Reaper() : thread_([this](std::stop_token stop) { Run(stop); }) {}

Reaper::~Reaper() {
  thread_.request_stop();
  thread_.join();
  for (int fd : fds_) ::close(fd);
}

void Reaper::Close(int fd) {
  {
    std::lock_guard lock(mu_);
    fds_.push_back(fd);
  }
  cv_.notify_one();
}

void Reaper::Run(std::stop_token stop) {
  std::vector<int> batch;
  std::unique_lock lock(mu_);
  while (cv_.wait(lock, stop, [this] { return !fds_.empty(); })) {
    batch.swap(fds_);
    lock.unlock();
    for (int fd : batch) ::close(fd);
    batch.clear();
    lock.lock();
  }
}

void AtomicWriteFile(const fs::path& path, std::string_view data, mode_t mode, Reaper* reaper) {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const std::string name = path.filename().string();
  // Opened once: the temporary file, the rename and the flush all happen in this folder,
  // whatever link is swapped into its path meanwhile.
  UniqueFd dir(common::OpenNoIntr(folder.c_str(), O_RDONLY | O_DIRECTORY));
  if (!dir.Valid()) throw FileError(path, errno);
  std::string temp;
  UniqueFd fd = CreateTemp(dir.Get(), folder, temp);
  if (int err = FillTemp(fd, data, mode)) {
    ::unlinkat(dir.Get(), temp.c_str(), 0);
    throw FileError(folder / temp, err);
  }
  // A path-only reference: no read access needed, and opening never blocks (a FIFO).
  UniqueFd replaced(reaper ? OpenAt(dir.Get(), name, O_PATH | O_NOFOLLOW) : -1);
  if (int err = RenameWithRetry(dir.Get(), temp, name)) {
    ::unlinkat(dir.Get(), temp.c_str(), 0);
    throw Error::FromErrno(
        fmt::format("重命名 {} 为 {} 失败", (folder / temp).string(), path.string()), err);
  }
  if (replaced.Valid()) reaper->Close(replaced.Release());
  SyncFolder(dir.Get(), folder);
}

void WriteInPlace(const fs::path& path, std::string_view data, mode_t mode) {
  // Overwritten, then cut to length, rather than opened with O_TRUNC: ext4 treats a
  // truncation to zero as a file being replaced and starts writing it out at close, which
  // competes with the next save's flush for a copy that needs no flush.
  // Never through a link: the second copy is the program's own file.
  UniqueFd fd(common::OpenNoIntr(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW, mode));
  if (!fd.Valid()) throw FileError(path, errno);
  if (int err = common::WriteAll(fd.Get(), data)) throw FileError(path, err);
  if (::ftruncate(fd.Get(), static_cast<off_t>(data.size())) != 0) throw FileError(path, errno);
  if (fd.Close() != 0) throw FileError(path, errno);
}

}  // namespace pendrel::topic

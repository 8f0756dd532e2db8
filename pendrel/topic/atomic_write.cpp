#include "pendrel/topic/atomic_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include <fmt/format.h>

#include "common/atomic_write.h"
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

Error FileError(const fs::path& path, int err) {
  return Error::FromErrno(fmt::format("写入文件 {} 失败", path.string()), err);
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
  // Opened once: the temporary file, the rename and the flush all happen in this folder,
  // whatever link is swapped into its path meanwhile.
  UniqueFd dir(common::OpenNoIntr(folder.c_str(), O_RDONLY | O_DIRECTORY));
  if (!dir.Valid()) throw FileError(path, errno);
  common::AtomicWriteOptions options{
      .mode = mode,
      .temp_name = [] { return fmt::format(".topics-{}.tmp", common::RandomU64()); },
      .rename_attempts = kRenameAttempts,
      .rename_retry_delay = kRenameRetryDelay,
      // A failure leaves the file readable by its owner, which is enough for the program.
      .mode_best_effort = true,
  };
  if (reaper != nullptr) {
    options.on_replaced = [reaper](UniqueFd replaced) { reaper->Close(replaced.Release()); };
  }
  const common::ReplaceResult r =
      common::ReplaceInFolder(dir.Get(), path.filename().string(), data, options);
  switch (r.step) {
    case common::ReplaceStep::kNone:
      return;
    case common::ReplaceStep::kCreate:
    case common::ReplaceStep::kFill:
      throw FileError(folder / r.temp, r.err);
    case common::ReplaceStep::kRename:
      throw Error::FromErrno(
          fmt::format("重命名 {} 为 {} 失败", (folder / r.temp).string(), path.string()), r.err);
    case common::ReplaceStep::kFlush:
      throw Error::FromErrno(fmt::format("同步目录 {} 失败", folder.string()), r.err);
  }
}

}  // namespace pendrel::topic

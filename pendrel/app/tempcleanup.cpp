// The walk works on directory descriptors: every folder is opened relative to its
// parent with O_NOFOLLOW and checked against the entry that was looked at, and every
// removal is an unlinkat in the folder that was walked, so swapping a folder for a link
// mid-walk cannot send a removal elsewhere.
#include "pendrel/app/tempcleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/error.h"
#include "common/log.h"

namespace pendrel::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPendrelDirName = ".pendrel";
constexpr std::string_view kImagePrefix = "pendrel_img_";
// Run scripts are left for the program they start; they go with the images.
constexpr std::string_view kRunScriptPrefix = "pendrel_run_";
constexpr std::array<std::string_view, 6> kTempDirNames = {"tmp",   "clip",    "temp",
                                                           "clips", "uploads", "attachments"};
constexpr std::array<std::string_view, 5> kTempEndings = {".tmp", ".temp", ".part", ".partial",
                                                          ".download"};
constexpr int kDirOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : char(c); });
  return out;
}

// Lexically normal, without a trailing separator.
fs::path Clean(const fs::path& path) {
  fs::path clean = path.lexically_normal();
  if (!clean.has_filename() && clean.has_relative_path()) clean = clean.parent_path();
  return clean;
}

bool IsTemporaryName(std::string_view lower_name) {
  if (lower_name.starts_with(kImagePrefix)) return true;
  return std::any_of(kTempEndings.begin(), kTempEndings.end(),
                     [&](std::string_view end) { return lower_name.ends_with(end); });
}

// Owns one open folder.
class Dir {
 public:
  explicit Dir(int fd) : dir_(fd >= 0 ? ::fdopendir(fd) : nullptr) {
    if (fd >= 0 && !dir_) ::close(fd);
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir() {
    if (dir_) ::closedir(dir_);
  }
  bool Valid() const { return dir_ != nullptr; }
  int Fd() const { return ::dirfd(dir_); }
  // The entry names, read before anything is removed.
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir_)) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    return names;
  }

 private:
  DIR* dir_;
};

bool SameFile(int fd, const struct stat& seen) {
  struct stat now {};
  return ::fstat(fd, &now) == 0 && now.st_dev == seen.st_dev && now.st_ino == seen.st_ino;
}

common::TimePoint ModTime(const struct stat& st) {
  return common::TimePoint(std::chrono::seconds(st.st_mtim.tv_sec) +
                           std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

class Walker {
 public:
  Walker(fs::path root, common::TimePoint cutoff, bool temp_mode)
      : root_(std::move(root)), cutoff_(cutoff), temp_mode_(temp_mode), uid_(::geteuid()) {}

  // Walks the folder open as dir, which is dir_path on disk.
  void Walk(Dir& dir, const fs::path& dir_path) {
    for (const std::string& name : dir.Names()) Visit(dir.Fd(), dir_path, name);
  }
  int Removed() const { return removed_; }

 private:
  void Visit(int dir_fd, const fs::path& dir_path, const std::string& name) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (S_ISDIR(st.st_mode)) {
      const int fd = ::openat(dir_fd, name.c_str(), kDirOpenFlags);
      if (fd >= 0 && !SameFile(fd, st)) {
        ::close(fd);
        return;
      }
      Dir sub(fd);
      if (sub.Valid()) Walk(sub, dir_path / name);
      return;
    }
    // Links, devices, sockets and pipes are never touched.
    if (!S_ISREG(st.st_mode) || !Considered(dir_path / name, name)) return;
    if (ModTime(st) > cutoff_ || st.st_uid != uid_) return;
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0) {
      if (errno == ENOENT) return;  // gone already
      throw common::Error::FromErrno(
          fmt::format("删除临时文件 {} 失败", (dir_path / name).string()), errno);
    }
    ++removed_;
  }

  bool Considered(const fs::path& path, std::string_view name) const {
    if (temp_mode_) {
      const std::string lower = Lower(name);
      return lower.starts_with(kImagePrefix) || lower.starts_with(kRunScriptPrefix);
    }
    return isPendrelTemporaryPath(root_, path);
  }

  const fs::path root_;
  const common::TimePoint cutoff_;
  const bool temp_mode_;
  const uid_t uid_;
  int removed_ = 0;
};

}  // namespace

std::vector<TempRoot> CollectTempRoots(const fs::path& temp_dir,
                                       const std::vector<fs::path>& pendrel_dirs) {
  std::vector<TempRoot> roots;
  const auto add = [&](fs::path path, bool temp_mode) {
    const bool seen =
        std::any_of(roots.begin(), roots.end(), [&](const TempRoot& r) { return r.path == path; });
    if (!seen) roots.push_back(TempRoot{std::move(path), temp_mode});
  };
  const fs::path temp = temp_dir.empty() ? fs::path() : Clean(temp_dir);
  if (!temp.empty()) add(temp, true);
  for (const fs::path& dir : pendrel_dirs) {
    const fs::path clean = Clean(dir);
    // A relative folder would be resolved against whatever the working folder is.
    if (!clean.is_absolute() || clean.filename() != kPendrelDirName) continue;
    add(clean, clean == temp);
  }
  return roots;
}

int cleanupPendrelTempRoot(const fs::path& root, common::TimePoint cutoff, bool temp_mode) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) {
    if (errno == ENOENT) return 0;
    throw common::Error::FromErrno(fmt::format("读取临时目录 {} 失败", root.string()), errno);
  }
  // A linked root would let the walk remove files outside the folder it was meant for.
  if (!S_ISDIR(st.st_mode)) return 0;
  const int fd = ::open(root.c_str(), kDirOpenFlags);
  if (fd >= 0 && !SameFile(fd, st)) {
    ::close(fd);
    return 0;
  }
  Dir dir(fd);
  if (!dir.Valid()) return 0;
  Walker walker(root, cutoff, temp_mode);
  walker.Walk(dir, root);
  return walker.Removed();
}

bool isPendrelTemporaryPath(const fs::path& root, const fs::path& path) {
  const fs::path rel = Clean(path).lexically_relative(Clean(root));
  const std::string text = rel.generic_string();
  if (text.empty() || text == "." || text == ".." || text.starts_with("../")) return false;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find_first_of("/\\", start), text.size());
    if (end > start) parts.push_back(Lower(std::string_view(text).substr(start, end - start)));
    start = end + 1;
  }
  if (parts.empty()) return false;
  const bool in_temp_folder = std::any_of(parts.begin(), parts.end() - 1, [](const auto& p) {
    return std::find(kTempDirNames.begin(), kTempDirNames.end(), p) != kTempDirNames.end();
  });
  return in_temp_folder || IsTemporaryName(parts.back());
}

int cleanupPendrelTempFiles(const std::vector<TempRoot>& roots, common::TimePoint now) {
  const common::TimePoint cutoff = now - kTempFileMaxAge;
  int removed = 0;
  for (const TempRoot& root : roots) {
    removed += cleanupPendrelTempRoot(root.path, cutoff, root.temp_mode);
  }
  return removed;
}

TempCleanupLoop::TempCleanupLoop(Pass pass, std::chrono::milliseconds interval)
    : pass_(std::move(pass)),
      interval_(interval),
      thread_([this](std::stop_token stop) { Run(stop); }) {}

TempCleanupLoop::~TempCleanupLoop() { Stop(); }

void TempCleanupLoop::Stop() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void TempCleanupLoop::Run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    RunPass();
    std::unique_lock lock(mu_);
    wake_.wait_for(lock, stop, interval_, [] { return false; });
  }
}

void TempCleanupLoop::RunPass() {
  try {
    const int removed = pass_();
    if (removed > 0) common::Log("temp-cleanup", "removed {} expired temporary files", removed);
  } catch (const std::exception& e) {
    common::Log("temp-cleanup", "failed: {}", e.what());
  }
}

}  // namespace pendrel::app

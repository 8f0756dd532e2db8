/*
 * Real paths decide everything here: a requested path is resolved through its links, compared with
 * the root and the excluded folders, and refused by exception unless it lies inside. Reading and
 * writing both make this check twice, on the resolved path and then on the path the kernel reports
 * for the opened descriptor, before any content is read or written. Callers that treat a refusal
 * apart from other failures must catch PathRefused before its base, Error.
 */
#include "common/confined.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/atomic_write.h"
#include "common/fd.h"

namespace common {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void ThrowFileError(std::string_view action, const fs::path& path, int errnum) {
  throw Error::FromErrno(fmt::format("{}文件 {} 失败", action, path.string()), errnum);
}

[[noreturn]] void ThrowFileError(std::string_view action, const fs::path& path,
                                 std::string_view cause) {
  throw Error::Wrap(fmt::format("{}文件 {} 失败", action, path.string()), cause);
}

// Without "." and ".." and without a trailing separator, so that paths compare by their
// components.
fs::path Normal(const fs::path& path) {
  fs::path p = path.lexically_normal();
  // lexically_normal keeps a trailing separator, which would count as an empty last component:
  // "/work/src/" becomes "/work/src" here. "/" has no relative part and stays.
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

bool IsWithin(const fs::path& path, const fs::path& folder) {
  // Whole components are compared, so "/workshop/a" is not within "/work", while a folder is
  // within itself. A path shorter than the folder ends the walk early and gives false.
  const auto m = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return m.first == folder.end();
}

fs::path ResolveOrThrow(const fs::path& path) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(path, ec);
  if (ec) throw Error::FromErrno(fmt::format("解析路径 {} 失败", path.string()), ec.value());
  return Normal(real);
}

void Judge(const Confinement& c, const fs::path& real) {
  const PathPlace place = PlaceOf(c, real);
  if (place != PathPlace::kInside) throw PathRefused(real, place);
}

// The path the kernel names for an open descriptor: where the open really went.
fs::path OpenedPath(int fd, const fs::path& asked) {
  char buf[PATH_MAX + 1];
  const std::string link = fmt::format("/proc/self/fd/{}", fd);
  const ssize_t n = ::readlink(link.c_str(), buf, PATH_MAX);
  if (n < 0) {
    throw Error::FromErrno(fmt::format("确认 {} 的实际位置失败", asked.string()), errno);
  }
  // readlink adds no terminating null, so the length must come from n.
  return fs::path(std::string(buf, static_cast<std::size_t>(n)));
}

}  // namespace

// The base is initialised first, so the message reads real before real_ takes it over.
PathRefused::PathRefused(fs::path real, PathPlace place)
    : Error(place == PathPlace::kExcluded ? fmt::format("路径 {} 位于受保护的目录内", real.string())
                                          : fmt::format("路径 {} 不在允许的目录内", real.string())),
      real_(std::move(real)),
      place_(place) {}

fs::path RealPathOf(const fs::path& path, bool follow_final) {
  const fs::path name = path.filename();
  if (follow_final || name.empty() || name == "." || name == "..") return ResolveOrThrow(path);
  // Only the parent is resolved, so a link as the last component keeps its own name and place.
  return ResolveOrThrow(path.parent_path()) / name;
}

PathPlace PlaceOf(const Confinement& c, const fs::path& real) {
  std::error_code ec;
  const fs::path root = fs::canonical(c.root, ec);
  if (ec) throw Error::FromErrno(fmt::format("解析目录 {} 失败", c.root.string()), ec.value());
  const fs::path judged = Normal(real);
  // The root is tested first: a path outside it is kOutside even if an excluded folder holds it.
  if (!IsWithin(judged, Normal(root))) return PathPlace::kOutside;
  for (const fs::path& folder : c.excluded) {
    // An empty folder has no components, so IsWithin would find every path inside it.
    if (folder.empty()) continue;
    // A folder that cannot be resolved is judged by its name as given.
    fs::path real_folder = fs::weakly_canonical(folder, ec);
    if (ec) real_folder = folder;
    if (IsWithin(judged, Normal(real_folder))) return PathPlace::kExcluded;
  }
  return PathPlace::kInside;
}

std::string ReadConfined(const Confinement& c, const fs::path& path) {
  const fs::path real = RealPathOf(path, true);
  Judge(c, real);
  // The real path has no link left, unless one was planted since: O_NOFOLLOW refuses a
  // final one, the check of the opened file any other. O_NONBLOCK: a FIFO must not hang.
  UniqueFd fd(OpenNoIntr(real.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd.Valid()) ThrowFileError("读取", path, errno);
  Judge(c, OpenedPath(fd.Get(), path));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) ThrowFileError("读取", path, errno);
  // The open descriptor is examined, so the file judged is the file read. A directory or a FIFO
  // opens without error and is turned away here.
  if (!S_ISREG(st.st_mode)) ThrowFileError("读取", path, "不是普通文件");
  std::string content;
  if (int err = ReadAll(fd.Get(), content)) ThrowFileError("读取", path, err);
  return content;
}

void WriteConfined(const Confinement& c, const fs::path& path, std::string_view data, mode_t mode) {
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") ThrowFileError("写入", path, "不是文件路径");
  const fs::path folder = RealPathOf(path.parent_path(), true);
  // The name is judged along with its folder, since the target itself may be an excluded path
  // directly below the root.
  Judge(c, folder / name);
  // The replacement works from this descriptor, so the folder judged next is the one written to,
  // even if its path is changed meanwhile.
  UniqueFd dir(OpenNoIntr(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  if (!dir.Valid()) ThrowFileError("写入", path, errno);
  Judge(c, OpenedPath(dir.Get(), path) / name);

  const ReplaceResult r = ReplaceInFolder(dir.Get(), name.string(), data, {.mode = mode});
  // Tested before the general case so that the message names the folder that failed to sync, not
  // the file.
  if (r.step == ReplaceStep::kFlush) {
    throw Error::FromErrno(fmt::format("同步目录 {} 失败", folder.string()), r.err);
  }
  if (r.err != 0) ThrowFileError("写入", path, r.err);
}

}  // namespace common

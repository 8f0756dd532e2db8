/*
 * Walks from a base folder down to a target one level at a time, holding a descriptor for the
 * folder reached, so that lookups, creation and opening below the base are relative to that folder
 * and not to a path resolved again. OpenFileBelow and WriteFileAtomicBelow go through OpenParent
 * to OpenDirBelow, then act on the file's name inside the descriptor they get back. A link found
 * ends in Refuse, which logs before it throws; other failures found here go through Fail with an
 * errno value.
 */
#include "common/nofollow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/atomic_write.h"
#include "common/fileio.h"
#include "common/log.h"

namespace common {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTag = "nofollow";
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;

[[noreturn]] void Refuse(const fs::path& at) {
  common::Log(kLogTag, "拒绝通过符号链接写入: {}", at.string());
  throw LinkRefused(at);
}

// err is passed by value, so the formatting here cannot change the error being reported.
[[noreturn]] void Fail(std::string_view what, const fs::path& path, int err) {
  throw Error::FromErrno(fmt::format("{} {} 失败", what, path.string()), err);
}

// The levels of path below base; throws when path does not lie below base.
fs::path RelativeBelow(const fs::path& base, const fs::path& path) {
  // Compares text alone: below /w, /w/a/../b gives b, while /w/../x gives ../x and is thrown out.
  // An absolute path against a relative base gives an empty result, refused below.
  const fs::path rel = path.lexically_normal().lexically_relative(base.lexically_normal());
  for (const fs::path& part : rel) {
    if (part == "..") Fail("创建目录", path, EINVAL);
  }
  if (rel.empty()) Fail("创建目录", path, EINVAL);
  return rel == "." ? fs::path() : rel;
}

// Enters the level name of the folder dir, creating it when missing: looked at with
// lstat, opened without following a link, and the opened folder compared with what was
// looked at.
UniqueFd EnterLevel(int dir, const fs::path& name, const fs::path& shown, mode_t mode) {
  struct stat seen {};
  if (::fstatat(dir, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) Fail("创建目录", shown, errno);
    // EEXIST means the name was made by someone else in the meantime; the second lookup then
    // judges what is there.
    if (::mkdirat(dir, name.c_str(), mode) != 0 && errno != EEXIST) Fail("创建目录", shown, errno);
    if (::fstatat(dir, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
      Fail("创建目录", shown, errno);
    }
  }
  if (S_ISLNK(seen.st_mode)) Refuse(shown);
  if (!S_ISDIR(seen.st_mode)) Fail("创建目录", shown, ENOTDIR);
  UniqueFd fd(OpenAtNoIntr(dir, name.c_str(), kDirFlags));
  if (!fd.Valid()) {
    if (errno == ELOOP) Refuse(shown);
    Fail("创建目录", shown, errno);
  }
  struct stat opened {};
  if (::fstat(fd.Get(), &opened) != 0) Fail("创建目录", shown, errno);
  // Device and inode together identify a folder, so a different one put under the name between
  // lookup and open is noticed.
  if (opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino) Refuse(shown);
  return fd;
}

// The folder of the file path (below base) and the file's name in it.
UniqueFd OpenParent(const fs::path& base, const fs::path& path, mode_t dir_mode, fs::path& name) {
  const fs::path normal = path.lexically_normal();
  name = normal.filename();
  // A path ending in a slash has an empty file name and stops here.
  if (name.empty() || name == "." || name == "..") Fail("打开文件", path, EISDIR);
  return OpenDirBelow(base, normal.parent_path(), dir_mode);
}

}  // namespace

LinkRefused::LinkRefused(const fs::path& at)
    : Error(fmt::format("{} 是符号链接，拒绝写入", at.string())), at_(at) {}

UniqueFd OpenDirBelow(const fs::path& given_base, const fs::path& path, mode_t dir_mode) {
  const fs::path base = given_base.empty() ? fs::path(".") : given_base;
  const fs::path rel =
      path.lexically_normal() == base.lexically_normal() ? fs::path() : RelativeBelow(base, path);
  MakeDirs(base, dir_mode);
  UniqueFd dir(OpenNoIntr(base.c_str(), O_RDONLY | O_DIRECTORY));
  if (!dir.Valid()) Fail("创建目录", base, errno);
  fs::path shown = base;
  for (const fs::path& part : rel) {
    // A trailing slash in path yields an empty last part.
    if (part.empty() || part == ".") continue;
    shown /= part;
    // The parent's descriptor stays open in dir until EnterLevel has returned, because the child
    // is opened relative to it.
    dir = EnterLevel(dir.Get(), part, shown, dir_mode);
  }
  return dir;
}

UniqueFd OpenFileBelow(const fs::path& base, const fs::path& path, int flags, mode_t mode,
                       mode_t dir_mode) {
  fs::path name;
  const UniqueFd dir = OpenParent(base, path, dir_mode, name);
  UniqueFd fd(OpenAtNoIntr(dir.Get(), name.c_str(), flags | O_NOFOLLOW, mode));
  if (!fd.Valid()) {
    if (errno == ELOOP) Refuse(path);
    Fail("打开文件", path, errno);
  }
  return fd;
}

void WriteFileAtomicBelow(const fs::path& base, const fs::path& path, std::string_view data,
                          mode_t mode, mode_t dir_mode) {
  fs::path name;
  const UniqueFd dir = OpenParent(base, path, dir_mode, name);
  struct stat st {};
  // A failed lookup does not stop the write: the file may not exist yet.
  if (::fstatat(dir.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    Refuse(path);
  }
  const ReplaceResult r = ReplaceInFolder(dir.Get(), name.string(), data, {.mode = mode});
  // Tested before the general case because this step is reported against the parent folder, not
  // the file.
  if (r.step == ReplaceStep::kFlush) Fail("同步目录", path.parent_path(), r.err);
  if (r.err != 0) Fail("写入文件", path, r.err);
}

void EnsureNotLink(const fs::path& path) {
  struct stat st {};
  // Only the last name is examined; lstat follows links in the folders above it.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) Refuse(path);
}

}  // namespace common

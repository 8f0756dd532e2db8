#include "pendrel/platform/file_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gio/gio.h>

#include "common/error.h"
#include "common/fd.h"
#include "common/log.h"
#include "common/random.h"

namespace pendrel::platform {
namespace {

constexpr std::size_t kCopyChunk = 256 * 1024;
constexpr mode_t kPermBits = 07777;

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string Join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

[[noreturn]] void CopyFailure(const std::string& path, int errnum) {
  throw common::Error::FromErrno("复制失败: " + path, errnum);
}

// A name beside target that nobody else uses, for the finished copy to be renamed from.
std::string TempBeside(const std::string& dest_dir, const std::string& name) {
  return Join(dest_dir, "." + name + ".pendrel-copy-" + common::RandomHex(6));
}

// Removes a temporary left by a failed step; its own failure changes nothing.
struct TempGuard {
  std::string path;
  ~TempGuard() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

void WriteAll(int fd, const char* data, std::size_t size, const std::string& path) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) CopyFailure(path, errno);
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void CopyBytes(int from, int to, const std::string& path) {
  std::vector<char> buf(kCopyChunk);
  for (;;) {
    const ssize_t n = ::read(from, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) CopyFailure(path, errno);
    if (n == 0) return;
    WriteAll(to, buf.data(), static_cast<std::size_t>(n), path);
  }
}

void CopyFile(const std::string& source, const std::string& dest_dir, const std::string& name) {
  common::UniqueFd in(common::OpenNoIntr(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.Valid()) CopyFailure(source, errno);
  struct stat st {};
  if (::fstat(in.Get(), &st) != 0) CopyFailure(source, errno);
  TempGuard temp{TempBeside(dest_dir, name)};
  common::UniqueFd out(common::OpenNoIntr(
      temp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.Valid()) {
    const int err = errno;
    temp.path.clear();
    CopyFailure(Join(dest_dir, name), err);
  }
  CopyBytes(in.Get(), out.Get(), source);
  if (::fchmod(out.Get(), st.st_mode & kPermBits) != 0) CopyFailure(temp.path, errno);
  if (::close(out.Release()) != 0) CopyFailure(temp.path, errno);
  const std::string target = Join(dest_dir, name);
  if (::rename(temp.path.c_str(), target.c_str()) != 0) CopyFailure(target, errno);
  temp.path.clear();
}

void CopyLink(const std::string& source, const std::string& dest_dir, const std::string& name) {
  std::vector<char> buf(PATH_MAX + 1);
  const ssize_t n = ::readlink(source.c_str(), buf.data(), buf.size() - 1);
  if (n < 0) CopyFailure(source, errno);
  TempGuard temp{TempBeside(dest_dir, name)};
  if (::symlink(std::string(buf.data(), static_cast<std::size_t>(n)).c_str(),
                temp.path.c_str()) != 0) {
    const int err = errno;
    temp.path.clear();
    CopyFailure(Join(dest_dir, name), err);
  }
  const std::string target = Join(dest_dir, name);
  if (::rename(temp.path.c_str(), target.c_str()) != 0) CopyFailure(target, errno);
  temp.path.clear();
}

std::vector<std::string> FolderNames(const std::string& path) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), &::closedir);
  if (!dir) CopyFailure(path, errno);
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  return names;
}

void CopyItem(const std::string& source, const std::string& dest_dir, const std::string& name);

void CopyFolder(const std::string& source, const struct stat& st, const std::string& dest_dir,
                const std::string& name) {
  const std::string target = Join(dest_dir, name);
  if (::mkdir(target.c_str(), (st.st_mode & kPermBits) | S_IRWXU) != 0) {
    const int err = errno;
    struct stat existing {};
    // A folder already there takes the copy in beside what it holds.
    if (err != EEXIST) CopyFailure(target, err);
    if (::lstat(target.c_str(), &existing) != 0 || !S_ISDIR(existing.st_mode)) {
      CopyFailure(target, EEXIST);
    }
  }
  for (const std::string& entry : FolderNames(source)) CopyItem(Join(source, entry), target, entry);
  ::chmod(target.c_str(), st.st_mode & kPermBits);
}

void CopyItem(const std::string& source, const std::string& dest_dir, const std::string& name) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) CopyFailure(source, errno);
  if (S_ISDIR(st.st_mode)) return CopyFolder(source, st, dest_dir, name);
  if (S_ISLNK(st.st_mode)) return CopyLink(source, dest_dir, name);
  if (S_ISREG(st.st_mode)) return CopyFile(source, dest_dir, name);
  // Pipes, sockets and devices have no content to copy; reading a pipe could block.
  common::Log("file_ops", "copy skips {} (not a file, folder or link)", source);
}

std::string RealPath(const std::string& path) {
  std::unique_ptr<char, void (*)(void*)> real(::realpath(path.c_str(), nullptr), &::free);
  if (!real) CopyFailure(path, errno);
  return real.get();
}

}  // namespace

void MoveToTrash(const std::string& path) {
  std::unique_ptr<GFile, void (*)(gpointer)> file(g_file_new_for_path(path.c_str()),
                                                  &g_object_unref);
  GError* error = nullptr;
  if (g_file_trash(file.get(), nullptr, &error)) return;
  const std::string reason = error != nullptr ? error->message : "未知错误";
  g_clear_error(&error);
  throw common::Error(fmt::format("无法移到回收站: {}（{}）", path, reason));
}

std::string UserTrashFilesDir() { return std::string(g_get_user_data_dir()) + "/Trash/files"; }

void RenameNoReplace(const std::string& old_path, const std::string& new_path) {
  if (::renameat2(AT_FDCWD, old_path.c_str(), AT_FDCWD, new_path.c_str(), RENAME_NOREPLACE) == 0) {
    return;
  }
  if (errno == EEXIST) throw common::Error("目标已存在: " + new_path);
  throw common::Error::FromErrno("rename " + old_path + " " + new_path, errno);
}

void CopyInto(const std::string& source, const std::string& dest_dir) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) CopyFailure(source, errno);
  if (S_ISDIR(st.st_mode)) {
    const std::string from = RealPath(source);
    const std::string into = RealPath(dest_dir);
    if (into == from || into.starts_with(from == "/" ? from : from + "/")) {
      throw common::Error("不能把文件夹复制到它自身之内: " + source);
    }
  }
  CopyItem(source, dest_dir, BaseName(source));
}

}  // namespace pendrel::platform

#include "pendrel/platform/paste.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "common/error.h"
#include "common/fd.h"

namespace pendrel::platform {
namespace {

constexpr std::size_t kChunk = 256 * 1024;
constexpr mode_t kPermBits = 07777;

std::string Join(const std::string& dir, const std::string& name) {
  return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::string BaseName(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

[[noreturn]] void Fail(const std::string& path, int err) { throw common::Error::FromErrno("复制失败: " + path, err); }

void CopyBytes(int from, int to, const std::string& path) {
  std::vector<char> buf(kChunk);
  for (;;) {
    ssize_t n = ::read(from, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail(path, errno);
    if (n == 0) return;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(to, buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) Fail(path, errno);
      done += w;
    }
  }
}

// Each Make* creates target exclusively: false when the name is taken (EEXIST), throws for
// any other failure. Once it returns true the caller owns target.
bool MakeFile(const std::string& source, const struct stat& st, const std::string& target) {
  common::UniqueFd in(common::OpenNoIntr(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in.Valid()) Fail(source, errno);
  common::UniqueFd out(common::OpenNoIntr(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                          (st.st_mode & kPermBits) | S_IWUSR));
  if (!out.Valid()) {
    if (errno == EEXIST) return false;
    Fail(target, errno);
  }
  try {
    CopyBytes(in.Get(), out.Get(), source);
    if (::close(out.Release()) != 0) Fail(target, errno);
  } catch (...) {
    ::unlink(target.c_str());
    throw;
  }
  return true;
}

bool MakeLink(const std::string& source, const std::string& target) {
  std::vector<char> buf(PATH_MAX + 1);
  const ssize_t n = ::readlink(source.c_str(), buf.data(), buf.size() - 1);
  if (n < 0) Fail(source, errno);
  buf[static_cast<std::size_t>(n)] = '\0';
  if (::symlink(buf.data(), target.c_str()) == 0) return true;
  if (errno == EEXIST) return false;
  Fail(target, errno);
}

void CopyTree(const std::string& source, const std::string& target);

bool MakeItem(const std::string& source, const struct stat& st, const std::string& target) {
  if (S_ISLNK(st.st_mode)) return MakeLink(source, target);
  if (S_ISREG(st.st_mode)) return MakeFile(source, st, target);
  if (::mkdir(target.c_str(), (st.st_mode & kPermBits) | S_IRWXU) != 0) {
    if (errno == EEXIST) return false;
    Fail(target, errno);
  }
  try {
    CopyTree(source, target);
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove_all(target, ignored);  // only what this paste made
    throw;
  }
  return true;
}

// The entries of source into the fresh folder target, in name order.
void CopyTree(const std::string& source, const std::string& target) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(source.c_str()), &::closedir);
  if (!dir) Fail(source, errno);
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir.get())) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const std::string from = Join(source, name);
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) Fail(from, errno);
    // A FIFO, socket or device has no content to copy; opening a FIFO could block.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
    if (!MakeItem(from, st, Join(target, name))) Fail(Join(target, name), EEXIST);
  }
}

std::string RealPath(const std::string& path) {
  std::unique_ptr<char, void (*)(void*)> real(::realpath(path.c_str(), nullptr), &::free);
  if (!real) Fail(path, errno);
  return real.get();
}

std::string PasteOne(const std::string& source, const std::string& dest_dir) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) {
    throw common::Error(fmt::format("源不可用 {}: {}", source, std::strerror(errno)));
  }
  if (S_ISDIR(st.st_mode)) {
    const std::string from = RealPath(source);
    const std::string into = RealPath(dest_dir);
    if (into == from || into.starts_with(from == "/" ? from : from + "/")) {
      throw common::Error("不能把文件夹粘贴到它自身之内: " + source);
    }
  } else if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    throw common::Error(fmt::format("源不可用 {}: 不是文件或文件夹", source));
  }
  const std::string name = BaseName(source);
  for (int n = 0; n <= kMaxFreeNameTries; ++n) {
    const std::string target = Join(dest_dir, NumberedName(name, n));
    if (MakeItem(source, st, target)) return target;
  }
  throw common::Error("找不到可用的文件名: " + Join(dest_dir, name));
}

}  // namespace

std::string NumberedName(const std::string& name, int n) {
  if (n == 0) return name;
  const auto dot = name.rfind('.');
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  return fmt::format("{} ({}){}", stem, n, ext);
}

std::vector<std::string> PasteInto(const std::vector<std::string>& sources, const std::string& dest_dir) {
  struct stat st {};
  if (::stat(dest_dir.c_str(), &st) != 0) {
    throw common::Error(fmt::format("目标目录不可用: {}", std::strerror(errno)));
  }
  if (!S_ISDIR(st.st_mode)) throw common::Error("粘贴目标不是目录");
  std::vector<std::string> made;
  for (const auto& source : sources) made.push_back(PasteOne(source, dest_dir));
  return made;
}

}  // namespace pendrel::platform

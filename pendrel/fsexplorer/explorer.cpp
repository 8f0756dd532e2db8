#include "pendrel/fsexplorer/explorer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <system_error>
#include <utility>

#include "common/error.h"
#include "common/fd.h"
#include "pendrel/sshfs/paths.h"

namespace pendrel::fsexplorer {
namespace {

// "op path: cause", the form in which the file system's errors reach the user.
common::Error PathError(std::string_view op, const std::string& path, int errnum) {
  return common::Error::FromErrno(std::string(op) + " " + path, errnum);
}

common::TimePoint ModTimeOf(const struct stat& st) {
  return common::TimePoint(std::chrono::seconds(st.st_mtim.tv_sec) +
                           std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

std::string ToSlash(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

// The join of a cleaned folder and one plain name, already clean.
std::string JoinClean(const std::string& dir, const std::string& name) {
  if (dir == ".") return name;
  if (dir == "/") return "/" + name;
  return dir + "/" + name;
}

// The last element: trailing separators ignored, "/" for the root, "." for "".
std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

struct Item {
  std::string name;
  bool dir = false;  // a real folder, not a link to one
  struct stat st {};  // of a file or link, read with the folder (not of a folder)
};

// The folder's items by name in byte order; false with errnum set when it can't be read.
// Items are described relative to the open folder, as they are read: no path walk per
// item. An item that can't be described is left out.
bool ReadFolder(const std::string& path, std::vector<Item>& items, int& errnum) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(path.c_str()), &::closedir);
  if (!d) {
    errnum = errno;
    return false;
  }
  const int fd = ::dirfd(d.get());
  for (;;) {
    errno = 0;  // readdir's end and its failure differ only in errno
    const dirent* entry = ::readdir(d.get());
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    Item item{std::string(name)};
    item.dir = entry->d_type == DT_DIR;
    const bool known = entry->d_type != DT_UNKNOWN;
    if (!item.dir && ::fstatat(fd, entry->d_name, &item.st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!known && S_ISDIR(item.st.st_mode)) item.dir = true;
    items.push_back(std::move(item));
  }
  if (errno != 0) {
    errnum = errno;
    return false;
  }
  std::sort(items.begin(), items.end(),
            [](const Item& a, const Item& b) { return a.name < b.name; });
  return true;
}

std::vector<Item> ReadFolderOrThrow(const std::string& path, std::string_view context) {
  std::vector<Item> items;
  int errnum = 0;
  if (!ReadFolder(path, items, errnum)) {
    throw common::Error::Wrap(context, PathError("open", path, errnum).what());
  }
  return items;
}

// Reads up to want bytes; false with errno set on a failed read.
bool ReadPrefix(int fd, std::size_t want, std::string& out) {
  out.resize(want);
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::read(fd, out.data() + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return true;
}

// The walk of recent files: depth first, each folder's items in name order, links not
// followed. An unreadable folder or file below the root is skipped.
std::vector<FileEntry> ScanRecent(const std::string& root) {
  struct Frame {
    std::string path;
    std::vector<Item> items;
    std::size_t next = 0;
  };
  std::vector<FileEntry> found;
  found.reserve(kRecentInitialCapacity);
  std::vector<Frame> stack;
  stack.push_back({root, ReadFolderOrThrow(root, "扫描最近修改文件失败")});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.items.size()) {
      stack.pop_back();
      continue;
    }
    const Item& item = top.items[top.next++];
    std::string path = JoinClean(top.path, item.name);
    if (item.dir) {
      if (shouldSkipRecentDir(item.name)) continue;
      std::vector<Item> items;
      int errnum = 0;
      if (ReadFolder(path, items, errnum)) stack.push_back({std::move(path), std::move(items)});
      continue;
    }
    AppendRecentEntry(found,
                      newFileEntry(item.name, ToSlash(path), item.st.st_size, ModTimeOf(item.st)));
  }
  return found;
}

}  // namespace

// Local paths are "/"-separated here, so the remote paths' lexical cleaning serves both.
std::string CleanLocalPath(std::string_view path) { return sshfs::CleanSlashPath(path); }

std::vector<FileEntry> Explorer::List(const std::string& folder) const {
  const std::string dir = CleanLocalPath(folder);
  // One descriptor for the folder, items described relative to it: no path walk per item.
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(folder.c_str()), &::closedir);
  if (!d) throw common::Error::Wrap("无法读取目录", PathError("open", folder, errno).what());
  const int fd = ::dirfd(d.get());
  std::vector<FileEntry> entries;
  while (const dirent* item = ::readdir(d.get())) {
    const std::string_view name = item->d_name;
    if (name == "." || name == "..") continue;
    // A link shows as what it points at; a dangling one as the link itself.
    struct stat st {};
    if (::fstatat(fd, item->d_name, &st, 0) != 0 &&
        ::fstatat(fd, item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;
    }
    std::string n(name);
    std::string path = ToSlash(JoinClean(dir, n));
    entries.push_back(
        EntryOf(std::move(n), std::move(path), S_ISDIR(st.st_mode), st.st_size, ModTimeOf(st)));
  }
  FinishListing(entries);
  return entries;
}

FileContentResult Explorer::ReadContent(const std::string& path) const {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    throw common::Error::Wrap("文件不存在", PathError("stat", path, errno).what());
  }
  CheckPreviewSize(st.st_size);
  // Only regular files have content to show; opening a pipe for reading would wait for
  // a writer, so nothing else is opened (and O_NONBLOCK covers a swap in between).
  if (!S_ISREG(st.st_mode)) throw common::Error("读取失败: 不是普通文件: " + path);
  common::UniqueFd fd(common::OpenNoIntr(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.Valid()) throw common::Error::Wrap("读取失败", PathError("open", path, errno).what());
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw common::Error("读取失败: 不是普通文件: " + path);
  }
  CheckPreviewSize(st.st_size);
  std::string content;
  const auto want =
      static_cast<std::size_t>(std::min<std::int64_t>(st.st_size, kPreviewContentLimit));
  if (!ReadPrefix(fd.Get(), want, content)) {
    throw common::Error::Wrap("读取失败", PathError("read", path, errno).what());
  }
  return PreviewOf(std::move(content), st.st_size);
}

FileEntry Explorer::GetInfo(const std::string& path) const {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw PathError("stat", path, errno);
  return EntryOf(BaseName(path), ToSlash(path), S_ISDIR(st.st_mode), st.st_size, ModTimeOf(st));
}

std::vector<FileEntry> Explorer::ListRecent(const std::string& root, int offset, int limit) {
  const std::string clean = CleanLocalPath(root);
  return RecentPage(recent_, clean, offset, limit, [&clean] {
    struct stat st {};
    if (::stat(clean.c_str(), &st) != 0) {
      throw common::Error::Wrap("无法读取目录", PathError("stat", clean, errno).what());
    }
    if (!S_ISDIR(st.st_mode)) throw common::Error("最近修改的根路径不是目录: " + clean);
    return ScanRecent(clean);
  });
}

}  // namespace pendrel::fsexplorer

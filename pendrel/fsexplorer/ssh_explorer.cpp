#include "pendrel/fsexplorer/ssh_explorer.h"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "pendrel/project/config.h"
#include "pendrel/sshfs/paths.h"

namespace pendrel::fsexplorer {
namespace {

constexpr double kBytesPerMiB = 1024.0 * 1024.0;

std::string AccountKey(const sshfs::RemotePath& remote) {
  return project::SSHCredKey(remote.Username, remote.Host, remote.Port);
}

FileEntry EntryOfInfo(const sshfs::SFTPFileInfo& info, std::string path) {
  return EntryOf(info.Name(), std::move(path), info.IsDir(), info.Size(),
                 common::TimePoint(std::chrono::seconds(info.ModTime())));
}

// The parent's display path without trailing "/", then "/" and the name.
std::string joinSSHDisplayPath(std::string_view parent, std::string_view name) {
  while (parent.ends_with('/')) parent.remove_suffix(1);
  return fmt::format("{}/{}", parent, name);
}

template <class Body>
auto Wrapped(std::string_view context, const Body& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    throw common::Error::Wrap(context, e);
  }
}

// The files under a remote root, depth first from a stack. A listing error of the root, or
// a stale link anywhere, ends the walk (the caller may reconnect); other unreadable
// folders are skipped.
std::vector<FileEntry> listSSHRecent(sshfs::Connection& conn, const std::string& resolved_root,
                                     const std::string& display_root) {
  struct Folder {
    std::string resolved, display;
    bool root = false;
  };
  std::vector<FileEntry> found;
  found.reserve(kRecentInitialCapacity);
  std::string display = display_root;
  while (display.ends_with('/')) display.pop_back();
  std::vector<Folder> stack{{resolved_root, display, true}};
  while (!stack.empty()) {
    const Folder dir = std::move(stack.back());
    stack.pop_back();
    std::vector<sshfs::SFTPFileInfo> items;
    try {
      items = conn.SFTPReadDir(dir.resolved);
    } catch (const std::exception& e) {
      if (dir.root || sshfs::IsStaleConnectionError(e.what())) throw;
      continue;
    }
    for (const sshfs::SFTPFileInfo& item : items) {
      if (item.IsDir()) {
        if (shouldSkipRecentDir(item.Name())) continue;
        stack.push_back({sshfs::CleanSlashPath(dir.resolved + "/" + item.Name()),
                         joinSSHDisplayPath(dir.display, item.Name())});
        continue;
      }
      AppendRecentEntry(found, newFileEntry(item.Name(), joinSSHDisplayPath(dir.display, item.Name()),
                                            item.Size(),
                                            common::TimePoint(std::chrono::seconds(item.ModTime()))));
    }
  }
  return found;
}

}  // namespace

std::unique_ptr<SSHExplorer> NewSSHExplorer(sshfs::ConnectLimits limits) {
  return std::make_unique<SSHExplorer>(limits);
}

void SSHExplorer::SetPasswordLookup(PasswordLookupFn lookup) {
  std::lock_guard lock(mu_);
  password_lookup_ = std::move(lookup);
}

std::shared_ptr<sshfs::Connection> SSHExplorer::newConn(const sshfs::RemotePath& remote) const {
  PasswordLookupFn lookup;
  {
    std::lock_guard lock(mu_);
    lookup = password_lookup_;
  }
  auto conn = sshfs::Connection::NewConnection(remote, limits_);
  // The lookup reads the project files; it runs outside the pool lock.
  if (lookup) {
    if (std::string password = lookup(AccountKey(remote)); !password.empty()) {
      conn->SetPassword(std::move(password));
    }
  }
  return conn;
}

SSHExplorer::Conn SSHExplorer::ConnFor(const std::string& path) {
  const sshfs::RemotePath remote = sshfs::ParseRemotePath(path);
  const std::string key = AccountKey(remote);
  std::shared_ptr<sshfs::Connection> conn;
  {
    std::lock_guard lock(mu_);
    if (auto it = pool_.find(key); it != pool_.end()) conn = it->second;
  }
  if (conn == nullptr) {
    auto made = newConn(remote);
    std::lock_guard lock(mu_);
    // Another caller may have added the account meanwhile: theirs is the pooled one.
    conn = pool_.try_emplace(key, std::move(made)).first->second;
  }
  return {conn, conn->ResolveRemotePath(remote.Path)};
}

SSHExplorer::Conn SSHExplorer::reconnect(const std::string& path,
                                         const std::shared_ptr<sshfs::Connection>& stale) {
  const sshfs::RemotePath remote = sshfs::ParseRemotePath(path);
  const std::string key = AccountKey(remote);
  auto made = newConn(remote);
  std::shared_ptr<sshfs::Connection> conn;
  {
    std::lock_guard lock(mu_);
    auto& slot = pool_[key];
    if (slot == nullptr || slot == stale) slot = std::move(made);
    conn = slot;
  }
  // Closing waits for the old connection's running operation: never under the pool lock.
  stale->Close();
  return {conn, conn->ResolveRemotePath(remote.Path)};
}

template <class Step>
auto SSHExplorer::WithRetry(const std::string& path, Conn& c, const Step& step) {
  try {
    return step(c);
  } catch (const std::exception& e) {
    if (!sshfs::IsStaleConnectionError(e.what())) throw;
    const std::exception_ptr first = std::current_exception();
    try {
      c = reconnect(path, c.conn);
    } catch (const std::exception&) {
      std::rethrow_exception(first);
    }
  }
  return step(c);
}

std::vector<FileEntry> SSHExplorer::List(const std::string& path) {
  Conn c = Wrapped("无法读取远程目录", [&] { return ConnFor(path); });
  const auto items = Wrapped("无法读取远程目录", [&] {
    return WithRetry(path, c, [](const Conn& at) { return at.conn->SFTPReadDir(at.path); });
  });
  std::vector<FileEntry> entries;
  entries.reserve(items.size());
  for (const sshfs::SFTPFileInfo& item : items) {
    entries.push_back(EntryOfInfo(item, path + "/" + item.Name()));
  }
  FinishListing(entries);
  return entries;
}

FileContentResult SSHExplorer::ReadContent(const std::string& path) {
  Conn c = Wrapped("无法读取远程文件", [&] { return ConnFor(path); });
  const auto info = Wrapped("文件不存在", [&] {
    return WithRetry(path, c, [](const Conn& at) { return at.conn->SFTPStat(at.path); });
  });
  CheckPreviewSize(info.Size());
  std::string content = Wrapped("读取失败", [&] {
    return WithRetry(path, c, [](const Conn& at) { return at.conn->SFTPReadFile(at.path); });
  });
  return PreviewOf(std::move(content), info.Size());
}

FileEntry SSHExplorer::GetInfo(const std::string& path) {
  Conn c = ConnFor(path);
  const auto info = WithRetry(path, c, [](const Conn& at) { return at.conn->SFTPStat(at.path); });
  return EntryOfInfo(info, path);
}

std::vector<FileEntry> SSHExplorer::ListRecent(const std::string& path, int offset, int limit) {
  return RecentPage(recent_, path, offset, limit, [&] {
    Conn c = Wrapped("无法读取远程目录", [&] { return ConnFor(path); });
    return Wrapped("扫描远程最近修改文件失败", [&] {
      return WithRetry(path, c, [&path](const Conn& at) { return listSSHRecent(*at.conn, at.path, path); });
    });
  });
}

SSHExplorer::FileBytes SSHExplorer::ReadFileBytes(const std::string& path, std::int64_t max) {
  const auto too_large = [max](std::int64_t size) {
    return FileBytesError(fmt::format("远程文件太大（{:.1f} MB > {:.1f} MB）", size / kBytesPerMiB,
                                      max / kBytesPerMiB),
                          size);
  };
  Conn c = Wrapped("无法读取远程文件", [&] { return ConnFor(path); });
  const auto info = Wrapped("远程文件不存在", [&] {
    return WithRetry(path, c, [](const Conn& at) { return at.conn->SFTPStat(at.path); });
  });
  if (info.IsDir()) throw common::Error("远程路径是目录，不能作为文件预览");
  if (max > 0 && info.Size() > max) throw too_large(info.Size());
  std::string data;
  try {
    data = WithRetry(path, c, [](const Conn& at) { return at.conn->SFTPReadFile(at.path); });
  } catch (const std::exception& e) {
    throw FileBytesError(common::Error::Wrap("读取远程文件失败", e).what(), info.Size());
  }
  const auto got = static_cast<std::int64_t>(data.size());
  if (max > 0 && got > max) throw too_large(got);
  return {std::move(data), info.Size()};
}

void SSHExplorer::Close() {
  std::map<std::string, std::shared_ptr<sshfs::Connection>> old;
  {
    std::lock_guard lock(mu_);
    old.swap(pool_);
  }
  // Outside the lock: a close waits for a connection's running operation, and a
  // connect to a silent host must not hold up every other account.
  for (auto& [key, conn] : old) conn->Close();
}

}  // namespace pendrel::fsexplorer
